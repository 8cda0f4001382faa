/*
 * Puts the jukebox on the session bus in two stages: a static claim of the name, made before there
 * is a window, then an object whose two adaptors are exported under that name. The changing
 * property values are built afresh from the jukebox into two maps, which the adaptors read as
 * well. Signals from the jukebox lead to refresh, which compares new maps with the last ones and
 * sends what differs. Nothing is sent before registerOnBus has succeeded.
 */
#include "MediaControls.h"

#include "MprisAdaptors.h"
#include "core/Jukebox.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QUrl>

#include <cstdio>

MediaControls::MediaControls(Jukebox* jukebox, QWidget* window, QDBusConnection connection)
    : m_jukebox(jukebox), m_window(window), m_connection(std::move(connection)) {
    // Registering the object exports the adaptors found among its children, so both are made
    // before registerOnBus can run.
    new MprisRootAdaptor(this); // adaptors belong to this object
    auto* player = new MprisPlayerAdaptor(this);
    connect(jukebox, &Jukebox::currentSongChanged, this, &MediaControls::refresh);
    connect(jukebox, &Jukebox::durationChanged, this, &MediaControls::refresh);
    connect(jukebox, &Jukebox::coverChanged, this, &MediaControls::refresh);
    connect(jukebox, &Jukebox::stateChanged, this, &MediaControls::refresh);
    connect(jukebox, &Jukebox::volumeChanged, this, &MediaControls::refresh);
    connect(jukebox, &Jukebox::lockedChanged, this, &MediaControls::refresh);
    // The jukebox counts milliseconds and MPRIS microseconds: a jump to 1500 ms goes out as
    // 1500000. Position is in neither map, so refresh would not report the jump.
    connect(jukebox, &Jukebox::seeked, player,
            [player](qint64 ms) { emit player->Seeked(ms * 1000); });
    // The base for the first comparison; against empty maps every value would count as changed.
    m_lastPlayer = playerProperties();
    m_lastRoot = rootProperties();
}

MediaControls::~MediaControls() {
    if (m_registered) {
        m_connection.unregisterObject(ObjectPath);
        m_connection.unregisterService(ServiceName);
    }
}

bool MediaControls::registerOnBus() {
    if (!m_connection.isConnected()) {
        std::fputs(
            "jukewarden: no session bus: media keys and playerctl will not reach the jukebox\n",
            stderr);
        return false;
    }
    if (!m_connection.registerObject(ObjectPath, this)) {
        std::fputs("jukewarden: the media controls could not be offered on the session bus\n",
                   stderr);
        return false;
    }
    // Asking again for a name this connection already owns succeeds, so an earlier claimName on
    // the same connection does not get in the way.
    if (!m_connection.registerService(ServiceName)) {
        std::fputs("jukewarden: the media controls' name is taken on the session bus\n", stderr);
        m_connection.unregisterObject(ObjectPath);
        return false;
    }
    m_registered = true;
    return true;
}

QVariantMap MediaControls::rootProperties() const {
    // Just the root properties that can change at run time; the adaptor answers the fixed ones
    // itself.
    return {{QStringLiteral("CanQuit"), m_jukebox->canQuit()},
            {QStringLiteral("CanRaise"), !m_jukebox->isLocked()}};
}

MediaControls::Claim MediaControls::claimName(QDBusConnection connection) {
    // The connection must be up, since interface() is null on a closed one; main asks isConnected
    // first.
    QDBusConnectionInterface* bus = connection.interface();
    // Without queueing, a taken name is refused at once instead of being granted later, when its
    // holder leaves.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed =
        bus->registerService(ServiceName, QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    if (claimed.isValid() && claimed.value() == QDBusConnectionInterface::ServiceRegistered)
        return Claim::Claimed;
    const QString root = QStringLiteral("org.mpris.MediaPlayer2");
    constexpr int TimeoutMs = 3000;
    QDBusMessage get = QDBusMessage::createMethodCall(
        ServiceName, ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << root << QStringLiteral("CanRaise");
    // Waits at most 3 seconds, and Raise below as long again, so a second start may take about 6
    // seconds to end. An error reply counts as no answer.
    const QDBusMessage canRaise = connection.call(get, QDBus::Block, TimeoutMs);
    if (canRaise.type() != QDBusMessage::ReplyMessage || canRaise.arguments().isEmpty())
        return Claim::NotAnswering;
    // Properties.Get wraps its value in a D-Bus variant, hence the double unpacking. CanRaise is
    // false while the other jukebox is locked.
    if (!canRaise.arguments().first().value<QDBusVariant>().variant().toBool())
        return Claim::RunningLocked;
    const QDBusMessage raised = connection.call(
        QDBusMessage::createMethodCall(ServiceName, ObjectPath, root, QStringLiteral("Raise")),
        QDBus::Block, TimeoutMs);
    return raised.type() == QDBusMessage::ReplyMessage ? Claim::Raised : Claim::NotAnswering;
}

QVariantMap MediaControls::playerProperties() const {
    QVariantMap metadata;
    const SongPtr& song = m_jukebox->currentSong();
    if (song) {
        // Song number 7 gives a path ending in /track/7. SetPosition compares this path to drop a
        // call meant for an earlier song.
        metadata[QStringLiteral("mpris:trackid")] = QVariant::fromValue(QDBusObjectPath(
            QStringLiteral("/org/jukewarden/Jukewarden/track/%1").arg(m_jukebox->songNumber())));
        metadata[QStringLiteral("mpris:length")] = qlonglong(m_jukebox->duration() * 1000);
        metadata[QStringLiteral("xesam:title")] = song->name();
        // MPRIS defines the artist as a list of strings, so even a single one is wrapped.
        metadata[QStringLiteral("xesam:artist")] = QStringList{song->artist()};
        metadata[QStringLiteral("xesam:album")] = song->album();
        // Where the owner's files lie is not for a public screen's neighbours.
        if (!m_jukebox->isLocked())
            metadata[QStringLiteral("xesam:url")] = song->path();
        if (!m_jukebox->coverFile().isEmpty())
            metadata[QStringLiteral("mpris:artUrl")] =
                QUrl::fromLocalFile(m_jukebox->coverFile()).toString();
    } else {
        // The path MPRIS reserves for "no track"; the other metadata keys are left out.
        metadata[QStringLiteral("mpris:trackid")] = QVariant::fromValue(
            QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")));
    }
    QString status = QStringLiteral("Stopped");
    if (m_jukebox->state() == Jukebox::State::Playing)
        status = QStringLiteral("Playing");
    else if (m_jukebox->state() == Jukebox::State::Paused)
        status = QStringLiteral("Paused");
    const bool unlocked = m_jukebox->canControlPlayback();
    return {
        {QStringLiteral("PlaybackStatus"), status},
        {QStringLiteral("Metadata"), metadata},
        {QStringLiteral("Volume"), m_jukebox->volume()},
        {QStringLiteral("CanGoNext"), unlocked},
        {QStringLiteral("CanPlay"), unlocked},
        {QStringLiteral("CanPause"), unlocked},
        {QStringLiteral("CanSeek"), unlocked && song != nullptr},
    };
}

void MediaControls::emitChanged(const QString& interface, const QVariantMap& before,
                                const QVariantMap& now) {
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it) {
        // Metadata is compared as one value, so a cover that arrives late sends the whole map
        // again.
        if (before.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    if (changed.isEmpty() || !m_registered)
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    // The empty list is for properties named without their new value; here the values are sent
    // along.
    signal << interface << changed << QStringList();
    m_connection.send(signal);
}

void MediaControls::refresh() {
    const QVariantMap player = playerProperties();
    const QVariantMap root = rootProperties();
    emitChanged(QStringLiteral("org.mpris.MediaPlayer2.Player"), m_lastPlayer, player);
    emitChanged(QStringLiteral("org.mpris.MediaPlayer2"), m_lastRoot, root);
    // Stored even when nothing could be sent, so the first signal after registration carries later
    // changes only.
    m_lastPlayer = player;
    m_lastRoot = root;
}
