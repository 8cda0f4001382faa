#pragma once

#include <QString>

#include <stop_token>

// Asks the system whether an administrator grants a right. requestRight blocks until the
// administrator has answered, or until stop is requested (then: not granted); it may be called
// from any thread. When the system itself could not be asked (as opposed to an administrator
// refusing or cancelling), *why (when given) says why.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual bool requestRight(const QString& right, std::stop_token stop,
                              QString* why = nullptr) = 0;
    // Why nobody could be asked for this right now (no system bus, no polkit, a right the
    // system does not know), in an owner's words; empty when an administrator can be asked.
    // May block for a few seconds: for a worker thread.
    virtual QString problem(const QString& right) {
        (void)right;
        return {};
    }

    // The right that leaves lock mode: the product page's host, reversed, with ".unlock"
    // (the polkit action installed beside the program).
    static QString unlockRight();
};
