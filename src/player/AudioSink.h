#pragma once

#include <QByteArray>

typedef struct _GstElement GstElement;

// The sink every song plays into: autoaudiosink, or the bin that description holds (the
// JUKEWARDEN_AUDIO_SINK setting). A new floating element, or null when the description is bad.
GstElement* makeAudioSink(const QByteArray& description);
