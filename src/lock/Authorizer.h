#pragma once

#include <QString>

#include <stop_token>

// Asks the system whether an administrator grants a right. requestRight blocks until the
// administrator has answered, or until stop is requested (then: not granted); it may be called
// from any thread.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual bool requestRight(const QString& right, std::stop_token stop) = 0;

    // The right that leaves lock mode: the product page's host, reversed, with ".unlock"
    // (the polkit action installed beside the program).
    static QString unlockRight();
};
