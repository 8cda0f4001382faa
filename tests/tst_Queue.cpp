#include "TestSupport.h"
#include "core/QueueKeeper.h"
#include "queue/Queue.h"
#include "queue/QueueStore.h"
#include "queue/QueueWriter.h"
#include "util/Check.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QMimeData>
#include <QSignalSpy>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {
SongPtr song(const QString& name, int ms = 1000, const QString& artist = "Artist") {
    return std::make_shared<Song>(name, artist, "Album", "file://localhost/" + name + ".mp3", ms);
}

QString order(const Queue& list) {
    QString out;
    for (const SongPtr& s : list.songs())
        out += s->name();
    return out;
}

std::unique_ptr<Queue> make(const QString& names) {
    auto list = std::make_unique<Queue>();
    for (QChar c : names)
        list->addSong(song(c, 1000 * (c.unicode() - 'A' + 1)), false);
    return list;
}
} // namespace

class TestQueue : public QObject {
    Q_OBJECT
private slots:
    void listOperations();
    void randomPlacement();
    void tableRowsAndSelection();
    void removeRows();
    void drop_data();
    void drop();
    void badPayloadLeavesQueueAlone();
    void hugeAndNegativeLengths();
    void startAndLengthTexts();
    void storedQueueComesBack();
    void burstOfChangesMakesFewWrites();
    void keeperWritesOnlyOnceTheQueueIsBack();
    void storedQueueThatIsNotOurs_data();
    void storedQueueThatIsNotOurs();
};

// Lengths near the largest a file can hold add up without overflow; negative ones count as 0.
void TestQueue::hugeAndNegativeLengths() {
    Queue list;
    for (int i = 0; i < 1100; ++i)
        list.addSong(song(QString::number(i), INT_MAX), false);
    QCOMPARE(list.duration(), qint64(1100) * (INT_MAX / 1000));
    list.addSong(song("negative", -5000000), false);
    QCOMPARE(list.duration(), qint64(1100) * (INT_MAX / 1000));
    QCOMPARE(list.song(1100)->duration(), 0);
    while (list.count() > 0)
        QVERIFY(list.remove(list.song(0)));
    QCOMPARE(list.duration(), 0);
}

void TestQueue::listOperations() {
    Queue list;
    QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.duration(), 0);
    QVERIFY(!list.remove(song("A")));
    QCOMPARE(list.duration(), 0);

    list.addSong(song("A", 185999), false);
    QCOMPARE(list.duration(), 185);
    list.addSongs({song("B", 1500), song("C", 999), song("A", 185999)}, false);
    QCOMPARE(order(list), QString("ABCA"));
    QCOMPARE(list.duration(), 185 + 1 + 0 + 185);
    const SongPtr front = list.song(0);
    QVERIFY(list.remove(front));
    QCOMPARE(front->name(), QString("A"));
    QCOMPARE(order(list), QString("BCA"));
    QCOMPARE(list.duration(), 186);
    QVERIFY_THROWS_EXCEPTION(CheckFailure, list.song(list.count()));
    QVERIFY_THROWS_EXCEPTION(CheckFailure, list.song(-1));
    QVERIFY_THROWS_EXCEPTION(CheckFailure, list.addSong(nullptr, false));
    list.removeAll();
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.duration(), 0);
}

void TestQueue::randomPlacement() {
    Queue empty;
    empty.addSong(song("X"), true);
    QCOMPARE(order(empty), QString("X"));

    std::unique_ptr<Queue> one = make("A");
    one->addSong(song("X"), true);
    QCOMPARE(order(*one), QString("XA"));

    QSet<int> places;
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<Queue> three = make("ABC");
        three->addSong(song("X"), true);
        places.insert(int(order(*three).indexOf('X')));
    }
    QCOMPARE(places, (QSet<int>{0, 1, 2})); // never after the last song
}

void TestQueue::tableRowsAndSelection() {
    Queue list;
    list.addSong(song("N", 1000, "A"), false);
    QCOMPARE(list.data(list.index(0, 0)).toString(), QString("A - N"));
    QVERIFY(list.flags(list.index(0, 0)) & Qt::ItemIsSelectable);
    QVERIFY(!(list.flags(list.index(0, 0)) & Qt::ItemIsEditable));
}

// Rows taken out by position: each once, the total follows; rows it does not hold take nothing.
void TestQueue::removeRows() {
    std::unique_ptr<Queue> list = make("ABCAD");
    QAbstractItemModelTester tester(list.get(),
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(list->removeAt({3, 1, 3}));
    QCOMPARE(order(*list), QString("ACD"));
    QCOMPARE(list->duration(), 1 + 3 + 4);
    QVERIFY(!list->removeAt({0, 3}));
    QVERIFY(!list->removeAt({-1}));
    QVERIFY(!list->removeAt({}));
    QCOMPARE(order(*list), QString("ACD"));
    QVERIFY(!list->move({0}, 4));
    QVERIFY(!list->move({3}, 0));
    QCOMPARE(order(*list), QString("ACD"));
}

void TestQueue::drop_data() {
    QTest::addColumn<QString>("queue");
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<int>("dropRow"); // -1: below the last row
    QTest::addColumn<int>("onRow");   // a drop on this row rather than between rows, or -1
    QTest::addColumn<QString>("result");
    QTest::newRow("B between C and D") << "ABCD" << QList{1} << 3 << -1 << "ACBD";
    QTest::newRow("B to the top") << "ABCD" << QList{1} << 0 << -1 << "BACD";
    QTest::newRow("B and D below the last") << "ABCD" << QList{1, 3} << -1 << -1 << "ACBD";
    QTest::newRow("A and C above C") << "ABCD" << QList{0, 2} << 2 << -1 << "BACD";
    QTest::newRow("B above itself") << "ABCD" << QList{1} << 1 << -1 << "ABCD";
    QTest::newRow("B below itself") << "ABCD" << QList{1} << 2 << -1 << "ABCD";
    QTest::newRow("on row 2 as above it") << "ABCD" << QList{0} << -1 << 2 << "BACD";
    QTest::newRow("same song twice") << "ABA" << QList{0} << 3 << -1 << "BAA";
}

void TestQueue::drop() {
    QFETCH(QString, queue);
    QFETCH(QList<int>, rows);
    QFETCH(int, dropRow);
    QFETCH(int, onRow);
    std::unique_ptr<Queue> list = make(queue);
    QAbstractItemModelTester tester(list.get(),
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    const int total = list->duration();
    QModelIndexList indexes;
    for (int row : rows)
        indexes << list->index(row, 0);
    std::unique_ptr<QMimeData> payload(list->mimeData(indexes));
    QVERIFY(payload->hasFormat("PlaylistDragType"));
    QVERIFY(list->canDropMimeData(payload.get(), Qt::MoveAction, dropRow, 0, {}));
    QSignalSpy dropped(list.get(), &Queue::dropped);
    // The drop asks; here the list's keeper always agrees.
    QObject::connect(list.get(), &Queue::moveRequested, list.get(),
                     [&](const QList<int>& moved, int to) { QVERIFY(list->move(moved, to)); });
    const QModelIndex parent = onRow >= 0 ? list->index(onRow, 0) : QModelIndex();
    QVERIFY(
        list->dropMimeData(payload.get(), Qt::MoveAction, onRow >= 0 ? -1 : dropRow, 0, parent));
    QTEST(order(*list), "result");
    QCOMPARE(list->duration(), total);
    QCOMPARE(dropped.count(), 1);
}

void TestQueue::badPayloadLeavesQueueAlone() {
    std::unique_ptr<Queue> list = make("ABC");
    QMimeData other;
    other.setData("text/plain", "1");
    QVERIFY(!list->canDropMimeData(&other, Qt::MoveAction, 0, 0, {}));
    QVERIFY(!list->dropMimeData(&other, Qt::MoveAction, 0, 0, {})); // refused, never thrown
    QVERIFY(!list->dropMimeData(nullptr, Qt::MoveAction, 0, 0, {}));
    QMimeData garbage;
    garbage.setData("PlaylistDragType", "\x01\x02");
    QVERIFY(!list->dropMimeData(&garbage, Qt::MoveAction, 0, 0, {}));
    // Rows from a queue that has since grown shorter.
    QMimeData stale;
    stale.setData("PlaylistDragType", Queue::encodeRows({1, 5}));
    QVERIFY(!list->dropMimeData(&stale, Qt::MoveAction, 0, 0, {}));
    QCOMPARE(order(*list), QString("ABC"));
    QCOMPARE(list->data(list->index(-1, 0)), QVariant(QString())); // a bad index is answered
}

void TestQueue::startAndLengthTexts() {
    const qint64 now = QDateTime(QDate(2026, 12, 17), QTime(22, 0)).toMSecsSinceEpoch();
    const qint64 minute = 60 * 1000;
    QCOMPARE(Queue::startText(now, now), QString("in 1 min"));
    QCOMPARE(Queue::startText(now + 12 * minute + 20000, now), QString("in 12 min"));
    QCOMPARE(Queue::startText(now + 59 * minute, now), QString("in 59 min"));
    QCOMPARE(Queue::startText(now + 41 * minute + 60 * minute, now), QString("23:41"));
    QCOMPARE(Queue::lengthText(0), QString("0:00"));
    QCOMPARE(Queue::lengthText(185), QString("3:05"));
    QCOMPARE(Queue::lengthText(3600 + 7 * 60 + 9), QString("1:07:09"));
    QCOMPARE(Queue::lengthText(452, true), QString("0:07:32"));
}

// Fifty changes at once (a guest's burst): the first is written at once, the rest wait out the
// second after it and make one more write, of the last state; flushed, the file holds it.
void TestQueue::burstOfChangesMakesFewWrites() {
    QTemporaryDir dir;
    const QString file = dir.filePath("queue.json");
    QueueWriter writer(file);
    QSignalSpy written(&writer, &QueueWriter::written);
    std::vector<SongPtr> songs;
    for (int i = 0; i < 50; ++i) {
        songs.push_back(song(QString("S%1").arg(i)));
        writer.store(songs, i);
    }
    writer.flush();
    QString error;
    const std::optional<QueueStore::Contents> stored = QueueStore(file).load(&error);
    QVERIFY2(stored, qPrintable(error));
    QCOMPARE(stored->songs.size(), 50u);
    QCOMPARE(stored->songs.back().name, QString("S49"));
    QCOMPARE(stored->sinceFavourite, 49);
    QTRY_VERIFY(written.count() >= 1);
    QVERIFY2(written.count() <= 2, qPrintable(QString::number(written.count())));
    QVERIFY(written.last().at(0).toBool());
}

// The keeper brings the stored songs back, matched against the library, with the count since
// the last favourite; changes before that are not written (they would replace what is still to
// come back); after it, a change is written with what the snapshot says.
void TestQueue::keeperWritesOnlyOnceTheQueueIsBack() {
    QTemporaryDir dir;
    const QString file = dir.filePath("queue.json");
    const SongPtr a = song("A"), b = song("B"), gone = song("Gone");
    QString error;
    QVERIFY(QueueStore(file).save(
        {{QueueStore::entryOf(*b), QueueStore::entryOf(*gone), QueueStore::entryOf(*a)}, 2},
        &error));
    std::vector<SongPtr> now{a};
    QueueKeeper keeper(file, [&] { return std::pair(now, 5); });
    QSignalSpy restored(&keeper, &QueueKeeper::restored);
    keeper.changed();
    keeper.flush(); // not back yet: nothing is written
    QCOMPARE(QueueStore(file).load(&error)->songs.size(), 3u);
    keeper.restore(std::make_shared<const std::vector<SongPtr>>(std::vector<SongPtr>{a, b}));
    QTRY_COMPARE(restored.count(), 1);
    QCOMPARE(restored.at(0).at(0).value<std::vector<SongPtr>>(), (std::vector<SongPtr>{b, a}));
    QCOMPARE(restored.at(0).at(1).toInt(), 2);
    QVERIFY(restored.at(0).at(2).toBool());
    keeper.restore({}); // once only
    keeper.changed();
    keeper.flush();
    const std::optional<QueueStore::Contents> stored = QueueStore(file).load(&error);
    QVERIFY2(stored, qPrintable(error));
    QCOMPARE(stored->songs.size(), 1u);
    QCOMPARE(stored->songs.front().name, QString("A"));
    QCOMPARE(stored->sinceFavourite, 5);
}

// Saved and loaded again, the queue names the same songs in the same order; matched against a
// library, each entry finds its own song (the same song twice included), and the songs the
// library no longer holds are told apart.
void TestQueue::storedQueueComesBack() {
    QTemporaryDir dir;
    const QueueStore store(dir.filePath("state/Jukewarden/queue.json"));
    QString error;
    QCOMPARE(store.load(&error)->songs.size(), 0u); // no file yet: nothing to bring back
    const SongPtr a = song("A"),
                  b = std::make_shared<Song>("Ça va", "Ñu", "X", "file:///m/%C3%A7a.mp3", 1);
    const SongPtr sameLocation =
        std::make_shared<Song>("Other", "Ñu", "X", "file:///m/%C3%A7a.mp3", 1);
    const SongPtr gone = song("Gone");
    // Every character JSON escapes, in each field.
    const QString odd = QString::fromUtf8("q\"b\\s\n\t\x01\x1f/\xc3\xa9\xf0\x9f\x8e\xb5");
    const QueueStore::Entry escaped{odd.toUtf8() + "\x7f", odd, "\"" + odd};
    QueueStore::Contents contents{{QueueStore::entryOf(*b), QueueStore::entryOf(*a),
                                   QueueStore::entryOf(*gone), QueueStore::entryOf(*b), escaped},
                                  3};
    QVERIFY2(store.save(contents, &error), qPrintable(error));
    const std::optional<QueueStore::Contents> loaded = store.load(&error);
    QVERIFY2(loaded, qPrintable(error));
    QCOMPARE(loaded->sinceFavourite, 3);
    QVERIFY(loaded->songs == contents.songs);
    std::vector<QueueStore::Entry> missing;
    const std::vector<SongPtr> found =
        QueueStore::match(loaded->songs, {sameLocation, a, song("C"), b}, &missing);
    QCOMPARE(found, (std::vector<SongPtr>{b, a, b}));
    QCOMPARE(missing.size(), 2u);
    QCOMPARE(missing.front().name, QString("Gone"));
    // Saved again, the file is replaced whole.
    QVERIFY(store.save({}, &error));
    QCOMPARE(store.load(&error)->songs.size(), 0u);
}

void TestQueue::storedQueueThatIsNotOurs_data() {
    QTest::addColumn<QByteArray>("bytes"); // "FIFO": a FIFO in the file's place
    QTest::addColumn<int>("songs");        // brought back; -1: the file is not trusted
    QTest::newRow("garbage") << QByteArray("\x00\xff{[") << -1;
    QTest::newRow("cut short") << QByteArray(R"({"version":1,"queue":[{"location":"file:)") << -1;
    QTest::newRow("an array") << QByteArray("[1,2]") << -1;
    QTest::newRow("another version") << QByteArray(R"({"version":2,"queue":[]})") << -1;
    QTest::newRow("no queue") << QByteArray(R"({"version":1,"queue":"A"})") << -1;
    QTest::newRow("entries that name no song are passed over")
        << QByteArray(R"({"version":1,"sinceFavourite":-5,"queue":[1,{"name":"x"},)"
                      R"({"location":"file:///a.mp3","name":"A","artist":"B"}]})")
        << 1;
    // What stands at the name is never opened nor written through; the next save moves it aside.
    QTest::newRow("a FIFO") << QByteArray("FIFO") << -1;
    QTest::newRow("a link to the owner's document") << QByteArray("LINK") << -1;
    QTest::newRow("a link to nothing") << QByteArray("DANGLING") << -1;
    QTest::newRow("a folder") << QByteArray("FOLDER") << -1;
}

// A file this program did not write whole is never trusted, never hangs, and is replaced by the
// next save; a link, a FIFO or a folder at its name is moved aside, and nothing it leads to
// changes.
void TestQueue::storedQueueThatIsNotOurs() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, songs);
    QTemporaryDir dir;
    const QString file = dir.filePath("queue.json");
    const QString document = writeFile(dir, "thesis.txt", "Chapter 1\n");
    const QString nowhere = dir.filePath("nowhere/created.txt");
    const bool odd = bytes == "FIFO" || bytes == "LINK" || bytes == "DANGLING" || bytes == "FOLDER";
    if (bytes == "FIFO")
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else if (bytes == "LINK")
        QVERIFY(QFile::link(document, file));
    else if (bytes == "DANGLING")
        QVERIFY(QFile::link(nowhere, file));
    else if (bytes == "FOLDER")
        QVERIFY(QDir().mkpath(file + "/inside"));
    else
        writeFile(dir, "queue.json", bytes);
    const QueueStore store(file);
    QString error;
    const std::optional<QueueStore::Contents> loaded = store.load(&error);
    QCOMPARE(loaded ? int(loaded->songs.size()) : -1, songs);
    QVERIFY(loaded || !error.isEmpty());
    if (loaded) {
        QCOMPARE(loaded->sinceFavourite, 0);
        QCOMPARE(loaded->notSongs, bytes.contains(R"([1,{"name":"x"})") ? 2 : 0); // counted, to say
    }
    QString aside;
    QVERIFY2(store.save({{QueueStore::entryOf(*song("A"))}, 1}, &error, &aside), qPrintable(error));
    QCOMPARE(store.load(&error)->songs.size(), 1u);
    QVERIFY(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
    QCOMPARE(!aside.isEmpty(), odd);
    if (odd)
        QVERIFY(QFileInfo(aside).exists() || QFileInfo(aside).isSymLink());
    QFile owners(document);
    QVERIFY(owners.open(QIODevice::ReadOnly));
    QCOMPARE(owners.readAll(), QByteArray("Chapter 1\n"));
    QVERIFY(!QFileInfo::exists(nowhere));
}

JW_TEST_MAIN(TestQueue)
#include "tst_Queue.moc"
