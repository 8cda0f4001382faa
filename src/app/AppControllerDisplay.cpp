// The progress slider, the time labels, the queue label and the volume.
#include "AppController.h"

#include "library/JWAssert.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

#include <QTimer>

#include <cmath>

void AppController::showText(QLabel* label, const QString& text) {
    label->setText(text);
    // The accessible name says what the label is ("Now playing"); screen readers read its
    // text from the description.
    label->setAccessibleDescription(text);
}

// The slider and both time labels go together: timeout() and forward() hide them before calling
// next(), which shows them again only once a song has opened. They stay hidden when nothing
// follows.
void AppController::setProgressHidden(bool hidden) {
    m_ui->progressSlider->setHidden(hidden);
    m_ui->remainingTextField->setHidden(hidden);
    m_ui->elapsedTextField->setHidden(hidden);
}

void AppController::setPlaylistLabel() {
    JW_ASSERT(m_playlist && m_ui->playlistTextField);
    // The queue's duration is in seconds and the division drops the rest, so 150 seconds read as 2
    // minutes and 59 as 0.
    showText(m_ui->playlistTextField, countText(m_playlist->count(), "song") +
                                          QStringLiteral(", ") +
                                          countText(m_playlist->duration() / 60, "minute"));
}

void AppController::updateProgressSlider() {
    JW_ASSERT(m_ui->elapsedTextField && m_ui->remainingTextField);
    if (!m_currentSong)
        return;
    const MediaTime elapsed = m_currentSong->currentTime();
    const MediaTime duration = m_currentSong->duration();
    JW_ASSERT(elapsed.timeScale);
    JW_ASSERT(duration.timeScale);
    // Both times are cut to whole seconds before subtracting, so the two labels add up to the
    // length shown. At a time scale of 1000, 65900 of 200400 gives 65 and 200 seconds, shown as
    // "1:05" and "-2:15".
    const int elapsedSeconds = int(elapsed.timeValue / elapsed.timeScale);
    const int lengthSeconds = int(duration.timeValue / duration.timeScale);
    const int remaining = lengthSeconds - elapsedSeconds;
    // A slider held by the user is left where it is, while the labels still follow the song. As in
    // next(), m_settingProgress marks the move as the program's own.
    if (!m_ui->progressSlider->isSliderDown()) {
        m_settingProgress = true;
        m_ui->progressSlider->setValue(toSliderValue(elapsed.timeValue));
        m_settingProgress = false;
    }
    showText(m_ui->elapsedTextField,
             QString::asprintf("%d:%02d", elapsedSeconds / 60, elapsedSeconds % 60));
    showText(m_ui->remainingTextField,
             QString::asprintf("-%d:%02d", remaining / 60, remaining % 60));
}

void AppController::progressSliderChanged() {
    if (!m_currentSong)
        return;
    m_currentTime = m_currentSong->currentTime();
    // Only the value is replaced; the time scale stays the song's own, which is also the slider's
    // unit since next() sets its maximum from the duration.
    m_currentTime.timeValue = qint64(std::trunc(double(m_ui->progressSlider->value())));
    // A slider at its maximum ends the song instead of seeking.
    if (m_currentTime.timeValue < m_maxTime.timeValue)
        m_currentSong->setCurrentTime(m_currentTime);
    else
        m_currentSong->gotoEnd();
    updateProgressSlider();
}

double AppController::sliderVolume(const QSlider* slider) {
    return double(slider->value()) / double(slider->maximum());
}

void AppController::changeVolume(QSlider* sender) {
    const double volume = sliderVolume(sender);
    if (m_currentSong)
        m_currentSong->setVolume(float(volume));
    // Written once the slider rests, not at every step of a drag.
    if (!m_volumeSaver) {
        m_volumeSaver = new QTimer(this);
        m_volumeSaver->setSingleShot(true);
        m_volumeSaver->setInterval(300);
        connect(m_volumeSaver, &QTimer::timeout, this, &AppController::saveVolume);
    }
    // Starting a running timer begins its 300 ms again, so a drag is saved only after the last
    // change.
    m_volumeSaver->start();
}

void AppController::saveVolume() {
    // Cancels a pending save, so a direct call does not lead to a second write.
    if (m_volumeSaver)
        m_volumeSaver->stop();
    QString error;
    if (!Preferences::setVolume(sliderVolume(m_ui->volumeSlider), &error))
        showSettingsNotSaved(error);
}
