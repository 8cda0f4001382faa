/*
 * Answers D-Bus calls by passing them to the jukebox or the window that MediaControls holds. Most
 * property reads go through the maps of MediaControls, so a read and a change signal get their
 * values from the same code. Playback commands go straight to the jukebox, whose own rules decide,
 * while Raise and Quit test their property first. Times are microseconds on the bus and
 * milliseconds in the jukebox, and are converted here.
 */
#include "MprisAdaptors.h"

#include "MediaControls.h"
#include "core/Jukebox.h"

#include <QGuiApplication>
#include <QWidget>

#include <cmath>

MprisRootAdaptor::MprisRootAdaptor(MediaControls* controls)
    : QDBusAbstractAdaptor(controls), m_controls(controls) {}

bool MprisRootAdaptor::canQuit() const {
    return m_controls->rootProperties().value("CanQuit").toBool();
}

QString MprisRootAdaptor::desktopEntry() const {
    return QGuiApplication::desktopFileName();
}

QStringList MprisRootAdaptor::supportedMimeTypes() const {
    return {QStringLiteral("audio/mpeg"),  QStringLiteral("audio/mp4"),
            QStringLiteral("audio/x-m4a"), QStringLiteral("audio/aac"),
            QStringLiteral("audio/flac"),  QStringLiteral("audio/ogg"),
            QStringLiteral("audio/x-wav")};
}

bool MprisRootAdaptor::canRaise() const {
    return m_controls->rootProperties().value("CanRaise").toBool();
}

void MprisRootAdaptor::Raise() {
    // Tested again at the call, because a client may call Raise without having read CanRaise.
    if (!canRaise())
        return;
    QWidget* window = m_controls->window();
    if (!window)
        return;
    window->show();
    // Clears the minimised bit alone, so a maximised or full-screen window keeps that state.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

void MprisRootAdaptor::Quit() {
    if (canQuit())
        emit m_controls->quitRequested();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MediaControls* controls)
    : QDBusAbstractAdaptor(controls), m_controls(controls) {}

QString MprisPlayerAdaptor::playbackStatus() const {
    return m_controls->playerProperties().value("PlaybackStatus").toString();
}
QVariantMap MprisPlayerAdaptor::metadata() const {
    return m_controls->playerProperties().value("Metadata").toMap();
}
double MprisPlayerAdaptor::volume() const {
    return m_controls->playerProperties().value("Volume").toDouble();
}
bool MprisPlayerAdaptor::canGoNext() const {
    return m_controls->playerProperties().value("CanGoNext").toBool();
}
bool MprisPlayerAdaptor::canPlay() const {
    return m_controls->playerProperties().value("CanPlay").toBool();
}
bool MprisPlayerAdaptor::canPause() const {
    return m_controls->playerProperties().value("CanPause").toBool();
}
bool MprisPlayerAdaptor::canSeek() const {
    return m_controls->playerProperties().value("CanSeek").toBool();
}

qlonglong MprisPlayerAdaptor::position() const {
    // Read live from the jukebox, since the property maps do not carry the position.
    return m_controls->jukebox()->position() * 1000;
}

// Not a number or outside 0..1 is refused by the jukebox, as every number from the bus that is
// out of range.
void MprisPlayerAdaptor::setVolume(double volume) {
    m_controls->jukebox()->setVolume(volume);
}

void MprisPlayerAdaptor::Next() {
    m_controls->jukebox()->skip();
}

void MprisPlayerAdaptor::Pause() {
    m_controls->jukebox()->pause();
}

void MprisPlayerAdaptor::Play() {
    m_controls->jukebox()->play();
}

void MprisPlayerAdaptor::PlayPause() {
    m_controls->jukebox()->togglePlay();
}

// The play loop knows no stop while a song is loaded: stopping pauses it.
void MprisPlayerAdaptor::Stop() {
    Pause();
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& trackId, qlonglong position) {
    Jukebox* jukebox = m_controls->jukebox();
    // With a song of 200000 ms, 0 to 200000000 is accepted and anything outside is ignored, not
    // clamped. The track id must be the current one, or a late call would move the song that
    // followed.
    if (!jukebox->currentSong() || position < 0 || position > jukebox->duration() * 1000 ||
        trackId.path() != metadata().value("mpris:trackid").value<QDBusObjectPath>().path())
        return;
    jukebox->seek(position / 1000); // at the end: the next song, as the slider does
}

void MprisPlayerAdaptor::Seek(qlonglong offset) {
    Jukebox* jukebox = m_controls->jukebox();
    if (!jukebox->currentSong())
        return;
    const qlonglong length = jukebox->duration() * 1000;
    qlonglong target = 0;
    // A huge offset can overflow the 64-bit sum, whose wrapped result would land at the wrong end.
    // The sign of the offset picks the end instead.
    if (__builtin_add_overflow(position(), offset, &target))
        target = offset < 0 ? 0 : length;
    // From 10 s, an offset of -15 s gives -5000000, which is raised to 0; a target past the end
    // becomes the length. The division then drops what is below a millisecond.
    jukebox->seek(qBound<qlonglong>(0, target, length) / 1000);
}
