#pragma once

#include "Executor.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <memory>
#include <type_traits>
#include <utility>

// Gives the memory freed by a large piece of work (a folder's index, a sort's keys) back to the
// system, rather than leaving it with the process for the rest of the party. Costs a few
// milliseconds: for worker threads.
inline void returnFreedMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Makes every block of 8 MB or more (a cover's pixels, the tags that carry its picture) come
// from the system and go back to it as soon as it is freed. glibc's own bound starts lower but
// rises after each such block freed, up to 32 MB, and then a storm of 15 MB pictures stays in
// the threads' heaps: 300 MB kept after three storms of skips. (At 1 MB, a million songs' search
// results would come from the system each time too, and show twice as late.) Once, at the
// start of main.
inline void returnLargeBlocksAtOnce() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
#endif
}

// Lets go of a value on a worker thread: the last hold on a hundred thousand songs (or on the
// sets that say where their files lie) frees them, which takes the tens of milliseconds the
// window's thread must not spend. Only for values that nothing else changes meanwhile. With
// giveBack, what was freed goes back to the system too (for large values only: it costs a few
// milliseconds of the worker's).
template <class T> void releaseInBackground(T&& value, bool giveBack = false) {
    // An empty pointer holds nothing: no worker is woken for it.
    if constexpr (requires { static_cast<bool>(value); }) {
        if (!value)
            return;
    }
    // Moved, never copied, into the task: no hold may stay behind on this thread, or the
    // task's own reset would not be the last.
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    Executor::inBackground([held = std::move(held), giveBack]() mutable {
        held.reset();
        if (giveBack)
            returnFreedMemory();
    });
}
