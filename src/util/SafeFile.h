#pragma once

#include <QByteArray>
#include <QString>

// The files the jukebox writes for itself (the stored queue, the loudness cache, covers, the
// settings) are replaced, never written through: the new contents go to a new file in the same
// folder (made exclusively, so never through a link), are flushed to the disk and renamed over
// the name. Whatever else stands at the name (a link, a FIFO, a device, a folder) is never
// followed: it is moved aside as "NAME.bad-YYYYMMDD-HHMMSS" and the owner is told.
namespace SafeFile {

// Writes all of bytes to fd (again after an interruption), flushes them to the disk and closes
// fd, whatever fails; false with errno's value in *error.
bool writeAndClose(int fd, const QByteArray& bytes, int* error);

// Whether path names a regular file itself (not through a link) or nothing: the only files the
// jukebox reads back as its own.
bool isOwnFileOrAbsent(const QString& path);

// Reads one of our own files back: opened without following a link and without waiting (a
// FIFO put at the name is never waited on), and read only when what was opened is a regular
// file of at most maxBytes.
struct Read {
    enum class Outcome { Absent, Read, Refused };
    Outcome outcome = Outcome::Absent;
    QByteArray bytes;
    QString error; // when refused: why, in a few words
};
Read readOwn(const QString& path, qint64 maxBytes);

struct Written {
    bool ok = false;
    QString error;      // why not, with the system's reason ("No space left on device")
    QString movedAside; // where what stood at the name went, when something did
};
// Writes contents to path as above, with the given permissions for a new file (an existing
// file's permissions are kept). Makes the folder when missing.
Written replace(const QString& path, const QByteArray& contents, int mode = 0600);

} // namespace SafeFile
