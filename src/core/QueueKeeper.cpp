/*
 * Brings the stored queue back on a worker and stores it again as it changes. restore() sends the
 * file's contents and the library to the worker, the result returns through the application's
 * event loop to readBack(), and restored hands it on. After that, changed() starts a timer, and
 * store() takes a fresh snapshot and gives it to the writer. m_restored gates this: changes made
 * earlier are not stored, so they cannot replace a queue that has not been read yet.
 */
#include "QueueKeeper.h"

#include "queue/QueueStore.h"
#include "queue/QueueWriter.h"
#include "util/Executor.h"
#include "util/Log.h"
#include "util/OwnerNotices.h"

#include <QCoreApplication>
#include <QPointer>

#include <optional>

// Filled on the worker and then moved over whole, so the two threads do not share it. Without
// contents, songs and gone stay empty too.
struct QueueKeeper::Read {
    std::optional<QueueStore::Contents> contents; // none: it could not be read, for error
    QString error;
    std::vector<SongPtr> songs;          // the library's songs for it
    std::vector<QueueStore::Entry> gone; // its songs no longer in the library
};

QueueKeeper::QueueKeeper(QString file, Snapshot snapshot, QObject* parent)
    : QObject(parent), m_snapshot(std::move(snapshot)),
      m_writer(std::make_unique<QueueWriter>(std::move(file))) {
    connect(m_writer.get(), &QueueWriter::written, this,
            [this](bool saved, const QString& error, const QString& movedAside) {
                if (!movedAside.isEmpty())
                    OwnerNotices::tell(
                        QStringLiteral("%1 was not a file of the jukebox's own (a link, a FIFO or "
                                       "a folder): it was moved aside to %2, untouched")
                            .arg(m_writer->file(), movedAside));
                // Only the first failure in a row is told: fail, fail, saved, fail gives two
                // notices.
                if (!saved && !m_storeFailed)
                    OwnerNotices::tell(QStringLiteral("the queue could not be stored in %1: %2")
                                           .arg(m_writer->file(), error));
                m_storeFailed = !saved;
            });
    // With an interval of 0 the timer fires from the event loop, so many changes made in one go
    // become one store.
    m_saver.setSingleShot(true);
    m_saver.setInterval(0);
    connect(&m_saver, &QTimer::timeout, this, &QueueKeeper::store);
}

// A pending change is still stored here, which calls the snapshot: whatever that reads must still
// exist when the keeper goes.
QueueKeeper::~QueueKeeper() {
    if (m_saver.isActive())
        store();
    m_writer.reset(); // what was given last is written first
}

const QString& QueueKeeper::file() const {
    return m_writer->file();
}

void QueueKeeper::restore(std::shared_ptr<const std::vector<SongPtr>> library) {
    if (m_restored || m_restoring)
        return;
    // Read and matched on a worker: a long stored queue does not hold the window.
    m_restoring = true;
    // The worker has its own store and a share in the library, and does not touch the keeper,
    // which may be destroyed meanwhile.
    Executor::inBackground([store = QueueStore(m_writer->file()), library = std::move(library),
                            keeper = QPointer<QueueKeeper>(this)] {
        Read read;
        read.contents = store.load(&read.error);
        if (read.contents)
            read.songs = QueueStore::match(read.contents->songs, *library, &read.gone);
        // Posted to the application object rather than to the keeper; the pointer is checked only
        // when the call runs there, and the result is dropped if the keeper is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [keeper, read = std::move(read)]() mutable {
                if (keeper)
                    keeper->readBack(std::move(read));
            },
            Qt::QueuedConnection);
    });
}

void QueueKeeper::readBack(Read read) {
    qCDebug(logQueue) << "stored queue read back:" << read.songs.size() << "songs,"
                      << read.gone.size() << "gone";
    m_restoring = false;
    // Set after a failed read as well, or later changes would never be stored. It is set before
    // restored is emitted, so a listener that fills the queue and calls changed() is heard.
    m_restored = true;
    if (!read.contents) {
        OwnerNotices::tell(QStringLiteral("the queue in %1 was not brought back: %2")
                               .arg(m_writer->file(), read.error));
        emit restored({}, 0, false);
        return;
    }
    for (const QueueStore::Entry& entry : read.gone) {
        // Named as the owner knows it; an entry without a name by its file.
        const QString song =
            entry.name.trimmed().isEmpty()
                ? QStringLiteral("the song at %1").arg(QString::fromUtf8(entry.location))
            : entry.artist.trimmed().isEmpty()
                ? QStringLiteral("\"%1\"").arg(entry.name)
                : QStringLiteral("\"%1\" by %2").arg(entry.name, entry.artist);
        OwnerNotices::tell(
            QStringLiteral("%1 is no longer in the library: left out of the queue").arg(song));
    }
    if (read.contents->notSongs > 0)
        OwnerNotices::tell(QStringLiteral("%1 entries of the stored queue name no song: left out")
                               .arg(read.contents->notSongs));
    emit restored(read.songs, read.contents->sinceFavourite, true);
}

void QueueKeeper::changed() {
    if (m_restored)
        m_saver.start();
}

void QueueKeeper::store() {
    // flush() and the destructor call this ahead of the timer; stopping it avoids storing the same
    // change twice.
    m_saver.stop();
    if (!m_restored)
        return;
    auto [songs, sinceFavourite] = m_snapshot();
    m_writer->store(std::move(songs), sinceFavourite);
}

void QueueKeeper::flush() {
    // The waiting change must reach the writer before it is flushed, or only older contents would
    // be written.
    if (m_saver.isActive())
        store();
    m_writer->flush();
}
