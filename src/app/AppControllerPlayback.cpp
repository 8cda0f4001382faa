// The play loop: which song plays next, the end of a song, skip, pause and resume.
#include "AppController.h"

#include "MediaOpener.h"
#include "library/JWAssert.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

#include <QUrl>

std::unique_ptr<MediaObject> AppController::open(const SongPtr& song) {
    const QUrl url(song->path(), QUrl::StrictMode);
    if (!url.isValid())
        return nullptr;
    return m_services.mediaOpener->open(url);
}

void AppController::next() {
    JW_ASSERT(!m_currentSong);
    JW_ASSERT(m_ui->playButton && m_ui->progressSlider && m_favorites);
    SongPtr song;
    std::unique_ptr<MediaObject> media;

    const int betweenCount = Preferences::betweenCount();
    if (Preferences::playBetween() && betweenCount > 0 && m_playCount >= betweenCount) {
        m_playCount = 0;
        media = nextFavorite(&song);
    }
    while (!media) {
        song = m_playlist->removeSong();
        if (!song)
            break;
        media = open(song); // a song that cannot be opened is dropped
        if (media)
            ++m_playCount;
    }
    if (!media && Preferences::playEmpty())
        media = nextFavorite(&song);

    if (!media) {
        showText(m_ui->nowPlayingTextField, QString());
        setPlaylistLabel();
        emit songChanged();
        return;
    }

    setProgressHidden(false);
    m_currentSong = std::move(media);
    JW_ASSERT(song);
    m_currentSongRecord = song;
    m_currentSong->setVolume(float(sliderVolume(m_ui->volumeSlider)));
    // Not necessarily 0: a sink may report a position once the song has prerolled.
    m_currentTime = m_currentSong->currentTime();
    m_maxTime = m_currentSong->duration();
    m_settingProgress = true;
    m_ui->progressSlider->setMaximum(toSliderValue(m_maxTime.timeValue));
    m_ui->progressSlider->setValue(0);
    m_settingProgress = false;
    updateProgressSlider(); // the new song's times at once, not the last song's
    if (m_ui->playButton->isChecked())
        m_currentSong->play();
    setPlaylistLabel();
    showText(m_ui->nowPlayingTextField,
             QStringLiteral("%1 - %2").arg(song->artist(), song->name()));
    ++m_songNumber;
    emit songChanged();
}

std::unique_ptr<MediaObject> AppController::nextFavorite(SongPtr* song) {
    JW_ASSERT(m_favorites && song);
    const int count = m_favorites->count();
    m_favorites->shuffle();
    for (int i = 0; i < count; ++i) {
        *song = m_favorites->song(i);
        JW_ASSERT(*song);
        if (std::unique_ptr<MediaObject> media = open(*song))
            return media;
    }
    return nullptr;
}

void AppController::timeout() {
    JW_ASSERT(m_ui->playButton && m_ui->progressSlider);
    // The music never waits for a dialog: with an alert up at an unattended party the next
    // song still follows. Only a held position slider holds the tick, since the song is then
    // being moved by hand.
    if (m_ui->progressSlider->isSliderDown())
        return;
    if (m_currentSong && m_ui->playButton->isChecked() && m_currentSong->rate() == 0.0f) {
        setProgressHidden(true);
        m_currentSong.reset();
        m_currentSongRecord.reset();
        next();
    }
    updateProgressSlider();
    unlockCompletion();
}

void AppController::forward() {
    if (!m_currentSong)
        return;
    setProgressHidden(true);
    m_currentSong->gotoEnd();
    m_currentSong.reset();
    m_currentSongRecord.reset();
    next();
}

void AppController::togglePlay() {
    if (m_ui->playButton->isChecked()) {
        if (m_currentSong) {
            m_currentSong->setCurrentTime(m_currentTime);
            m_currentSong->play();
        } else if (m_playlist->count() > 0 || Preferences::playEmpty()) {
            next();
        }
    } else if (m_currentSong) {
        m_currentTime = m_currentSong->currentTime();
        m_currentSong->stop();
    }
}
