/*
 * Ties the library, the queue, the favourites, the play loop, the settings and the lock together
 * behind one object. A song asked for goes through enqueue(): it is refused, set aside in
 * m_pending until its file is found, or placed in the queue and announced to the play loop.
 * Library loading runs the other way, from reload() through the loader's signals to libraryRead()
 * and locationsFound(), which release what waited. While m_locked is set, the owner's commands do
 * nothing, whereas enqueue() stays open to guests. Most signals here also feed the queue's start
 * times and its store.
 */
#include "Jukebox.h"
#include "util/OwnerNotices.h"

#include "FairTurns.h"
#include "PlayLoop.h"
#include "QueueKeeper.h"

#include "library/ITunesLibrary.h"
#include "library/LibraryLoader.h"
#include "library/LocationResolver.h"
#include "library/SearchQuery.h"
#include "player/CoverLoader.h"
#include "queue/Queue.h"
#include "queue/QueueStore.h"
#include "settings/Settings.h"
#include "util/Executor.h"
#include "util/Paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {
// Queued here just means that no rule objects: the callers still have to place the song.
Jukebox::Enqueued answerOf(Admission::Verdict verdict) {
    switch (verdict) {
    case Admission::Verdict::Admitted:
        return Jukebox::Enqueued::Queued;
    case Admission::Verdict::OverLimit:
        return Jukebox::Enqueued::OverLimit;
    case Admission::Verdict::AlreadyQueued:
        return Jukebox::Enqueued::AlreadyQueued;
    case Admission::Verdict::PlayedRecently:
        return Jukebox::Enqueued::PlayedRecently;
    case Admission::Verdict::GuestLimit:
        return Jukebox::Enqueued::GuestLimit;
    }
    return Jukebox::Enqueued::Queued;
}
} // namespace

// A loader that is passed in is borrowed; without one the jukebox makes and owns its own. m_loader
// takes its value from m_ownLoader, so that member has to be initialised first.
Jukebox::Jukebox(Player* player, Settings* settings, LibraryLoader* loader, QObject* parent)
    : QObject(parent), m_player(player), m_settings(settings),
      m_ownLoader(loader ? nullptr : std::make_unique<LibraryLoader>()),
      m_loader(loader ? loader : m_ownLoader.get()), m_library(std::make_unique<ITunesLibrary>()),
      m_queue(std::make_unique<Queue>()), m_lockSession(std::make_unique<LockSession>()) {
    connect(m_lockSession.get(), &LockSession::lockedChanged, this, &Jukebox::setLocked);
    connect(m_lockSession.get(), &LockSession::unlockingChanged, this, &Jukebox::unlockingChanged);
    connect(m_lockSession.get(), &LockSession::unlockProblemChanged, this,
            &Jukebox::unlockProblemChanged);
    connect(m_loader, &LibraryLoader::loaded, this, &Jukebox::libraryRead);
    connect(m_loader, &LibraryLoader::failed, this, &Jukebox::libraryFailed);
    connect(m_loader, &LibraryLoader::foundAsWritten, this, &Jukebox::filesFoundAsWritten);
    connect(m_loader, &LibraryLoader::locationsResolved, this, &Jukebox::locationsFound);
    // The loop finds files through these callbacks, which capture this jukebox. The destructor
    // therefore ends the loop while the members they use still exist.
    m_loop = std::make_unique<PlayLoop>(
        m_player, m_settings, m_queue.get(), &m_favouritePlan,
        PlayLoop::Files{[this](const SongPtr& song) { return fileOf(song); },
                        [this](const SongPtr& song, quint64 id) { return trackOf(song, id); },
                        [this](const SongPtr& song) { prepare(song); }});
    connect(m_loop.get(), &PlayLoop::currentSongChanged, this, &Jukebox::currentChanged);
    connect(m_loop.get(), &PlayLoop::nextSongChanged, this, &Jukebox::nextSongChanged);
    connect(m_loop.get(), &PlayLoop::playbackChanged, this, &Jukebox::notifyState);
    connect(m_loop.get(), &PlayLoop::queueChanged, this, &Jukebox::queueChanged);
    connect(m_loop.get(), &PlayLoop::played, this, &Jukebox::notePlayed);
    connect(m_loop.get(), &PlayLoop::countChanged, this, &Jukebox::queueStateChanged);
    connect(m_loop.get(), &PlayLoop::seeked, this, &Jukebox::seeked);
    // The player's signal serves just as a trigger: the value passed on is the loop's own.
    connect(m_player, &Player::durationChanged, this, [this] { emit durationChanged(duration()); });
    connect(m_queue.get(), &Queue::moveRequested, this, &Jukebox::moveInQueue);
    // A change of the volume alone, or of the donation reminder alone, touches nothing that
    // settingsChanged() applies. A list that names a further key does get through.
    connect(m_settings, &Settings::changed, this, [this](const QStringList& keys) {
        if (keys != QStringList{Settings::VolumeKey} &&
            keys != QStringList{Settings::DonationReminderKey})
            settingsChanged();
    });
    // Set directly and not through setVolume(), so the stored value is neither announced nor
    // written back.
    m_volume = m_settings->volume();
    m_loop->setVolume(m_volume);
    m_player->setLevelling(m_settings->levelLoudness());
    m_player->setCrossfade(m_settings->crossfadeSeconds());
    // Each start() restarts the 300 ms, so a drag of the slider ends in one write after it comes
    // to rest.
    m_volumeSaver.setSingleShot(true);
    m_volumeSaver.setInterval(300);
    connect(&m_volumeSaver, &QTimer::timeout, this, &Jukebox::saveVolume);
    connect(this, &Jukebox::queueChanged, this, &Jukebox::queueStateChanged);
    connect(this, &Jukebox::currentSongChanged, this, &Jukebox::queueStateChanged);
    // The queue's start times follow every change; while the clock runs they are shown anew
    // now and then ("in 12 min" becomes "in 11 min").
    connect(this, &Jukebox::queueChanged, this, &Jukebox::showStarts);
    connect(this, &Jukebox::queueChanged, this, &Jukebox::nextSongChanged);
    connect(this, &Jukebox::currentSongChanged, this, &Jukebox::nextSongChanged);
    connect(this, &Jukebox::currentSongChanged, this, &Jukebox::showStarts);
    connect(this, &Jukebox::stateChanged, this, &Jukebox::showStarts);
    connect(this, &Jukebox::seeked, this, &Jukebox::showStarts);
    connect(this, &Jukebox::durationChanged, this, &Jukebox::showStarts);
    m_startsTimer.setInterval(std::chrono::seconds(15));
    connect(&m_startsTimer, &QTimer::timeout, this, &Jukebox::showStarts);
    m_startsTimer.start();
}

Jukebox::~Jukebox() {
    // Cut off first, so that a result of the cancelled load cannot reach a half-destroyed jukebox.
    disconnect(m_loader, nullptr, this, nullptr);
    m_loader->cancel(); // a load under way is forgotten, never waited for
    // A change less than 300 ms old would be lost with the timer.
    if (m_volumeSaver.isActive())
        saveVolume();
    // The keeper's snapshot function reads both the loop and the queue, so it goes before them.
    m_keeper.reset(); // what was given last is written first
    // What plays belongs to this jukebox: the player may outlive it, the music does not.
    disconnect(m_player, nullptr, this, nullptr);
    m_loop.reset();
}

// Without a song the answer is Idle, whatever the loop's pause flag says. notifyState() therefore
// watches that flag separately.
Jukebox::State Jukebox::state() const {
    if (!currentSong())
        return State::Idle;
    return m_loop->isPaused() ? State::Paused : State::Playing;
}

qint64 Jukebox::position() const {
    return m_loop->position();
}

qint64 Jukebox::duration() const {
    return m_loop->duration();
}

const SongPtr& Jukebox::currentSong() const {
    return m_loop->current().song;
}

quint64 Jukebox::songNumber() const {
    return m_loop->songNumber();
}

std::vector<qint64> Jukebox::queueStarts() const {
    return m_loop->queueStarts();
}

void Jukebox::setCoverLoader(CoverLoader* loader) {
    m_coverLoader = loader;
    connect(loader, &CoverLoader::found, this,
            [this](const QString& file, const QImage& cover, const QString& cached) {
                // Covers arrive later than they are asked for: one for a song that has since ended
                // is dropped by comparing the file.
                if (!currentSong() || file != fileOf(currentSong()))
                    return;
                m_cover = cover;
                m_coverFile = cached;
                emit coverChanged();
            });
}

void Jukebox::storeQueueIn(const QString& file) {
    // The keeper calls this function for what it should store: the songs in playing order and the
    // count of songs since the last favourite.
    m_keeper = std::make_unique<QueueKeeper>(file, [this] {
        // The guest's song that plays starts again after a restart, and is counted again then.
        const PlayLoop::Pick& current = m_loop->current();
        const bool playingQueued = current.song && current.source == PlayLoop::Source::Queue;
        std::vector<SongPtr> songs;
        songs.reserve(std::size_t(m_queue->count()) + 1);
        // Put in front of the waiting songs, so it is the first to play after a restart. A
        // favourite that plays is not stored.
        if (playingQueued)
            songs.push_back(current.song);
        songs.insert(songs.end(), m_queue->songs().begin(), m_queue->songs().end());
        // The condition counts as 1 or 0: with a count of 3 and the playing guest's song already
        // counted, 2 is stored, and counting it again after the restart gives 3.
        return std::pair(std::move(songs),
                         std::max(0, m_loop->playCount() - (playingQueued && current.counted)));
    });
    connect(m_keeper.get(), &QueueKeeper::restored, this, &Jukebox::queueRestored);
}

void Jukebox::restoreQueue() {
    // The songs' files are taken in only once the stored queue is back (see locationsFound), so
    // what was stored is what plays first.
    if (m_keeper)
        m_keeper->restore(m_library->contents().songs);
}

// Puts the stored queue back and then resumes what was held up meanwhile: the files that were
// found, or the first songs to play. Without read, the count of songs since a favourite stays as
// it is.
void Jukebox::queueRestored(const std::vector<SongPtr>& songs, int sinceFavourite, bool read) {
    if (read)
        m_loop->setPlayCount(sinceFavourite);
    if (!songs.empty()) {
        // Before whatever guests queued while it was read.
        const std::vector<SongPtr> since = m_queue->songs();
        const std::vector<QString> guests = m_queue->guests();
        // Both lists were copied above because this empties the queue they come from. The rows
        // match, so guests[i] asked for since[i].
        m_queue->removeAll();
        m_queue->addSongs(songs, false);
        for (std::size_t i = 0; i < since.size(); ++i)
            m_queue->insertSong(since[i], m_queue->count(), guests[i]);
        emit queueChanged();
    }
    // What was found while the queue was read.
    if (std::optional<SongFiles> files = std::exchange(m_filesWhileRestoring, std::nullopt)) {
        // Relies on the keeper no longer being in its restoring state, otherwise locationsFound()
        // would set the files aside again.
        locationsFound(*files);
        return;
    }
    queueStateChanged();
    // Files found early had no effect while the queue was being read, so the music is started from
    // here.
    if (m_fileIndex.hasEarly())
        playWhatIsFound();
}

void Jukebox::queueStateChanged() {
    if (m_keeper)
        m_keeper->changed();
}

void Jukebox::flushStoredQueue() {
    if (m_keeper)
        m_keeper->flush();
}

// Also notes what the settings said at this moment, which libraryFile() uses to see whether the
// owner has chosen another file since.
void Jukebox::setLibraryFile(const QString& file) {
    m_libraryFile = file;
    m_settingsLibraryFile = m_settings->path();
}

QString Jukebox::libraryFile() const {
    const QString configured = m_settings->path();
    // The given file wins while the setting is unchanged: with A given and B in the settings, A is
    // read; once the settings say C, C is read.
    if (!m_libraryFile.isEmpty() && configured == m_settingsLibraryFile)
        return m_libraryFile;
    return Paths::expandTilde(configured);
}

bool Jukebox::locksAtStart() const {
    return m_lockAtStart || m_settings->lockAtStart();
}

void Jukebox::setUnlockUnavailable(const QString& why) {
    m_lockSession->setUnlockUnavailable(why);
}

void Jukebox::checkUnlock(const QString& otherwise) {
    m_lockSession->checkUnlock(otherwise);
}

// An empty setting falls back to a folder derived from the library file being loaded, so
// m_loadingFile must be set before this is called.
QString Jukebox::musicFolder() const {
    return m_settings->musicFolder().isEmpty() ? LocationResolver::defaultMusicFolder(m_loadingFile)
                                               : Paths::expandTilde(m_settings->musicFolder());
}

void Jukebox::reload() {
    if (m_locked)
        return; // the owner's business, not the guests'
    // The songs there were play on and stay listed until the new ones are read.
    m_loadingFile = libraryFile();
    // Ends in libraryRead() or libraryFailed(), which both clear it.
    m_reading = true;
    m_loader->load(m_loadingFile, musicFolder());
}

void Jukebox::libraryRead(const LibraryContents& contents) {
    // Guests are not shown where the owner keeps files.
    if (contents.endedEarly)
        setLibraryProblem(
            QStringLiteral("The library file ends early: only the songs read whole are shown"));
    else if (contents.songs->empty())
        setLibraryProblem(QStringLiteral("The library file holds no songs: no tracks found"));
    else
        setLibraryProblem({});
    m_reading = false;
    // The new songs must be in place before restoreQueue(), which hands them to the keeper to
    // match the stored queue against.
    m_library->setContents(contents);
    restoreQueue();
    // The favourites stay those before until the new songs' files are found.
    m_library->searchInBackground(SearchQuery::parse(m_searchText));
    emit libraryLoaded();
}

void Jukebox::libraryFailed(const QString& reason) {
    // A library that cannot be read keeps the songs there were, and says why until a good one
    // is read.
    m_reading = false;
    setLibraryProblem(QStringLiteral("The library could not be read: %1").arg(reason));
    // Their files were being looked for when this load stopped that: they are looked for again.
    m_loader->find(m_library->contents(), musicFolder());
    m_library->searchInBackground(SearchQuery::parse(m_searchText));
    // Announced after a failure too, so that listeners pick up the new libraryMessage().
    emit libraryLoaded();
}

// The file's place is kept apart from the problem itself, so libraryMessage() can leave it out
// while guests are at the jukebox.
void Jukebox::setLibraryProblem(const QString& problem) {
    m_libraryProblem = problem;
    m_libraryWhere = problem.isEmpty()
                         ? QString()
                         : QStringLiteral(" (%1)").arg(QDir::toNativeSeparators(m_loadingFile));
}

QString Jukebox::libraryMessage() const {
    return m_locked ? m_libraryProblem : m_libraryProblem + m_libraryWhere;
}

SongPtr Jukebox::nextSong() const {
    return m_loop->nextSong();
}

QAbstractItemModel* Jukebox::songTable() const {
    return m_library.get();
}

QAbstractItemModel* Jukebox::queueTable() const {
    return m_queue.get();
}

bool Jukebox::sortSongs(int column) {
    return m_library->sortByColumn(column);
}

// False means that the queue is as it was, and in that case nothing is announced.
bool Jukebox::moveInQueue(const QList<int>& rows, int dropRow) {
    if (m_locked || !m_queue->move(rows, dropRow))
        return false;
    queueEdited();
    return true;
}

bool Jukebox::removeFromQueue(const QList<int>& rows) {
    if (m_locked || !m_queue->removeAt(rows))
        return false;
    queueEdited();
    return true;
}

bool Jukebox::clearQueue() {
    if (m_locked || m_queue->count() == 0)
        return false;
    // Kept for undoClearQueue(). A second clearing replaces what the first one saved.
    m_cleared = {m_queue->songs(), m_queue->guests()};
    m_queue->removeAll();
    queueEdited();
    return true;
}

bool Jukebox::undoClearQueue() {
    if (!canUndoClearQueue())
        return false;
    // Taken out before the songs go back, so one clearing can be undone once.
    const Cleared cleared = std::exchange(m_cleared, {});
    int row = 0;
    for (std::size_t i = 0; i < cleared.songs.size(); ++i) {
        const SongPtr& song = cleared.songs[i];
        const std::vector<SongPtr>& queued = m_queue->songs();
        // A song that plays by now or was queued again would otherwise appear twice. Cleared A B C
        // with B queued since: A goes to row 0, C to row 1, and B follows them.
        if (song == currentSong() || std::find(queued.begin(), queued.end(), song) != queued.end())
            continue;
        m_queue->insertSong(song, row++, cleared.guests.at(i));
    }
    queueEdited();
    return true;
}

// The owner's way past the line: the guest's limit and the queue's limit are not asked, just the
// repeat rule.
Jukebox::Enqueued Jukebox::playNext(const SongPtr& song) {
    if (m_locked || !song || fileOf(song).isEmpty())
        return Enqueued::Unplayable;
    // Already waiting: it moves to the head.
    const std::vector<SongPtr>& queued = m_queue->songs();
    // Looked for before the repeat rule, which would refuse a waiting song as already queued.
    if (const auto at = std::find(queued.begin(), queued.end(), song); at != queued.end()) {
        if (at != queued.begin())
            m_queue->move({int(at - queued.begin())}, 0);
        queueEdited();
        return Enqueued::Queued;
    }
    if (const Enqueued repeat = answerOf(admission().repeatVerdict(song));
        repeat != Enqueued::Queued)
        return repeat;
    // An empty guest stands for the window, here as in the fair turns.
    m_queue->insertSong(song, 0, QString());
    songJoined(song);
    return Enqueued::Queued;
}

// The common end of adding one song: its file is prepared, the queue's views are told, and then
// the loop may start it or plan it as the next.
void Jukebox::songJoined(const SongPtr& song) {
    prepare(song);
    emit queueChanged();
    m_loop->songJoined();
}

// After a move or a removal another song may be first, so the loop has to choose again what it
// prepared to follow the current one.
void Jukebox::queueEdited() {
    emit queueChanged();
    m_loop->prepareNext();
}

void Jukebox::prepare(const SongPtr& song) const {
    // With the library's Sound Check the player knows the song's level: nothing to measure.
    if (const QString file = fileOf(song); !file.isEmpty() && song->normalization() == 0)
        m_player->prepare(file);
}

// A normalization of 10000 gives -10 dB and 500 about +3 dB; values far off are held within 24 dB
// either way. An adjustment of 255 gives a factor of 2.0, of -255 a factor of 0.0, and 0 leaves
// the song as it is.
Player::Track Jukebox::trackOf(const SongPtr& song, quint64 id) const {
    Player::Track track{fileOf(song), id, {}, 1.0};
    // Sound Check's measure: 1000 at the reference loudness, tenfold for every 10 dB louder.
    if (song->normalization() > 0)
        track.libraryGainDb =
            std::clamp(-10.0 * std::log10(song->normalization() / 1000.0), -24.0, 24.0);
    // The owner's adjustment, -100 % (silent) to +100 % (twice as loud).
    track.adjustment = 1.0 + song->volumeAdjustment() / 255.0;
    return track;
}

// The answer depends on whether the search is still running. An empty string means that there is
// no file to play, and the callers test for that.
QString Jukebox::fileOf(const SongPtr& song) const {
    return m_fileIndex.fileOf(*song, isResolving());
}

void Jukebox::filesFoundAsWritten(const QSet<QByteArray>& locations) {
    m_fileIndex.takeEarly(locations);
    // The guests' songs that waited for these files join the queue; the others wait on.
    bool queued = false;
    for (auto waiting = m_pending.begin(); waiting != m_pending.end();) {
        // A song that is found but does not fit stays in line; queuePending() decides on it once
        // the search has ended.
        if (!m_fileIndex.foundEarly(waiting->song->pathUtf8()) ||
            overLimit(waiting->song->duration() / 1000)) {
            ++waiting;
            continue;
        }
        // Placed before the entry is erased, as both arguments refer into it.
        place(waiting->song, waiting->guest);
        waiting = m_pending.erase(waiting);
        queued = true;
    }
    // One signal for the whole batch, since each one recomputes the start times and marks the
    // stored queue as changed.
    if (queued)
        emit queueChanged();
    if (m_keeper && m_keeper->isRestoring())
        return; // what was stored plays first: the rest follows once it is back
    playWhatIsFound();
}

void Jukebox::playWhatIsFound() {
    // The music starts with what is there, while the rest is looked for.
    loadFavourites();
    // Follows loadFavourites(), so that a small library's favourites can be chosen from at once.
    // For a large one the worker calls this again when it is done.
    m_loop->startWhatIsFound();
    m_loop->prepareNext();
}

void Jukebox::locationsFound(const SongFiles& files) {
    if (m_keeper && m_keeper->isRestoring()) {
        // Acting on the files now could start other music before the stored songs are back;
        // queueRestored() passes them in again.
        m_filesWhileRestoring = files;
        return;
    }
    // The index comes first, because the steps below look up files in it to tell which songs can
    // play.
    m_fileIndex.takeFound(files);
    m_library->setMissing(files.missing);
    // Favourites and the next song only among the songs that are there.
    loadFavourites();
    emit locationsResolved();
    // With the search over, a song still without a file will not get one from this search, so
    // those waiting are queued or refused now.
    queuePending();
    // Silence because nothing could be found yet: what can play now starts.
    m_loop->startInSilence();
}

void Jukebox::notePlayed(const SongPtr& song) {
    // m_now is the clock as a replaceable function; admission() uses the same one, so the ages it
    // computes agree with these times.
    const Clock::time_point now = m_now();
    // Only what the rule can still refuse is kept, however long the jukebox runs.
    if (m_played.size() >= 1024) {
        const auto window = std::chrono::minutes(m_settings->repeatMinutes());
        // With the repeat rule off the window is 0 minutes, so every entry is old enough to go.
        m_played.removeIf([&](const auto& played) { return now - played.value() >= window; });
    }
    m_played.insert(song->pathUtf8(), now);
}

// The Party points into this jukebox's queue and lists, so the result is for use at once and must
// not be kept across a change to them.
Admission Jukebox::admission() const {
    Admission::Party party;
    party.current = currentSong();
    // The loop counts in milliseconds, the rules in seconds.
    party.currentLeftSeconds = currentSong() ? (duration() - position()) / 1000 : 0;
    party.queued = &m_queue->songs();
    party.guests = &m_queue->guests();
    party.queuedSeconds = m_queue->duration();
    party.waiting = &m_pending;
    party.played = &m_played;
    party.now = m_now();
    return Admission(
        {m_settings->maxQueue(), m_settings->repeatMinutes(), m_settings->guestLimit()}, party);
}

QString Jukebox::refusalText(Enqueued why, const SongPtr& song) const {
    switch (why) {
    case Enqueued::Queued:
    case Enqueued::Pending:
        return {};
    case Enqueued::Unplayable:
        return QStringLiteral("This song's file is not found.");
    case Enqueued::OverLimit:
        // The party is read anew here, so the minutes named fit the moment of the text and not
        // that of the refusal.
        return admission().refusalText(Admission::Verdict::OverLimit, song);
    case Enqueued::AlreadyQueued:
        return admission().refusalText(Admission::Verdict::AlreadyQueued, song);
    case Enqueued::GuestLimit:
        return admission().refusalText(Admission::Verdict::GuestLimit, song);
    case Enqueued::PlayedRecently:
        return admission().refusalText(Admission::Verdict::PlayedRecently, song);
    }
    return {};
}

// Adds to the queue without announcing it, which leaves the signal to the callers, as some place
// several songs in a row. With fair turns on, the shuffle setting has no say.
void Jukebox::place(const SongPtr& song, const QString& guest) {
    if (m_settings->fairQueue())
        m_queue->insertSong(song, fairTurnRow(m_queue->guests(), guest), guest);
    else
        m_queue->addSong(song, m_settings->shuffle(), guest);
}

void Jukebox::queuePending() {
    bool queued = false;
    // The list is emptied before the loop, so a listener to songRefused may ask for another song
    // without changing the list being walked.
    for (const auto& [song, guest] : std::exchange(m_pending, {})) {
        if (fileOf(song).isEmpty()) {
            emit songRefused(song, Enqueued::Unplayable, guest);
        } else if (overLimit(song->duration() / 1000)) {
            emit songRefused(song, Enqueued::OverLimit, guest);
        } else {
            place(song, guest);
            queued = true;
        }
    }
    if (queued) {
        emit queueChanged();
        m_loop->prepareNext();
    }
}

void Jukebox::loadFavourites() {
    const QStringList terms = SearchQuery::parse(m_settings->favoriteMusic());
    const bool matchOr = m_settings->favoriteOr();
    // Each pick gets a number. With picks 4 and 5 under way, the result of 4 no longer equals the
    // counter and is dropped, even if it arrives last.
    const quint64 number = ++m_favouritesNumber;
    if (std::size_t(m_library->count()) <= ITunesLibrary::AtOnce) {
        // A library of up to AtOnce songs is matched right here, so the callers have the new
        // favourites as soon as this returns.
        setFavourites(m_library->findSongs(terms, matchOr));
        return;
    }
    // Matching a large library takes a while: done on a worker, and the favourites before
    // stay until it ends (a newer pick drops this one's).
    Executor::inBackground([songs = m_library->contents().songs, terms, matchOr, number,
                            jukebox = QPointer<Jukebox>(this)] {
        // The worker uses just what it captured: the shared list of songs stays alive through that
        // capture even if the library is replaced meanwhile.
        std::vector<SongPtr> found = ITunesLibrary::findSongs(*songs, terms, matchOr);
        // The result goes back to the application's thread, where the jukebox may be touched. The
        // guarded pointer is null if it was destroyed in the meantime.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [jukebox, number, found = std::move(found)]() mutable {
                if (jukebox && number == jukebox->m_favouritesNumber) {
                    jukebox->setFavourites(std::move(found));
                    jukebox->m_loop->startWhatIsFound();
                }
            },
            Qt::QueuedConnection);
    });
}

void Jukebox::setFavourites(std::vector<SongPtr> found) {
    // Songs without a file are taken out beforehand, so the plan does not count on favourites that
    // cannot play.
    std::erase_if(found, [this](const SongPtr& song) { return !isFound(song); });
    m_favouritePlan.setFavourites(std::move(found));
    m_loop->favouritesChanged();
    showStarts();
}

void Jukebox::search(const QString& text) {
    // Remembered so that a newly read library is searched with the same text.
    m_searchText = text;
    m_library->searchInBackground(SearchQuery::parse(text));
}

Jukebox::Enqueued Jukebox::enqueue(const SongPtr& song, const QString& guest) {
    if (!song)
        return Enqueued::Unplayable;
    // While files are being looked for, a location the index does not know may still turn up, so
    // the song can wait instead of being refused.
    const bool pending = isResolving() && !m_fileIndex.knows(song->pathUtf8());
    if (!pending && fileOf(song).isEmpty())
        return Enqueued::Unplayable;
    // Judged before it is set aside, so a waiting song has passed the rules as well. The queue's
    // limit is checked again when its file is found.
    if (const Enqueued verdict = answerOf(admission().judge(song, guest));
        verdict != Enqueued::Queued)
        return verdict;
    if (pending) {
        m_pending.push_back({song, guest});
        return Enqueued::Pending;
    }
    place(song, guest);
    songJoined(song);
    return Enqueued::Queued;
}

void Jukebox::play() {
    if (!m_locked)
        m_loop->play();
}

void Jukebox::pause() {
    if (!m_locked)
        m_loop->pause();
}

void Jukebox::togglePlay() {
    // Goes through pause() and play(), whose lock checks therefore hold here too.
    if (state() == State::Playing)
        pause();
    else
        play();
}

void Jukebox::skip() {
    if (!m_locked)
        m_loop->skip();
}

void Jukebox::seek(qint64 ms) {
    if (!m_locked)
        m_loop->seek(ms);
}

void Jukebox::setVolume(double volume) {
    // An unchanged value stops here, which also ends the circle when a slider that follows
    // volumeChanged sets the same value again.
    if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0 || volume == m_volume)
        return;
    m_volume = volume;
    m_loop->setVolume(volume);
    // Stored once it rests, not at every step of a drag. A guest's change lasts while the
    // jukebox is locked and is never stored: the owner's volume comes back with the unlock (or
    // the next start).
    if (!m_locked)
        m_volumeSaver.start();
    emit volumeChanged(volume);
}

void Jukebox::saveVolume() {
    // Also called directly, with the timer still running: stopping it avoids a second write of the
    // same value.
    m_volumeSaver.stop();
    QString error;
    // A failed write leaves the volume in effect for now; the signal carries the reason.
    if (!m_settings->setVolume(m_volume, &error))
        emit settingsNotSaved(error);
}

void Jukebox::setLockServices(Kiosk* kiosk, Authorizer* authorizer) {
    m_lockSession->setServices(kiosk, authorizer);
}

void Jukebox::lock() {
    // m_locked is not set here: it follows the session's lockedChanged signal through setLocked().
    m_lockSession->lock();
}

void Jukebox::requestUnlock() {
    m_lockSession->requestUnlock();
}

void Jukebox::endSession() {
    m_lockSession->endSession();
}

bool Jukebox::requestQuit() {
    if (!canQuit())
        return false;
    emit quitRequested();
    return true;
}

void Jukebox::setLocked(bool locked) {
    if (locked == m_locked)
        return;
    // Set before the rest, since canEditQueue() and the listeners told below ask for the new
    // state.
    m_locked = locked;
    m_library->setPathsShown(!locked);
    // Left running, the timer would fire during the lock and could store a guest's volume as the
    // owner's.
    if (locked && m_volumeSaver.isActive())
        saveVolume(); // the owner's last change before locking is the owner's
    // At the unlock a volume changed by guests gives way to the stored one.
    if (!locked && m_settings->volume() != m_volume) {
        m_volume = m_settings->volume();
        m_loop->setVolume(m_volume);
        emit volumeChanged(m_volume);
    }
    m_queue->setEditable(canEditQueue());
    // Sent last, when the volume, the paths and the queue already fit the new state.
    emit lockedChanged(locked);
}

void Jukebox::settingsChanged() {
    m_player->setLevelling(m_settings->levelLoudness());
    m_player->setCrossfade(m_settings->crossfadeSeconds());
    // A changed setting can alter which song should follow, so the choice is made again.
    m_loop->prepareNext();
    showStarts();
}

void Jukebox::showStarts() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<qint64> starts = queueStarts();
    // The loop gives times from now in milliseconds, the table shows times of day: a start 60000
    // ms ahead becomes the present time plus one minute.
    for (qint64& start : starts)
        start += now;
    m_queue->setStartTimes(std::move(starts));
}

void Jukebox::currentChanged(const SongPtr& song) {
    // The old cover goes at once, so the new song is not shown with it while its own is looked
    // for. Nothing is announced if there was none.
    if (!m_cover.isNull() || !m_coverFile.isEmpty()) {
        m_cover = QImage();
        m_coverFile.clear();
        emit coverChanged();
    }
    if (m_coverLoader)
        m_coverLoader->find(song ? fileOf(song) : QString());
    emit currentSongChanged(song);
    emit durationChanged(duration());
    // A song that follows another without a pause keeps the state Playing, so listeners get
    // currentSongChanged but no stateChanged.
    notifyState();
}

void Jukebox::notifyState() {
    const State now = state();
    // The pause flag can change while the state stays Idle, and that is announced as well.
    if (now == m_lastState && m_loop->isPaused() == m_lastPaused)
        return;
    m_lastState = now;
    m_lastPaused = m_loop->isPaused();
    emit stateChanged(now);
}
