// The jukebox on real GStreamer: queued songs follow each other, the next one handed to the
// player ahead of time; a song that cannot play is skipped; the README's recording works.
#include "TestSupport.h"
#include "player/MixPlayer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTableView>
#include <QtEndian>

#include <csignal>
#include <functional>

namespace {
QByteArray location(const char* name) {
    const QString data = qEnvironmentVariable("JW_TEST_DATA");
    return "file://localhost" + QUrl::toPercentEncoding(data + "/" + name, "/");
}

// The data size a WAV file's header gives, and its bytes per second.
bool wavData(const QString& path, quint32* bytes, quint32* perSecond) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(44);
    if (header.size() < 44 || !header.startsWith("RIFF"))
        return false;
    auto word = [&](int at) { return qFromLittleEndian<quint32>(header.constData() + at); };
    *perSecond = word(28);
    *bytes = word(40);
    return true;
}
} // namespace

class TestRealPlayback : public QObject {
    Q_OBJECT
private slots:
    void init() { QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear(); }
    void queuedSongsFollowAndBrokenOnesAreSkipped();
    void songOfAMacLibraryPlays();
    void recordingHoldsEverySong_data();
    void recordingHoldsEverySong();
    void recordingOfFavouritesIsInRealTime();
    void queueSurvivesKill();
};

void TestRealPlayback::queuedSongsFollowAndBrokenOnesAreSkipped() {
    QTemporaryDir dir;
    JukeboxFixture::set(
        "path",
        writeFile(
            dir, "library.xml",
            libraryXml(trackXml(1, "First", "Tone", "Demo", "1000", location("tone-xing.mp3")) +
                       trackXml(2, "Broken", "Tone", "Demo", "1000", location("corrupt.mp3")) +
                       trackXml(3, "Second", "Tone", "Demo", "1200", location("tone.m4a")))));
    JukeboxFixture::set("beg", 0);
    FakeDesktop desktop;
    MixPlayer player("fakesink sync=true");
    Settings settings;
    Jukebox jukebox(&player, &settings);
    WindowServices services;
    services.desktop = &desktop;
    services.productPage = "http://127.0.0.1:1/Jukewarden";
    MainWindow window(&jukebox, &settings, services);
    QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
    window.start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* table = window.findChild<QTableView*>("songTableView");
    auto* nowPlaying = window.findChild<QLabel*>("nowPlayingLabel");
    QSignalSpy started(&player, &Player::started);
    QTRY_VERIFY(resolved.count() > 0); // songs queued before wait for their files

    QElapsedTimer timer;
    timer.start();
    for (const char* name : {"First", "Broken", "Second"}) {
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, 0);
            if (index.data().toString() == name) {
                table->selectRow(row);
                emit table->doubleClicked(index);
            }
        }
    }
    QCOMPARE(nowPlaying->text(), QString("Tone - First"));
    QCOMPARE(jukebox.queue().count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->text(), QString("Tone - Second"), 30000);
    QCOMPARE(jukebox.queue().count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(nowPlaying->text(), QString(), 30000);
    QCOMPARE(started.count(), 2);     // the broken song never started
    QVERIFY(timer.elapsed() >= 2000); // both songs played in real time
    for (const FakeDesktop::Alert& alert : desktop.alerts)
        QVERIFY2(alert.title != "Exception", qPrintable(alert.message));
}

// The README's recording example, with favourites playing from the start: a sink may report a
// position after preroll, and nothing about that may stop the jukebox. Songs of different
// formats follow each other into the one file.
// A library exported on a Mac, its music copied beside it: the song is found and plays.
void TestRealPlayback::songOfAMacLibraryPlays() {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("Music/Tone/Demo"));
    QVERIFY(QFile::copy(qEnvironmentVariable("JW_TEST_DATA") + "/tone.m4a",
                        dir.filePath("Music/Tone/Demo/Tone.m4a")));
    JukeboxFixture::set(
        "path", writeFile(dir, "Library.xml",
                          libraryXml(trackXml(1, "Tone", "Tone", "Demo", "1200",
                                              "file:///Users/owner/Music/Music/Media.localized/"
                                              "Music/Tone/Demo/Tone.m4a"))));
    Settings settings;
    MixPlayer player("fakesink sync=true");
    Jukebox jukebox(&player, &settings);
    QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
    QSignalSpy started(&player, &Player::started);
    QSignalSpy ended(&player, &Player::ended);
    jukebox.reload();
    QVERIFY(resolved.wait(10000));
    QCOMPARE(jukebox.notFoundCount(), 0);
    QCOMPARE(int(jukebox.enqueue(jukebox.library().songs().at(0))), int(Jukebox::Enqueued::Queued));
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 30000);
    QCOMPARE(started.count(), 1);
}

void TestRealPlayback::recordingHoldsEverySong_data() {
    QTest::addColumn<QByteArray>("second"); // the song queued after the favourite
    QTest::addColumn<QByteArray>("output"); // before "filesink location=…"
    QTest::newRow("the README's recording, songs of one format")
        << QByteArray("tone.m4a") << QByteArray("wavenc");
    QTest::newRow("the README's recording of a mixed library")
        << QByteArray("tone-xing.mp3")
        << QByteArray("audioconvert ! audioresample ! audio/x-raw,rate=44100,channels=2 ! wavenc");
}

void TestRealPlayback::recordingHoldsEverySong() {
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, output);
    QTemporaryDir dir;
    const QString wav = dir.filePath("party.wav");
    JukeboxFixture::set(
        "path",
        writeFile(dir, "library.xml",
                  libraryXml(trackXml(1, "Jazz", "Tone", "Demo", "1200", location("tone.m4a")) +
                             trackXml(2, "Swing", "Tone", "Demo", "1000", location(second)))));
    JukeboxFixture::set("playEmpty", 1);
    JukeboxFixture::set("favoriteMusic", "jazz");
    Settings settings;
    {
        // The output lives as long as its player: the file is whole once the player is gone.
        MixPlayer player(output + " ! filesink location=" + wav.toLocal8Bit());
        Jukebox jukebox(&player, &settings);
        QSignalSpy ended(&player, &Player::ended);
        QSignalSpy failed(&player, &Player::failed);
        QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
        jukebox.reload();
        jukebox.play();
        // A favourite plays from the start, as soon as its file is known.
        QVERIFY(resolved.count() == 1 || resolved.wait(10000));
        QVERIFY(jukebox.currentSong());
        QCOMPARE(jukebox.currentSong()->name(), QString("Jazz"));
        jukebox.enqueue(jukebox.library().songs().at(1)); // Swing follows it
        QVERIFY(settings.save({{"playEmpty", 0}}));       // and then silence, so the file ends
        QTRY_VERIFY_WITH_TIMEOUT(jukebox.state() == Jukebox::State::Idle, 30000);
        QCOMPARE(ended.count(), 2);
        QCOMPARE(failed.count(), 0);
    }
    quint32 bytes = 0, perSecond = 0;
    QVERIFY(wavData(wav, &bytes, &perSecond));
    QVERIFY(perSecond > 0);
    // Both songs, 2.2 s of sound, whole.
    QVERIFY2(bytes >= perSecond * 2,
             qPrintable(QString("%1 bytes at %2 a second").arg(bytes).arg(perSecond)));
}

// The README's recording while favourites fill the silence: each song plays in real time, is
// followed by the next in the same file, and its tone is there, whole.
void TestRealPlayback::recordingOfFavouritesIsInRealTime() {
    QTemporaryDir dir;
    const QString wav = dir.filePath("party.wav");
    QByteArray tracks;
    const QList<std::pair<QByteArray, int>> songs = {
        {"Fav Low", 440}, {"Fav High", 660}, {"Tune", 880}};
    for (const auto& [name, hz] : songs) {
        const QString file = dir.filePath(QString::number(hz) + ".wav");
        QCOMPARE(QProcess::execute("gst-launch-1.0",
                                   {"-q", "audiotestsrc", QString("freq=%1").arg(hz),
                                    "num-buffers=43", "!", "audio/x-raw,rate=44100,channels=2", "!",
                                    "wavenc", "!", "filesink", "location=" + file}),
                 0); // one second
        tracks += trackXml(int(tracks.size()) + 1, name, "Tone", "Demo", "1000",
                           "file://" + QUrl::toPercentEncoding(file, "/"));
    }
    JukeboxFixture::set("path", writeFile(dir, "library.xml", libraryXml(tracks)));
    JukeboxFixture::set("playEmpty", 1);
    JukeboxFixture::set("favoriteMusic", "fav");
    Settings settings;
    QElapsedTimer timer;
    QSet<QString> played;
    int starts = 0;
    {
        MixPlayer player("wavenc ! filesink location=" + wav.toLocal8Bit());
        Jukebox jukebox(&player, &settings);
        QSignalSpy resolved(&jukebox, &Jukebox::locationsResolved);
        connect(&player, &Player::started, this, [&] {
            ++starts;
            played << jukebox.currentSong()->name();
        });
        timer.start();
        jukebox.reload();
        QVERIFY(resolved.count() == 1 || resolved.wait(10000));
        jukebox.play();
        jukebox.enqueue(jukebox.library().songs().at(2));
        QTRY_VERIFY_WITH_TIMEOUT(played.size() == 3, 30000);
        QVERIFY(settings.save({{"playEmpty", 0}})); // then silence, so the file ends
        QTRY_VERIFY_WITH_TIMEOUT(jukebox.state() == Jukebox::State::Idle, 30000);
    }
    QFile file(wav);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The mix is written as it is made, in 32-bit floats, or in what the sink asked for.
    const QByteArray whole = file.readAll();
    const int bits = qFromLittleEndian<quint16>(whole.constData() + 34);
    const QByteArray data = whole.mid(whole.indexOf("data") + 8);
    const int frameBytes = 2 * bits / 8;
    const qint64 frames = data.size() / frameBytes;
    const double seconds = double(frames) / 44100;
    // Every song that started is in the file whole, and they took their time.
    QVERIFY2(seconds >= 0.95 * starts,
             qPrintable(QString("%1 s for %2 songs").arg(seconds).arg(starts)));
    QVERIFY2(timer.elapsed() >= 900 * starts, qPrintable(QString::number(timer.elapsed())));
    // Each song's tone, by the zero crossings of tenths of a second.
    QMap<int, int> tenths; // tone to how many tenths hold it
    const auto negative = [&](qint64 frame) {
        const char* at = data.constData() + frame * frameBytes;
        return bits == 32 ? qFromLittleEndian<float>(at) < 0 : qFromLittleEndian<qint16>(at) < 0;
    };
    for (qint64 start = 0; start + 4410 <= frames; start += 4410) {
        int crossings = 0;
        for (qint64 i = start + 1; i < start + 4410; ++i)
            crossings += negative(i - 1) != negative(i);
        const int hz = crossings * 10 / 2;
        for (const auto& [name, tone] : songs)
            if (std::abs(hz - tone) <= tone / 20)
                ++tenths[tone];
    }
    for (const auto& [name, tone] : songs)
        QVERIFY2(tenths.value(tone) >= 8,
                 qPrintable(QString("%1 Hz: %2 tenths").arg(tone).arg(tenths.value(tone))));
}

// The real program, killed with SIGKILL mid-party, comes back with the queue as it was at the
// last change: the song that played starts again and the rest follow.
void TestRealPlayback::queueSurvivesKill() {
    QTemporaryDir dir;
    const QByteArray tracks =
        trackXml(1, "A", "Tone", "Demo", "1000", location("tone-xing.mp3")) +
        trackXml(2, "B", "Tone", "Demo", "1200", location("tone.m4a")) +
        trackXml(3, "C", "Tone", "Demo", "1000", location("tone-noheader.mp3")) +
        trackXml(4, "D", "Tone", "Demo", "1000", location("tone-xing.mp3"));
    const QString library = writeFile(dir, "library.xml", libraryXml(tracks));
    writeFile(dir, "config/Jukewarden/Jukewarden.conf",
              "[General]\nbeg=0\npath=" + library.toUtf8() + "\n");
    const QueueStore store(dir.filePath("state/Jukewarden/queue.json"));
    const auto entry = [](const char* name, const char* file) {
        return QueueStore::Entry{location(file), name, "Tone"};
    };
    QString error;
    QVERIFY(store.save({{entry("A", "tone-xing.mp3"), entry("B", "tone.m4a"),
                         entry("C", "tone-noheader.mp3"), entry("D", "tone-xing.mp3")},
                        0},
                       &error));
    // Each distinct queue the file held, in order, while the program runs.
    const auto names = [&] {
        const std::optional<QueueStore::Contents> stored = store.load(&error);
        if (!stored)
            return QStringLiteral("unreadable: ") + error; // never half written
        QStringList list;
        for (const QueueStore::Entry& e : stored->songs)
            list << e.name;
        return list.join(' ');
    };
    const auto run = [&](const std::function<bool(const QString&)>& until, QStringList* seen) {
        QProcess jukebox;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS"); // no second jukebox on the test's bus
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("XDG_STATE_HOME", dir.filePath("state"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("JUKEWARDEN_AUDIO_SINK", "fakesink sync=true");
        jukebox.setProcessEnvironment(env);
        jukebox.setProcessChannelMode(QProcess::MergedChannels);
        jukebox.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden");
        if (!jukebox.waitForStarted())
            return false;
        for (QDeadlineTimer limit(30000); !limit.hasExpired(); QThread::msleep(2)) {
            const QString now = names();
            if (seen->isEmpty() || seen->last() != now)
                *seen << now;
            if (until(now)) {
                ::kill(pid_t(jukebox.processId()), SIGKILL);
                jukebox.waitForFinished();
                return true;
            }
        }
        jukebox.kill();
        jukebox.waitForFinished();
        qWarning("%s", jukebox.readAll().constData());
        return false;
    };
    QStringList seen;
    QVERIFY2(run([](const QString& now) { return now == "B C D"; }, &seen),
             qPrintable(seen.join(" | ")));
    QCOMPARE(seen, (QStringList{"A B C D", "B C D"}));
    QCOMPARE(names(), QString("B C D"));
    seen.clear();
    QVERIFY2(run([](const QString& now) { return now.isEmpty(); }, &seen),
             qPrintable(seen.join(" | ")));
    QCOMPARE(seen, (QStringList{"B C D", "C D", "D", ""}));
}

JW_TEST_MAIN(TestRealPlayback)
#include "tst_RealPlayback.moc"
