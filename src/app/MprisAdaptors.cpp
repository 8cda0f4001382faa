/*
 * Turns calls and property reads from the bus into actions on the jukebox window. Reads go through
 * the property maps of MediaControls, except the position, which comes straight from the loaded
 * song. Commands first check the matching ability and then click a button, trigger a menu item or
 * move a slider, so the window's own handlers do the work. A command that is not possible at the
 * moment is dropped without an error to the caller.
 */
#include "MprisAdaptors.h"

#include "AppController.h"
#include "MediaControls.h"
#include "ui_MainWindow.h"

#include <QGuiApplication>

#include <cmath>

namespace {
Ui::MainWindow& ui(MediaControls* controls) {
    return *controls->controller()->ui();
}

// A length of 180000 units at a scale of 1000 becomes 180000000. A scale of zero or less means an
// unknown length and gives 0.
qlonglong lengthMicroseconds(const MediaTime& length) {
    return length.timeScale > 0 ? length.timeValue * 1000000 / length.timeScale : 0;
}
} // namespace

MprisRootAdaptor::MprisRootAdaptor(MediaControls* controls)
    : QDBusAbstractAdaptor(controls), m_controls(controls) {}

bool MprisRootAdaptor::canQuit() const {
    return m_controls->rootProperties().value("CanQuit").toBool();
}

// Empty unless the program has set the desktop file name, which main() does at its start.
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
    // While locked the call is quietly ignored: the caller still gets a normal reply.
    if (!canRaise())
        return;
    AppController* window = m_controls->controller();
    window->show();
    // Just the minimized flag is cleared, so a maximized window comes back maximized.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

void MprisRootAdaptor::Quit() {
    // Triggering the menu item runs the same path as choosing it by hand.
    if (ui(m_controls).quitMenuItem->isEnabled())
        ui(m_controls).quitMenuItem->trigger();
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

// Read from the song at each call, because the position moves without any change signal. 2500
// units at a scale of 1000 give 2500000; no song or no scale gives 0.
qlonglong MprisPlayerAdaptor::position() const {
    MediaObject* song = m_controls->controller()->currentSong();
    if (!song)
        return 0;
    const MediaTime t = song->currentTime();
    return t.timeScale ? t.timeValue * 1000000 / t.timeScale : 0;
}

// Not a number or outside 0..1 is refused, as every number from the bus that is out of range.
void MprisPlayerAdaptor::setVolume(double volume) {
    QSlider* slider = ui(m_controls).volumeSlider;
    // Comparisons with NaN are false, so it would slip through the two range tests without the
    // isfinite() check.
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0)
        return;
    if (slider->isEnabled())
        slider->setValue(qRound(qBound(0.0, volume, 1.0) * slider->maximum()));
}

void MprisPlayerAdaptor::Next() {
    if (canGoNext())
        ui(m_controls).forwardButton->click();
}

// A click toggles, so the checked state is tested first: without that, Pause on a paused song
// would start it.
void MprisPlayerAdaptor::Pause() {
    if (canPause() && ui(m_controls).playButton->isChecked())
        ui(m_controls).playButton->click();
}

// The mirror of Pause(): a song that already plays is left alone.
void MprisPlayerAdaptor::Play() {
    if (canPlay() && !ui(m_controls).playButton->isChecked())
        ui(m_controls).playButton->click();
}

void MprisPlayerAdaptor::PlayPause() {
    // The button's state decides which ability counts: pausing when it is checked, playing
    // otherwise.
    if (ui(m_controls).playButton->isChecked() ? canPause() : canPlay())
        ui(m_controls).playButton->click();
}

// The play loop knows no stop while a song is loaded: stopping pauses it.
void MprisPlayerAdaptor::Stop() {
    Pause();
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& trackId, qlonglong position) {
    MediaObject* song = m_controls->controller()->currentSong();
    // A request that names another track is stale, for instance sent just before the song changed,
    // and must not move the new one.
    if (!canSeek() || !song || position < 0 ||
        trackId.path() != metadata().value("mpris:trackid").value<QDBusObjectPath>().path())
        return;
    const MediaTime length = m_controls->controller()->maxTime();
    // A position past the end is ignored here. Seek() clamps its target first and so can reach the
    // end.
    if (length.timeScale <= 0 || position > lengthMicroseconds(length))
        return;
    // Back from microseconds to the song's units, rounded down: 2500000 at a scale of 1000 gives
    // 2500. The slider takes an int, hence the cap at INT_MAX.
    const qint64 units = position * length.timeScale / 1000000;
    // The slider's own action: a seek, or the end of the song when moved to its end.
    ui(m_controls).progressSlider->setValue(int(qMin<qint64>(units, INT_MAX)));
    // Clients are told where the song stands now, which may differ from what they asked for.
    emit Seeked(this->position());
}

void MprisPlayerAdaptor::Seek(qlonglong offset) {
    if (!canSeek() || !m_controls->controller()->currentSong())
        return;
    const qlonglong length = lengthMicroseconds(m_controls->controller()->maxTime());
    qlonglong target = 0;
    // An offset near the limits of 64 bits would overflow the sum, so its sign picks the end to
    // stop at. Ordinary values are clamped below: at 10 s, an offset of -15 s gives -5 s and then
    // 0.
    if (__builtin_add_overflow(position(), offset, &target))
        target = offset < 0 ? 0 : length;
    target = qBound<qlonglong>(0, target, length);
    // Passing the current track's own id satisfies the check in SetPosition().
    SetPosition(metadata().value("mpris:trackid").value<QDBusObjectPath>(), target);
}
