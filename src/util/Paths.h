#pragma once

#include <QString>

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

namespace Paths {
// A file name's bytes as text, and back, losing nothing: well-formed UTF-8 reads as itself, and
// each byte of what is not (a name written in Latin-1, say) reads as a lone surrogate
// U+DC80..U+DCFF, which encodeName turns back into that byte. Names that Qt's own decoding
// would turn into U+FFFD can so be found, shown and opened.
QString decodeName(QByteArrayView bytes);
QByteArray encodeName(QStringView name);

// "~" and "~user" at the start of a path as the shell reads them; an unknown user stays as
// written.
QString expandTilde(const QString& path);
// Whether the path names a regular file (through links) or nothing at all: a FIFO, a device or a
// folder in place of a file that a program reads whole is refused without opening it (opening
// a FIFO waits for a writer for ever).
bool isRegularOrAbsent(const QString& path);
// Where the program keeps what it needs again at its next start (the window's frame, the
// queue): $XDG_STATE_HOME/Jukewarden, by default ~/.local/state/Jukewarden.
QString stateFolder();
// Where the program keeps what it can make again (the covers): $XDG_CACHE_HOME/Jukewarden, by
// default ~/.cache/Jukewarden.
QString cacheFolder();
} // namespace Paths
