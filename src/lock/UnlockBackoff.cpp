/*
 * Turns a run of wrong answers into a deadline on the clock, from which the remaining wait is
 * worked out.
 */
#include "UnlockBackoff.h"

#include <QElapsedTimer>

#include <algorithm>
#include <memory>

UnlockBackoff::UnlockBackoff(Clock now) : m_now(std::move(now)) {
    if (!m_now) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_now = [timer] { return timer->elapsed(); };
    }
}

void UnlockBackoff::failed() {
    ++m_failures;
    // Three failures double twice, to 8000; the sixth reaches 64000, is cut to 60000, and doubling
    // stops there.
    qint64 wait = FirstWaitMs;
    for (int i = 1; i < m_failures && wait < LongestWaitMs; ++i)
        wait *= 2;
    m_allowedAt = m_now() + std::min(wait, LongestWaitMs);
}

void UnlockBackoff::succeeded() {
    m_failures = 0;
    m_allowedAt = 0;
}

qint64 UnlockBackoff::remainingMs() const {
    return std::max<qint64>(0, m_allowedAt - m_now());
}
