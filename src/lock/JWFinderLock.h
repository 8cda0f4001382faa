#pragma once

#include <QtGlobal>

class SystemLock;

// Locks the session as a kiosk: everything but the jukebox hidden, switching, hiding,
// force quit and session end disabled, the desktop-icons program quit. unlock relaunches
// it, puts back the mode that was in force before and shows the hidden windows again. The
// system lock is borrowed.
class JWFinderLock {
public:
    static constexpr quint32 LockOptions = 124;

    explicit JWFinderLock(SystemLock* system);

    bool killFinder();
    bool lock();
    bool unlock();
    bool locked() const { return m_locked; }
    quint32 uiMode() const { return m_uiMode; }
    quint32 uiOptions() const { return m_uiOptions; }

private:
    SystemLock* m_system;
    quint32 m_uiMode = 0;
    quint32 m_uiOptions = 0;
    bool m_locked = false;
};
