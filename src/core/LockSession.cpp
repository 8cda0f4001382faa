#include "LockSession.h"

#include "lock/Authorizer.h"
#include "lock/KioskLock.h"

LockSession::LockSession(QObject* parent)
    : QObject(parent), m_kioskLock(std::make_unique<KioskLock>(nullptr)) {}

// The threads are told to stop and joined before anything they report to goes.
LockSession::~LockSession() = default;

void LockSession::setServices(Kiosk* kiosk, Authorizer* authorizer) {
    if (m_kioskLock->locked())
        return;
    m_kioskLock = std::make_unique<KioskLock>(kiosk);
    m_authorizer = authorizer;
}

void LockSession::lock() {
    if (m_locked || !canLock())
        return;
    m_kioskLock->lock(); // the jukebox locks whether or not the session could be taken
    setLocked(true);
}

void LockSession::requestUnlock() {
    if (!m_locked || m_unlocking || !m_authorizer)
        return;
    m_unlocking = true;
    const bool hadProblem = !m_problem.isEmpty();
    m_problem.clear();
    m_why.clear();
    emit unlockingChanged(true);
    if (hadProblem)
        emit unlockProblemChanged();
    // The last request has answered: its work is done, and this waits for its end.
    m_unlockRequest = Executor::Job::start([this, authorizer = m_authorizer](std::stop_token stop) {
        QString why;
        const bool granted = authorizer->requestRight(Authorizer::unlockRight(), stop, &why);
        QMetaObject::invokeMethod(
            this, [this, granted, why] { unlockAnswered(granted, why); }, Qt::QueuedConnection);
    });
}

void LockSession::unlockAnswered(bool granted, const QString& why) {
    m_unlocking = false;
    if (!granted && !why.isEmpty())
        setUnlockUnavailable(why);
    if (granted) {
        m_kioskLock->unlock();
        setLocked(false);
    }
    emit unlockingChanged(false);
}

void LockSession::setUnlockUnavailable(const QString& why) {
    const QString problem =
        why.isEmpty() ? QString() : QStringLiteral("Unlock is not possible: %1").arg(why);
    if (problem == m_problem)
        return;
    m_why = why;
    m_problem = problem;
    emit unlockProblemChanged();
}

void LockSession::checkUnlock(const QString& otherwise) {
    if (!m_authorizer)
        return;
    // The last check has answered or is let go of: this waits for its end.
    m_unlockCheck =
        Executor::Job::start([this, authorizer = m_authorizer, otherwise](std::stop_token) {
            const QString problem = authorizer->problem(Authorizer::unlockRight());
            QMetaObject::invokeMethod(
                this,
                [this, why = problem.isEmpty() ? otherwise : problem] {
                    if (!m_unlocking)
                        setUnlockUnavailable(why);
                },
                Qt::QueuedConnection);
        });
}

void LockSession::endSession() {
    m_kioskLock->unlock();
}

void LockSession::setLocked(bool locked) {
    if (locked == m_locked)
        return;
    m_locked = locked;
    emit lockedChanged(locked);
}
