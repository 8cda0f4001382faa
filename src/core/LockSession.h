#pragma once

#include <QObject>
#include <QString>

#include "util/Executor.h"
#include <memory>

class Authorizer;
class Kiosk;
class KioskLock;

// Lock mode's session: the kiosk's steps (KioskLock), an administrator asked through the
// authorizer on a thread of its own, and what is known of whether anybody can unlock. What
// guests may do while locked is the jukebox's business, not this one's.
class LockSession : public QObject {
    Q_OBJECT
public:
    explicit LockSession(QObject* parent = nullptr);
    ~LockSession() override;

    // The kiosk and the authorizer (borrowed); ignored while locked. Without an authorizer
    // nothing locks.
    void setServices(Kiosk* kiosk, Authorizer* authorizer);

    bool isLocked() const { return m_locked; }
    bool isUnlocking() const { return m_unlocking; }
    bool canLock() const { return m_authorizer != nullptr; }
    // Why unlocking cannot be asked now ("Unlock is not possible: …"); empty when it can.
    const QString& unlockProblem() const { return m_problem; }
    // The same reason in a few words ("polkit is not running"); empty when it can be asked.
    const QString& unlockImpossibleBecause() const { return m_why; }

    // Locks whether or not the session could be taken.
    void lock();
    // Asks an administrator, unless asking already; unlocks when granted.
    void requestUnlock();
    // Nobody will be able to unlock: unlockProblem says why (empty: they can again).
    void setUnlockUnavailable(const QString& why);
    // Whether an administrator could be asked at all, on a thread of its own; otherwise is the
    // reason given when the authorizer finds none of its own.
    void checkUnlock(const QString& otherwise = {});
    // The program ends: the session is given back without asking anyone.
    void endSession();

signals:
    void lockedChanged(bool locked);
    void unlockingChanged(bool unlocking);
    void unlockProblemChanged();

private:
    void unlockAnswered(bool granted, const QString& why);
    void setLocked(bool locked);

    std::unique_ptr<KioskLock> m_kioskLock;
    Authorizer* m_authorizer = nullptr;
    bool m_locked = false;
    bool m_unlocking = false;
    QString m_problem;
    QString m_why;
    Executor::Job m_unlockRequest; // the last one, told to stop and waited for by the next
    Executor::Job m_unlockCheck;
};
