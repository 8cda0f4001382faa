#pragma once

#include <QtGlobal>

#include <functional>

// How long the unlock panel makes a guest wait before the next answer: after each wrong
// answer twice as long as after the one before (2, 4, 8 … seconds), never more than a
// minute; a right answer starts again. Kept for the whole run, so that withdrawing a request
// and asking again skips no wait. The clock is injectable (milliseconds, never going back).
class UnlockBackoff {
public:
    using Clock = std::function<qint64()>;
    static constexpr qint64 FirstWaitMs = 2000;
    static constexpr qint64 LongestWaitMs = 60000;

    explicit UnlockBackoff(Clock now = {});

    void failed();
    void succeeded();
    int failures() const { return m_failures; }
    // Until the next answer may be given; 0 when it may be given now.
    qint64 remainingMs() const;

private:
    Clock m_now;
    int m_failures = 0;
    qint64 m_allowedAt = 0;
};
