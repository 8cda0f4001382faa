/*
 * Links the library to the queue and the favourites: a search narrows the song table, the selected
 * song is queued within the time limit, and the favourites that next() falls back on are gathered
 * by a stored query.
 */
#include "AppController.h"

#include "Desktop.h"
#include "library/JWAssert.h"
#include "library/SearchQuery.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

void AppController::search(QLineEdit* sender) {
    JW_ASSERT(sender);
    JW_ASSERT(m_ui->songCountTextField && m_ui->songTableView);
    m_library->search(SearchQuery::parse(sender->text()));
    showText(m_ui->songCountTextField, countText(m_library->tableCount(), "song"));
}

void AppController::addSong() {
    JW_ASSERT(m_ui->playButton && m_ui->lockButton);
    const SongPtr song = m_library->selectedSong();
    if (!song)
        return;
    // The limit is set in minutes and compared in seconds, while a song's length is in
    // milliseconds. With 30, the queue may reach exactly 1800 seconds; 0 or less means no limit.
    const qint64 limit = qint64(Preferences::maxQueue()) * 60;
    if (limit > 0 && m_playlist->duration() + song->duration() / 1000 > limit) {
        m_services.desktop->beep();
        return;
    }
    m_ui->songTableView->clearSelection();
    m_playlist->addSong(song, Preferences::shuffle());
    setPlaylistLabel();
    // Only the first song in an idle queue starts playback here; later ones wait for next().
    if (m_playlist->count() == 1 && m_ui->playButton->isChecked() && !m_currentSong)
        next();
    m_ui->searchField->setFocus();
}

void AppController::loadFavorites() {
    JW_ASSERT(m_favorites && m_library);
    // Emptied first, so a query that finds nothing leaves no favourites rather than the old ones.
    m_favorites->removeAll();
    const QStringList strings = SearchQuery::parse(Preferences::favoriteMusic());
    const std::vector<SongPtr> found = m_library->findSongs(strings, Preferences::favoriteOr());
    if (!found.empty()) {
        m_favorites->addSongs(found, false);
        m_favorites->shuffle();
    }
}
