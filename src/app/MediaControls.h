#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

class AppController;

// The jukebox's media controls on the session bus (MPRIS 2, as
// org.mpris.MediaPlayer2.jukewarden), so media keys, now-playing panels and playerctl
// work. Every command goes through the window's own controls, so the play loop's rules,
// and lock mode's, hold whatever the source. The controller is borrowed.
class MediaControls : public QObject {
    Q_OBJECT
public:
    static inline const QString ServiceName = QStringLiteral("org.mpris.MediaPlayer2.jukewarden");
    static inline const QString ObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");

    // What a starting jukebox finds on the session bus.
    enum class Claim {
        Claimed,       // the name is ours: this is the session's jukebox
        Raised,        // another jukebox runs and was brought to the front
        RunningLocked, // another jukebox runs locked: it is left alone
        NotAnswering,  // another program holds the name and does not answer
    };
    // One jukebox per session: takes the name, or hands over to the jukebox that has it.
    // Call before any window is made, so that a second start never takes the focus.
    static Claim claimName(QDBusConnection connection);

    MediaControls(AppController* controller, QDBusConnection connection);
    ~MediaControls() override;
    // False, with one line on standard error, when the bus or the name is not to be had.
    bool registerOnBus();

    AppController* controller() const { return m_controller; }
    // The state as the bus sees it; PropertiesChanged carries what differs from the last.
    QVariantMap playerProperties() const;
    QVariantMap rootProperties() const;

public slots:
    void refresh();

private:
    void emitChanged(const QString& interface, const QVariantMap& before, const QVariantMap& now);

    AppController* m_controller;
    QDBusConnection m_connection;
    QVariantMap m_lastPlayer;
    QVariantMap m_lastRoot;
    bool m_registered = false;
};
