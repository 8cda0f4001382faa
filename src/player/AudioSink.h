#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <chrono>
#include <initializer_list>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstCaps GstCaps;

// The sink every song plays into: autoaudiosink, or the bin that description holds (the
// JUKEWARDEN_AUDIO_SINK setting). A new floating element, or null when the description is bad.
GstElement* makeAudioSink(const QByteArray& description);

// For decodebin's autoplug-continue: whether decoding goes on past these caps. Containers and
// sound, yes; a film's picture, a subtitle or a cover stream stops there, undecoded, and is left
// unlinked.
int continuePastSound(GstElement* decoder, GstPad* pad, GstCaps* caps, void* data);

// The FIFOs that the sinks in sink (a sink, or a bin of them) write to, such as snapserver's.
QByteArrayList fifosOf(GstElement* sink);
// Opens the FIFO for writing once something reads it, within bound: the descriptor, or -1.
// Held open, it keeps a reader that polls (snapserver opens its end now and then until a writer
// comes) until the sink has opened the FIFO too.
int waitForReader(const QByteArray& fifo, std::chrono::milliseconds bound);

// Makes the sink in bin (the output's sink, or a bin of sinks) that writes to fifo write to fd
// instead, without blocking: a reader that stops reading then holds the sink's writes, which a
// state change can interrupt, where a blocked write to the FIFO would hold the program for good.
// fd stays the caller's. Whether a sink was changed.
bool writeWithoutBlocking(GstElement* bin, const QByteArray& fifo, int fd);

// Puts the elements that were made into bin: whether every one of them was (a missing plugin
// leaves a null). The bin owns them either way.
bool addMade(GstElement* bin, std::initializer_list<GstElement*> elements);
