/*
 * Puts a question to polkit over D-Bus, or finds out beforehand whether it could be put. Both
 * entry points open a bus connection, make a blocking call, close the connection and turn a GError
 * into words through ownersWords. requestRight ties the caller's stop token to a GCancellable, so
 * that one stop ends the connecting as well as the long wait. It blocks its thread until an answer
 * comes, so it must not run on the thread whose event loop serves PolkitAgent: the dialog could
 * not open there.
 */
#include "PolkitAuthorizer.h"
#include "util/Log.h"

// GLib's headers name a struct member "signals", which Qt's keywords would rewrite.
#pragma push_macro("signals")
#undef signals
#include <polkit/polkit.h>
#pragma pop_macro("signals")

#include <QtGlobal>

#include <unistd.h>

namespace {

constexpr const char* Polkit = "org.freedesktop.PolicyKit1";
constexpr const char* AuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* AuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
// Without this flag polkit would bring in no agent and only answer that authentication is needed.
constexpr guint32 AllowUserInteraction = 1;
// Bounds the calls that wait for no person, so that a hung daemon holds the caller for five
// seconds at most per call.
constexpr int ProbeTimeoutMs = 5000;

// A private connection: closed when let go of, and never the process's end when the bus goes.
GDBusConnection* openSystemBus(GCancellable* cancellable, GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, error);
    if (!address)
        return nullptr;
    // The message-bus flag makes GLib introduce itself to the bus, which a bus demands before it
    // passes calls on.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error);
    g_free(address);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

void closeSystemBus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// Why polkit could not be asked, in an owner's words.
QString ownersWords(const GError* error, const QString& right) {
    if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
            return QStringLiteral("polkit is not running");
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
            return QStringLiteral("the system bus is not running");
    }
    // D-Bus errors not matched above reach this point too, as do polkit's own; an unknown action
    // is told apart by its text.
    const QString message = QString::fromUtf8(error->message);
    if (message.contains(QLatin1String("is not registered")))
        return QStringLiteral("polkit does not know the action %1 (its policy file is not "
                              "installed)")
            .arg(right);
    return QStringLiteral("polkit could not be asked (%1)").arg(message);
}

// Describes this process as a polkit subject. The start time goes with the pid so that a later
// process given the same number is not taken for this one; passing 0 makes polkit's library look
// it up. The variant returned is floating: the g_variant_new that takes it through "@" owns it
// from then on.
GVariant* thisProcess() {
    PolkitSubject* process = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
    const guint64 startTime = polkit_unix_process_get_start_time(POLKIT_UNIX_PROCESS(process));
    g_object_unref(process);
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(guint32(getpid())));
    g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(startTime));
    g_variant_builder_add(&details, "{sv}", "uid", g_variant_new_int32(gint32(getuid())));
    return g_variant_new("(sa{sv})", "unix-process", &details);
}

} // namespace

bool PolkitAuthorizer::requestRight(const QString& right, std::stop_token stop, QString* why) {
    GCancellable* cancellable = g_cancellable_new();
    bool granted = false;
    {
        // A stop asked before this point cancels at once; one asked later ends the wait.
        const std::stop_callback cancelOnStop(stop,
                                              [cancellable] { g_cancellable_cancel(cancellable); });
        GError* error = nullptr;
        if (GDBusConnection* bus = openSystemBus(cancellable, &error)) {
            // The process id and the atomic counter keep concurrent requests apart: the first one
            // in process 4242 is "jukewarden-4242-1". CancelCheckAuthorization must repeat the
            // same string.
            const QByteArray cancellation = "jukewarden-" +
                                            QByteArray::number(qulonglong(getpid())) + "-" +
                                            QByteArray::number(++m_requests);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, Polkit, AuthorityPath, AuthorityInterface, "CheckAuthorization",
                g_variant_new("(@(sa{sv})s@a{ss}us)", thisProcess(), right.toUtf8().constData(),
                              g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
                              AllowUserInteraction, cancellation.constData()),
                G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                G_MAXINT /* an administrator takes the time they need */, cancellable, &error);
            if (reply) {
                gboolean authorized = FALSE, challenge = FALSE;
                g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
                granted = authorized;
                g_variant_unref(reply);
            } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                // Withdrawn: polkit takes its question back from the agent.
                GVariant* done = g_dbus_connection_call_sync(
                    bus, Polkit, AuthorityPath, AuthorityInterface, "CancelCheckAuthorization",
                    g_variant_new("(s)", cancellation.constData()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                    ProbeTimeoutMs, nullptr, nullptr);
                // The withdrawal passes no cancellable, since the cancelled one would end it at
                // once. It goes over the same connection, before that is closed, and its failure
                // changes nothing: the right stays refused.
                if (done)
                    g_variant_unref(done);
            }
            closeSystemBus(bus);
        }
        // Set by the connecting or by the call. A withdrawal is no problem to report, and a plain
        // refusal comes as a reply without an error: both return false and leave *why alone.
        if (error) {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                const QString words = ownersWords(error, right);
                qCWarning(logKiosk, "polkit could not be asked: %s (%s)", qUtf8Printable(words),
                          error->message);
                if (why)
                    *why = words;
            }
            g_error_free(error);
        }
    }
    // Let go only after the inner block: leaving it destroys the stop callback, which waits for a
    // call still running on another thread, so that none can touch a freed cancellable.
    g_object_unref(cancellable);
    return granted;
}

// An empty result means that polkit answered and knows the action, not that the right would be
// granted.
QString PolkitAuthorizer::problem(const QString& right) {
    GError* error = nullptr;
    GDBusConnection* bus = openSystemBus(nullptr, &error);
    QString found;
    if (bus) {
        // Starts polkit where the bus may start it; lists the actions it knows.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, Polkit, AuthorityPath, AuthorityInterface, "EnumerateActions",
            g_variant_new("(s)", ""), G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NONE,
            ProbeTimeoutMs, nullptr, &error);
        if (reply) {
            GVariant* actions = g_variant_get_child_value(reply, 0);
            bool known = false;
            const QByteArray wanted = right.toUtf8();
            for (gsize i = 0, n = g_variant_n_children(actions); i < n && !known; ++i) {
                GVariant* action = g_variant_get_child_value(actions, i);
                const gchar* id = nullptr;
                g_variant_get_child(action, 0, "&s", &id);
                // The id is borrowed from the action, so it is compared before the action is
                // released.
                known = id && wanted == id;
                g_variant_unref(action);
            }
            g_variant_unref(actions);
            g_variant_unref(reply);
            if (!known)
                found = QStringLiteral("polkit does not know the action %1 (its policy file is "
                                       "not installed)")
                            .arg(right);
        }
        closeSystemBus(bus);
    }
    if (error) {
        found = ownersWords(error, right);
        g_error_free(error);
    }
    return found;
}
