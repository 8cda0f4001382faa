#pragma once

#include "library/Song.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>
#include <vector>

class Jukebox;
class GuestHttp;

// What the guests' page shows of the party, made on the jukebox's thread and handed to the
// server's: the song that plays, the queue with when each song starts and who queued it.
struct GuestSong {
    QString artist, name, album;
    qint64 lengthMs = 0;
    qint64 startsAtMs = 0; // since the epoch; 0: not known
    QString guest;         // who queued it; empty: the window, or nobody
};
struct GuestState {
    bool playing = false;
    std::unique_ptr<GuestSong> now;
    std::vector<GuestSong> queue;
    quint64 coverSerial = 0;        // changes with the cover
    QByteArray coverPng;            // empty: none
    std::vector<GuestSong> waiting; // asked for while their files are looked for
    // Each guest's last word from the jukebox after the answer to a queueing (a song refused
    // once its file search ended), numbered so that a page shows it once.
    struct Notice {
        quint64 serial = 0;
        QString text;
    };
    QHash<QString, Notice> notices;
};

// The guests' page: an HTTP server on a thread of its own that lets anyone on the party's
// network who holds the access token search the library, queue songs and watch the queue. It
// reaches the jukebox only by queued calls, so no request can hold the window or the music;
// the jukebox answers every queueing as it answers the window's. Nothing it serves skips,
// pauses, seeks, changes the volume, reads settings, unlocks or names a file.
class GuestServer : public QObject {
    Q_OBJECT
public:
    explicit GuestServer(Jukebox* jukebox, QObject* parent = nullptr);
    ~GuestServer() override;

    // Listens on this port (0: any free one) of every address; false with the reason when it
    // cannot. The token is what every request must carry (in the address's "t", or the cookie
    // the page sets).
    bool start(quint16 port, const QByteArray& token, QString* error = nullptr,
               const QHostAddress& address = QHostAddress::Any);
    void stop();
    bool isRunning() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    const QByteArray& token() const { return m_token; }
    // A new token: pages opened with the old one are refused from now on.
    void setToken(const QByteArray& token);
    // The page's address on the party's network (this machine's LAN address), token included.
    QString pageAddress() const;

    // A random token, 128 bits as 32 hexadecimal digits.
    static QByteArray newToken();

signals:
    void pageAddressChanged();

private:
    void publishLibrary();
    void publishState();

    Jukebox* m_jukebox;
    QThread m_thread;
    GuestHttp* m_http = nullptr; // lives on m_thread
    quint16 m_port = 0;
    QByteArray m_token;
    quint64 m_coverSerial = 0;
    QByteArray m_coverPng; // the cover's file as read once it changed
    bool m_coverChanged = true;
    QHash<QString, GuestState::Notice> m_notices; // by guest
    quint64 m_noticeSerial = 0;
    bool m_statePending = false;
    QElapsedTimer m_lastState; // since the last update was made
    static constexpr qint64 StateIntervalMs = 100;
};
