#pragma once

#include "library/Song.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QueueWriter;

// The queue kept across restarts: read back once and matched against the library on a worker,
// then written again after every change (through QueueWriter, off this thread), never before
// what was stored is back. What the owner should know of it (songs no longer in the library, a
// file that cannot be written) is said here; what the jukebox does with the songs that come
// back is the jukebox's.
class QueueKeeper : public QObject {
    Q_OBJECT
public:
    // What is stored: the songs to bring back, in order, and how many of them played since the
    // last favourite.
    using Snapshot = std::function<std::pair<std::vector<SongPtr>, int>()>;

    QueueKeeper(QString file, Snapshot snapshot, QObject* parent = nullptr);
    // What was given last is written first.
    ~QueueKeeper() override;
    const QString& file() const;

    // Reads the stored queue back, once, matched against library (shared, not copied) on a
    // worker; restored follows on this thread.
    void restore(std::shared_ptr<const std::vector<SongPtr>> library);
    bool isRestoring() const { return m_restoring; }
    bool isRestored() const { return m_restored; }
    // The queue changed: it is stored at the next turn of the event loop, once restored.
    void changed();
    // What changed so far is written now.
    void flush();

signals:
    // The songs that came back and how many played since the last favourite when they were
    // stored; read is false (and the rest empty) when nothing could be read.
    void restored(const std::vector<SongPtr>& songs, int sinceFavourite, bool read);

private:
    struct Read;
    void readBack(Read read);
    void store();

    Snapshot m_snapshot;
    std::unique_ptr<QueueWriter> m_writer;
    QTimer m_saver;
    bool m_restored = false;
    bool m_restoring = false;
    bool m_storeFailed = false;
};
