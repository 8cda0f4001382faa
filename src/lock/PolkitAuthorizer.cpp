#include "PolkitAuthorizer.h"

// GLib's headers name a struct member "signals", which Qt's keywords would rewrite.
#pragma push_macro("signals")
#undef signals
#include <polkit/polkit.h>
#pragma pop_macro("signals")

#include <QtGlobal>

#include <unistd.h>

PolkitAuthorizer::PolkitAuthorizer() = default;

PolkitAuthorizer::~PolkitAuthorizer() {
    if (m_authority)
        g_object_unref(m_authority);
}

bool PolkitAuthorizer::requestRight(const QString& right, std::stop_token stop, QString* why) {
    GCancellable* cancellable = g_cancellable_new();
    const bool granted = ask(right, stop, cancellable, why);
    g_object_unref(cancellable);
    return granted;
}

bool PolkitAuthorizer::ask(const QString& right, const std::stop_token& stop,
                           GCancellable* cancellable, QString* why) {
    // A stop asked before this point cancels at once; one asked later ends the wait.
    const std::stop_callback cancelOnStop(stop,
                                          [cancellable] { g_cancellable_cancel(cancellable); });
    PolkitAuthority* authority = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        authority = m_authority;
    }
    bool granted = false;
    GError* error = nullptr;
    if (!authority && (authority = polkit_authority_get_sync(cancellable, &error))) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_authority = authority; // one request at a time: nobody else set it meanwhile
    }
    if (authority) {
        PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
        PolkitAuthorizationResult* result = polkit_authority_check_authorization_sync(
            authority, subject, right.toUtf8().constData(), nullptr,
            POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, cancellable, &error);
        if (result) {
            granted = polkit_authorization_result_get_is_authorized(result);
            g_object_unref(result);
        }
        g_object_unref(subject);
    }
    if (error) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            qWarning("jukewarden: polkit could not be asked: %s", error->message);
            if (why)
                *why = QString::fromUtf8(error->message);
        }
        g_error_free(error);
    }
    return granted;
}
