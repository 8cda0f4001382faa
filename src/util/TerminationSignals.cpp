/*
 * Carries signals out of the handler, where little is allowed, through a pipe into Qt's event
 * loop. The handler writes the signal's number as one byte; the notifier wakes readPipe, which
 * emits it. The pipe is global because a handler receives no object.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int thePipe[2] = {-1, -1};
constexpr int Handled[] = {SIGTERM, SIGHUP, SIGINT};

void onSignal(int signal) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(thePipe[1], &number, 1);
    errno = saved;
}
} // namespace

TerminationSignals::TerminationSignals() {
    if (thePipe[0] >= 0 || ::pipe2(thePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(thePipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : Handled)
        sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (!m_notifier)
        return;
    // Handlers go first, then the notifier, then the pipe both use.
    for (int signal : Handled)
        std::signal(signal, SIG_DFL);
    m_notifier.reset();
    ::close(thePipe[0]);
    ::close(thePipe[1]);
    thePipe[0] = thePipe[1] = -1;
}

void TerminationSignals::readPipe() {
    unsigned char number = 0;
    // The pipe does not block, so read fails once it is empty and the loop ends.
    while (::read(thePipe[0], &number, 1) == 1)
        emit received(number);
}
