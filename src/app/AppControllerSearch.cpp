#include "AppController.h"

#include "Desktop.h"
#include "library/Blanks.h"
#include "library/JWAssert.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

namespace {
QString trimQuotes(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] == QLatin1Char('"'))
        ++begin;
    while (end > begin && text[end - 1] == QLatin1Char('"'))
        --end;
    return text.mid(begin, end - begin);
}
} // namespace

QStringList AppController::searchStrings(const QString& text) {
    QStringList words;
    for (const QString& piece : text.split(QLatin1Char(' '))) {
        QString word = trimBlanks(piece);
        if (!word.isEmpty())
            words.append(std::move(word));
    }

    QStringList terms;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& word = words[i];
        if (!word.startsWith(QLatin1Char('"'))) {
            terms.append(word);
            continue;
        }
        qsizetype close = -1;
        for (qsizetype j = i + 1; j < words.size(); ++j) {
            if (words[j].endsWith(QLatin1Char('"'))) {
                close = j;
                break;
            }
        }
        if (close < 0) {
            terms.append(trimQuotes(word));
            continue;
        }
        terms.append(trimQuotes(words.mid(i, close - i + 1).join(QLatin1Char(' '))));
        i = close;
    }
    return terms;
}

void AppController::search(QLineEdit* sender) {
    JW_ASSERT(sender);
    JW_ASSERT(m_ui->songCountTextField && m_ui->songTableView);
    m_library->search(searchStrings(sender->text()));
    m_ui->songCountTextField->setText(countText(m_library->tableCount(), "song"));
}

void AppController::addSong() {
    JW_ASSERT(m_ui->playButton && m_ui->lockButton);
    const SongPtr song = m_library->selectedSong();
    if (!song)
        return;
    const qint64 limit = qint64(Preferences::maxQueue()) * 60;
    if (limit > 0 && qint64(m_playlist->duration()) + song->duration() / 1000 > limit) {
        m_services.desktop->beep();
        return;
    }
    m_ui->songTableView->clearSelection();
    m_playlist->addSong(song, Preferences::shuffle());
    setPlaylistLabel();
    if (m_playlist->count() == 1 && m_ui->playButton->isChecked() && !m_currentSong)
        next();
    m_ui->searchField->setFocus();
}

void AppController::loadFavorites() {
    JW_ASSERT(m_favorites && m_library);
    m_favorites->removeAll();
    const QStringList strings = searchStrings(Preferences::favoriteMusic());
    const std::vector<SongPtr> found = m_library->findSongs(strings, Preferences::favoriteOr());
    if (!found.empty()) {
        m_favorites->addSongs(found, false);
        m_favorites->shuffle();
    }
}

void AppController::didChangeSelection(bool) {}
