#include "Executor.h"

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace Executor {

QThreadPool& background() {
    // Made at first use and ended at exit, once its queued work is done; what is queued is
    // short (each task checks whether it is still wanted before it starts its work).
    static QThreadPool pool;
    static const bool sized = [] {
        // As many threads as cores: their lower priority, not their number, keeps the window
        // first; one fewer would leave a search waiting behind a release on a machine of two.
        pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        pool.setObjectName(QStringLiteral("jukewarden-background"));
        return true;
    }();
    (void)sized;
    return pool;
}

namespace {
// Never freed, nor are their threads ended: a thread caught in a share that hangs may outlive
// every object, and a pool's end would wait for it.
QThreadPool* pool(int threads, const char* name) {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(threads);
    made->setExpiryTimeout(-1); // a free thread waits, never ends
    made->setObjectName(QString::fromLatin1(name));
    return made;
}

// The calling thread's priority: the process's own, or 10 below it.
void setThisThread(Priority priority) {
#ifdef __linux__
    thread_local Priority now = Priority::Normal;
    if (priority == now)
        return;
    ::setpriority(PRIO_PROCESS, pid_t(::gettid()), priority == Priority::Low ? 10 : 0);
    now = priority;
#else
    (void)priority;
#endif
}

class HangingWork {
public:
    void start(std::function<void()> work, Priority priority) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.push_back({std::move(work), priority});
        ++m_atWork;
        if (m_idle >= int(m_waiting.size())) {
            m_wake.notify_one();
            return;
        }
        // Detached, yet never ending: it waits for work between works.
        std::thread([this] { serve(); }).detach();
    }

    int atWork() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_atWork;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [this] { return !m_waiting.empty(); });
            --m_idle;
            auto [work, priority] = std::move(m_waiting.front());
            m_waiting.pop_front();
            lock.unlock();
            setThisThread(priority);
            work();
            work = nullptr; // what it held is freed before it counts as ended
            lock.lock();
            --m_atWork;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::function<void()>, Priority>> m_waiting;
    int m_idle = 0;
    int m_atWork = 0;
};

HangingWork& hangingWork() {
    static auto* work = new HangingWork;
    return *work;
}
} // namespace

QThreadPool& media() {
    static QThreadPool* made = pool(4, "jukewarden-media");
    return *made;
}

QThreadPool& mediaInOrder() {
    static QThreadPool* made = pool(1, "jukewarden-output");
    return *made;
}

void mayHang(std::function<void()> work, Priority priority) {
    hangingWork().start(std::move(work), priority);
}

int mayHangAtWork() {
    return hangingWork().atWork();
}

struct Job::State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable endedChanged;
    bool ended = false;
};

Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        finish();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Job Job::start(std::function<void(std::stop_token)> work, Priority priority) {
    Job job;
    job.m_state = std::make_shared<State>();
    mayHang(
        [state = job.m_state, work = std::move(work)] {
            work(state->stop.get_token());
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->endedChanged.notify_all();
        },
        priority);
    return job;
}

void Job::requestStop() {
    if (m_state)
        m_state->stop.request_stop();
}

void Job::finish() {
    if (!m_state)
        return;
    m_state->stop.request_stop();
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->endedChanged.wait(lock, [this] { return m_state->ended; });
    lock.unlock();
    m_state.reset();
}

void lowerThisThread() {
    setThisThread(Priority::Low);
}

} // namespace Executor
