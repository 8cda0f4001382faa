#pragma once

#include <QThreadPool>

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

// Where work off the window's thread runs: pools of our own, never Qt's global pool, which
// Qt itself uses while it paints (large fills and image conversions are split across it), so
// that no search, sort or cover ever keeps the window from drawing.
namespace Executor {

// Work for the processor (an index, a sort, a search, freeing a library): each of its threads
// yields to the window when both want a core.
QThreadPool& background();
// Opening and closing songs and the output: GStreamer's state changes, which may wait on a
// file for seconds. Four threads, so one song on a share that hangs does not hold the others.
QThreadPool& media();
// The output's state changes, one after another in the order asked.
QThreadPool& mediaInOrder();

// Work that may block for good on a file, a share, a FIFO or a peer (covers, the library's file
// search, the loudness meter, an output that will not close). It runs at once on a thread of its
// own kind: an idle one if there is one, else a new one, so one caught in a share never holds
// the next. A thread caught there is abandoned, never joined; a free one waits for the next
// work and never ends, so no thread of ours is ever ending while the process ends.
// Low work yields to the window; work that the window's thread may wait for runs at Normal.
enum class Priority { Normal, Low };
void mayHang(std::function<void()> work, Priority priority = Priority::Low);
// The works given to mayHang and not ended yet.
int mayHangAtWork();

// A long work on a thread of mayHang's that is told to stop and waited for when its handle goes
// or is given another work (a watch that runs while the screen is held, a request to polkit
// that stopping cancels): what it uses is sure to outlive it.
class Job {
public:
    Job() = default;
    Job(Job&&) noexcept = default;
    Job& operator=(Job&& other) noexcept;
    ~Job() { finish(); }

    static Job start(std::function<void(std::stop_token)> work,
                     Priority priority = Priority::Normal);
    bool running() const { return m_state != nullptr; }
    void requestStop();
    // Asks the work to stop and waits until it has ended.
    void finish();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Lowers the calling thread's priority by 10 (nice), once per thread: background work yields
// to the window's thread when both want a core. Not the idle class, which would starve a
// guest's search while anything else runs.
void lowerThisThread();

// Runs work on the background pool, at the low priority of background work.
template <class Work> void inBackground(Work&& work) {
    background().start([work = std::forward<Work>(work)]() mutable {
        lowerThisThread();
        work();
    });
}

} // namespace Executor
