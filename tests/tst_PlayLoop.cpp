// What plays next, on its own: the loop with a queue, a plan of favourites and a player that
// reports as a real one does, without the rest of the jukebox.
#include "TestSupport.h"
#include "core/FavouritePlan.h"
#include "core/PlayLoop.h"

#include <QTemporaryDir>
#include <QTest>

class TestPlayLoop : public QObject {
    Q_OBJECT
private slots:
    void loop_data();
    void loop();
    void startTimesCountTheFavouritesDue();
};

namespace {
SongPtr song(const QString& name, int seconds = 180) {
    return std::make_shared<Song>(name, "Band", "Album", "file:///music/" + name + ".mp3",
                                  seconds * 1000);
}

QString shown(const SongPtr& song) {
    if (!song)
        return "-";
    return song->name().startsWith('f') ? "F" : song->name();
}

// The loop and what it borrows, for one case.
struct Party {
    QTemporaryDir dir;
    Settings settings{dir.filePath("settings.ini")};
    FakePlayer player;
    Queue queue;
    FavouritePlan favourites{7};
    std::set<QString> missing; // song names whose files are not found
    std::unique_ptr<PlayLoop> loop;

    // Songs named in missingSongs have no file; with a "!" before the name, a file that the
    // player cannot play.
    Party(const QVariantMap& values, const QStringList& missingSongs) {
        for (const QString& name : missingSongs) {
            if (name.startsWith('!'))
                player.missing.insert(name.mid(1) + ".mp3");
            else
                missing.insert(name);
        }
        QList<QPair<QString, QVariant>> changed;
        for (auto it = values.begin(); it != values.end(); ++it)
            changed.append({it.key(), it.value()});
        settings.save(changed);
        favourites.setFavourites({song("f1"), song("f2"), song("f3")});
        loop = std::make_unique<PlayLoop>(
            &player, &settings, &queue, &favourites,
            PlayLoop::Files{[this](const SongPtr& s) {
                                return missing.count(s->name()) ? QString()
                                                                : "/music/" + s->name() + ".mp3";
                            },
                            [this](const SongPtr& s, quint64 id) {
                                return Player::Track{"/music/" + s->name() + ".mp3", id, {}, 1.0};
                            },
                            [](const SongPtr&) {}});
    }
};
} // namespace

// A script of steps, each followed by the player's reports: play, pause, skip, finish (the
// song plays to its end), fail (the playing song breaks), q:NAME (queued), seek:MS. After each
// step the song that plays is noted ("F" for a favourite, "-" for none).
void TestPlayLoop::loop_data() {
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("current"); // after each step
    QTest::addColumn<QString>("plays");   // every song handed to the player with play()
    QTest::addColumn<int>("count");       // queued songs since the last favourite, at the end

    const QVariantMap none;
    QTest::newRow("queued in silence plays at once; the next follows without a new play")
        << none << QStringList() << "play q:q1 q:q2 finish finish"
        << "- q1 q1 q2 -"
        << "q1" << 2;
    QTest::newRow("paused, the queue waits for play")
        << none << QStringList() << "pause q:q1 q:q2 play finish"
        << "- - - q1 q2"
        << "q1" << 2;
    QTest::newRow("favourites fill the silence")
        << QVariantMap{{"playEmpty", 1}} << QStringList() << "play finish q:q1 finish finish"
        << "F F F q1 F"
        << "F" << 1;
    QTest::newRow("a favourite between every two queued songs")
        << QVariantMap{{"playBetween", 1}, {"betweenCount", 2}} << QStringList()
        << "pause q:q1 q:q2 q:q3 play finish finish finish finish"
        << "- - - - q1 q2 F q3 -"
        << "q1" << 1;
    QTest::newRow("songs without a file are dropped; the next plays at once")
        << none << QStringList{"q1", "q3"} << "pause q:q1 q:q2 q:q3 q:q4 play finish"
        << "- - - - - q2 q4"
        << "q2 q4" << 2; // never handed over as next: q4 starts anew
    QTest::newRow("the next song breaks: dropped while the current plays on")
        << none << QStringList{"!q2"} << "play q:q1 q:q2 q:q3 finish"
        << "- q1 q1 q1 q3"
        << "q1" << 2;
    QTest::newRow("the playing song breaks: the next follows")
        << none << QStringList() << "play q:q1 q:q2 fail fail"
        << "- q1 q1 q2 -"
        << "q1 q2" << 2;
    QTest::newRow("a skip while paused: the next waits unopened until play")
        << none << QStringList() << "play q:q1 q:q2 pause skip play"
        << "- q1 q1 q1 q2 q2"
        << "q1 q2" << 2;
    QTest::newRow("a seek to the end is a skip")
        << none << QStringList() << "play q:q1 q:q2 seek:999999"
        << "- q1 q1 q2"
        << "q1 q2" << 2;
    QTest::newRow("no favourite can play: silence, and the next guest's song plays")
        << QVariantMap{{"playEmpty", 1}} << QStringList{"f1", "f2", "f3"} << "play q:q1"
        << "- q1"
        << "q1" << 1;
}

void TestPlayLoop::loop() {
    QFETCH(QVariantMap, settings);
    QFETCH(QStringList, missing);
    QFETCH(QString, script);
    Party party(settings, missing);
    PlayLoop& loop = *party.loop;
    QStringList current;
    for (const QString& step : script.split(' ', Qt::SkipEmptyParts)) {
        if (step == "play") {
            loop.play();
        } else if (step == "pause") {
            loop.pause();
        } else if (step == "skip") {
            loop.skip();
        } else if (step == "finish") {
            party.player.finish();
        } else if (step == "fail") {
            party.player.fail();
        } else if (step.startsWith("seek:")) {
            loop.seek(step.mid(5).toLongLong());
        } else if (step.startsWith("q:")) {
            party.queue.addSong(song(step.mid(2)), false, QString());
            loop.songJoined();
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        FakePlayer::settle();
        current << shown(loop.current().song);
    }
    QStringList plays;
    for (const QString& call : party.player.calls)
        if (call.startsWith("play "))
            plays << (call.startsWith("play f") ? "F" : call.mid(5).chopped(4));
    QTEST(current.join(' '), "current");
    QTEST(plays.join(' '), "plays");
    QTEST(loop.playCount(), "count");
}

// The queue's start times: after what is left of the song that plays, with every favourite due
// between the guests' songs counted at its own length.
void TestPlayLoop::startTimesCountTheFavouritesDue() {
    Party party({{"playBetween", 1}, {"betweenCount", 1}}, {});
    party.favourites.setFavourites({song("f1", 100), song("f2", 100), song("f3", 100)});
    PlayLoop& loop = *party.loop;
    for (const QString name : {"q1", "q2", "q3"}) {
        party.queue.addSong(song(name, 60), false, QString());
        party.player.durationsMs[name + ".mp3"] = 60000;
    }
    QCOMPARE(loop.queueStarts(), (std::vector<qint64>{0, 160000, 320000}));
    loop.play();
    FakePlayer::settle();
    QCOMPARE(shown(loop.current().song), QString("q1"));
    party.player.pos = 20000;
    // q1 played 20 of its 60 s and counts: a favourite (100 s) comes before q2.
    QCOMPARE(loop.queueStarts(), (std::vector<qint64>{140000, 300000}));
}

JW_TEST_MAIN(TestPlayLoop)
#include "tst_PlayLoop.moc"
