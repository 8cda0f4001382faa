#pragma once

#include "library/Song.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// What a restart brings back of a party: the guests' songs (the one playing first, when it came
// from the queue) and how many queued songs played since the last favourite. Kept in a small
// JSON file that each save replaces whole (written beside it, then renamed over it), so a crash
// or a power cut leaves one save or the one before, never half of one.
class QueueStore {
public:
    // A song as the file names it: the library's location, name and artist.
    struct Entry {
        QByteArray location; // UTF-8, as the library holds it
        QString name;
        QString artist;
        bool operator==(const Entry&) const = default;
    };
    struct Contents {
        std::vector<Entry> songs;
        int sinceFavourite = 0;
        int notSongs = 0; // entries read back that named no song (no location): left out
    };

    explicit QueueStore(QString file) : m_file(std::move(file)) {}
    // queue.json in the program's state folder.
    static QString defaultFile();
    const QString& file() const { return m_file; }

    // Empty contents when there is no file yet. Nothing, with the reason, when the file cannot
    // be read or is not a queue this program wrote (then it is never trusted, and the next save
    // replaces it); a FIFO or a folder in its place is never opened.
    std::optional<Contents> load(QString* error) const;
    // False, with the reason, when the file could not be replaced; the one before stays. Never
    // written through what stands at the name: a link, FIFO or folder there is moved aside
    // first, and *movedAside (when given) says where.
    bool save(const Contents& contents, QString* error, QString* movedAside = nullptr) const;

    static Entry entryOf(const Song& song);
    // The library's song for each entry, in the entries' order; the entries the library no
    // longer holds go to missing instead.
    static std::vector<SongPtr> match(const std::vector<Entry>& entries,
                                      const std::vector<SongPtr>& library,
                                      std::vector<Entry>* missing);

    // Larger is not a queue this program wrote (a million songs take about 150 MB).
    static constexpr qint64 MaxFileSize = 256 * 1024 * 1024;

private:
    QString m_file;
};
