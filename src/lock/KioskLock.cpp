/*
 * Drives the kiosk through lock and unlock, with m_locked deciding whether a call has anything to
 * do.
 */
#include "KioskLock.h"

#include "Kiosk.h"

bool KioskLock::lock() {
    if (m_locked)
        return true;
    if (!m_kiosk || !m_kiosk->takeScreen())
        return false;
    m_kiosk->grabKeyboard();
    m_kiosk->inhibitSessionEnd();
    if (!m_kiosk->quitDesktop()) {
        // Screen, keyboard and session end are taken by now and must be given back.
        release();
        return false;
    }
    m_kiosk->hideOtherApplications();
    m_locked = true;
    return true;
}

bool KioskLock::unlock() {
    if (!m_locked)
        return true;
    const bool relaunched = m_kiosk->relaunchDesktop();
    release();
    if (relaunched) {
        m_kiosk->showOtherApplications();
        m_locked = false;
    }
    return !m_locked;
}

// Gives back in the reverse of lock's order.
void KioskLock::release() {
    m_kiosk->allowSessionEnd();
    m_kiosk->releaseKeyboard();
    m_kiosk->releaseScreen();
}
