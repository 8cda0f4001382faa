#include "SongLocation.h"

#include "LocationResolver.h"

QString SongLocation::localFile(const QString& location) {
    // The same reading of a location as the search for a library's files makes; here only a
    // path of this machine counts (no drive letter, no share).
    const QString path = LocationResolver::pathOf(location);
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")))
        return {};
    return path;
}
