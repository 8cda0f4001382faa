#include "SongFileIndex.h"

#include "SongLocation.h"
#include "util/Release.h"

#include <utility>

QString SongFileIndex::fileOf(const Song& song, bool searching) const {
    const QByteArray& location = song.pathUtf8();
    if (m_files.asWritten.contains(location) || m_foundEarly.contains(location))
        return SongLocation::localFile(song.path());
    if (const auto moved = m_files.elsewhere.constFind(location);
        moved != m_files.elsewhere.constEnd())
        return *moved;
    if (m_files.nowhere.contains(location) || searching)
        return {};
    return SongLocation::localFile(song.path());
}

void SongFileIndex::takeEarly(QSet<QByteArray> locations) {
    // The sets of a large library are freed off the caller's thread.
    releaseInBackground(std::exchange(m_foundEarly, std::move(locations)));
}

void SongFileIndex::takeFound(const SongFiles& files) {
    releaseInBackground(std::exchange(m_foundEarly, {}));
    // The missing songs are the library table's to mark; the rest says where files lie.
    releaseInBackground(
        std::exchange(m_files, SongFiles{files.asWritten, files.elsewhere, files.nowhere, {}}));
}
