#pragma once

#include <QString>

namespace Paths {
// "~" and "~user" at the start of a path as the shell reads them; an unknown user stays as
// written.
QString expandTilde(const QString& path);
// Whether the path names a regular file (through links) or nothing at all: a FIFO, a device or a
// folder in place of a file that a program reads whole is refused without opening it (opening
// a FIFO waits for a writer for ever).
bool isRegularOrAbsent(const QString& path);
} // namespace Paths
