/*
 * Chooses the song to play, hands it to the player and keeps a follower ready behind it. A pick
 * runs from choose(), which takes nothing off the queue, through commit(), which does, to
 * setCurrent() and load(). A follower goes from prepareNext() to the player first and is committed
 * only when the player reports it started. Each pick has its own id, which the player's started,
 * ended and failed signals carry back, so reports about songs no longer awaited are ignored. A
 * current song may exist without being loaded, as after a skip while paused; play() then loads it.
 */
#include "PlayLoop.h"

#include "queue/Queue.h"
#include "settings/Settings.h"
#include "util/OwnerNotices.h"

#include <algorithm>

PlayLoop::PlayLoop(Player* player, const Settings* settings, Queue* queue,
                   FavouritePlan* favourites, Files files, QObject* parent)
    : QObject(parent), m_player(player), m_settings(settings), m_queue(queue),
      m_favourites(favourites), m_files(std::move(files)) {
    connect(m_player, &Player::started, this, &PlayLoop::onStarted);
    connect(m_player, &Player::ended, this, &PlayLoop::onEnded);
    connect(m_player, &Player::failed, this, &PlayLoop::onFailed);
}

PlayLoop::~PlayLoop() {
    // What plays belongs to this loop: the player may outlive it, the music does not.
    disconnect(m_player, nullptr, this, nullptr);
    // A current song that was not loaded is unknown to the player, so there is nothing to stop.
    if (m_current.loaded)
        m_player->stop();
}

SongPtr PlayLoop::nextSong() const {
    if (!m_prepared.empty())
        return m_prepared.back().song;
    return m_queue->count() > 0 ? m_queue->song(0) : nullptr;
}

qint64 PlayLoop::position() const {
    if (!m_current.song || !m_current.loaded)
        return 0;
    // duration() is not negative, so the bounds are in the order std::clamp requires. A player
    // reporting 181000 in a song of 180000 gives 180000.
    return std::clamp<qint64>(m_player->position(), 0, duration());
}

qint64 PlayLoop::duration() const {
    if (!m_current.song)
        return 0;
    // A negative length stands for one not known, and the song's own duration is used instead.
    const qint64 known = m_current.loaded ? m_player->duration() : -1;
    return known >= 0 ? known : std::max(0, m_current.song->duration());
}

void PlayLoop::setVolume(double volume) {
    m_volume = volume;
    m_player->setVolume(volume);
}

void PlayLoop::play() {
    const bool wasPaused = m_paused;
    // Cleared before the cases below, because startNext() loads the song it finds only when not
    // paused.
    m_paused = false;
    if (!m_current.song)
        startNext();
    else if (!m_current.loaded)
        load();
    else if (wasPaused)
        m_player->resume();
    emit playbackChanged();
}

void PlayLoop::pause() {
    if (m_paused)
        return;
    m_paused = true;
    if (m_current.loaded)
        m_player->pause();
    emit playbackChanged();
}

void PlayLoop::skip() {
    if (!m_current.song)
        return;
    if (m_current.loaded)
        m_player->stop();
    m_current.loaded = false;
    startNext();
}

void PlayLoop::seek(qint64 ms) {
    if (!m_current.song)
        return;
    // With a length of 180000, a seek to 200000 becomes 180000: while playing that skips, while
    // paused the player is moved to the end and waits.
    const qint64 length = duration();
    ms = std::clamp<qint64>(ms, 0, length);
    if (ms >= length && !m_paused) {
        skip();
        return;
    }
    if (!m_current.loaded)
        return;
    m_player->seek(ms);
    emit seeked(ms);
}

// While paused with no current song neither branch starts anything: prepareNext() returns at once,
// and the song waits for play().
void PlayLoop::songJoined() {
    if (!m_current.song && !m_paused)
        startNext();
    else
        prepareNext();
}

void PlayLoop::startInSilence() {
    if (!m_current.song && !m_paused)
        startNext();
}

void PlayLoop::startWhatIsFound() {
    if (m_current.song || m_paused)
        return;
    // Looking ahead is harmless to the queue, since only commit() removes the song; startNext()
    // then chooses again for itself.
    const Pick pick = choose();
    if (pick.song && !m_files.fileOf(pick.song).isEmpty())
        startNext();
}

void PlayLoop::favouritesChanged() {
    m_failedFavourites.clear();
    prepareNext();
}

SongPtr PlayLoop::plannedFavourite(std::size_t ahead) const {
    std::vector<SongPtr> drawn;
    const SongPtr planned = m_favourites->ahead(ahead, &drawn);
    // Songs drawn by looking ahead are prepared now, well before their turn.
    for (const SongPtr& song : drawn)
        m_files.prepare(song);
    return planned;
}

SongPtr PlayLoop::untriedFavourite() {
    const auto failed = [this](const SongPtr& song) {
        return std::find(m_failedFavourites.begin(), m_failedFavourites.end(), song.get()) !=
               m_failedFavourites.end();
    };
    const std::vector<SongPtr>& all = m_favourites->favourites();
    // Leaves when every favourite has failed or there are none. The loop below needs at least one
    // that has not failed, or it would go round without end.
    if (std::none_of(all.begin(), all.end(), [&](const SongPtr& song) { return !failed(song); }))
        return nullptr;
    for (;;) {
        SongPtr next = plannedFavourite(0);
        if (!failed(next))
            return next;
        m_favourites->takeNext(); // it could not play: the one after it comes instead
    }
}

std::vector<qint64> PlayLoop::queueStarts() const {
    std::vector<qint64> starts;
    starts.reserve(std::size_t(m_queue->count()));
    // Times add up from what is left of the current song. With a favourite due after 2 songs, 1
    // already counted, 60000 left, queued songs of 180000, 200000 and 150000 and a favourite of
    // 240000, the starts are 60000, 480000 and 680000: the favourite falls before the second song.
    qint64 at = m_current.song ? std::max<qint64>(0, duration() - position()) : 0;
    // A guest's song that has not started yet is counted once it does.
    int count = m_playCount +
                int(m_current.song && m_current.source == Source::Queue && !m_current.counted);
    const int every = m_settings->betweenCount();
    const bool between = m_settings->playBetween() && every > 0;
    std::size_t favourites = 0;
    for (const SongPtr& song : m_queue->songs()) {
        if (between && count >= every) {
            if (const SongPtr favourite = plannedFavourite(favourites++))
                at += std::max(0, favourite->duration());
            // The count starts over even when no favourite was found, as commit() does for a pick
            // with resetsCount.
            count = 0;
        }
        starts.push_back(at);
        at += std::max(0, song->duration());
        ++count;
    }
    return starts;
}

PlayLoop::Pick PlayLoop::choose() {
    const int every = m_settings->betweenCount();
    // At least, not exactly: if the setting is lowered from 5 to 3 after 4 songs, a favourite is
    // due at once.
    const bool due = m_settings->playBetween() && every > 0 && m_playCount >= every;
    if (due) {
        if (SongPtr song = untriedFavourite())
            return {song, Source::BetweenFavourite};
    }
    // due is still true here only when no favourite could be had. Passing it on lets commit()
    // reset the count, so the wait for the next favourite begins anew.
    if (m_queue->count() > 0)
        return {m_queue->song(0), Source::Queue, due};
    if (m_settings->playEmpty()) {
        if (SongPtr song = untriedFavourite())
            return {song, Source::Favourite};
    }
    return {};
}

void PlayLoop::commit(const Pick& pick) {
    switch (pick.source) {
    case Source::Queue:
        if (pick.resetsCount)
            m_playCount = 0;
        if (m_queue->remove(pick.song))
            emit queueChanged();
        break;
    case Source::BetweenFavourite:
        m_playCount = 0;
        [[fallthrough]];
    case Source::Favourite:
        // The plan may have moved on since this pick was made; taking blindly would then drop a
        // favourite that has not played.
        if (m_favourites->isNext(pick.song))
            m_favourites->takeNext();
        break;
    }
}

void PlayLoop::startNext() {
    m_prepared.clear();
    for (;;) {
        Pick pick = choose();
        if (!pick.song) {
            setCurrent({});
            return;
        }
        // Committed before the file is looked for, so a queued song without one leaves the queue.
        // Each further round has thus removed a song or marked a favourite as failed, and the loop
        // runs out of candidates.
        commit(pick);
        if (m_files.fileOf(pick.song).isEmpty()) {
            if (pick.source != Source::Queue)
                m_failedFavourites.push_back(pick.song.get());
            continue; // dropped: it names no file
        }
        // A fresh id even for the same song again, so a late report about its earlier run does not
        // match.
        pick.id = ++m_lastId;
        setCurrent(pick);
        if (!m_paused)
            load();
        return;
    }
}

void PlayLoop::load() {
    m_current.loaded = true;
    // A song that was never next (the first, one brought back, one chosen by hand) is measured
    // too: the meter skips what it knows.
    m_files.prepare(m_current.song);
    m_player->setVolume(m_volume);
    m_player->play(m_files.trackOf(m_current.song, m_current.id));
}

void PlayLoop::prepareNext() {
    if (!m_current.song || !m_current.loaded)
        return;
    Pick pick = choose();
    // The same choice again (the settings were saved, another song was queued behind it):
    // the player keeps the one it has, and its check, so nothing can miss the switch.
    if (!m_prepared.empty() && m_prepared.back().song == pick.song &&
        m_prepared.back().source == pick.source &&
        m_prepared.back().resetsCount == pick.resetsCount)
        return;
    const QString file = pick.song ? m_files.fileOf(pick.song) : QString();
    if (file.isEmpty()) {
        m_player->setNext({}, 0);
        emit nextSongChanged();
        return;
    }
    pick.id = ++m_lastId;
    // Earlier picks stay in the list: the player may already have switched to one of them when the
    // newer choice arrives, and onStarted() must still find it by id.
    m_prepared.push_back(pick);
    m_files.prepare(pick.song);
    m_player->setNext(m_files.trackOf(pick.song, pick.id));
    emit nextSongChanged();
}

void PlayLoop::setCurrent(Pick pick) {
    const bool changed = pick.song != m_current.song || pick.id != m_current.id;
    // Stored before the signals, so that listeners asking current() see the new song.
    m_current = std::move(pick);
    if (!changed)
        return;
    if (m_current.song)
        ++m_songNumber;
    emit currentSongChanged(m_current.song);
    emit playbackChanged();
}

void PlayLoop::onStarted(quint64 id) {
    if (!m_current.song)
        return;
    if (id != m_current.id) {
        // The prepared song took over without a gap.
        const auto found = std::find_if(m_prepared.begin(), m_prepared.end(),
                                        [id](const Pick& pick) { return pick.id == id; });
        if (found == m_prepared.end())
            return;
        Pick pick = *found;
        m_prepared.clear();
        commit(pick);
        // The player is already playing it; without this mark play() would load it a second time.
        pick.loaded = true;
        setCurrent(pick);
    }
    // Something plays again, so favourites that failed get another chance.
    m_failedFavourites.clear();
    emit played(m_current.song);
    // Counted once per pick, and before prepareNext(), whose choice depends on it: with a
    // favourite due after 3 songs, the start that raises the count from 2 to 3 makes a favourite
    // the next one.
    if (m_current.source == Source::Queue && !m_current.counted) {
        ++m_playCount;
        m_current.counted = true;
        emit countChanged();
    }
    prepareNext();
}

void PlayLoop::onEnded(quint64 id) {
    // While the player still plays, the prepared song has taken over: its started follows.
    if (!m_current.song || id != m_current.id || m_player->state() != Player::State::Idle)
        return;
    m_current.loaded = false;
    startNext();
}

void PlayLoop::onFailed(quint64 id, const QString& reason) {
    if (!m_current.song)
        return;
    Pick failed;
    bool prepared = false;
    if (id == m_current.id) {
        failed = m_current;
    } else {
        const auto found = std::find_if(m_prepared.begin(), m_prepared.end(),
                                        [id](const Pick& pick) { return pick.id == id; });
        if (found == m_prepared.end())
            return;
        failed = *found;
        m_prepared.erase(found);
        // A prepared song is still in the queue; left there, it would be chosen again at once. A
        // current one was committed when it was picked or started.
        if (failed.source == Source::Queue)
            commit(failed); // dropped; a favourite stays one, and a due one is still due
        prepared = true;
    }
    OwnerNotices::tell(QStringLiteral("skipped %1: %2").arg(failed.song->path(), reason));
    // Marked before the next choice below, so that untriedFavourite() passes over it.
    if (failed.source != Source::Queue)
        m_failedFavourites.push_back(failed.song.get());
    if (prepared && m_current.loaded && m_player->state() != Player::State::Idle) {
        prepareNext(); // the current song plays on; another follows it
        return;
    }
    m_current.loaded = false;
    startNext();
}
