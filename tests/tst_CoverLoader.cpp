// A song's cover: the picture in the file's tags, else one beside the file, else none; found
// off the caller's thread, scaled once, and cached as PNG for desktop panels.
#include "TestSupport.h"
#include "player/CoverLoader.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>

namespace {
QByteArray png(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray bigEndian(quint32 value) {
    return QByteArray(1, char(value >> 24)) + char(value >> 16) + char(value >> 8) + char(value);
}

// An MP3 with an ID3v2.3 tag that holds one picture (APIC, the front cover).
QByteArray mp3WithPicture(const QByteArray& picture) {
    QFile tone(qEnvironmentVariable("JW_TEST_DATA") + "/tone-xing.mp3");
    if (!tone.open(QIODevice::ReadOnly))
        qFatal("no tone");
    const QByteArray body = QByteArray(1, '\0') + "image/png" + '\0' + char(3) + '\0' + picture;
    const QByteArray frame = "APIC" + bigEndian(quint32(body.size())) + QByteArray(2, '\0') + body;
    const quint32 size = quint32(frame.size()); // as four 7-bit bytes
    QByteArray header = QByteArray("ID3\x03\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7)
        header += char((size >> shift) & 0x7f);
    return header + frame + tone.readAll();
}
} // namespace

class TestCoverLoader : public QObject {
    Q_OBJECT
private slots:
    void sourcesInOrder_data();
    void sourcesInOrder();
    void foundOffTheThreadAndCached();
    void skipStormDecodesTheLastOnly();
};

void TestCoverLoader::sourcesInOrder_data() {
    QTest::addColumn<bool>("embedded");    // a red 1200×600 picture in the file's tags
    QTest::addColumn<QString>("beside");   // a blue picture of this name in the same folder
    QTest::addColumn<QString>("expected"); // red, blue or none
    QTest::newRow("in the tags, scaled once") << true << QString() << "red";
    QTest::newRow("the tags before the folder") << true << "cover.jpg"
                                                << "red";
    QTest::newRow("cover.jpg") << false << "cover.jpg"
                               << "blue";
    QTest::newRow("Folder.JPG, any case") << false << "Folder.JPG"
                                          << "blue";
    QTest::newRow("front.png") << false << "front.png"
                               << "blue";
    QTest::newRow("another picture is no cover") << false << "back.jpg"
                                                 << "none";
    QTest::newRow("none") << false << QString() << "none";
}

void TestCoverLoader::sourcesInOrder() {
    QFETCH(bool, embedded);
    QFETCH(QString, beside);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString song =
        writeFile(dir, "song.mp3",
                  embedded ? mp3WithPicture(png(1200, 600, Qt::red)) : QByteArray("not audio"));
    if (!beside.isEmpty()) {
        QImage picture(40, 40, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        QVERIFY(picture.save(dir.filePath(beside),
                             beside.endsWith("png", Qt::CaseInsensitive) ? "PNG" : "JPG"));
    }
    const QImage cover = CoverLoader::read(song);
    if (expected == "none") {
        QVERIFY(cover.isNull());
        return;
    }
    QVERIFY(!cover.isNull());
    const QColor colour = cover.pixelColor(cover.width() / 2, cover.height() / 2);
    QCOMPARE(colour.red() > 200 ? "red" : colour.blue() > 200 ? "blue" : "other", expected);
    if (embedded)
        QCOMPARE(cover.size(), QSize(CoverLoader::Size, CoverLoader::Size / 2));
}

// Asked twice quickly, the loader answers the last request only, with the PNG it cached.
void TestCoverLoader::foundOffTheThreadAndCached() {
    QTemporaryDir dir;
    const QString first = writeFile(dir, "a/one.mp3", mp3WithPicture(png(64, 64, Qt::green)));
    const QString second = writeFile(dir, "b/two.mp3", mp3WithPicture(png(64, 64, Qt::red)));
    CoverLoader loader(dir.filePath("cache"));
    QSignalSpy found(&loader, &CoverLoader::found);
    loader.find(first);
    loader.find(second);
    QVERIFY(found.wait(10000));
    QVERIFY(hangingWorkSettlesTo(0));
    QCOMPARE(found.count(), 1);
    QCOMPARE(found.at(0).at(0).toString(), second);
    const QString cached = found.at(0).at(2).toString();
    QVERIFY(cached.startsWith(dir.filePath("cache")));
    QCOMPARE(QImage(cached).pixelColor(5, 5), QColor(Qt::red));
    loader.find(QString()); // no song: no cover, at once
    QCOMPARE(found.count(), 2);
    QVERIFY(found.at(1).at(1).value<QImage>().isNull());
}

// A guest skipping through songs asks for one cover after another: only the last is decoded
// (a picture no longer wanted is dropped before its pixels are made) and only it is answered.
void TestCoverLoader::skipStormDecodesTheLastOnly() {
    QTemporaryDir dir;
    QStringList songs;
    for (int i = 0; i < 20; ++i)
        songs << writeFile(dir, QString("s%1.mp3").arg(i),
                           mp3WithPicture(png(600, 600, QColor::fromHsv(i * 15, 255, 255))));
    CoverLoader loader(dir.filePath("cache"));
    QSignalSpy found(&loader, &CoverLoader::found);
    const int before = CoverLoader::picturesDecoded();
    for (const QString& song : songs)
        loader.find(song);
    QVERIFY(found.wait(20000));
    QCOMPARE(found.at(0).at(0).toString(), songs.last());
    // Every request still at work has ended when no such work is left.
    QVERIFY(hangingWorkSettlesTo(0, 20000));
    QCOMPARE(found.count(), 1);
    QVERIFY2(CoverLoader::picturesDecoded() - before <= 2,
             qPrintable(QString::number(CoverLoader::picturesDecoded() - before)));
}

JW_TEST_MAIN(TestCoverLoader)
#include "tst_CoverLoader.moc"
