#pragma once

#include "Authorizer.h"

#include <mutex>

typedef struct _GCancellable GCancellable;
typedef struct _PolkitAuthority PolkitAuthority;

// Asks polkit whether this process holds a right, letting polkit ask an administrator
// through whichever authentication agent serves this process (the jukebox registers its
// own, see PolkitAgent). No system bus or no polkit daemon means no right.
class PolkitAuthorizer : public Authorizer {
public:
    PolkitAuthorizer();
    ~PolkitAuthorizer() override;

    bool requestRight(const QString& right, std::stop_token stop, QString* why = nullptr) override;

private:
    bool ask(const QString& right, const std::stop_token& stop, GCancellable* cancellable,
             QString* why);

    std::mutex m_mutex;
    // polkit's one authority, kept once reached: letting it go while its bus proxy lives on
    // leaves the proxy signalling a freed object.
    PolkitAuthority* m_authority = nullptr;
};
