/*
 * Locks in two steps that can fail, the UI mode and then the desktop quit, and hides other windows
 * last. The mode saved before the first step is what a failed lock and unlock put back.
 */
#include "JWFinderLock.h"

#include "SystemLock.h"

JWFinderLock::JWFinderLock(SystemLock* system) : m_system(system) {}

bool JWFinderLock::killFinder() {
    return m_system->quitDesktop();
}

bool JWFinderLock::lock() {
    if (m_locked)
        return true;
    m_system->systemUIMode(&m_uiMode, &m_uiOptions);
    if (m_system->setSystemUIMode(SystemLock::UIModeAllHidden, LockOptions) != 0)
        return false;
    if (!killFinder()) {
        m_system->setSystemUIMode(m_uiMode, m_uiOptions);
        return false;
    }
    m_system->hideOtherApplications();
    m_locked = true;
    return true;
}

bool JWFinderLock::unlock() {
    if (!m_locked)
        return true;
    const int status = m_system->relaunchDesktop();
    const int restored = m_system->setSystemUIMode(m_uiMode, m_uiOptions);
    // After a partial failure m_locked stays true, so the next unlock repeats both steps.
    if (status == 0 && restored == 0) {
        m_system->showOtherApplications();
        m_locked = false;
    }
    return !m_locked;
}
