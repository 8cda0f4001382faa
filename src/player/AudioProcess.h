#pragma once

// What the whole process needs before any sound is made, set once, from main (and the tests'
// and benchmarks' own mains): a reader that goes away (snapserver stopped) is an error of the
// output, not the end of the program (SIGPIPE ignored); GStreamer's generated code stays off a
// full disk (see AudioProcess.cpp); GStreamer is initialised. Calling it again does nothing;
// the player's parts call it too, so that none can run without it.
void prepareAudioProcess();
