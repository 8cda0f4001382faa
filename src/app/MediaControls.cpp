/*
 * Mirrors the jukebox window onto the session bus and tells bus clients when something there has
 * changed. playerProperties() and rootProperties() build fresh maps from the window's widgets and
 * the controller. refresh(), connected to the signals of both, compares such maps with the last
 * pair and sends the differences through emitChanged(). No signal goes out until registerOnBus()
 * has succeeded, and the destructor undoes just that registration. claimName() needs no instance:
 * it takes the bus name or talks to the program that holds it.
 */
#include "MediaControls.h"

#include "AppController.h"
#include "MprisAdaptors.h"
#include "ui_MainWindow.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <cstdio>

MediaControls::MediaControls(AppController* controller, QDBusConnection connection)
    : m_controller(controller), m_connection(std::move(connection)) {
    // Parenting is what exports them: registerObject() offers the adaptors it finds among the
    // object's children, so both must exist before registerOnBus() runs.
    new MprisRootAdaptor(this); // adaptors belong to this object
    new MprisPlayerAdaptor(this);
    Ui::MainWindow& ui = *controller->ui();
    connect(controller, &AppController::songChanged, this, &MediaControls::refresh);
    connect(ui.playButton, &QPushButton::toggled, this, &MediaControls::refresh);
    connect(ui.volumeSlider, &QSlider::valueChanged, this, &MediaControls::refresh);
    connect(ui.lockButton, &QPushButton::toggled, this, &MediaControls::refresh);
    // The starting snapshots give the first refresh() something to compare with, so it reports
    // real changes and not the whole state.
    m_lastPlayer = playerProperties();
    m_lastRoot = rootProperties();
}

MediaControls::~MediaControls() {
    // After a failed registerOnBus() there is nothing to take back, and the name may belong to
    // another program.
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
    // The object comes before the name, so a client that sees the name appear already finds
    // something to talk to.
    if (!m_connection.registerObject(ObjectPath, this)) {
        std::fputs("jukewarden: the media controls could not be offered on the session bus\n",
                   stderr);
        return false;
    }
    if (!m_connection.registerService(ServiceName)) {
        std::fputs("jukewarden: the media controls' name is taken on the session bus\n", stderr);
        // A failed start leaves no object behind on the connection.
        m_connection.unregisterObject(ObjectPath);
        return false;
    }
    m_registered = true;
    return true;
}

// CanRaise turns false with the lock. claimName() in a second jukebox reads that same property to
// tell a locked jukebox from an open one.
QVariantMap MediaControls::rootProperties() const {
    return {{QStringLiteral("CanQuit"), m_controller->ui()->quitMenuItem->isEnabled()},
            {QStringLiteral("CanRaise"), !m_controller->isLocked()}};
}

MediaControls::Claim MediaControls::claimName(QDBusConnection connection) {
    QDBusConnectionInterface* bus = connection.interface();
    // Without queueing, the bus answers at once whether the name was free, and the owner cannot be
    // displaced later by another program asking for it.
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
    // Asked before raising, so that a locked jukebox is recognised and left as it is.
    get << root << QStringLiteral("CanRaise");
    const QDBusMessage canRaise = connection.call(get, QDBus::Block, TimeoutMs);
    // An error reply, a timeout or a reply without a value all count as no answer. With 3000 ms
    // for this call and for the next, the two wait about 6 seconds at most.
    if (canRaise.type() != QDBusMessage::ReplyMessage || canRaise.arguments().isEmpty())
        return Claim::NotAnswering;
    // Get wraps the property in a D-Bus variant, which has to be opened before the value can be
    // read.
    if (!canRaise.arguments().first().value<QDBusVariant>().variant().toBool())
        return Claim::RunningLocked;
    const QDBusMessage raised = connection.call(
        QDBusMessage::createMethodCall(ServiceName, ObjectPath, root, QStringLiteral("Raise")),
        QDBus::Block, TimeoutMs);
    return raised.type() == QDBusMessage::ReplyMessage ? Claim::Raised : Claim::NotAnswering;
}

// Built anew at each call, so the adaptors' getters and refresh() see the same state. Without a
// loaded song the status is Stopped and the metadata holds just the NoTrack id.
QVariantMap MediaControls::playerProperties() const {
    const Ui::MainWindow& ui = *m_controller->ui();
    const bool loaded = m_controller->currentSong() != nullptr;
    QVariantMap metadata;
    if (const SongPtr& song = m_controller->currentSongRecord(); loaded && song) {
        const MediaTime length = m_controller->maxTime();
        // The song number makes the id change with the song. SetPosition() compares against it to
        // drop requests meant for an earlier one.
        metadata[QStringLiteral("mpris:trackid")] = QVariant::fromValue(QDBusObjectPath(
            QStringLiteral("/org/jukewarden/Jukewarden/track/%1").arg(m_controller->songNumber())));
        // The bus wants microseconds: 441000 units at a scale of 44100 give 441000 * 1000000 /
        // 44100 = 10000000, ten seconds. A scale of 0 gives 0 instead of a division by zero.
        metadata[QStringLiteral("mpris:length")] =
            qlonglong(length.timeScale ? length.timeValue * 1000000 / length.timeScale : 0);
        metadata[QStringLiteral("xesam:title")] = song->name();
        metadata[QStringLiteral("xesam:artist")] = QStringList{song->artist()};
        metadata[QStringLiteral("xesam:album")] = song->album();
        metadata[QStringLiteral("xesam:url")] = song->path();
    } else {
        metadata[QStringLiteral("mpris:trackid")] = QVariant::fromValue(
            QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")));
    }
    // One button both plays and pauses, so the two abilities stand or fall together.
    const bool playEnabled = ui.playButton->isEnabled();
    return {
        {QStringLiteral("PlaybackStatus"),
         !loaded
             ? QStringLiteral("Stopped")
             : (ui.playButton->isChecked() ? QStringLiteral("Playing") : QStringLiteral("Paused"))},
        {QStringLiteral("Metadata"), metadata},
        {QStringLiteral("Volume"), AppController::sliderVolume(ui.volumeSlider)},
        {QStringLiteral("CanGoNext"), ui.forwardButton->isEnabled()},
        {QStringLiteral("CanPlay"), playEnabled},
        {QStringLiteral("CanPause"), playEnabled},
        {QStringLiteral("CanSeek"), ui.progressSlider->isEnabled() && loaded},
    };
}

void MediaControls::emitChanged(const QString& interface, const QVariantMap& before,
                                const QVariantMap& now) {
    // A key that before lacks yields an invalid value there and so counts as changed. Metadata is
    // compared and sent as one value: a new title resends the whole map.
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (before.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    }
    if (changed.isEmpty() || !m_registered)
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(ObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    // The last list would name properties whose values are withheld; here the new values
    // themselves are sent, so it stays empty.
    signal << interface << changed << QStringList();
    m_connection.send(signal);
}

// The snapshots are replaced even when nothing was sent, so changes from before the registration
// are not reported later. The playing position is in neither map, hence its progress causes no
// signal.
void MediaControls::refresh() {
    const QVariantMap player = playerProperties();
    const QVariantMap root = rootProperties();
    emitChanged(QStringLiteral("org.mpris.MediaPlayer2.Player"), m_lastPlayer, player);
    emitChanged(QStringLiteral("org.mpris.MediaPlayer2"), m_lastRoot, root);
    m_lastPlayer = player;
    m_lastRoot = root;
}
