#include "TestSupport.h"
#include "settings/Preferences.h"

#include <QSettings>

#include <cmath>

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Preferences::registerDefaults(); }
    void init() { QSettings("Jukewarden", "Jukewarden").clear(); }
    void defaultsAnswerAndAreNeverWritten();
    void storedValues_data();
    void storedValues();
    void volumeAtFloatPrecision();
    void stopBeggingLasts();
};

void TestPreferences::defaultsAnswerAndAreNeverWritten() {
    QCOMPARE(Preferences::path(), QString("~/Music/iTunes/iTunes Music Library.xml"));
    QCOMPARE(Preferences::maxQueue(), 0);
    QCOMPARE(Preferences::playEmpty(), false);
    QCOMPARE(Preferences::playBetween(), false);
    QCOMPARE(Preferences::betweenCount(), 0);
    QCOMPARE(Preferences::shuffle(), false);
    QCOMPARE(Preferences::favoriteMusic(), QString(""));
    QCOMPARE(Preferences::favoriteOr(), false);
    QCOMPARE(Preferences::volume(), 0.5);
    QCOMPARE(Preferences::beg(), true);
    QSettings settings("Jukewarden", "Jukewarden");
    QVERIFY(settings.allKeys().isEmpty());
    QVERIFY(settings.fileName().endsWith("/.config/Jukewarden/Jukewarden.conf"));
}

// Each row stores one raw value and reads it back through its accessor.
void TestPreferences::storedValues_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("read");
    QTest::newRow("empty path is the default")
        << "path" << QVariant("") << QVariant("~/Music/iTunes/iTunes Music Library.xml");
    QTest::newRow("blank path as is") << "path" << QVariant(" ") << QVariant(" ");
    QTest::newRow("tilde path as is") << "path" << QVariant("~/x.xml") << QVariant("~/x.xml");
    QTest::newRow("maxQueue -5") << "maxQueue" << QVariant(-5) << QVariant(0);
    QTest::newRow("maxQueue 10") << "maxQueue" << QVariant(10) << QVariant(10);
    QTest::newRow("maxQueue garbage") << "maxQueue" << QVariant("lots") << QVariant(0);
    QTest::newRow("maxQueue huge") << "maxQueue" << QVariant("1e30") << QVariant(INT_MAX);
    QTest::newRow("betweenCount -1") << "betweenCount" << QVariant(-1) << QVariant(0);
    QTest::newRow("bool as 1") << "playEmpty" << QVariant(1) << QVariant(true);
    QTest::newRow("bool as 0") << "playEmpty" << QVariant(0) << QVariant(false);
    QTest::newRow("bool as true") << "shuffle" << QVariant(true) << QVariant(true);
    QTest::newRow("bool as 7") << "favoriteOr" << QVariant(7) << QVariant(true);
    QTest::newRow("bool garbage") << "playBetween" << QVariant("maybe") << QVariant(false);
    QTest::newRow("beg as 0") << "beg" << QVariant(0) << QVariant(false);
    QTest::newRow("volume 1.0") << "volume" << QVariant(1.0) << QVariant(1.0);
    QTest::newRow("volume 0.0") << "volume" << QVariant(0.0) << QVariant(0.0);
    QTest::newRow("volume 1.5") << "volume" << QVariant(1.5) << QVariant(0.5);
    QTest::newRow("volume -0.1") << "volume" << QVariant(-0.1) << QVariant(0.5);
    QTest::newRow("volume nan") << "volume" << QVariant(std::nan("")) << QVariant(0.5);
    QTest::newRow("volume garbage") << "volume" << QVariant("loud") << QVariant(0.0);
    QTest::newRow("favoriteMusic")
        << "favoriteMusic" << QVariant("jazz \"big band\"") << QVariant("jazz \"big band\"");
}

void TestPreferences::storedValues() {
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, read);
    {
        QSettings settings("Jukewarden", "Jukewarden");
        settings.setValue(key, stored);
    }
    QVariant got;
    if (key == "path")
        got = Preferences::path();
    else if (key == "maxQueue")
        got = Preferences::maxQueue();
    else if (key == "betweenCount")
        got = Preferences::betweenCount();
    else if (key == "playEmpty")
        got = Preferences::playEmpty();
    else if (key == "shuffle")
        got = Preferences::shuffle();
    else if (key == "favoriteOr")
        got = Preferences::favoriteOr();
    else if (key == "playBetween")
        got = Preferences::playBetween();
    else if (key == "beg")
        got = Preferences::beg();
    else if (key == "volume")
        got = Preferences::volume();
    else if (key == "favoriteMusic")
        got = Preferences::favoriteMusic();
    QCOMPARE(got, read);
}

void TestPreferences::volumeAtFloatPrecision() {
    Preferences::setVolume(0.3);
    QCOMPARE(Preferences::volume(), double(0.3f));
    QVERIFY(Preferences::volume() != 0.3);
    Preferences::setVolume(2.0); // stored unclamped, read as the default
    QCOMPARE(QSettings("Jukewarden", "Jukewarden").value("volume").toDouble(), 2.0);
    QCOMPARE(Preferences::volume(), 0.5);
}

void TestPreferences::stopBeggingLasts() {
    Preferences::stopBegging();
    QCOMPARE(Preferences::beg(), false);
    // A new store object reads the file afresh, as after a restart.
    QSettings fresh(QSettings("Jukewarden", "Jukewarden").fileName(), QSettings::IniFormat);
    QCOMPARE(fresh.value("beg").toInt(), 0);
}

JW_TEST_MAIN(TestPreferences)
#include "tst_Preferences.moc"
