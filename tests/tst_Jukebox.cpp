// The jukebox's rules without a window: the play loop as a table of scripts run against a fake
// player, and the signals a view relies on.
#include "TestSupport.h"
#include "core/FairTurns.h"
#include "library/ITunesLibrary.h"
#include "player/CoverLoader.h"
#include "queue/Queue.h"

#include <QMimeData>
#include <QSignalSpy>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {
QByteArray fixture() {
    return libraryXml(
        songXml(1, "q1", "Guest", 180000) + songXml(2, "q2", "Guest", 180000) +
        songXml(3, "q3", "Guest", 180000) + songXml(4, "q4", "Guest", 180000) +
        songXml(5, "q5", "Guest", 180000) + songXml(6, "long", "Guest", 590000) +
        songXml(7, "edge", "Guest", 10999) + songXml(8, "over", "Guest", 11000) +
        songXml(10, "f1", "Fav", 120000) + songXml(11, "f2", "Fav", 120000) +
        songXml(12, "f3", "Fav", 120000) +
        trackXml(13, "odd", "Guest", "", "1000", "file://localhost/music/odd%zz.mp3") +
        trackXml(14, "web", "Guest", "", "1000", "http://example.org/web.mp3"));
}

// A favourite reads as "F": which one plays is chosen at random.
QString shown(const SongPtr& song) {
    if (!song)
        return "-";
    return song->artist() == "Fav" ? "F" : song->name();
}
} // namespace

class TestJukebox : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup() { m_fx.reset(); }
    void playLoop_data();
    void playLoop();
    void signalsForViews();
    void reorderedQueueChangesTheNextSong();
    void ownerEditsTheQueue();
    void queueSurvivesARestart();
    void refusalsSayWhy_data();
    void coverFollowsThePlayingSong();
    void startTimesAreWhenSongsStart_data();
    void startTimesAreWhenSongsStart();
    void refusalsSayWhy();
    void fairTurns_data();
    void fairTurns();
    void guestsTakeTurnsInTheQueue();
    void settingsChangeTheNextSong();
    void randomPlacement();
    void volume();
    void songsReachThePlayerWithTheirLevels();
    void loudnessSettingsReachThePlayer();
    void libraryThatCannotBeReadKeepsTheSongs();
    void libraryFileForThisRun();
    void lockAndUnlock();
    void rulesFollowTheLock();
    void noAuthorizerNoLock();
    void endingTheProcessGivesTheSessionBack();
    void songsNotFoundNeverPlay();
    void favouriteStartsOnceFilesAreFound();
    void songsQueuedWhileFilesAreLookedFor();
    void songsAsWrittenPlayWhileTheSearchHangs();
    void stuckFileSearchIsNeverWaitedFor();
    void largeLibraryPicksFavouritesInTheBackground();

private:
    SongPtr song(const QString& name) const;
    // A library from another machine, whose tracks ("NAME" by "ARTIST" in album "Album") lie
    // under prefix + "ARTIST/Album/NAME.mp3"; the settings name it and a copied music folder
    // that holds the files of the songs in present.
    void useCopiedLibrary(const QByteArray& prefix,
                          const QList<std::pair<QByteArray, QByteArray>>& tracks,
                          const QStringList& present);

    QTemporaryDir m_dir;
    QString m_library;
    JukeboxFixture m_fx;
};

void TestJukebox::init() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    m_library = writeFile(m_dir, "library.xml", fixture());
    m_fx.set("path", m_library);
    m_fx.set("favoriteMusic", "fav");
}

void TestJukebox::useCopiedLibrary(const QByteArray& prefix,
                                   const QList<std::pair<QByteArray, QByteArray>>& tracks,
                                   const QStringList& present) {
    QByteArray xml;
    int id = 0;
    for (const auto& [name, artist] : tracks) {
        const QByteArray where = artist + "/Album/" + name + ".mp3";
        xml += trackXml(++id, name, artist, "Album", "1000", prefix + where);
        if (present.contains(QString::fromUtf8(name)))
            writeFile(m_dir, "copied/" + QString::fromUtf8(where), "");
    }
    m_fx.set("path", writeFile(m_dir, "other/library.xml", libraryXml(xml)));
    m_fx.set("musicFolder", m_dir.filePath("copied"));
}

SongPtr TestJukebox::song(const QString& name) const {
    for (const SongPtr& s : m_fx.jukebox->library().songs())
        if (s->name() == name)
            return s;
    qFatal("no song %s", qPrintable(name));
}

// A script is a list of steps, each followed by the player's reports arriving:
//   play, pause, skip, finish (the song plays to its end), fail (the playing song breaks),
//   q:NAME (a guest queues it), seek:MS, lock, unlock.
// After each step the current song is noted ("F" for a favourite, "-" for none); what each
// queueing answered is noted as Q (queued), L (over the limit) or U (cannot be played).
void TestJukebox::playLoop_data() {
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("current"); // after each step
    QTest::addColumn<QString>("answers"); // of each q: step
    QTest::addColumn<QString>("plays");   // every song handed to the player with play()
    QTest::addColumn<QString>("state");   // at the end
    QTest::addColumn<int>("count");       // queue songs since the last favourite, at the end

    const QVariantMap none;
    QTest::newRow("queued while idle starts at once; the next follows without a new play")
        << none << QStringList() << "play q:q1 q:q2 finish finish"
        << "- q1 q1 q2 -"
        << "QQ"
        << "q1"
        << "Idle" << 2;
    QTest::newRow("paused: the queue waits for play")
        << none << QStringList() << "play pause q:q1 q:q2 play finish"
        << "- - - - q1 q2"
        << "QQ"
        << "q1"
        << "Playing" << 2;
    QTest::newRow("favourites fill silence")
        << QVariantMap{{"playEmpty", 1}} << QStringList() << "play finish q:q1 finish finish"
        << "F F F q1 F"
        << "Q"
        << "F"
        << "Playing" << 1;
    QTest::newRow("a favourite between every two songs")
        << QVariantMap{{"playBetween", 1}, {"betweenCount", 2}} << QStringList()
        << "play pause q:q1 q:q2 q:q3 q:q4 q:q5 play finish finish finish finish finish finish "
           "finish"
        << "- - - - - - - q1 q2 F q3 q4 F q5 -"
        << "QQQQQ"
        << "q1"
        << "Idle" << 1;
    QTest::newRow("songs that cannot play are dropped; the next plays at once")
        << none << QStringList{"q1.mp3", "q3.mp3"} << "play pause q:q1 q:q2 q:q3 q:q4 play"
        << "- - - - - - q2"
        << "QQQQ"
        << "q1 q2"
        << "Playing" << 1;
    QTest::newRow("a song that breaks while playing: the next follows")
        << none << QStringList() << "play q:q1 q:q2 fail fail"
        << "- q1 q1 q2 -"
        << "QQ"
        << "q1 q2"
        << "Idle" << 2;
    QTest::newRow("the prepared song cannot play: dropped while the current plays on")
        << none << QStringList{"q2.mp3"} << "play q:q1 q:q2 q:q3 finish"
        << "- q1 q1 q1 q3"
        << "QQQ"
        << "q1"
        << "Playing" << 2;
    QTest::newRow("a favourite due that cannot play: the queue goes on")
        << QVariantMap{{"playBetween", 1}, {"betweenCount", 1}}
        << QStringList{"f1.mp3", "f2.mp3", "f3.mp3"} << "play q:q1 q:q2 finish"
        << "- q1 q1 q2"
        << "QQ"
        << "q1"
        << "Playing" << 1;
    QTest::newRow("no favourite can play: silence, and the next guest's song plays")
        << QVariantMap{{"playEmpty", 1}} << QStringList{"f1.mp3", "f2.mp3", "f3.mp3"} << "play q:q1"
        << "- q1"
        << "Q"
        << "F F F q1"
        << "Playing" << 1;
    QTest::newRow("skip while paused: the next waits unopened")
        << none << QStringList() << "play q:q1 q:q2 pause skip play"
        << "- q1 q1 q1 q2 q2"
        << "QQ"
        << "q1 q2"
        << "Playing" << 2;
    QTest::newRow("seek to the end: the next song; paused, the song waits at its end")
        << none << QStringList() << "play q:q1 q:q2 q:q3 seek:180000 pause seek:999999"
        << "- q1 q1 q1 q2 q2 q2"
        << "QQQ"
        << "q1 q2"
        << "Paused" << 2;
    QTest::newRow("locked: no pause, skip, seek or play from anyone; guests still queue")
        << none << QStringList() << "play q:q1 lock pause skip seek:180000 q:q2 unlock skip"
        << "- q1 q1 q1 q1 q1 q1 q1 q2"
        << "QQ"
        << "q1 q2"
        << "Playing" << 2;
    QTest::newRow("locked while paused: play is refused")
        << none << QStringList() << "play q:q1 pause lock play"
        << "- q1 q1 q1 q1"
        << "Q"
        << "q1"
        << "Paused" << 1;
    QTest::newRow("the queue limit counts whole seconds")
        << QVariantMap{{"maxQueue", 10}} << QStringList() << "play pause q:long q:over q:edge"
        << "- - - - -"
        << "QLQ"
        << ""
        << "Idle" << 0;
    QTest::newRow("no limit") << none << QStringList() << "play pause q:long q:long q:long"
                              << "- - - - -"
                              << "QQQ"
                              << ""
                              << "Idle" << 0;
    QTest::newRow("a location that is no local file is refused")
        << none << QStringList() << "play q:odd q:web"
        << "- - -"
        << "UU"
        << ""
        << "Idle" << 0;
}

void TestJukebox::playLoop() {
    QFETCH(QVariantMap, settings);
    QFETCH(QStringList, missing);
    QFETCH(QString, script);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        m_fx.set(it.key(), it.value());
    Jukebox* jukebox = m_fx.makeJukebox();
    FakePlayer& player = m_fx.player;
    player.missing = {missing.begin(), missing.end()};

    QStringList current, answers;
    for (const QString& step : script.split(' ', Qt::SkipEmptyParts)) {
        if (step == "play")
            jukebox->play();
        else if (step == "pause")
            jukebox->pause();
        else if (step == "skip")
            jukebox->skip();
        else if (step == "finish")
            player.finish();
        else if (step == "fail")
            player.fail();
        else if (step == "lock")
            jukebox->lock();
        else if (step == "unlock") {
            jukebox->requestUnlock();
            m_fx.answerUnlock(true);
        } else if (step.startsWith("seek:"))
            jukebox->seek(step.mid(5).toLongLong());
        else if (step.startsWith("q:"))
            answers << QString("QLUPAR").at(int(jukebox->enqueue(song(step.mid(2)))));
        else
            QFAIL(qPrintable("unknown step " + step));
        FakePlayer::settle();
        current << shown(jukebox->currentSong());
    }
    QStringList plays;
    for (const QString& call : player.calls)
        if (call.startsWith("play "))
            plays << (call.startsWith("play f") ? "F" : call.mid(5).chopped(4));
    QTEST(current.join(' '), "current");
    QTEST(answers.join(""), "answers");
    QTEST(plays.join(' '), "plays");
    QTEST(QString(QMetaEnum::fromType<Jukebox::State>().valueToKey(int(jukebox->state()))),
          "state");
    // Stored for a restart, the guest's song that plays is queued again, to be counted again
    // when it starts again.
    const bool playingCounted = jukebox->currentSong() && shown(jukebox->currentSong()) != "F" &&
                                player.state() != Player::State::Idle &&
                                player.file == QFileInfo(jukebox->currentSong()->path()).fileName();
    jukebox->flushStoredQueue();
    QTEST(storedQueue().sinceFavourite + int(playingCounted), "count");
    // Every song handed to the player is the one the jukebox shows.
    if (jukebox->currentSong() && player.state() != Player::State::Idle)
        QCOMPARE(player.file, QFileInfo(jukebox->currentSong()->path()).fileName());
}

void TestJukebox::signalsForViews() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QSignalSpy songs(jukebox, &Jukebox::currentSongChanged);
    QSignalSpy states(jukebox, &Jukebox::stateChanged);
    QSignalSpy queue(jukebox, &Jukebox::queueChanged);
    QSignalSpy seeks(jukebox, &Jukebox::seeked);
    jukebox->play();
    QCOMPARE(songs.count(), 0); // nothing to play: nothing changed
    jukebox->enqueue(song("q1"));
    FakePlayer::settle();
    QCOMPARE(songs.count(), 1);
    QCOMPARE(songs.last().at(0).value<SongPtr>()->name(), QString("q1"));
    QCOMPARE(states.last().at(0).value<Jukebox::State>(), Jukebox::State::Playing);
    QCOMPARE(jukebox->duration(), qint64(180000));
    jukebox->enqueue(song("q2"));
    QCOMPARE(queue.count(), 3); // q1 in, q1 out, q2 in
    m_fx.player.advanceMs(30000);
    QCOMPARE(jukebox->position(), qint64(30000));
    jukebox->seek(60000);
    QCOMPARE(seeks.count(), 1);
    QCOMPARE(jukebox->position(), qint64(60000));
    jukebox->pause();
    QCOMPARE(states.last().at(0).value<Jukebox::State>(), Jukebox::State::Paused);
    QCOMPARE(m_fx.player.state(), Player::State::Paused);
    jukebox->play();
    QCOMPARE(m_fx.player.calls.mid(m_fx.player.calls.size() - 2),
             (QStringList{"pause", "resume"})); // from where it was, not from the start
    m_fx.player.finish();
    QCOMPARE(songs.count(), 2);
    QCOMPARE(queue.count(), 4);
    QCOMPARE(jukebox->songNumber(), quint64(2));
    m_fx.player.finish();
    QCOMPARE(songs.last().at(0).value<SongPtr>(), SongPtr());
    QCOMPARE(states.last().at(0).value<Jukebox::State>(), Jukebox::State::Idle);
    QCOMPARE(jukebox->position(), qint64(0));
}

// A drag in the queue's table changes what follows the playing song.
void TestJukebox::reorderedQueueChangesTheNextSong() {
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->play();
    for (const char* name : {"q1", "q2", "q3"})
        jukebox->enqueue(song(name));
    FakePlayer::settle();
    QCOMPARE(m_fx.player.nextFile, QString("q2.mp3"));
    QMimeData drag;
    drag.setData(QueueDragType, Queue::encodeRows({1}));
    QVERIFY(jukebox->queueTable()->dropMimeData(&drag, Qt::MoveAction, 0, 0, {}));
    QCOMPARE(m_fx.player.nextFile, QString("q3.mp3"));
    m_fx.player.finish();
    QCOMPARE(jukebox->currentSong()->name(), QString("q3"));
    QCOMPARE(jukebox->queue().count(), 1);
    QCOMPARE(jukebox->queue().song(0)->name(), QString("q2"));
}

// The owner moves, removes and clears queued songs; locked, nobody can, whoever asks (a drop
// in the table included), and the songs stay as they were.
void TestJukebox::ownerEditsTheQueue() {
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->play();
    for (const char* name : {"q1", "q2", "q3", "q4", "q5"})
        jukebox->enqueue(song(name));
    FakePlayer::settle();
    const auto queued = [&] {
        QStringList names;
        for (const SongPtr& s : jukebox->queue().songs())
            names << s->name();
        return names.join(' ');
    };
    QCOMPARE(queued(), QString("q2 q3 q4 q5"));
    QCOMPARE(m_fx.player.nextFile, QString("q2.mp3"));
    QSignalSpy changed(jukebox, &Jukebox::queueChanged);

    jukebox->lock();
    QMimeData drag;
    drag.setData(QueueDragType, Queue::encodeRows({3}));
    jukebox->queueTable()->dropMimeData(&drag, Qt::MoveAction, 0, 0, {});
    QVERIFY(!jukebox->moveInQueue({3}, 0));
    QVERIFY(!jukebox->removeFromQueue({0}));
    QVERIFY(!jukebox->clearQueue());
    QCOMPARE(queued(), QString("q2 q3 q4 q5"));
    QCOMPARE(changed.count(), 0);
    jukebox->requestUnlock();
    m_fx.answerUnlock(true);

    QVERIFY(jukebox->removeFromQueue({0, 2}));
    QCOMPARE(queued(), QString("q3 q5"));
    QCOMPARE(m_fx.player.nextFile, QString("q3.mp3")); // the removed song no longer follows
    QVERIFY(!jukebox->removeFromQueue({2}));           // no such row: nothing changes
    QVERIFY(jukebox->moveInQueue({1}, 0));
    QCOMPARE(queued(), QString("q5 q3"));
    QCOMPARE(m_fx.player.nextFile, QString("q5.mp3"));
    QVERIFY(jukebox->clearQueue());
    QCOMPARE(queued(), QString());
    QVERIFY(m_fx.player.nextFile.isEmpty());
    QVERIFY(!jukebox->clearQueue());
    QCOMPARE(changed.count(), 3);
    m_fx.player.finish();
    QCOMPARE(jukebox->state(), Jukebox::State::Idle);
}

// A restart brings the queue back: the guest's song that played starts again from its
// beginning, the count towards the next favourite goes on, and a song gone from the library
// is left out.
void TestJukebox::queueSurvivesARestart() {
    m_fx.set("playBetween", 1);
    m_fx.set("betweenCount", 2);
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->play();
    for (const char* name : {"q1", "q2", "q3", "q4"})
        jukebox->enqueue(song(name));
    FakePlayer::settle();
    m_fx.player.finish();
    m_fx.player.advanceMs(60000);
    QCOMPARE(jukebox->currentSong()->name(), QString("q2"));
    m_fx.jukebox.reset(); // the program ends, or is killed after the last change was stored
    writeFile(m_dir, "library.xml",
              libraryXml(songXml(1, "q1", "Guest", 180000) + songXml(2, "q2", "Guest", 180000) +
                         songXml(4, "q4", "Guest", 180000) + songXml(10, "f1", "Fav", 120000)));
    m_fx.player.clear();

    Settings settings;
    Jukebox again(&m_fx.player, &settings);
    again.storeQueueIn(QueueStore::defaultFile());
    QVERIFY(reloaded(&again));
    FakePlayer::settle();
    QCOMPARE(m_fx.player.played, QStringList{"q2.mp3"});
    // Measured like any song that plays: the restored one was never prepared as a next song.
    QVERIFY(m_fx.player.prepared.contains("q2.mp3"));
    QCOMPARE(again.position(), 0);
    QCOMPARE(again.queue().count(), 1); // q4; q3 is no longer in the library
    m_fx.player.finish();
    m_fx.player.finish();
    QCOMPARE(m_fx.player.played, (QStringList{"q2.mp3", "f1.mp3", "q4.mp3"}));
    again.flushStoredQueue();
    QCOMPARE(storedQueue().songs.size(), 1u);
}

// The playing song's cover (here a picture beside its file) is found off the jukebox's thread
// and cached for the media-player interface; the next song without one has none.
void TestJukebox::coverFollowsThePlayingSong() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QTemporaryDir cache;
    CoverLoader covers(cache.path());
    jukebox->setCoverLoader(&covers);
    QImage picture(30, 30, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    QDir().mkpath(m_dir.filePath("music/own"));
    QVERIFY(QFile::rename(m_dir.filePath("music/q1.mp3"), m_dir.filePath("music/own/q1.mp3")));
    QVERIFY(picture.save(m_dir.filePath("music/own/cover.jpg")));
    writeFile(
        m_dir, "library.xml",
        libraryXml(trackXml(1, "q1", "Guest", "", "1000",
                            QUrl::fromLocalFile(m_dir.filePath("music/own/q1.mp3")).toEncoded()) +
                   songXml(2, "q2", "Guest", 180000)));
    QVERIFY(reloaded(jukebox));
    QSignalSpy covered(jukebox, &Jukebox::coverChanged);
    jukebox->play();
    jukebox->enqueue(song("q1"));
    jukebox->enqueue(song("q2"));
    QVERIFY(covered.wait(10000));
    QVERIFY(!jukebox->cover().isNull());
    QVERIFY(QImage(jukebox->coverFile()).pixelColor(15, 15).red() > 200);
    m_fx.player.finish();
    QVERIFY(jukebox->cover().isNull()); // q2 has none
    QVERIFY(jukebox->coverFile().isEmpty());
}

// Steps: q:NAME (queued; its answer and, when refused, why), finish, wait:MINUTES (the clock
// moves on; the song plays on as far as it can), pos:SECONDS (into the playing song).
void TestJukebox::refusalsSayWhy_data() {
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("answers");
    const QVariantMap repeat{{"repeatMinutes", 30}};
    QTest::newRow("repeat rule off: the same song twice")
        << QVariantMap{} << "q:q1 q:q2 q:q2 q:q1" << QStringList{"Q", "Q", "Q", "Q"};
    QTest::newRow("playing or waiting: already in the queue")
        << repeat << "q:q1 q:q2 q:q1 q:q2 q:q3"
        << QStringList{"Q", "Q", "A Already in the queue", "A Already in the queue", "Q"};
    QTest::newRow("played: refused for the rule's minutes, from when it started")
        << repeat << "q:q1 finish wait:12 q:q1 wait:17 q:q1 wait:1 q:q1"
        << QStringList{"Q", "R Played 12 minutes ago", "R Played 29 minutes ago", "Q"};
    QTest::newRow("just played") << repeat << "q:q1 finish q:q1"
                                 << QStringList{"Q", "R Played a moment ago"};
    QTest::newRow("queue full: the minutes until it fits, as the queue plays")
        << QVariantMap{{"maxQueue", 10}} << "q:q1 q:long pos:30 q:over q:q2 q:edge"
        << QStringList{"Q", "Q", "L The queue is full. Try again in 3 minutes.",
                       "L The queue is full. Try again in 3 minutes.", "Q"};
    QTest::newRow("longer than the limit itself")
        << QVariantMap{{"maxQueue", 5}} << "q:long"
        << QStringList{"L This song is longer than the queue may be."};
    QTest::newRow("not found") << QVariantMap{} << "q:odd"
                               << QStringList{"U This song's file is not found."};
    // g:GUEST:NAME, a guest of the guests' page queues.
    QTest::newRow("a guest's limit of songs waiting; the window has none")
        << QVariantMap{{"guestWeb", true}, {"guestLimit", 2}}
        << "g:ann:q1 g:ann:q2 g:ann:q3 g:ann:long g:bob:long q:q1 q:q2 q:q3"
        << QStringList{
               "Q", "Q", "Q", "G You have 2 songs waiting. Queue another once one has played.",
               "Q", "Q", "Q", "Q"};
    QTest::newRow("the playing song is no longer waiting")
        << QVariantMap{{"guestWeb", true}, {"guestLimit", 1}}
        << "g:ann:q1 g:ann:q2 g:ann:q3 finish g:ann:q3"
        << QStringList{"Q", "Q", "G You have 1 song waiting. Queue another once one has played.",
                       "Q"};
}

void TestJukebox::refusalsSayWhy() {
    QFETCH(QVariantMap, settings);
    QFETCH(QString, script);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        m_fx.set(it.key(), it.value());
    Jukebox* jukebox = m_fx.makeJukebox();
    Jukebox::Clock::time_point now{};
    jukebox->setClock([&] { return now; });
    jukebox->play();
    QStringList answers;
    for (const QString& step : script.split(' ')) {
        if (step.startsWith("q:") || step.startsWith("g:")) {
            const QStringList parts = step.split(':');
            const SongPtr s = song(parts.last());
            const Jukebox::Enqueued answer =
                jukebox->enqueue(s, parts.size() == 3 ? parts[1] : QString());
            const QString why = jukebox->refusalText(answer, s);
            answers << QString(QString("QLUPARG").at(int(answer))) +
                           (why.isEmpty() ? QString() : " " + why);
            FakePlayer::settle();
        } else if (step == "finish") {
            m_fx.player.finish();
        } else if (step.startsWith("wait:")) {
            now += std::chrono::minutes(step.mid(5).toInt());
        } else if (step.startsWith("pos:")) {
            m_fx.player.advanceMs(step.mid(4).toLongLong() * 1000);
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    QTEST(answers, "answers");
}

// Guests arrive one after another, each queueing one song (a letter a guest; W the window); the
// queue's order of guests after all arrived.
void TestJukebox::fairTurns_data() {
    QTest::addColumn<QString>("arrivals");
    QTest::addColumn<QString>("queue");
    QTest::newRow("one guest keeps the order") << "AAA"
                                               << "AAA";
    QTest::newRow("a newcomer goes behind the first's first song") << "AAAB"
                                                                   << "ABAA";
    QTest::newRow("newcomers take the first turn in arrival order") << "AAABC"
                                                                    << "ABCAA";
    QTest::newRow("a second song waits for the second turn") << "AAABCB"
                                                             << "ABCABA";
    QTest::newRow("taking turns already: to the end") << "ABAB"
                                                      << "ABAB";
    QTest::newRow("the window is one more guest") << "WWWAB"
                                                  << "WABWW";
    QTest::newRow("a flood after others") << "ABCCCC"
                                          << "ABCCCC";
}

void TestJukebox::fairTurns() {
    QFETCH(QString, arrivals);
    std::vector<QString> queued;
    for (QChar guest : arrivals) {
        const QString name = guest == 'W' ? QString() : QString(guest);
        const int row = fairTurnRow(queued, name);
        QVERIFY(row >= 0 && row <= int(queued.size()));
        queued.insert(queued.begin() + row, name);
    }
    QString order;
    for (const QString& guest : queued)
        order += guest.isEmpty() ? QString("W") : guest;
    QTEST(order, "queue");
}

// Through the jukebox: the page's guests and the window take turns while the guest page is on
// (unless the owner turned fair turns off), and nothing skips the limit on the way.
void TestJukebox::guestsTakeTurnsInTheQueue() {
    m_fx.set("guestWeb", true);
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->pause(); // nothing starts: every song waits in the queue
    QCOMPARE(jukebox->enqueue(song("q1"), "ann"), Jukebox::Enqueued::Queued);
    QCOMPARE(jukebox->enqueue(song("q2"), "ann"), Jukebox::Enqueued::Queued);
    QCOMPARE(jukebox->enqueue(song("q3"), "bob"), Jukebox::Enqueued::Queued);
    QCOMPARE(jukebox->enqueue(song("long")), Jukebox::Enqueued::Queued); // the window
    const auto names = [&] {
        QStringList list;
        for (const SongPtr& s : jukebox->queue().songs())
            list << s->name();
        return list;
    };
    QCOMPARE(names(), (QStringList{"q1", "q3", "long", "q2"}));
    QCOMPARE(jukebox->queue().guests(), (std::vector<QString>{"ann", "bob", "", "ann"}));
    // The owner's own reordering moves the guests with their songs.
    QVERIFY(jukebox->moveInQueue({3}, 0));
    QCOMPARE(jukebox->queue().guests(), (std::vector<QString>{"ann", "ann", "bob", ""}));

    m_fx.set("fairQueue", false);
    QCOMPARE(jukebox->enqueue(song("edge"), "bob"), Jukebox::Enqueued::Queued);
    QCOMPARE(names().last(), QString("edge"));
}

// Steps: q:NAME, pos:SECONDS (into the playing song), skip, move:ROW>DROP, remove:ROW, pause.
// Then each queued song's expected start is compared with when it really starts, the songs
// played to their ends one after the other.
void TestJukebox::startTimesAreWhenSongsStart_data() {
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("starts"); // seconds from now, as queued
    const QVariantMap between{{"playBetween", 1}, {"betweenCount", 2}};
    QTest::newRow("queue order") << QVariantMap{} << "q:q1 q:q2 q:long q:q3 pos:30"
                                 << "150 330 920";
    QTest::newRow("favourites between, counting the one that plays")
        << between << "q:q1 q:q2 q:q3 q:q4 q:q5"
        << "180 480 660 960";
    QTest::newRow("a favourite due next, after a skip")
        << between << "q:q1 q:q2 q:q3 q:q4 pos:100 skip pos:20"
        << "280 460";
    QTest::newRow("skip") << QVariantMap{} << "q:q1 q:q2 q:q3 pos:60 skip pos:10"
                          << "170";
    QTest::newRow("drag") << QVariantMap{} << "q:q1 q:q2 q:long q:q3 move:2>0"
                          << "180 360 540";
    QTest::newRow("removal") << QVariantMap{} << "q:q1 q:q2 q:long q:q3 remove:1"
                             << "180 360";
    QTest::newRow("paused: as if played on") << QVariantMap{} << "q:q1 q:q2 pos:45 pause"
                                             << "135";
}

void TestJukebox::startTimesAreWhenSongsStart() {
    QFETCH(QVariantMap, settings);
    QFETCH(QString, script);
    for (auto it = settings.begin(); it != settings.end(); ++it)
        m_fx.set(it.key(), it.value());
    Jukebox* jukebox = m_fx.makeJukebox();
    for (const SongPtr& s : jukebox->library().songs())
        m_fx.player.durationsMs[QFileInfo(s->path()).fileName()] = s->duration();
    jukebox->play();
    for (const QString& step : script.split(' ')) {
        if (step.startsWith("q:"))
            jukebox->enqueue(song(step.mid(2)));
        else if (step.startsWith("pos:"))
            m_fx.player.advanceMs(step.mid(4).toLongLong() * 1000);
        else if (step == "skip")
            jukebox->skip();
        else if (step.startsWith("move:"))
            QVERIFY(jukebox->moveInQueue({step.mid(5).section('>', 0, 0).toInt()},
                                         step.section('>', 1).toInt()));
        else if (step.startsWith("remove:"))
            QVERIFY(jukebox->removeFromQueue({step.mid(7).toInt()}));
        else if (step == "pause")
            jukebox->pause();
        else
            QFAIL(qPrintable("unknown step " + step));
        FakePlayer::settle();
    }
    QStringList expected;
    std::vector<std::pair<SongPtr, qint64>> waiting; // queued songs and their expected starts
    const std::vector<qint64> starts = jukebox->queueStarts();
    QCOMPARE(starts.size(), std::size_t(jukebox->queue().count()));
    for (std::size_t i = 0; i < starts.size(); ++i) {
        expected << QString::number(starts[i] / 1000);
        waiting.emplace_back(jukebox->queue().songs()[i], starts[i]);
    }
    QTEST(expected.join(' '), "starts");
    // Played on: each queued song starts within a second of when it was expected to.
    jukebox->play();
    FakePlayer::settle();
    qint64 now = 0;
    while (!waiting.empty() && jukebox->currentSong()) {
        now += jukebox->duration() - jukebox->position();
        m_fx.player.finish();
        FakePlayer::settle();
        if (jukebox->currentSong() == waiting.front().first) {
            QVERIFY2(std::abs(now - waiting.front().second) <= 1000,
                     qPrintable(QString("%1 started at %2 ms, expected at %3 ms")
                                    .arg(waiting.front().first->name())
                                    .arg(now)
                                    .arg(waiting.front().second)));
            waiting.erase(waiting.begin());
        }
    }
    QVERIFY(waiting.empty());
}

void TestJukebox::settingsChangeTheNextSong() {
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->play();
    jukebox->enqueue(song("q1"));
    FakePlayer::settle();
    QVERIFY(m_fx.player.nextFile.isEmpty());
    QVERIFY(m_fx.settings->save({{"playEmpty", 1}}));
    QVERIFY(m_fx.player.nextFile.startsWith("f"));
    m_fx.player.finish();
    QCOMPARE(shown(jukebox->currentSong()), QString("F"));
    // The owner edits the file by hand while the jukebox runs: it follows.
    QVERIFY(editedOnDisk(m_fx.settings.get(), "playEmpty", 0));
    QVERIFY(m_fx.player.nextFile.isEmpty());
}

void TestJukebox::randomPlacement() {
    m_fx.set("shuffle", 1);
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->pause();
    const QStringList names{"q1", "q2", "q3", "q4", "q5", "long", "edge", "over"};
    for (const QString& name : names)
        jukebox->enqueue(song(name));
    QStringList order;
    for (const SongPtr& s : jukebox->queue().songs())
        order << s->name();
    QVERIFY2(order != names, qPrintable(order.join(' ')));
    order.sort();
    QStringList sorted = names;
    sorted.sort();
    QCOMPARE(order, sorted);
}

void TestJukebox::volume() {
    m_fx.set("volume", 0.25);
    Jukebox* jukebox = m_fx.makeJukebox();
    QCOMPARE(jukebox->volume(), 0.25);
    QCOMPARE(m_fx.player.volume, 0.25);
    QSignalSpy changes(jukebox, &Jukebox::volumeChanged);
    for (double refused : {qQNaN(), qInf(), -0.5, 1.5})
        jukebox->setVolume(refused);
    QCOMPARE(changes.count(), 0);
    jukebox->setVolume(0.5);
    jukebox->setVolume(0.75);
    QCOMPARE(m_fx.player.volume, 0.75);
    QCOMPARE(changes.count(), 2);
    // Stored once it rests.
    QTRY_COMPARE(Settings().volume(), 0.75);

    // A guest's change while locked is heard until the unlock, and never stored.
    jukebox->lock();
    jukebox->setVolume(0.3);
    QCOMPARE(m_fx.player.volume, 0.3);
    jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    QCOMPARE(jukebox->volume(), 0.75);
    QCOMPARE(m_fx.player.volume, 0.75);
    jukebox->lock();
    jukebox->setVolume(0.2);
    m_fx.reset(); // the jukebox ends while locked, as the next start would find it
    QCOMPARE(Settings().volume(), 0.75);
}

// The library's Sound Check and Volume Adjustment go with each song to the player, as play
// and as next; a song queued, or picked as a favourite, is announced for measuring.
void TestJukebox::songsReachThePlayerWithTheirLevels() {
    const auto levelled = [](QByteArray xml, const QByteArray& keys) {
        return xml.replace("<key>Genre</key>", keys + "<key>Genre</key>");
    };
    m_fx.set("path",
             writeFile(m_dir, "levels.xml",
                       libraryXml(levelled(songXml(1, "loud", "Guest", 180000),
                                           "<key>Normalization</key><integer>4000</integer>"
                                           "<key>Volume Adjustment</key><integer>-255</integer>") +
                                  levelled(songXml(2, "quiet", "Guest", 180000),
                                           "<key>Normalization</key><integer>100</integer>"
                                           "<key>Volume Adjustment</key><integer>51</integer>") +
                                  levelled(songXml(3, "plain", "Guest", 180000),
                                           "<key>Normalization</key><integer>-7</integer>"
                                           "<key>Volume Adjustment</key><integer>9999</integer>") +
                                  songXml(10, "f1", "Fav", 120000))));
    m_fx.set("playBetween", 1);
    m_fx.set("betweenCount", 1);
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->play();
    QCOMPARE(jukebox->enqueue(song("loud")), Jukebox::Enqueued::Queued);
    QCOMPARE(jukebox->enqueue(song("quiet")), Jukebox::Enqueued::Queued);
    QCOMPARE(jukebox->enqueue(song("plain")), Jukebox::Enqueued::Queued);
    FakePlayer::settle();
    // Only the song without Sound Check needs measuring.
    QVERIFY(!m_fx.player.prepared.contains("loud.mp3") &&
            !m_fx.player.prepared.contains("quiet.mp3") &&
            m_fx.player.prepared.contains("plain.mp3"));
    struct Expected {
        QString file;
        std::optional<double> gainDb;
        double adjustment;
    };
    const QList<Expected> expected = {
        {"loud.mp3", -6.02, 0.0}, {"quiet.mp3", 10.0, 1.2}, {"plain.mp3", {}, 2.0}};
    for (const Expected& e : expected) {
        QCOMPARE(QFileInfo(m_fx.player.track.file).fileName(), e.file);
        QCOMPARE(m_fx.player.track.libraryGainDb.has_value(), e.gainDb.has_value());
        if (e.gainDb)
            QVERIFY2(std::abs(*m_fx.player.track.libraryGainDb - *e.gainDb) < 0.01,
                     qPrintable(QString::number(*m_fx.player.track.libraryGainDb)));
        QCOMPARE(m_fx.player.track.adjustment, e.adjustment);
        // The favourite played between them went as next with its own (no) levels.
        QCOMPARE(QFileInfo(m_fx.player.nextTrack.file).fileName(), QString("f1.mp3"));
        QCOMPARE(m_fx.player.nextTrack.adjustment, 1.0);
        m_fx.player.finish(); // the favourite
        FakePlayer::settle();
        m_fx.player.finish();
        FakePlayer::settle();
    }
    QVERIFY(m_fx.player.prepared.contains("f1.mp3")); // the favourite, as soon as it was planned
}

void TestJukebox::loudnessSettingsReachThePlayer() {
    m_fx.set("crossfadeSeconds", 40);
    m_fx.set("levelLoudness", 0);
    m_fx.makeJukebox();
    QCOMPARE(m_fx.player.crossfade, 12); // at most 12
    QCOMPARE(m_fx.player.levelling, false);
    QVERIFY(m_fx.settings->save({{"crossfadeSeconds", 3}, {"levelLoudness", 1}}));
    QCOMPARE(m_fx.player.crossfade, 3);
    QCOMPARE(m_fx.player.levelling, true);
}

void TestJukebox::libraryThatCannotBeReadKeepsTheSongs() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QCOMPARE(jukebox->library().count(), 13);
    QVERIFY(jukebox->libraryMessage().isEmpty());
    QCOMPARE(favouriteCount(jukebox), 3);
    QVERIFY(editedOnDisk(m_fx.settings.get(), "path", m_dir.filePath("gone.xml")));
    QVERIFY(reloaded(jukebox));
    QCOMPARE(jukebox->library().count(), 13);
    QVERIFY(jukebox->libraryMessage().startsWith("The library could not be read: "));
    QVERIFY(jukebox->libraryMessage().contains("gone.xml"));
}

// A library given for this run (jukewarden --library) is read instead of the settings' one and
// leaves the settings file as it was, until the owner picks another library.
void TestJukebox::libraryFileForThisRun() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QCOMPARE(jukebox->library().count(), 13);
    const QString party = writeFile(
        m_dir, "party/library.xml",
        libraryXml(songXml(1, "p1", "Party", 1000) + songXml(2, "p2 fav", "Party", 1000)));
    writeFile(m_dir, "party/music/p1.mp3", {});
    writeFile(m_dir, "party/music/p2 fav.mp3", {}); // only a song that is there is a favourite
    const auto storedSettings = [] {
        QFile file(Settings::defaultFileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray before = storedSettings();
    QVERIFY(before.contains("library.xml"));

    jukebox->setLibraryFile(party);
    QVERIFY(reloaded(jukebox));
    QCOMPARE(jukebox->library().count(), 2);
    QCOMPARE(favouriteCount(jukebox), 1);
    QCOMPARE(storedSettings(), before);
    // Saving the preferences with the same library keeps the one given.
    QVERIFY(m_fx.settings->save({{Settings::PathKey, m_library}, {Settings::MaxQueueKey, 5}}));
    QVERIFY(reloaded(jukebox));
    QCOMPARE(jukebox->library().count(), 2);
    QVERIFY(!storedSettings().contains("party"));

    // The owner's choice of another library takes over.
    const QString other = writeFile(m_dir, "other.xml", libraryXml(songXml(1, "o1", "O", 1000)));
    QVERIFY(m_fx.settings->setString(Settings::PathKey, other));
    QVERIFY(reloaded(jukebox));
    QCOMPARE(jukebox->library().count(), 1);
}

void TestJukebox::lockAndUnlock() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QSignalSpy locked(jukebox, &Jukebox::lockedChanged);
    QSignalSpy unlocking(jukebox, &Jukebox::unlockingChanged);
    jukebox->lock();
    QVERIFY(jukebox->isLocked());
    QVERIFY(m_fx.fakeKiosk.holds);
    QCOMPARE(m_fx.fakeKiosk.calls, KioskLockSteps);
    m_fx.fakeKiosk.calls.clear();

    jukebox->requestUnlock();
    QVERIFY(jukebox->isUnlocking());
    jukebox->requestUnlock(); // one question at a time
    m_fx.answerUnlock(false);
    QVERIFY(jukebox->isLocked());
    QVERIFY(m_fx.fakeKiosk.calls.isEmpty());
    QCOMPARE(m_fx.fakeAuthorizer->lastRight, QString("org.jukewarden.unlock"));

    jukebox->requestUnlock(); // asked again after a refusal
    m_fx.answerUnlock(true);
    QVERIFY(!jukebox->isLocked());
    QVERIFY(!m_fx.fakeKiosk.holds);
    QCOMPARE(m_fx.fakeKiosk.calls, KioskUnlockSteps);
    QCOMPARE(m_fx.fakeAuthorizer->requests.load(), 2);
    QCOMPARE(locked.count(), 2);
    QCOMPARE(unlocking.count(), 4);

    // Every unlock asks anew.
    jukebox->lock();
    jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    QCOMPARE(m_fx.fakeAuthorizer->requests.load(), 3);

    // A question still open when the jukebox goes is ended, not waited for.
    jukebox->lock();
    jukebox->requestUnlock();
    QTRY_COMPARE(m_fx.fakeAuthorizer->requests.load(), 4);
    m_fx.reset();
}

// Quitting, editing the queue and controlling the music follow the lock, whoever asks.
void TestJukebox::rulesFollowTheLock() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QSignalSpy quit(jukebox, &Jukebox::quitRequested);
    jukebox->lock();
    QVERIFY(!jukebox->canQuit() && !jukebox->canEditQueue() && !jukebox->canControlPlayback());
    QVERIFY(!jukebox->requestQuit());
    QCOMPARE(quit.count(), 0);
    QVERIFY(!(jukebox->queueTable()->flags({}) & Qt::ItemIsDropEnabled));
    jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    QVERIFY(jukebox->canQuit() && jukebox->canEditQueue() && jukebox->canControlPlayback());
    QVERIFY(jukebox->requestQuit());
    QCOMPARE(quit.count(), 1);
    QVERIFY(jukebox->queueTable()->flags({}) & Qt::ItemIsDropEnabled);
}

void TestJukebox::noAuthorizerNoLock() {
    m_fx.authorizer = nullptr;
    Jukebox* jukebox = m_fx.makeJukebox();
    m_fx.authorizer = m_fx.fakeAuthorizer.get();
    QVERIFY(!jukebox->canLock());
    jukebox->lock();
    QVERIFY(!jukebox->isLocked());
    QVERIFY(m_fx.fakeKiosk.calls.isEmpty());
}

// The session is given back without an administrator; the jukebox itself stays locked. A
// session that could not be taken locks the jukebox all the same.
void TestJukebox::endingTheProcessGivesTheSessionBack() {
    Jukebox* jukebox = m_fx.makeJukebox();
    jukebox->lock();
    m_fx.fakeKiosk.calls.clear();
    jukebox->endSession();
    QCOMPARE(m_fx.fakeKiosk.calls, KioskUnlockSteps);
    QVERIFY(jukebox->isLocked());
    QCOMPARE(m_fx.fakeAuthorizer->requests.load(), 0);

    m_fx.fakeKiosk.screenTakes = false; // no display to take
    jukebox = m_fx.makeJukebox();
    jukebox->lock();
    QVERIFY(jukebox->isLocked());
    QVERIFY(!m_fx.fakeKiosk.holds);
    m_fx.fakeKiosk.screenTakes = true;
}

// A song whose file is not in the music folder is marked, refused, and never a favourite.
void TestJukebox::songsNotFoundNeverPlay() {
    Jukebox* jukebox = m_fx.makeJukebox();
    QCOMPARE(jukebox->notFoundCount(), 2); // odd and web name no file
    QVERIFY(QFile::remove(m_dir.filePath("music/q2.mp3")));
    QVERIFY(QFile::remove(m_dir.filePath("music/f1.mp3")));
    QSignalSpy resolved(jukebox, &Jukebox::locationsResolved);
    jukebox->reload();
    QVERIFY(resolved.wait(10000));
    QCOMPARE(jukebox->notFoundCount(), 4);
    QVERIFY(jukebox->library().isMissing(song("q2")));
    QVERIFY(!jukebox->library().isMissing(song("q1")));
    QCOMPARE(int(jukebox->enqueue(song("q2"))), int(Jukebox::Enqueued::Unplayable));
    QCOMPARE(favouriteCount(jukebox), 2); // f1 is not there
    const ITunesLibrary& library = jukebox->library();
    jukebox->search("q2");
    QCOMPARE(library.data(library.index(0, 0), Qt::ToolTipRole).toString(),
             QString("Not found: /music/q2.mp3"));
    QVERIFY(library.data(library.index(0, 0), Qt::ForegroundRole).isValid());
    jukebox->search("q1");
    QVERIFY(!library.data(library.index(0, 0), Qt::ForegroundRole).isValid());
    // The one that is there plays from where it was found.
    QCOMPARE(int(jukebox->enqueue(song("q1"))), int(Jukebox::Enqueued::Queued));
    jukebox->play();
    QCOMPARE(m_fx.player.path, m_dir.filePath("music/q1.mp3"));
}

// A library from a Windows PC names files that are not here as written: the first favourite
// starts as soon as the copied music folder has been searched, not never.
void TestJukebox::favouriteStartsOnceFilesAreFound() {
    useCopiedLibrary("file://localhost/C:/Users/owner/Music/iTunes/iTunes%20Media/Music/",
                     {{"f1", "Fav"}, {"q1", "Guest"}}, {"f1", "q1"});
    m_fx.set("playEmpty", true);
    Settings settings;
    Jukebox jukebox(&m_fx.player, &settings);
    QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
    jukebox.reload();
    jukebox.play(); // at start, before the files are found
    QVERIFY(resolved.wait(10000));
    m_fx.player.settle();
    QCOMPARE(jukebox.state(), Jukebox::State::Playing);
    QCOMPARE(m_fx.player.played, QStringList{"f1.mp3"});
    QCOMPARE(m_fx.player.path, m_dir.filePath("copied/Fav/Album/f1.mp3"));
}

// A guest queues songs of a Mac library before its files are found: nothing is tried as
// written; once the search ends the found one plays and the missing one is refused.
void TestJukebox::songsQueuedWhileFilesAreLookedFor() {
    useCopiedLibrary("file:///Users/owner/Music/Music/Media.localized/Music/",
                     {{"here", "Guest"}, {"gone", "Guest"}}, {"here"});
    Settings settings;
    // The search waits until the test lets it go, however fast the machine.
    auto search = std::make_shared<std::promise<void>>();
    LibraryLoader loader;
    loader.setHook([waiting = search->get_future().share()] { waiting.wait(); });
    Jukebox jukebox(&m_fx.player, &settings, &loader);
    QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
    QSignalSpy refused(&jukebox, &Jukebox::songRefused);
    QSignalSpy loaded(&jukebox, &Jukebox::libraryLoaded);
    jukebox.reload();
    QVERIFY(loaded.wait(10000));
    jukebox.play();
    const std::vector<SongPtr> songs = jukebox.library().songs();
    const auto named = [&](const QString& name) {
        return *std::find_if(songs.begin(), songs.end(),
                             [&](const SongPtr& s) { return s->name() == name; });
    };
    QCOMPARE(int(jukebox.enqueue(named("here"))), int(Jukebox::Enqueued::Pending));
    QCOMPARE(int(jukebox.enqueue(named("gone"))), int(Jukebox::Enqueued::Pending));
    m_fx.player.settle();
    QVERIFY(m_fx.player.played.isEmpty()); // nothing tried as written
    search->set_value();
    QVERIFY(resolved.wait(10000));
    m_fx.player.settle();
    QCOMPARE(m_fx.player.played, QStringList{"here.mp3"});
    QCOMPARE(m_fx.player.path, m_dir.filePath("copied/Guest/Album/here.mp3"));
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).value<SongPtr>(), named("gone"));
    QCOMPARE(refused.at(0).at(1).value<Jukebox::Enqueued>(), Jukebox::Enqueued::Unplayable);
    QCOMPARE(jukebox.queue().count(), 0);
}

// The folder walk hangs (a share that stopped answering) while the library's own songs lie
// exactly where their locations say: a favourite plays and a guest's song is queued at once,
// never held as waiting for the walk.
void TestJukebox::songsAsWrittenPlayWhileTheSearchHangs() {
    m_fx.set("playEmpty", true);
    // The library's songs, with locations where their files now lie.
    QByteArray xml;
    int id = 0;
    for (const char* name : {"q1", "f1"}) {
        const QString file = writeFile(m_dir, QString("here/%1.mp3").arg(name), "");
        xml += trackXml(++id, name, QByteArray(name) == "f1" ? "Fav" : "Guest", "Album", "1000",
                        QUrl::fromLocalFile(file).toEncoded());
    }
    m_fx.set("path", writeFile(m_dir, "here/library.xml", libraryXml(xml)));
    Settings settings;
    auto walk = std::make_shared<std::promise<void>>();
    LibraryLoader loader;
    loader.setHook([waiting = walk->get_future().share()] { waiting.wait(); });
    Jukebox jukebox(&m_fx.player, &settings, &loader);
    QSignalSpy loaded(&jukebox, &Jukebox::libraryLoaded);
    QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
    jukebox.reload();
    QVERIFY(loaded.wait(10000));
    jukebox.play();
    QTRY_COMPARE_WITH_TIMEOUT(m_fx.player.played, QStringList{"f1.mp3"}, 10000);
    QVERIFY(loader.isLoading()); // the walk still hangs
    const std::vector<SongPtr> songs = jukebox.library().songs();
    const SongPtr guests = *std::find_if(songs.begin(), songs.end(),
                                         [](const SongPtr& s) { return s->name() == "q1"; });
    QCOMPARE(int(jukebox.enqueue(guests)), int(Jukebox::Enqueued::Queued));
    QCOMPARE(jukebox.queue().count(), 1);
    walk->set_value();
    QVERIFY(resolved.wait(10000));
    m_fx.player.finish();
    QCOMPARE(m_fx.player.played, (QStringList{"f1.mp3", "q1.mp3"}));
}

// A file search stuck for good (a share that stopped answering) holds up neither a reload nor
// the end of the jukebox: both return while it is still stuck, and what it finds later is
// dropped. A watchdog frees it after a while, so a fault shows as a failure, not a hang.
void TestJukebox::stuckFileSearchIsNeverWaitedFor() {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void wait() {
            std::unique_lock lock(mutex);
            opened.wait(lock, [this] { return open; });
        }
        void release() {
            const std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        }
        bool isOpen() {
            const std::lock_guard lock(mutex);
            return open;
        }
    };
    const int busyBefore = Executor::mayHangAtWork();
    const auto gate = std::make_shared<Gate>();
    std::thread watchdog([gate] {
        std::unique_lock lock(gate->mutex);
        if (!gate->opened.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; })) {
            gate->open = true;
            gate->opened.notify_all();
        }
    });
    Settings settings;
    auto loader = std::make_unique<LibraryLoader>();
    loader->setHook([gate] { gate->wait(); });
    auto jukebox = std::make_unique<Jukebox>(&m_fx.player, &settings, loader.get());
    QSignalSpy loaded(jukebox.get(), &Jukebox::libraryLoaded);
    jukebox->reload();
    QVERIFY(loaded.wait(10000));
    QVERIFY(loader->isLoading());
    jukebox->reload(); // the stuck search is forgotten, not joined
    QVERIFY(loaded.wait(10000));
    QVERIFY(!gate->isOpen());
    QCOMPARE(jukebox->library().count(), 13u);
    jukebox.reset(); // nor at the end
    loader.reset();
    QVERIFY(!gate->isOpen());
    gate->release();
    watchdog.join();
    QVERIFY(hangingWorkSettlesTo(busyBefore)); // what the freed searches find reaches nobody
}

// A library larger than a search at once: the favourites are picked off the window's thread,
// only among the songs found, and the first starts once they are picked; a reload keeps the
// favourites before (and what plays) until the new ones are picked.
void TestJukebox::largeLibraryPicksFavouritesInTheBackground() {
    const QByteArray here = "file://" + writeFile(m_dir, "music/same.mp3", {}).toUtf8();
    QByteArray tracks;
    constexpr int Songs = int(ITunesLibrary::AtOnce) + 1000;
    for (int i = 0; i < Songs; ++i)
        tracks += trackXml(i + 1, "Song " + QByteArray::number(i), i % 3 ? "Band" : "Choir",
                           "Album", "1000", i % 2 ? here : "file:///gone.mp3");
    m_fx.set("path", writeFile(m_dir, "large.xml", libraryXml(tracks)));
    m_fx.set("favoriteMusic", "choir");
    m_fx.set("playEmpty", true);
    Settings settings;
    Jukebox jukebox(&m_fx.player, &settings);
    QVERIFY(reloaded(&jukebox));
    jukebox.play();
    // Every third song is by the choir, every second one is there.
    QTRY_COMPARE(favouriteCount(&jukebox), Songs / 6);
    QVERIFY(jukebox.currentSong());
    QCOMPARE(jukebox.currentSong()->artist(), QString("Choir"));
    QCOMPARE(m_fx.player.file, QFileInfo(jukebox.currentSong()->path()).fileName());
    const SongPtr playing = jukebox.currentSong();

    QSignalSpy loaded(&jukebox, &Jukebox::libraryLoaded);
    jukebox.reload();
    QVERIFY(loaded.wait(10000));
    QVERIFY(favouriteCount(&jukebox) > 0); // the favourites before, until the new ones
    QCOMPARE(jukebox.currentSong(), playing);
}

JW_TEST_MAIN(TestJukebox)
#include "tst_Jukebox.moc"
