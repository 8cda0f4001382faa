/*
 * Prints each line on the calling thread, then queues its signal to the thread the shared object
 * lives on.
 */
#include "OwnerNotices.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

OwnerNotices& OwnerNotices::instance() {
    // Made once, and kept on the main thread whichever thread asks first.
    static OwnerNotices* const notices = [] {
        auto* made = new OwnerNotices;
        // moveToThread must be called from the object's current thread, here the one that just
        // made it.
        if (QCoreApplication::instance())
            made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return *notices;
}

void OwnerNotices::tell(const QString& line) {
    std::fprintf(stderr, "jukewarden: %s\n", qUtf8Printable(line));
    OwnerNotices* notices = &instance();
    QMetaObject::invokeMethod(
        notices, [notices, line] { emit notices->told(line); }, Qt::QueuedConnection);
}
