#pragma once

#include "library/Song.h"

#include "util/Executor.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// Keeps the stored queue up to date without holding the window: each state given is written
// on a thread of the writer's own (see QueueStore::save), at once when nothing was written in
// the last second, else a second after the last write; a newer state given meanwhile replaces
// the one waiting, so a burst of changes makes one write. The songs are only read there.
class QueueWriter : public QObject {
    Q_OBJECT
public:
    explicit QueueWriter(QString file, QObject* parent = nullptr);
    // Writes the last state given, if it is not written yet, before it returns.
    ~QueueWriter() override;

    const QString& file() const { return m_file; }

    // The queue to store: the songs in order (the one playing first, when it came from the
    // queue) and how many queued songs played since the last favourite.
    void store(std::vector<SongPtr> songs, int sinceFavourite);
    // Returns once the last state given is written, or has failed to be.
    void flush();

signals:
    // A write ended: whether it worked, why not, and where what stood at the file's name was
    // moved aside, if anything was.
    void written(bool ok, const QString& error, const QString& movedAside);

private:
    struct Shared;
    QString m_file;
    std::shared_ptr<Shared> m_shared;
    Executor::Job m_writer;
};
