#pragma once

#include "Authorizer.h"

#include <atomic>

// Asks polkit whether this process holds a right, letting polkit ask an administrator
// through whichever authentication agent serves this process (the jukebox registers its
// own, see PolkitAgent). Each request opens a system bus connection of its own and closes it
// after: a system bus that stops and comes back is simply reached again by the next request,
// and its loss never ends this process (GLib's shared connection would raise SIGTERM).
// No system bus, no polkit daemon or an unknown right means no right, said in an owner's words.
class PolkitAuthorizer : public Authorizer {
public:
    bool requestRight(const QString& right, std::stop_token stop, QString* why = nullptr) override;
    QString problem(const QString& right) override;

private:
    std::atomic<quint64> m_requests{0}; // names each request, for polkit's cancellation
};
