#pragma once

#include <QThreadPool>

#include <utility>

// Where work off the window's thread runs: pools of our own, never Qt's global pool, which
// Qt itself uses while it paints (large fills and image conversions are split across it), so
// that no search, sort or cover ever keeps the window from drawing.
namespace Executor {

// Work for the processor (an index, a sort, a search, freeing a library): each of its threads
// yields to the window when both want a core.
QThreadPool& background();
// Blocking reads of files that may lie on a share that hangs (covers): a thread caught there is
// abandoned, never joined, and the others go on; never freed for that reason.
QThreadPool& blockingIo();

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
