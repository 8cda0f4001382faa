#pragma once

// Keeps what the libraries underneath say for their developers off standard error, so what the
// jukebox says there is read: Qt's image readers on a damaged picture ("Corrupt JPEG data",
// "libpng error"), ALSA's and OpenAL's lines while GStreamer looks for a sound card. Unless
// JUKEWARDEN_DEBUG is set, or the owner set QT_LOGGING_RULES, ALSOFT_LOGLEVEL themselves; the
// jukebox's own lines are never held back. Call once, early in main.
void quietLibraryNoise();
