/*
 * Answers polkit's authentication requests with a dialog of the jukebox's own. polkit calls a
 * GObject listener, whose glue hands the request to begin; that shows the dialog and starts a
 * session for the chosen administrator, and the session's signals come back through the glue. A
 * wrong answer leads, after the backoff, to a fresh session, and finish ends an accepted request
 * whatever its outcome. m_request holds the one request under way and is null between requests.
 * Serial numbers let queued calls notice that the request or session they were meant for is gone.
 */
#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
// GLib's headers name a struct member "signals", which Qt's keywords would rewrite.
#pragma push_macro("signals")
#undef signals
#include <polkitagent/polkitagent.h>
#pragma pop_macro("signals")

#include "PolkitAgent.h"
#include "util/Log.h"

#include "UnlockDialog.h"

#include <QList>
#include <QPointer>

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <vector>

struct _JWPolkitListener {
    // Must stay the first member: GObject uses one pointer for both the parent and the derived
    // type.
    PolkitAgentListener parent_instance;
    PolkitAgent* agent; // null once the agent is gone
};
typedef struct {
    PolkitAgentListenerClass parent_class;
} JWPolkitListenerClass;

// Generates jw_polkit_listener_get_type and expects the _init and _class_init functions further
// down under exactly these names.
G_DEFINE_TYPE(JWPolkitListener, jw_polkit_listener, POLKIT_AGENT_TYPE_LISTENER)

struct PolkitAgent::Request {
    // An owned reference; finish returns the outcome through it once and then drops it.
    GTask* task = nullptr;
    GCancellable* cancellable = nullptr;
    // 0 while nothing is connected, which finish reads as nothing to disconnect.
    gulong cancelHandler = 0;
    quint64 serial = 0;
    // Copied, because each new try starts another session with it long after polkit's call has
    // returned.
    QByteArray cookie;
    // Owned references, in the same order as the names in the dialog, so that the dialog's index
    // picks the identity.
    std::vector<PolkitIdentity*> administrators;
    // Null while a wait after a wrong answer runs; respond then ignores answers.
    PolkitAgentSession* session = nullptr;
    quint64 sessionSerial = 0;
    bool answered = false; // whether the session under way was given an answer
    QPointer<UnlockDialog> dialog;
};

namespace {

// The login, or "Full Name (login)" when full names are shown and there is one; the number for
// an unknown account.
QString accountName(uid_t uid, bool fullName) {
    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so it has to live until they are copied. An
    // entry too large for it makes the call fail, and the number is shown.
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString::number(uid);
    const QString login = QString::fromLocal8Bit(found->pw_name);
    if (!fullName)
        return login;
    // The full name is the part before the first comma: "Jukebox Owner,Room 4" with the login
    // owner gives "Jukebox Owner (owner)".
    const QString name =
        QString::fromLocal8Bit(found->pw_gecos ? found->pw_gecos : "").section(u',', 0, 0);
    if (name.trimmed().isEmpty() || name == login)
        return login;
    return QStringLiteral("%1 (%2)").arg(name.trimmed(), login);
}

// Names the request by its serial, not by a pointer, since the request may be finished before the
// queued call runs.
struct CancelTarget {
    PolkitAgent* agent;
    quint64 request;
};

} // namespace

// The C side of the agent: polkit's calls and GLib's signals, handed to the agent.
struct PolkitAgentGlue {
    static void initiate(PolkitAgentListener* listener, const gchar* /*actionId*/,
                         const gchar* message, const gchar* /*iconName*/,
                         PolkitDetails* /*details*/, const gchar* cookie, GList* identities,
                         GCancellable* cancellable, GAsyncReadyCallback callback,
                         gpointer userData) {
        GTask* task = g_task_new(listener, cancellable, callback, userData);
        PolkitAgent* agent = reinterpret_cast<JWPolkitListener*>(listener)->agent;
        // polkit may hold the listener longer than the agent lives. The task still has to be
        // returned, or the caller would wait without end.
        if (!agent) {
            g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_FAILED,
                                    "The jukebox is closing.");
            g_object_unref(task);
            return;
        }
        agent->begin(task, message, cookie, identities, cancellable);
    }

    static gboolean initiateFinish(PolkitAgentListener*, GAsyncResult* result, GError** error) {
        return g_task_propagate_boolean(G_TASK(result), error);
    }

    // May run on whichever thread cancels; the agent picks it up on its own.
    static void cancelled(GCancellable*, gpointer data) {
        // Copied, because disconnecting the handler deletes the original while the queued call may
        // still be pending.
        const CancelTarget target = *static_cast<CancelTarget*>(data);
        // Queued even when the cancel comes on the agent's own thread: finish disconnects the
        // handler, and g_cancellable_disconnect deadlocks when called from inside it.
        QMetaObject::invokeMethod(
            target.agent,
            [target] {
                if (target.agent->m_request && target.agent->m_request->serial == target.request)
                    target.agent->finish(false, QStringLiteral("The request was withdrawn."));
            },
            Qt::QueuedConnection);
    }

    static void request(PolkitAgentSession*, gchar* prompt, gboolean echo, gpointer data) {
        auto* agent = static_cast<PolkitAgent*>(data);
        if (agent->m_request && agent->m_request->dialog)
            agent->m_request->dialog->ask(QString::fromUtf8(prompt), echo);
    }

    static void show(PolkitAgentSession*, gchar* text, gpointer data) {
        auto* agent = static_cast<PolkitAgent*>(data);
        if (agent->m_request && agent->m_request->dialog)
            agent->m_request->dialog->showFeedback(QString::fromUtf8(text).trimmed());
    }

    // Emitted from inside the session; the session is let go of later, outside it.
    static void completed(PolkitAgentSession*, gboolean gained, gpointer data) {
        auto* agent = static_cast<PolkitAgent*>(data);
        if (!agent->m_request)
            return;
        // Noted now: by the time the queued call runs, a change of administrator may have started
        // another session.
        const quint64 session = agent->m_request->sessionSerial;
        QMetaObject::invokeMethod(
            agent, [agent, session, gained] { agent->sessionCompleted(session, gained); },
            Qt::QueuedConnection);
    }
};

static void jw_polkit_listener_init(JWPolkitListener* listener) {
    listener->agent = nullptr;
}

static void jw_polkit_listener_class_init(JWPolkitListenerClass* klass) {
    auto* listenerClass = POLKIT_AGENT_LISTENER_CLASS(klass);
    listenerClass->initiate_authentication = PolkitAgentGlue::initiate;
    listenerClass->initiate_authentication_finish = PolkitAgentGlue::initiateFinish;
}

PolkitAgent::PolkitAgent(QWidget* window)
    : m_window(window), m_listener(static_cast<JWPolkitListener*>(
                            g_object_new(jw_polkit_listener_get_type(), nullptr))) {
    m_listener->agent = this;
    // Each tick refreshes the seconds shown and, once the wait is over, starts the next session.
    m_countdown.setInterval(250);
    connect(&m_countdown, &QTimer::timeout, this, &PolkitAgent::startSessionWhenAllowed);
    m_retry.setInterval(5000);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (registerForThisProcess(nullptr)) {
            m_retry.stop();
            emit registered();
        }
    });
}

// The open request goes first, while the agent can still end its session and answer polkit. The
// listener's back pointer is cleared before the reference is dropped, as others may still hold the
// listener.
PolkitAgent::~PolkitAgent() {
    if (m_request)
        finish(false, QStringLiteral("The jukebox is closing."));
    if (m_registration)
        polkit_agent_listener_unregister(m_registration);
    releaseBus();
    m_listener->agent = nullptr;
    g_object_unref(m_listener);
}

// Returns true at once when already registered. On failure nothing is kept, so the retry timer can
// simply call it again.
bool PolkitAgent::registerForThisProcess(QString* why) {
    if (m_registration)
        return true;
    watchBus();
    GError* error = nullptr;
    // The agent answers for this process alone, not for the whole login session; the 0 lets polkit
    // look up the start time.
    PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
    m_registration = polkit_agent_listener_register(
        POLKIT_AGENT_LISTENER(m_listener), POLKIT_AGENT_REGISTER_FLAGS_NONE, subject,
        "/org/jukewarden/AuthenticationAgent", nullptr, &error);
    g_object_unref(subject);
    if (!m_registration) {
        if (why)
            *why = QString::fromUtf8(error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        return false;
    }
    return true;
}

// polkit registers on GLib's shared system bus connection, which by default raises SIGTERM
// when the bus goes away: that would end a locked kiosk and give the session back. Taken
// here first, it stays up when the bus goes, and says so.
void PolkitAgent::watchBus() {
    if (m_bus)
        return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    // m_bus stays null, so the next registration attempt looks for the bus again.
    if (!bus)
        return;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    m_bus = bus;
    m_closedHandler = g_signal_connect(
        bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer agent) {
            // Emitted on the thread of the context the connection was made in: this one.
            QMetaObject::invokeMethod(static_cast<PolkitAgent*>(agent), &PolkitAgent::onBusClosed,
                                      Qt::QueuedConnection);
        }),
        this);
}

void PolkitAgent::releaseBus() {
    if (!m_bus)
        return;
    // The connection is shared and may outlive this reference, so a handler left on it would call
    // an agent that is gone.
    g_signal_handler_disconnect(m_bus, m_closedHandler);
    g_object_unref(m_bus);
    m_bus = nullptr;
}

void PolkitAgent::onBusClosed() {
    qCWarning(logKiosk, "the system bus has gone away; the jukebox stays as it is and "
                        "reaches it again when it is back");
    if (m_request)
        finish(false, QStringLiteral("The system bus has gone away."));
    if (m_registration) {
        polkit_agent_listener_unregister(m_registration);
        // Without this registerForThisProcess would take the old registration for a live one, and
        // the retry would stop without registering anything.
        m_registration = nullptr;
    }
    releaseBus(); // so that the next registration makes a new connection
    emit busLost();
    m_retry.start();
}

UnlockDialog* PolkitAgent::dialog() const {
    return m_request ? m_request->dialog.data() : nullptr;
}

// Takes over the caller's task reference: it is either refused and dropped here or stored in the
// request for finish.
void PolkitAgent::begin(void* task, const char* message, const char* cookie, void* identities,
                        void* cancellable) {
    auto* gtask = static_cast<GTask*>(task);
    // One request at a time: a second one is refused, not queued, and the open dialog is left
    // alone.
    if (m_request) {
        g_task_return_new_error(gtask, POLKIT_ERROR, POLKIT_ERROR_FAILED,
                                "An administrator is being asked already.");
        g_object_unref(gtask);
        return;
    }
    auto request = std::make_unique<Request>();
    request->task = gtask;
    request->cookie = QByteArray(cookie ? cookie : "");
    QStringList names;
    for (GList* item = static_cast<GList*>(identities); item; item = item->next) {
        if (!POLKIT_IS_UNIX_USER(item->data))
            continue; // polkit names users; a group would have to be asked through one
        // The list belongs to polkit, hence the extra reference. Identity and name are added
        // together, which keeps their indexes equal.
        request->administrators.push_back(static_cast<PolkitIdentity*>(g_object_ref(item->data)));
        names << accountName(polkit_unix_user_get_uid(POLKIT_UNIX_USER(item->data)), m_fullNames);
    }
    request->serial = ++m_serial;
    const quint64 serial = request->serial;
    // Stored before the checks that follow, because finish works on m_request.
    m_request = std::move(request);
    if (m_request->administrators.empty()) {
        finish(false, QStringLiteral("polkit named no administrator."));
        return;
    }
    if (cancellable) {
        m_request->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
        // If the cancellable is already cancelled, the callback runs at once and 0 comes back; the
        // queued call then ends the request.
        m_request->cancelHandler =
            g_cancellable_connect(m_request->cancellable, G_CALLBACK(PolkitAgentGlue::cancelled),
                                  new CancelTarget{this, serial},
                                  [](gpointer data) { delete static_cast<CancelTarget*>(data); });
    }

    auto* dialog = new UnlockDialog(m_window);
    m_request->dialog = dialog;
    dialog->setMessage(QString::fromUtf8(message ? message : ""));
    dialog->setAdministrators(names);
    connect(dialog, &UnlockDialog::answered, this, &PolkitAgent::respond);
    connect(dialog, &UnlockDialog::administratorChanged, this, [this] {
        // During a wait the countdown text stays. Choosing another administrator does not shorten
        // the wait, as the backoff is common to all of them.
        if (m_backoff.remainingMs() == 0)
            m_request->dialog->showFeedback(QString());
        startSessionWhenAllowed();
    });
    connect(dialog, &QDialog::rejected, this,
            [this] { finish(false, QStringLiteral("The administrator cancelled.")); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    startSessionWhenAllowed();
}

// Needs a request under way. A session checks one identity, so a change of administrator needs a
// new one just as another try does.
void PolkitAgent::startSession() {
    dropSession();
    Request& request = *m_request;
    const int index = request.dialog ? request.dialog->administrator() : 0;
    // An index outside the list, such as -1, falls back to the first administrator. There is at
    // least one, since begin ends a request that has none.
    PolkitIdentity* administrator = request.administrators.at(
        index >= 0 && size_t(index) < request.administrators.size() ? size_t(index) : 0);
    request.session = polkit_agent_session_new(administrator, request.cookie.constData());
    // A new number makes a completion still queued for the previous session stale.
    request.sessionSerial = ++m_serial;
    request.answered = false;
    // Connected before the session is initiated, so that its first prompt is not missed.
    g_signal_connect(request.session, "request", G_CALLBACK(PolkitAgentGlue::request), this);
    g_signal_connect(request.session, "show-error", G_CALLBACK(PolkitAgentGlue::show), this);
    g_signal_connect(request.session, "show-info", G_CALLBACK(PolkitAgentGlue::show), this);
    g_signal_connect(request.session, "completed", G_CALLBACK(PolkitAgentGlue::completed), this);
    if (request.dialog)
        request.dialog->wait();
    polkit_agent_session_initiate(request.session);
}

void PolkitAgent::dropSession() {
    if (!m_request || !m_request->session)
        return;
    PolkitAgentSession* session = std::exchange(m_request->session, nullptr);
    // Must come before the cancel, which makes the session emit "completed": that would otherwise
    // be taken for a result.
    g_signal_handlers_disconnect_by_data(session, this);
    polkit_agent_session_cancel(session);
    g_object_unref(session);
}

void PolkitAgent::respond() {
    if (!m_request || !m_request->session || !m_request->dialog)
        return;
    QByteArray response = m_request->dialog->takeResponse();
    // From here on a failed completion counts as a wrong answer instead of a helper that could not
    // run.
    m_request->answered = true;
    m_request->dialog->showFeedback(QString());
    polkit_agent_session_response(m_request->session, response.constData());
    // Overwrites the typed answer; a plain memset just before the buffer is freed could be
    // optimised away.
    explicit_bzero(response.data(), size_t(response.size()));
}

// A grant ends the request, as does a failure before any answer; a failure after an answer leads
// to another try.
void PolkitAgent::sessionCompleted(quint64 session, bool gained) {
    if (!m_request || m_request->sessionSerial != session)
        return; // a session let go of before it ended
    if (gained) {
        m_backoff.succeeded();
        finish(true, QString());
    } else if (!m_request->answered) {
        // It ended before anything was typed: the helper could not run, and trying again
        // would fail the same way.
        qCWarning(logKiosk, "polkit's helper could not check a password");
        finish(false, QStringLiteral("The password could not be checked."));
    } else {
        m_backoff.failed();
        // Dropped before the wait, so that nothing can be answered until the next session starts.
        dropSession();
        startSessionWhenAllowed();
    }
}

// Reached from begin, a change of administrator, a wrong answer and each countdown tick: either it
// shows the time left or it starts a session.
void PolkitAgent::startSessionWhenAllowed() {
    if (!m_request)
        return;
    // finish leaves the backoff as it is, so cancelling the dialog and asking again meets the same
    // wait.
    const qint64 remaining = m_backoff.remainingMs();
    if (remaining > 0) {
        if (m_request->dialog) {
            m_request->dialog->wait();
            // Rounds up, so 2001 ms shows 3 s and the last millisecond still shows 1 s, not 0.
            m_request->dialog->showFeedback(
                tr("Sorry, that did not work. Try again in %1 s.").arg((remaining + 999) / 1000));
        }
        // Starting a running timer would begin its interval anew.
        if (!m_countdown.isActive())
            m_countdown.start();
        return;
    }
    // A running countdown means that a wait has just ended, so this has to be tested before the
    // timer is stopped. A first session shows no such message.
    if (m_countdown.isActive() && m_request->dialog)
        m_request->dialog->showFeedback(tr("Sorry, that did not work. Please try again."));
    m_countdown.stop();
    startSession();
}

// Needs a request under way; callers that may run without one check m_request first.
void PolkitAgent::finish(bool granted, const QString& why) {
    m_countdown.stop();
    // Works through m_request, so it has to come before the move.
    dropSession();
    // Moved out first, so that m_request is already null for whatever the steps below set off.
    const std::unique_ptr<Request> request = std::move(m_request);
    if (request->cancelHandler)
        g_cancellable_disconnect(request->cancellable, request->cancelHandler);
    if (request->cancellable)
        g_object_unref(request->cancellable);
    if (request->dialog) {
        // Disconnected before hiding, so that no signal of the closing dialog leads back into
        // finish.
        request->dialog->disconnect(this);
        request->dialog->hide();
        // Deferred, because finish may be running inside the dialog's own rejected signal.
        request->dialog->deleteLater();
    }
    for (PolkitIdentity* administrator : request->administrators)
        g_object_unref(administrator);
    // The answer goes out last, when session, handler and dialog are already let go of. A refusal
    // of any kind reaches polkit as cancelled, with the reason as its message.
    if (granted)
        g_task_return_boolean(request->task, TRUE);
    else
        g_task_return_new_error(request->task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "%s",
                                why.toUtf8().constData());
    g_object_unref(request->task);
}
