// The party's sound as a listener hears it, recorded from the player's one output: a whole party
// in one stream, songs of different loudness at one level, the crossfade, the limiter; and the
// meter that measures songs, with its cache.
#include "TestSupport.h"
#include "player/LoudnessMeter.h"
#include "player/MixPlayer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtEndian>

#include <cmath>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

namespace {
constexpr int Rate = 44100;

// A tone of hz, seconds long, at amplitude (1.0: full scale), in the format the name ends with;
// tags a GStreamer tag list ("replaygain-track-gain=-6.0") written into it.
QString tone(const QTemporaryDir& dir, const QString& name, int hz, double seconds,
             double amplitude, const QString& tags = {}) {
    const QString file = dir.filePath(name);
    QString encode = "wavenc";
    if (name.endsWith(".mp3"))
        encode = "lamemp3enc target=bitrate bitrate=192 ! id3v2mux";
    else if (name.endsWith(".m4a"))
        encode = "avenc_aac ! mp4mux";
    else if (name.endsWith(".ogg"))
        encode = "vorbisenc ! oggmux";
    const QString tagging =
        tags.isEmpty() ? QString() : QString(" ! taginject tags=\"%1\"").arg(tags);
    const QString pipeline =
        QString("audiotestsrc wave=sine freq=%1 volume=%2 num-buffers=%3 samplesperbuffer=441 ! "
                "audio/x-raw,rate=44100,channels=2 ! audioconvert%4 ! %5 ! filesink location=%6")
            .arg(hz)
            .arg(amplitude)
            .arg(int(seconds * 100))
            .arg(tagging, encode, file);
    if (QProcess::execute("gst-launch-1.0", QProcess::splitCommand("-q " + pipeline)) != 0)
        return {};
    return file;
}

// What the player's output wrote: the first channel, as floats.
struct Recording {
    bool valid = false;
    QString why;
    std::vector<float> samples;

    explicit Recording(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            why = "no file";
            return;
        }
        const QByteArray bytes = file.readAll();
        if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE" ||
            qFromLittleEndian<quint32>(bytes.constData() + 4) != quint32(bytes.size() - 8)) {
            why = QString("not one whole WAV: %1 bytes").arg(bytes.size());
            return;
        }
        int format = 0, channels = 0, bits = 0;
        for (qsizetype at = 12; at + 8 <= bytes.size();) {
            const QByteArray id = bytes.mid(at, 4);
            const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
            const char* body = bytes.constData() + at + 8;
            if (id == "fmt ") {
                format = qFromLittleEndian<quint16>(body);
                channels = qFromLittleEndian<quint16>(body + 2);
                bits = qFromLittleEndian<quint16>(body + 14);
                if (format == 0xfffe) // extensible: the sub-format's first word
                    format = qFromLittleEndian<quint16>(body + 24);
            } else if (id == "data") {
                if (at + 8 + qsizetype(size) > bytes.size() || channels == 0) {
                    why = "data past the end";
                    return;
                }
                const int frame = channels * bits / 8;
                for (quint32 i = 0; i + frame <= size; i += frame) {
                    if (format == 3 && bits == 32)
                        samples.push_back(qFromLittleEndian<float>(body + i));
                    else if (format == 1 && bits == 16)
                        samples.push_back(qFromLittleEndian<qint16>(body + i) / 32768.0f);
                }
                valid = !samples.empty();
                if (!valid)
                    why = "no samples";
                return;
            }
            at += 8 + size + (size & 1);
        }
        why = "no data chunk";
    }

    double seconds() const { return double(samples.size()) / Rate; }
    // How much of hz the tenth of a second from at holds, as an amplitude (Goertzel).
    double strength(double at, int hz) const {
        const std::size_t from = std::size_t(at * Rate), count = Rate / 10;
        if (from + count > samples.size())
            return 0;
        const double k = 2 * std::cos(2 * M_PI * hz / Rate);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double s = samples[from + i] + k * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(count);
    }
    // Tenths of a second in which the tone sounds.
    int tenthsWith(int hz) const {
        int tenths = 0;
        for (double at = 0; at + 0.1 <= seconds(); at += 0.1)
            tenths += strength(at, hz) > 0.02;
        return tenths;
    }
    // The level of what is not silence, in dB of full scale.
    double loudness() const {
        double sum = 0;
        std::size_t count = 0;
        for (float sample : samples) {
            sum += double(sample) * sample;
            ++count;
        }
        // Silence before and after the song counts nothing: measured over the sounding part.
        std::size_t sounding = 0;
        for (std::size_t i = 0; i + 441 <= samples.size(); i += 441) {
            float peak = 0;
            for (std::size_t j = i; j < i + 441; ++j)
                peak = std::max(peak, std::abs(samples[j]));
            sounding += peak > 1e-4f ? 441 : 0;
        }
        return sounding ? 10 * std::log10(sum / double(sounding)) : -200;
    }
    // The longest run of silence between the first sound and the last, in milliseconds.
    double longestHoleMs() const {
        std::size_t longest = 0, run = 0;
        bool begun = false;
        for (float sample : samples) {
            if (std::abs(sample) >= 1e-3f) {
                if (begun)
                    longest = std::max(longest, run);
                begun = true;
                run = 0;
            } else {
                ++run;
            }
        }
        return 1000.0 * double(longest) / Rate;
    }
    float peak() const {
        float most = 0;
        for (float sample : samples)
            most = std::max(most, std::abs(sample));
        return most;
    }
};

QByteArray recorder(const QString& wav) {
    return "audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink location=" +
           QFile::encodeName(wav);
}

// Plays track alone into a recording, to its end; the recording once the player is gone.
Recording playAlone(const QString& wav, const Player::Track& track, LoudnessMeter* meter = nullptr,
                    bool levelling = true) {
    {
        // A busy machine may take a while to start and finish the song: the bounds here are
        // the test's margin, not what it measures.
        MixPlayer player(recorder(wav), std::chrono::seconds(30), meter);
        player.setLevelling(levelling);
        QSignalSpy ended(&player, &Player::ended);
        player.play(track);
        if (!ended.wait(60000))
            return Recording(QString());
    }
    return Recording(wav);
}

int threadsAlive() {
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
} // namespace

class TestPartySound : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void onePartyIsOneStream();
    void crossfadeOverlapsTheSongs_data();
    void crossfadeOverlapsTheSongs();
    void songsPlayAtOneLoudness();
    void gainComesFromTagsLibraryMeasureInThatOrder();
    void limiterHoldsALargeGain();
    void reorderStormLeavesNoThreads();
    void meterKeepsWhatItMeasured();
    void meterGivesUpOnWhatIsNoSong();

private:
    QTemporaryDir m_dir;
    QString m_low, m_high, m_quiet, m_loud;
};

void TestPartySound::initTestCase() {
    m_low = tone(m_dir, "low.wav", 440, 2.0, 0.3);
    m_high = tone(m_dir, "high.m4a", 880, 2.0, 0.3);
    m_loud = tone(m_dir, "loud.mp3", 440, 3.0, 0.5);     // -6 dBFS
    m_quiet = tone(m_dir, "quiet.ogg", 660, 3.0, 0.125); // -18 dBFS: 12 dB quieter
    QVERIFY(!m_low.isEmpty() && !m_high.isEmpty() && !m_loud.isEmpty() && !m_quiet.isEmpty());
}

// Songs, a pause, a skip, a song that fails and another: one WAV from start to end, holding
// every song that played.
void TestPartySound::onePartyIsOneStream() {
    QTemporaryDir dir;
    const QString wav = dir.filePath("party.wav");
    const QString broken = writeFile(dir, "broken.mp3", QByteArray("no song\n").repeated(100));
    const QString third = tone(dir, "third.wav", 1320, 1.0, 0.3);
    QElapsedTimer clock;
    {
        MixPlayer player(recorder(wav));
        QStringList seen;
        connect(&player, &Player::started, this,
                [&](quint64 id) { seen << QString("started %1").arg(id); });
        connect(&player, &Player::failed, this,
                [&](quint64 id) { seen << QString("failed %1").arg(id); });
        connect(&player, &Player::ended, this,
                [&](quint64 id) { seen << QString("ended %1").arg(id); });
        clock.start();
        player.play(m_low, 1);
        QTRY_COMPARE(seen, QStringList{"started 1"});
        QTest::qWait(500);
        player.pause();
        QTest::qWait(500);
        player.resume();
        QTest::qWait(300);
        player.play(m_high, 2); // a skip
        QTRY_COMPARE(seen, (QStringList{"started 1", "started 2"}));
        QTest::qWait(600);
        player.play(broken, 3);
        QTRY_COMPARE(seen, (QStringList{"started 1", "started 2", "failed 3"}));
        QCOMPARE(player.state(), Player::State::Idle);
        player.play(third, 4);
        QTRY_COMPARE_WITH_TIMEOUT(
            seen, (QStringList{"started 1", "started 2", "failed 3", "started 4", "ended 4"}),
            60000);
    }
    const Recording recording(wav);
    QVERIFY2(recording.valid, qPrintable(recording.why));
    // In real time, less the pause: nothing was lost or written twice.
    const double wall = clock.elapsed() / 1000.0;
    QVERIFY2(recording.seconds() > wall - 1.5 && recording.seconds() <= wall + 0.2,
             qPrintable(QString("%1 s recorded in %2 s").arg(recording.seconds()).arg(wall)));
    QVERIFY2(recording.tenthsWith(440) >= 7,
             qPrintable(QString::number(recording.tenthsWith(440))));
    QVERIFY(recording.tenthsWith(880) >= 5);
    QVERIFY(recording.tenthsWith(1320) >= 8);
}

void TestPartySound::crossfadeOverlapsTheSongs_data() {
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("overlap"); // seconds at each join
    QTest::newRow("gapless") << 0 << 0;
    QTest::newRow("one second") << 1 << 1;
    QTest::newRow("longer than the songs: half a song") << 5 << 1;
}

// The next song joins that many seconds before the current one ends; both sound together, the
// one falling as the other rises, and nothing is silent between them, song after song.
void TestPartySound::crossfadeOverlapsTheSongs() {
    QFETCH(int, seconds);
    QFETCH(int, overlap);
    QTemporaryDir dir;
    const QString wav = dir.filePath("fade.wav");
    const QString third = tone(dir, "third.ogg", 1320, 2.0, 0.3);
    {
        MixPlayer player(recorder(wav));
        player.setCrossfade(seconds);
        QSignalSpy ended(&player, &Player::ended);
        // As the jukebox does: the next song is named once the current one has started.
        connect(&player, &Player::started, this, [&](quint64 id) {
            if (id < 3)
                player.setNext(id == 1 ? m_high : third, id + 1);
        });
        player.play(m_low, 1);
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 3, 60000);
    }
    const Recording recording(wav);
    QVERIFY2(recording.valid, qPrintable(recording.why));
    // Three songs of 2 s: each join overlaps by the crossfade (at most half a song), no more
    // than two sound at once, and none is silent.
    int overlapping = 0, neither = 0, sounding = 0, three = 0;
    for (double at = 0; at + 0.1 <= recording.seconds(); at += 0.1) {
        int tones = 0;
        for (int hz : {440, 880, 1320})
            tones += recording.strength(at, hz) > 0.02;
        overlapping += tones > 1;
        three += tones > 2;
        if (tones > 0)
            ++sounding;
        else if (sounding > 0 && sounding < 60 - 20 * overlap - 2)
            ++neither; // a silence between the songs
    }
    QCOMPARE(neither, 0);
    QCOMPARE(three, 0);
    // Sample by sample, no hole at a join longer than what the files carry themselves (the
    // M4A's edge, 2 ms); the last buffer of a song let go too early left one of 40 ms.
    QVERIFY2(recording.longestHoleMs() < 5, qPrintable(QString::number(recording.longestHoleMs())));
    QVERIFY2(std::abs(sounding - (60 - 20 * overlap)) <= 3, qPrintable(QString::number(sounding)));
    QVERIFY2(std::abs(overlapping - 20 * overlap) <= 3, qPrintable(QString::number(overlapping)));
}

// Two songs 12 dB apart, measured by the meter before they play, sound within 1 dB of each
// other; without levelling they stay 12 dB apart.
void TestPartySound::songsPlayAtOneLoudness() {
    QTemporaryDir dir;
    LoudnessMeter meter(dir.filePath("cache/loudness.json"));
    QSignalSpy measured(&meter, &LoudnessMeter::measured);
    meter.measure(m_loud);
    meter.measure(m_quiet);
    QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 2, 60000);
    const double loud = playAlone(dir.filePath("a.wav"), {m_loud, 1, {}, 1.0}, &meter).loudness();
    const double quiet = playAlone(dir.filePath("b.wav"), {m_quiet, 2, {}, 1.0}, &meter).loudness();
    qInfo("levelled: %.2f and %.2f dBFS", loud, quiet);
    QVERIFY2(std::abs(loud - quiet) <= 1.0,
             qPrintable(QString("%1 and %2 dB").arg(loud).arg(quiet)));
    const double rawLoud =
        playAlone(dir.filePath("c.wav"), {m_loud, 3, {}, 1.0}, &meter, false).loudness();
    const double rawQuiet =
        playAlone(dir.filePath("d.wav"), {m_quiet, 4, {}, 1.0}, &meter, false).loudness();
    QVERIFY2(std::abs(rawLoud - rawQuiet - 12) <= 1.0,
             qPrintable(QString("%1 and %2 dB").arg(rawLoud).arg(rawQuiet)));
}

// A song's gain: its ReplayGain tag, else the library's, else none (the reference level); the
// owner's adjustment on top either way.
void TestPartySound::gainComesFromTagsLibraryMeasureInThatOrder() {
    QTemporaryDir dir;
    const QString tagged = tone(dir, "tagged.mp3", 440, 2.0, 0.25, "replaygain-track-gain=-6.0");
    const QString plain = tone(dir, "plain.mp3", 440, 2.0, 0.25);
    QVERIFY(!tagged.isEmpty() && !plain.isEmpty());
    const double reference = playAlone(dir.filePath("r.wav"), {plain, 1, {}, 1.0}).loudness();
    struct Case {
        const char* name;
        QString file;
        std::optional<double> library;
        double adjustment;
        double expected; // dB from the reference
    };
    const Case cases[] = {
        {"tag", tagged, {}, 1.0, -6},
        {"tag wins over the library", tagged, 4.0, 1.0, -6},
        {"library", plain, -3.0, 1.0, -3},
        {"adjustment on top", plain, -3.0, 0.5, -9},
        {"adjustment alone", plain, {}, 2.0, 6},
    };
    int n = 2;
    for (const Case& c : cases) {
        const double level = playAlone(dir.filePath(QString("%1.wav").arg(n)),
                                       {c.file, quint64(n), c.library, c.adjustment})
                                 .loudness();
        ++n;
        QVERIFY2(std::abs(level - reference - c.expected) <= 0.7,
                 qPrintable(QString("%1: %2 dB").arg(c.name).arg(level - reference)));
    }
    // Levelling off: the tag is not used, the adjustment still is.
    const double off =
        playAlone(dir.filePath("off.wav"), {tagged, 99, {}, 0.5}, nullptr, false).loudness();
    QVERIFY2(std::abs(off - reference + 6) <= 0.7, qPrintable(QString::number(off - reference)));
}

// A song at full scale raised by 20 dB: the limiter keeps the mix below clipping.
void TestPartySound::limiterHoldsALargeGain() {
    QTemporaryDir dir;
    const QString loud = tone(dir, "full.wav", 440, 1.0, 0.9);
    const Recording recording = playAlone(dir.filePath("l.wav"), {loud, 1, 20.0, 1.0});
    QVERIFY2(recording.valid, qPrintable(recording.why));
    QVERIFY2(recording.peak() <= 1.0f && recording.peak() > 0.5f,
             qPrintable(QString::number(recording.peak())));
}

// A storm of reorders hands the player a thousand next songs: the threads left are the pools'
// and those of the few songs still held, not one per call.
void TestPartySound::reorderStormLeavesNoThreads() {
    MixPlayer player("fakesink sync=true");
    QSignalSpy started(&player, &Player::started);
    player.play(m_loud, 1);
    QVERIFY(started.wait(30000));
    QTest::qWait(300);
    const int before = threadsAlive();
    for (int i = 0; i < 1000; ++i) {
        player.setNext(i % 2 ? m_high : m_quiet, quint64(i + 2));
        if (i % 50 == 0)
            QTest::qWait(120); // now and then long enough for a next song to be made
    }
    // The songs let go of are taken down on the media threads, whose number is bounded.
    QVERIFY(Executor::media().waitForDone(60000));
    QTRY_VERIFY_WITH_TIMEOUT(threadsAlive() <= before + 4 + 6, 30000);
    qInfo("threads: %d before the storm, %d after", before, threadsAlive());
    player.stop();
}

// Measured once: a second meter finds the song in the cache, a changed file is measured again,
// and a damaged cache is made anew.
void TestPartySound::meterKeepsWhatItMeasured() {
    QTemporaryDir dir;
    const QString cache = dir.filePath("loudness.json");
    const QString song = dir.filePath("song.mp3");
    QVERIFY(QFile::copy(m_loud, song));
    double measuredGain = 0;
    {
        LoudnessMeter meter(cache);
        QSignalSpy measured(&meter, &LoudnessMeter::measured);
        QVERIFY(!meter.gainOf(QFile::encodeName(song)));
        meter.measure(song);
        QVERIFY(measured.wait(60000));
        QCOMPARE(measured.at(0).at(1).toBool(), true);
        measuredGain = measured.at(0).at(2).toDouble();
        QVERIFY2(measuredGain < -1 && measuredGain > -30,
                 qPrintable(QString::number(measuredGain)));
        QCOMPARE(meter.gainOf(QFile::encodeName(song)).value_or(0), measuredGain);
    }
    // Read again, and the value is the cache's: marked so it shows.
    QFile file(cache);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray songs = root["songs"].toArray();
    QCOMPARE(songs.size(), 1);
    QJsonObject entry = songs[0].toObject();
    entry["gain"] = 3.25;
    songs[0] = entry;
    root["songs"] = songs;
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(root).toJson());
    file.close();
    const auto measureOnce = [&](double* gain) {
        LoudnessMeter meter(cache);
        QSignalSpy measured(&meter, &LoudnessMeter::measured);
        meter.measure(song);
        if (!measured.wait(60000))
            return false;
        *gain = measured.at(0).at(2).toDouble();
        return true;
    };
    double gain = 0;
    QVERIFY(measureOnce(&gain));
    QCOMPARE(gain, 3.25);
    // The file changes: measured again.
    struct utimbuf times {
        1000000000, 1000000000
    };
    QCOMPARE(::utime(QFile::encodeName(song).constData(), &times), 0);
    QVERIFY(measureOnce(&gain));
    QVERIFY(std::abs(gain - measuredGain) < 0.01);
    // A value no song can need (+60 dB would play a loud song 17 dB over, held only by the
    // limiter; -60 dB would silence it) is a hint not taken: the song is measured again.
    for (const double planted : {60.0, -60.0}) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        songs = root["songs"].toArray();
        entry = songs[0].toObject();
        entry["gain"] = planted;
        songs[0] = entry;
        root["songs"] = songs;
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
        file.close();
        QVERIFY(measureOnce(&gain));
        QVERIFY2(std::abs(gain - measuredGain) < 0.01, qPrintable(QString::number(gain)));
    }
    // A damaged cache is not trusted, and is written whole again.
    for (const QByteArray& damage : {QByteArray("{\"format\":\"jukewarden-loudness\",\"version\":1,"
                                                "\"songs\":[{\"path\":7,\"gain\":\"x\"}"),
                                     QByteArray("\x00\xff garbage", 10)}) {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damage);
        file.close();
        QVERIFY(measureOnce(&gain));
        QVERIFY(std::abs(gain - measuredGain) < 0.01);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll())["songs"].toArray().size(), 1);
        file.close();
    }
}

// What is no song (text, a FIFO, a folder) or cannot be written to the cache: given up on, and
// the songs after it are measured all the same.
void TestPartySound::meterGivesUpOnWhatIsNoSong() {
    QTemporaryDir dir;
    const QString text = writeFile(dir, "words.mp3", QByteArray("not a song\n").repeated(500));
    const QString fifo = dir.filePath("fifo.mp3");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString blocker = writeFile(dir, "file", "a file where a folder should be");
    LoudnessMeter meter(blocker + "/loudness.json");
    QSignalSpy measured(&meter, &LoudnessMeter::measured);
    for (const QString& file : {text, fifo, dir.path(), m_quiet})
        meter.measure(file);
    QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 4, 60000);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(measured.at(i).at(1).toBool(), false);
    QCOMPARE(measured.at(3).at(1).toBool(), true);
    QVERIFY(measured.at(3).at(2).toDouble() > 3); // a quiet song is raised

    // A cache that is a link to the owner's document: never read nor written through; the
    // link is moved aside and the cache written in its place.
    const QString document = writeFile(dir, "thesis.txt", "Chapter 1\n");
    const QString linked = dir.filePath("linked-loudness.json");
    QVERIFY(QFile::link(document, linked));
    {
        LoudnessMeter another(linked);
        QSignalSpy done(&another, &LoudnessMeter::measured);
        another.measure(m_quiet);
        QVERIFY(done.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(linked).isFile() && !QFileInfo(linked).isSymLink(),
                                 10000);
    }
    QFile owners(document);
    QVERIFY(owners.open(QIODevice::ReadOnly));
    QCOMPARE(owners.readAll(), QByteArray("Chapter 1\n"));
    QCOMPARE(QDir(dir.path())
                 .entryList({"linked-loudness.json.bad-*"}, QDir::AllEntries | QDir::System)
                 .size(),
             1);
}

JW_TEST_MAIN(TestPartySound)
#include "tst_PartySound.moc"
