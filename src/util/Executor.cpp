#include "Executor.h"

#include <QThread>

#include <algorithm>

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

QThreadPool& blockingIo() {
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(4);
        made->setObjectName(QStringLiteral("jukewarden-io"));
        return made;
    }();
    return *pool;
}

void lowerThisThread() {
#ifdef __linux__
    thread_local const bool lowered = [] {
        ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 10);
        return true;
    }();
    (void)lowered;
#endif
}

} // namespace Executor
