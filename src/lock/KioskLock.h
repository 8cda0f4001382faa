#pragma once

class Kiosk;

// Lock mode's steps in their order: the screen, the keyboard and the session end taken, the
// desktop-icons program quit and every other window hidden; unlock gives all of it back. The
// kiosk is borrowed.
class KioskLock {
public:
    explicit KioskLock(Kiosk* kiosk) : m_kiosk(kiosk) {}

    // False, with nothing taken, when the screen cannot be taken or the desktop program not
    // asked to quit. Locking twice keeps the first lock.
    bool lock();
    // False, still locked, when the desktop program could not be started again: the next
    // unlock tries again. The screen, keyboard and session end are given back either way.
    bool unlock();
    bool locked() const { return m_locked; }

private:
    void release();

    Kiosk* m_kiosk;
    bool m_locked = false;
};
