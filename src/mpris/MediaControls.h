#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

class Jukebox;
class QWidget;

// The jukebox's media controls on the session bus (MPRIS 2, as
// org.mpris.MediaPlayer2.jukewarden), so media keys, now-playing panels and playerctl
// work: another view of the jukebox, whose rules (lock mode's among them) answer every
// command. The jukebox and the window (which Raise brings to the front) are borrowed.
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

    MediaControls(Jukebox* jukebox, QWidget* window, QDBusConnection connection);
    ~MediaControls() override;
    // False, with one line on standard error, when the bus or the name is not to be had.
    bool registerOnBus();

    Jukebox* jukebox() const { return m_jukebox; }
    QWidget* window() const { return m_window; }
    // The state as the bus sees it; PropertiesChanged carries what differs from the last.
    QVariantMap playerProperties() const;
    QVariantMap rootProperties() const;

public slots:
    void refresh();

signals:
    // Quit was asked, and the jukebox is not locked.
    void quitRequested();

private:
    void emitChanged(const QString& interface, const QVariantMap& before, const QVariantMap& now);

    Jukebox* m_jukebox;
    QWidget* m_window;
    QDBusConnection m_connection;
    QVariantMap m_lastPlayer;
    QVariantMap m_lastRoot;
    bool m_registered = false;
};
