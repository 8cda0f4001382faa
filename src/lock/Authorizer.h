#pragma once

#include <QString>

// Asks the system whether an administrator grants a right. requestRight blocks until the
// administrator has answered (or the request was cancelled) and may be called from any
// thread; cancel may be called from another thread to end a request that is waiting.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    virtual bool requestRight(const QString& right) = 0;
    virtual void cancel() {}
};
