#pragma once

#include <QString>

// Where a song's file lies, from the location the library gives it.
namespace SongLocation {
// The local file a location URL names ("file://localhost/..." included), or empty for
// anything that is not a local file: another scheme or host, an invalid URL, or an escape
// that would decode to "/" or NUL inside a name.
QString localFile(const QString& location);
} // namespace SongLocation
