#pragma once

#include "LibraryLoader.h"
#include "Song.h"

#include <QByteArray>
#include <QSet>
#include <QString>

// Where each song's file lies, as far as the last search found, while the next one is under
// way: the songs found as their locations say (early, before any folder is walked), then the
// whole search's answer. A reload's songs play on from what the search before found.
class SongFileIndex {
public:
    // The local file a song plays from; empty when it is not to be found here, or not known
    // yet while searching (then no song is tried as written).
    QString fileOf(const Song& song, bool searching) const;
    // Whether the last search, or the early part of this one, has an answer for the location.
    bool knows(const QByteArray& location) const {
        return m_files.knows(location) || m_foundEarly.contains(location);
    }
    bool foundEarly(const QByteArray& location) const { return m_foundEarly.contains(location); }
    bool hasEarly() const { return !m_foundEarly.isEmpty(); }
    int notFoundCount() const { return int(m_files.nowhere.size()); }

    // The songs of a load whose files lie as their locations say.
    void takeEarly(QSet<QByteArray> locations);
    // The search's whole answer: what was found early is part of it.
    void takeFound(const SongFiles& files);

private:
    SongFiles m_files;
    QSet<QByteArray> m_foundEarly;
};
