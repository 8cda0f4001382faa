#pragma once

#include <QString>

#include <atomic>

class Authorizer;

// An administrator's authorization for leaving lock mode. authorize runs on the unlock
// thread and blocks while the administrator is asked; the rest runs on the main thread.
// The authorizer is borrowed.
class JWAuthentication {
public:
    explicit JWAuthentication(Authorizer* authorizer);

    // The right's name: the product page's host, reversed, with ".unlock".
    static QString rightName();

    bool authorize();
    bool authorized() const { return m_authorized.load(); }
    void deauthorize() { m_authorized.store(false); }
    Authorizer* authorizer() const { return m_authorizer; }

private:
    Authorizer* m_authorizer;
    std::atomic<bool> m_authorized{false};
};
