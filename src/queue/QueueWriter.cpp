/*
 * Holds the newest queue state in one slot shared with a writer thread, which turns it into
 * entries and saves it. store fills the slot and wakes the thread; the thread waits out the
 * interval, empties the slot, writes with the mutex released and posts the outcome back as the
 * written signal. Destruction and flush cut the pause short and wait for the last state.
 */
#include "QueueWriter.h"

#include "QueueStore.h"
#include "util/Executor.h"

#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {
// At most one write in this long while changes come.
constexpr std::chrono::seconds WriteInterval(1);

struct State {
    std::vector<SongPtr> songs;
    int sinceFavourite = 0;
};
} // namespace

// Owned by the writer and by its thread together. The mutex guards the waiting state, the
// counters, the flags and the time.
struct QueueWriter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<State> waiting;
    quint64 given = 0;   // states given so far
    quint64 written = 0; // the last state written (or failed)
    bool hurry = false;  // someone waits for the last state: no pause before it
    bool stop = false;
    std::chrono::steady_clock::time_point lastWrite{};
};

QueueWriter::QueueWriter(QString file, QObject* parent)
    : QObject(parent), m_file(std::move(file)), m_shared(std::make_shared<Shared>()) {
    // The disk may hang (a full or dead share): the writer runs where such work may.
    m_writer = Executor::Job::start(
        [shared = m_shared, store = QueueStore(m_file),
         writer = QPointer<QueueWriter>(this)](std::stop_token) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            for (;;) {
                shared->changed.wait(lock, [&] { return shared->stop || shared->waiting; });
                // Reached only when stop is set with nothing waiting: a state given before the
                // stop is still written first.
                if (!shared->waiting)
                    return;
                // A wake-up from store does not end this pause. lastWrite starts at the clock's
                // epoch, so the first write normally goes at once.
                shared->changed.wait_until(lock, shared->lastWrite + WriteInterval,
                                           [&] { return shared->stop || shared->hurry; });
                // Taken after the pause, so it is the newest: with states 1, 2 and 3 given
                // meanwhile, 3 is written and number is 3, which covers the two it replaced.
                const State state = std::move(*shared->waiting);
                shared->waiting.reset();
                const quint64 number = shared->given;
                lock.unlock();
                QueueStore::Contents contents;
                contents.sinceFavourite = state.sinceFavourite;
                contents.songs.reserve(state.songs.size());
                for (const SongPtr& song : state.songs)
                    contents.songs.push_back(QueueStore::entryOf(*song));
                QString error, movedAside;
                const bool ok = store.save(contents, &error, &movedAside);
                // Queued to the application's thread, where the QPointer is tested: if the writer
                // is gone by then, nothing is emitted.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [writer, ok, error, movedAside] {
                        if (writer)
                            emit writer->written(ok, error, movedAside);
                    },
                    Qt::QueuedConnection);
                lock.lock();
                shared->lastWrite = std::chrono::steady_clock::now();
                shared->written = number;
                shared->changed.notify_all();
            }
        },
        Executor::Priority::Low);
}

QueueWriter::~QueueWriter() {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
    }
    m_shared->changed.notify_all();
    m_writer.finish(); // the last state is written whole before the writer goes
}

void QueueWriter::store(std::vector<SongPtr> songs, int sinceFavourite) {
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->waiting = State{std::move(songs), sinceFavourite};
        ++m_shared->given;
    }
    m_shared->changed.notify_all();
}

void QueueWriter::flush() {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->hurry = true;
    m_shared->changed.notify_all();
    // With nothing new given the counters are equal and this returns at once. A failed write
    // counts as well, so a failure ends the wait.
    m_shared->changed.wait(lock, [&] { return m_shared->written >= m_shared->given; });
    m_shared->hurry = false;
}
