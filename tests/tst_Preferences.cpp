/*
 * Runs the settings store and its window against real INI files, checking what is answered for
 * missing, good and unusable values, what a save writes and what it leaves untouched. The default
 * settings file is emptied before each test and a new store made over it. Tests then look at that
 * file through the store, a plain QSettings or raw bytes, so that one view confirms what another
 * did. Tests of unusual files give the store a path in a temporary directory instead. The window
 * stores its values when it closes, so tests set controls by object name, close the window and
 * only then read the settings.
 */
#include "TestSupport.h"
#include "ui/Preferences.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>

#include <cmath>

// Qt Test runs the private slots in the order declared and calls init() before each one, and
// before each data row. A slot whose name ends in _data supplies the rows for the slot it is named
// after. No test can therefore build on what an earlier one stored.
class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Clearing has to come before the new store is made, or the store could read the previous
        // test's values. The temporary QSettings writes the emptied file when it is destroyed at
        // the end of this statement.
        QSettings("Jukewarden", "Jukewarden").clear();
        m_settings = std::make_unique<Settings>();
    }
    void defaultsAnswerAndAreNeverWritten();
    void storedValues_data();
    void storedValues();
    void volumeToThreeDecimals();
    void donationRemindersStopForGood();
    void editsOnDiskAreSeenAndNamed();
    void windowShowsTheSettings();
    void closingStoresWhatChanged();
    void ownersFileKeepsItsLines();
    void failedWriteKeepsTheFile();
    void chooserAndReset();
    void settingsOfAnotherFile();
    void oddSettingsFiles();
    void badValuesAreNamed_data();
    void badValuesAreNamed();
    void oversizedSettingsFileIsLeftAlone();
    void musicFolder();
    void everySettingIsDocumentedAndSettable();
    void groupsHoldTheNewerSettings();

private:
    std::unique_ptr<Settings> m_settings; // made anew for each test, once its file is cleared
};

namespace {
// Finds a child of the window by type and object name. A missing name, or a name on a widget of
// another type, ends the whole run with that name printed. QVERIFY cannot do this here, because it
// returns without a value when it fails and this function must return a pointer.
template <class T> T* control(Preferences& window, const char* name) {
    T* widget = window.findChild<T*>(name);
    if (!widget)
        qFatal("no control %s", name);
    return widget;
}
} // namespace

void TestPreferences::defaultsAnswerAndAreNeverWritten() {
    QCOMPARE(m_settings->path(), QString("~/Music/iTunes/iTunes Music Library.xml"));
    QCOMPARE(m_settings->maxQueue(), 0);
    QCOMPARE(m_settings->playEmpty(), false);
    QCOMPARE(m_settings->playBetween(), false);
    QCOMPARE(m_settings->betweenCount(), 0);
    QCOMPARE(m_settings->shuffle(), false);
    QCOMPARE(m_settings->favoriteMusic(), QString(""));
    QCOMPARE(m_settings->favoriteOr(), false);
    QCOMPARE(m_settings->volume(), 0.5);
    QCOMPARE(m_settings->remindsOfDonations(), true);
    // Opened after all the reads above, so a default that an accessor had written back would show
    // up as a key here.
    QSettings settings("Jukewarden", "Jukewarden");
    QVERIFY(settings.allKeys().isEmpty());
    QVERIFY(settings.fileName().endsWith("/.config/Jukewarden/Jukewarden.conf"));
}

// Each row stores one raw value and reads it back through its accessor.
void TestPreferences::storedValues_data() {
    // The columns are the key, the raw value put in the file and the answer expected from the
    // accessor for that key. A new key also needs a branch in storedValues().
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("read");
    // Only an empty path counts as unset. A single space is kept as it is, and a tilde comes back
    // unexpanded.
    QTest::newRow("empty path is the default")
        << "path" << QVariant("") << QVariant("~/Music/iTunes/iTunes Music Library.xml");
    QTest::newRow("blank path as is") << "path" << QVariant(" ") << QVariant(" ");
    QTest::newRow("tilde path as is") << "path" << QVariant("~/x.xml") << QVariant("~/x.xml");
    // Counts have a floor of 0: a negative number and text that is no number both read as 0.
    QTest::newRow("maxQueue -5") << "maxQueue" << QVariant(-5) << QVariant(0);
    QTest::newRow("maxQueue 10") << "maxQueue" << QVariant(10) << QVariant(10);
    QTest::newRow("maxQueue garbage") << "maxQueue" << QVariant("lots") << QVariant(0);
    // Stored as text and far beyond an int. It is capped at INT_MAX, not treated like the garbage
    // above, which gives 0.
    QTest::newRow("maxQueue huge") << "maxQueue" << QVariant("1e30") << QVariant(INT_MAX);
    QTest::newRow("betweenCount -1") << "betweenCount" << QVariant(-1) << QVariant(0);
    QTest::newRow("bool as 1") << "playEmpty" << QVariant(1) << QVariant(true);
    QTest::newRow("bool as 0") << "playEmpty" << QVariant(0) << QVariant(false);
    QTest::newRow("bool as true") << "shuffle" << QVariant(true) << QVariant(true);
    // 7 turns a switch on just as 1 does, while the word in the next row leaves it off.
    QTest::newRow("bool as 7") << "favoriteOr" << QVariant(7) << QVariant(true);
    QTest::newRow("bool garbage") << "playBetween" << QVariant("maybe") << QVariant(false);
    // This key is read through remindsOfDonations(), which is true when nothing is stored, so a
    // stored 0 must be told apart from a missing key.
    QTest::newRow("beg as 0") << "beg" << QVariant(0) << QVariant(false);
    QTest::newRow("lockAtStart as 1") << "lockAtStart" << QVariant(1) << QVariant(true);
    QTest::newRow("lockAtStart garbage") << "lockAtStart" << QVariant("maybe") << QVariant(false);
    QTest::newRow("repeatMinutes 45") << "repeatMinutes" << QVariant(45) << QVariant(45);
    QTest::newRow("repeatMinutes -3") << "repeatMinutes" << QVariant(-3) << QVariant(0);
    // Both ends of the range, 0.0 and 1.0, are good values. Numbers outside it and NaN give the
    // default 0.5 and are not moved to the nearer end: 1.5 reads as 0.5, not 1.0. Text is
    // different again and reads as 0.0.
    QTest::newRow("volume 1.0") << "volume" << QVariant(1.0) << QVariant(1.0);
    QTest::newRow("volume 0.0") << "volume" << QVariant(0.0) << QVariant(0.0);
    QTest::newRow("volume 1.5") << "volume" << QVariant(1.5) << QVariant(0.5);
    QTest::newRow("volume -0.1") << "volume" << QVariant(-0.1) << QVariant(0.5);
    QTest::newRow("volume nan") << "volume" << QVariant(std::nan("")) << QVariant(0.5);
    QTest::newRow("volume garbage") << "volume" << QVariant("loud") << QVariant(0.0);
    QTest::newRow("guestPort 9000") << "guestPort" << QVariant(9000) << QVariant(9000);
    // Neither 0 nor 70000 can serve as a port, so both give the default 8080. The limit two rows
    // down has no such fallback: -2 becomes 0.
    QTest::newRow("guestPort 0") << "guestPort" << QVariant(0) << QVariant(8080);
    QTest::newRow("guestPort 70000") << "guestPort" << QVariant(70000) << QVariant(8080);
    QTest::newRow("guestLimit -2") << "guestLimit" << QVariant(-2) << QVariant(0);
    QTest::newRow("guestToken too short") << "guestToken" << QVariant("abc") << QVariant("");
    // 17 characters, so the length is good and only the semicolon spoils it. An unusable token
    // reads as empty.
    QTest::newRow("guestToken not letters")
        << "guestToken" << QVariant("abcdefgh12345678;") << QVariant("");
    // The spaces at both ends are dropped before the token is judged, since a space is neither a
    // letter nor a digit and would otherwise make it unusable.
    QTest::newRow("guestToken") << "guestToken" << QVariant(" Party2026Party2026 ")
                                << QVariant("Party2026Party2026");
    QTest::newRow("favoriteMusic")
        << "favoriteMusic" << QVariant("jazz \"big band\"") << QVariant("jazz \"big band\"");
}

void TestPreferences::storedValues() {
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, read);
    {
        // The inner block matters: QSettings writes the file at the latest when it is destroyed,
        // and that must happen before the store below reads it.
        QSettings settings("Jukewarden", "Jukewarden");
        settings.setValue(key, stored);
    }
    const Settings fresh; // reads the file as it is now
    // Stays invalid when no branch matches the key, so a row with an unlisted key fails the
    // comparison at the end. The token is turned from bytes into a string because its rows hold
    // strings.
    QVariant got;
    if (key == "path")
        got = fresh.path();
    else if (key == "maxQueue")
        got = fresh.maxQueue();
    else if (key == "betweenCount")
        got = fresh.betweenCount();
    else if (key == "playEmpty")
        got = fresh.playEmpty();
    else if (key == "shuffle")
        got = fresh.shuffle();
    else if (key == "favoriteOr")
        got = fresh.favoriteOr();
    else if (key == "playBetween")
        got = fresh.playBetween();
    else if (key == "beg")
        got = fresh.remindsOfDonations();
    else if (key == "lockAtStart")
        got = fresh.lockAtStart();
    else if (key == "repeatMinutes")
        got = fresh.repeatMinutes();
    else if (key == "volume")
        got = fresh.volume();
    else if (key == "favoriteMusic")
        got = fresh.favoriteMusic();
    else if (key == "guestPort")
        got = fresh.guestPort();
    else if (key == "guestLimit")
        got = fresh.guestLimit();
    else if (key == "guestToken")
        got = QString::fromLatin1(fresh.guestToken());
    QCOMPARE(got, read);
}

// Three decimals in the file ("0.114", not "0.11400000005960464"), and read back as written.
void TestPreferences::volumeToThreeDecimals() {
    m_settings->setVolume(double(0.114f));
    QFile file(Settings::defaultFileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The newline belongs to the match: without it, a longer number such as 0.11400000005960464
    // would also be found by its first digits.
    QVERIFY2(file.readAll().contains("volume=0.114\n"), "not rounded");
    QCOMPARE(m_settings->volume(), 0.114);
    // A second store has to read the file, so this confirms the written value, where the line
    // above could be answered from what the first store keeps in memory.
    QCOMPARE(Settings().volume(), 0.114);
    m_settings->setVolume(2.0); // stored unclamped, read as the default
    QCOMPARE(QSettings("Jukewarden", "Jukewarden").value("volume").toDouble(), 2.0);
    QCOMPARE(m_settings->volume(), 0.5);
}

// The settings are read once and kept; an edit of the file by someone else (in place, or as
// editors save: a new file renamed over the old) is read again and names the keys it changed.
void TestPreferences::editsOnDiskAreSeenAndNamed() {
    Settings& settings = *m_settings;
    QSignalSpy changed(&settings, &Settings::changed);
    // The temporary QSettings is gone by the end of the statement, so the edit is on disk before
    // the wait begins. The store learns of it while wait() runs the event loop.
    QSettings(settings.fileName(), QSettings::IniFormat).setValue("maxQueue", 7);
    QVERIFY(changed.wait(5000));
    QCOMPARE(changed.takeFirst().at(0).toStringList(), QStringList{"maxQueue"});
    QCOMPARE(settings.maxQueue(), 7);
    // Two rounds, because each rename puts a different file at the same path. A watch bound to the
    // first file would catch one replacement and miss the next, so the second round shows that the
    // new file is watched too.
    for (const QByteArray& favourites : {QByteArray("jazz"), QByteArray("blues")}) {
        QFile replacement(settings.fileName() + ".new");
        QVERIFY(replacement.open(QIODevice::WriteOnly));
        // maxQueue keeps the value it already had, so favoriteMusic is the one key whose value
        // differs and the signal must name it alone.
        replacement.write("[General]\nmaxQueue=7\nfavoriteMusic=" + favourites + "\n");
        replacement.close();
        // The system's rename() replaces an existing file in one step. QFile::rename() would not
        // do, since it refuses when the target exists.
        QVERIFY(::rename(QFile::encodeName(replacement.fileName()).constData(),
                         QFile::encodeName(settings.fileName()).constData()) == 0);
        QTRY_COMPARE(settings.favoriteMusic(), QString::fromLatin1(favourites));
        QCOMPARE(changed.last().at(0).toStringList(), QStringList{"favoriteMusic"});
    }
    // A save of our own is told once, with its keys, not again when the file's change is seen.
    changed.clear();
    QVERIFY(settings.setInteger("betweenCount", 2));
    QCOMPARE(changed.count(), 1);
    // Lets the event loop run long enough for the notice of our own write to arrive. If the store
    // took it for someone else's edit, the count would go to 2.
    QTest::qWait(200);
    QCOMPARE(changed.count(), 1);
}

void TestPreferences::donationRemindersStopForGood() {
    m_settings->stopDonationReminders();
    // Reminders are on by default, so false here can only come from the call above.
    QCOMPARE(m_settings->remindsOfDonations(), false);
    // A new store object reads the file afresh, as after a restart.
    QSettings fresh(QSettings("Jukewarden", "Jukewarden").fileName(), QSettings::IniFormat);
    QCOMPARE(fresh.value("beg").toInt(), 0);
}

void TestPreferences::windowShowsTheSettings() {
    {
        Preferences window(m_settings.get());
        QCOMPARE(control<QLineEdit>(window, "pathTextField")->text(),
                 QString("~/Music/iTunes/iTunes Music Library.xml"));
        QCOMPARE(control<QSpinBox>(window, "maxQueueSpinBox")->value(), 0);
        QCOMPARE(control<QSpinBox>(window, "betweenSpinBox")->value(), 0);
        QCOMPARE(control<QLineEdit>(window, "favoriteMusicTextField")->text(), QString());
        for (const char* box :
             {"shuffleButton", "emptyButton", "betweenButton", "lockAtStartButton"})
            QVERIFY(!control<QCheckBox>(window, box)->isChecked());
        // The two radio buttons show one setting: favoriteOr false selects this one, and true
        // selects favoriteAnyButton, as checked further down.
        QVERIFY(control<QRadioButton>(window, "favoriteAllButton")->isChecked());
    }
    // Edited by hand meanwhile: the window shows what the file says now.
    QVERIFY(editedOnDisk(m_settings.get(), "maxQueue", -5));
    QVERIFY(editedOnDisk(m_settings.get(), "shuffle", 1));
    QVERIFY(editedOnDisk(m_settings.get(), "favoriteOr", 1));
    QVERIFY(editedOnDisk(m_settings.get(), "favoriteMusic", "jazz \"big band\""));
    // A second window is built after the edits, so its controls are filled from the settings as
    // they stand now.
    Preferences window(m_settings.get());
    QSignalSpy closes(&window, &Preferences::closed);
    QCOMPARE(control<QSpinBox>(window, "maxQueueSpinBox")->value(), 0);
    QVERIFY(control<QCheckBox>(window, "shuffleButton")->isChecked());
    QVERIFY(control<QRadioButton>(window, "favoriteAnyButton")->isChecked());
    QCOMPARE(control<QLineEdit>(window, "favoriteMusicTextField")->text(),
             QString("jazz \"big band\""));
    QCOMPARE(closes.count(), 0);
}

void TestPreferences::closingStoresWhatChanged() {
    QSettings settings("Jukewarden", "Jukewarden");
    const QFileInfo before(settings.fileName());
    Preferences window(m_settings.get());
    QSignalSpy closes(&window, &Preferences::closed);
    window.showWindow();
    window.close(); // untouched: nothing is written
    // The signal comes with every close in this test, whether or not there was anything to store.
    QCOMPARE(closes.count(), 1);
    const QFileInfo after(settings.fileName());
    QCOMPARE(after.exists(), before.exists());
    QCOMPARE(after.lastModified(), before.lastModified());
    QVERIFY(settings.allKeys().isEmpty());

    // QSpinBox pulls a value below its minimum up to that minimum, so the box holds 0 and the -5
    // never reaches the settings.
    control<QSpinBox>(window, "maxQueueSpinBox")->setValue(-5); // no limit is the least
    control<QSpinBox>(window, "betweenSpinBox")->setValue(3);
    // The spaces around the word are deliberate: unlike the guests' token, this text is stored and
    // read back untrimmed.
    control<QLineEdit>(window, "favoriteMusicTextField")->setText("  blues ");
    control<QCheckBox>(window, "emptyButton")->setChecked(true);
    control<QCheckBox>(window, "lockAtStartButton")->setChecked(true);
    control<QRadioButton>(window, "favoriteAnyButton")->setChecked(true);
    control<QCheckBox>(window, "guestWebButton")->setChecked(true);
    control<QSpinBox>(window, "guestPortSpinBox")->setValue(9090);
    // The same window is used a second time. Values set while it was hidden must survive
    // showWindow(), or the close would find nothing changed.
    window.showWindow();
    window.close();
    QCOMPARE(closes.count(), 2);
    QVERIFY(m_settings->guestWeb());
    QCOMPARE(m_settings->guestPort(), 9090);
    QVERIFY(m_settings->fairQueue()); // follows the page, unless set
    // This QSettings was opened before the window wrote to the file. sync() makes it take in what
    // is on disk now, so the checks by key below see the window's values.
    settings.sync();
    QVERIFY(m_settings->lockAtStart());
    QCOMPARE(settings.value("maxQueue").toInt(), 0);
    QCOMPARE(m_settings->maxQueue(), 0);
    QCOMPARE(m_settings->betweenCount(), 3);
    QCOMPARE(m_settings->favoriteMusic(), QString("  blues "));
    QVERIFY(m_settings->playEmpty());
    QVERIFY(m_settings->favoriteOr());
    QVERIFY(!m_settings->playBetween());
    // Whole numbers only in the number fields, within what each setting can mean.
    QSpinBox* field = control<QSpinBox>(window, "maxQueueSpinBox");
    field->clear();
    // The keys arrive one at a time and the box refuses the letter, so "1", then "x", then "2"
    // leaves 12.
    QTest::keyClicks(field, "1x2");
    QCOMPARE(field->value(), 12);
    QSpinBox* crossfade = control<QSpinBox>(window, "crossfadeSpinBox");
    crossfade->clear();
    QTest::keyClicks(crossfade, "30");
    // Only the upper bound is checked, because the value left over depends on which of the two
    // keystrokes the box refuses.
    QVERIFY(crossfade->value() <= Settings::MaxCrossfadeSeconds);
}

void TestPreferences::chooserAndReset() {
    QTemporaryDir dir;
    const QString chosen = writeFile(dir, "Chosen Library.xml", "<plist/>");
    Preferences window(m_settings.get());
    QSignalSpy closes(&window, &Preferences::closed);
    window.showWindow();
    auto* path = control<QLineEdit>(window, "pathTextField");
    // A path that is neither the default nor the chosen file, so that both choosing and resetting
    // have something to change.
    path->setText("/old/path.xml");

    control<QPushButton>(window, "changeButton")->click();
    // The click returns while the panel is still open, which lets the test drive the panel from
    // here. A panel run with exec() would block inside the click.
    QFileDialog* panel = window.libraryFileDialog();
    QVERIFY(panel && panel->isVisible());
    QVERIFY(panel->nameFilters().join(" ").contains("*.xml"));
    panel->setDirectory(dir.path());
    panel->selectFile(chosen);
    // The call goes through QDialog because accept() is protected in QFileDialog. It is virtual,
    // so QFileDialog's own version still runs.
    static_cast<QDialog*>(panel)->accept(); // the Open button
    QCOMPARE(path->text(), chosen);

    control<QPushButton>(window, "changeButton")->click();
    window.libraryFileDialog()->reject();
    QCOMPARE(path->text(), chosen);
    QCOMPARE(closes.count(), 0); // nothing is stored before the window closes

    // A change the reset must leave alone: the button puts back the library path only, and this 4
    // is still stored at the close.
    control<QSpinBox>(window, "betweenSpinBox")->setValue(4);
    control<QPushButton>(window, "resetButton")->click();
    QCOMPARE(path->text(), QString("~/Music/iTunes/iTunes Music Library.xml"));
    QCOMPARE(control<QSpinBox>(window, "betweenSpinBox")->value(), 4);
    // By now the path has gone from the default through two other values and back, so it equals
    // what the window loaded and no key is written for it. betweenCount did change and is stored.
    window.close();
    QVERIFY(!QSettings("Jukewarden", "Jukewarden").contains("path")); // as it was: the default
    QCOMPARE(m_settings->path(), QString("~/Music/iTunes/iTunes Music Library.xml"));
    QCOMPARE(m_settings->betweenCount(), 4);
}

// The owner's file: comments, unknown keys, other sections and values in another encoding
// stay byte for byte; a change rewrites its own line only.
void TestPreferences::ownersFileKeepsItsLines() {
    const QString file = QSettings("Jukewarden", "Jukewarden").fileName();
    // The file is written directly below, and opening it for writing does not create a missing
    // directory.
    QDir().mkpath(QFileInfo(file).path());
    // The byte \xe9 is a letter in Latin-1 but is not valid UTF-8 on its own, so decoding the file
    // as UTF-8 and encoding it again would alter these lines. The second maxQueue, under [Other],
    // shows whether a change stays within [General].
    const QByteArray owners = "; the party machine\n[General]\npath=/home/jos\xe9/lib.xml\n"
                              "favoriteMusic=Caf\xe9\nold=@Variant(\\0\\0\\0\\x7f)\n"
                              "maxQueue=30\n\n[Other]\nmaxQueue=7\n";
    const auto write = [&](const QByteArray& bytes) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    };
    // Gives an empty array if the file cannot be opened, so the comparison with the expected bytes
    // fails instead of passing unnoticed.
    const auto read = [&] {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };
    write(owners);
    {
        // The inner block ends this window before the file is read back, so anything its
        // destruction might write is covered as well.
        Preferences window(m_settings.get());
        window.showWindow();
        window.close();
    }
    QCOMPARE(read(), owners); // nothing changed, nothing written

    Preferences window(m_settings.get());
    QSignalSpy closes(&window, &Preferences::closed);
    control<QCheckBox>(window, "shuffleButton")->setChecked(true);
    control<QSpinBox>(window, "maxQueueSpinBox")->setValue(45);
    window.showWindow();
    window.close();
    QByteArray expected = owners;
    // The existing key is changed on its own line. The new key goes after the last entry of
    // [General], before the blank line and [Other]. The text replaced occurs once, so the 7 under
    // [Other] is expected to stay.
    expected.replace("maxQueue=30\n", "maxQueue=45\nshuffle=1\n");
    QCOMPARE(read(), expected);
    QCOMPARE(m_settings->maxQueue(), 45);
    QVERIFY(m_settings->shuffle());

    QVERIFY(m_settings->setVolume(0.25));
    // The second save must build on the file as the first one left it, even though no event loop
    // has run between them to report the first write.
    QVERIFY(m_settings->setVolume(0.75)); // at once: still read back
    QCOMPARE(m_settings->volume(), 0.75);
    QVERIFY(read().startsWith("; the party machine\n[General]\npath=/home/jos\xe9/lib.xml\n"));
}

// A write that cannot finish (a full disk, here a file-size limit) leaves the previous file
// whole and says why; nothing half-written is ever left.
void TestPreferences::failedWriteKeepsTheFile() {
    const QString file = QSettings("Jukewarden", "Jukewarden").fileName();
    QDir().mkpath(QFileInfo(file).path());
    QByteArray owners = "[General]\npath=/music/lib.xml\nfavoriteMusic=";
    // The 3000 letters take the file well past the 1024 bytes allowed below, so writing out the
    // whole contents again must hit the limit. They are written before the limit is set.
    owners += QByteArray(3000, 'x') + "\nmaxQueue=30\n";
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(owners);
    }
    QString error;
    bool saved;
    {
        FileSizeLimit limit(1024);
        QVERIFY(limit.isSet());
        // Only the save runs while the limit object exists. The comparison of the file comes after
        // this block.
        saved = m_settings->setInteger("maxQueue", 60, &error);
    }
    QVERIFY(!saved);
    // The system's words for a write past the size limit (EFBIG) are "File too large", so this
    // shows that the real cause reaches the caller.
    QVERIFY2(error.contains("too large", Qt::CaseInsensitive), qPrintable(error));
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), owners);
    // The settings file must be the only one listed, so a temporary file left beside it under a
    // visible name would fail here.
    QCOMPARE(QDir(QFileInfo(file).path()).entryList(QDir::Files), QStringList{"Jukewarden.conf"});
}

// A link is followed and stays a link; a read-only file stays as the owner made it; a FIFO, a
// folder or a device in the file's place is never opened, read or replaced.
void TestPreferences::oddSettingsFiles() {
    // The file is named without reading it, and it is the one QSettings itself would use.
    QCOMPARE(Settings::defaultFileName(), QSettings("Jukewarden", "Jukewarden").fileName());
    QTemporaryDir dir;
    const QString target = writeFile(dir, "real/party.conf", "[General]\n# mine\nmaxQueue=5\n");
    const QString link = dir.filePath("party.conf");
    QVERIFY(QFile::link(target, link));
    Settings linked(link);
    QCOMPARE(linked.maxQueue(), 5);
    QVERIFY(linked.setInteger("maxQueue", 7));
    // A save that renamed a new file over the path it was given would turn the link into a regular
    // file. The link must remain and the new value must be in its target, with the owner's comment
    // kept.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(linked.maxQueue(), 7);
    QFile real(target);
    QVERIFY(real.open(QIODevice::ReadOnly));
    QCOMPARE(real.readAll(), QByteArray("[General]\n# mine\nmaxQueue=7\n"));
    real.close();
    // A link to someone else's file, or to nothing, is never written through: nothing changes
    // there, and nothing is made.
    const QString others = writeFile(dir, "theirs/notes.txt", "not a settings file\n");
    // The refusal rests on who owns the target. For root, /etc/passwd would be its own file, so a
    // file handed to another user id takes its place in the loop below.
    if (::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
    const QString dangling = dir.filePath("theirs/never.txt");
    for (const QString& target : {::geteuid() == 0 ? others : QString("/etc/passwd"), dangling}) {
        const QString pointer = dir.filePath("pointer.conf");
        // Removes the link itself, not what it points to. QFile::link() fails when the name is
        // taken, so the second round needs this; in the first there is nothing to remove.
        QFile::remove(pointer);
        QVERIFY(QFile::link(target, pointer));
        QFile before(target);
        // The dangling target cannot be opened and counts as empty both before and after, so one
        // comparison serves both cases. That nothing was created there is checked after the loop.
        const QByteArray contents = before.open(QIODevice::ReadOnly) ? before.readAll() : "";
        before.close();
        Settings pointed(pointer);
        QString refusal;
        QVERIFY2(!pointed.setInteger("maxQueue", 7, &refusal), qPrintable(target));
        QVERIFY2(refusal.contains("not yours"), qPrintable(refusal));
        QFile after(target);
        QCOMPARE(after.open(QIODevice::ReadOnly) ? after.readAll() : "", contents);
        QVERIFY(QFileInfo(pointer).isSymLink());
    }
    QVERIFY(!QFileInfo::exists(dangling));

    const QString readOnly = writeFile(dir, "ro.conf", "[General]\nmaxQueue=5\n");
    QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadGroup));
    Settings fixed(readOnly);
    QString error;
    QVERIFY(!fixed.setInteger("maxQueue", 9, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(fixed.maxQueue(), 5);
    // Replacing a file by rename needs write permission on its directory, not on the file, so a
    // save could get round the read-only mode. The missing owner write bit shows that the file was
    // not swapped for a new one.
    QCOMPARE(QFileInfo(readOnly).permissions() & QFile::WriteOwner, QFile::Permissions());

    const QString fifo = dir.filePath("fifo.conf");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Each of these would trap a careless reader: opening a FIFO for reading waits for a writer,
    // and /dev/zero never ends. The test would hang here instead of failing.
    for (const QString& odd : {fifo, dir.filePath("real"), QString("/dev/zero")}) {
        Settings settings(odd);
        QCOMPARE(settings.maxQueue(), 0); // the defaults, at once
        QCOMPARE(settings.volume(), 0.5);
        error.clear();
        QVERIFY2(!settings.setInteger("maxQueue", 9, &error), qPrintable(odd));
        QVERIFY(!error.isEmpty());
    }
    // The FIFO still stands and has not been replaced by a regular file.
    QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
}

// A value the jukebox cannot use is named, with what is used instead; a good one is not. The
// guests' token is never repeated.
void TestPreferences::badValuesAreNamed_data() {
    // Each row is one line of a settings file and the full message expected for it. An empty
    // message means the value is good and nothing may be reported.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("problem");
    QTest::newRow("port") << QByteArray("guestPort=70000")
                          << "guestPort=70000 is not a port: using 8080";
    QTest::newRow("port 0") << QByteArray("guestPort=0") << "guestPort=0 is not a port: using 8080";
    QTest::newRow("good port") << QByteArray("guestPort=9000") << "";
    // Here the nearest allowed value is used, 12 for 99, while a bad port goes back to its
    // default. The message has to give the value really used.
    QTest::newRow("crossfade") << QByteArray("crossfadeSeconds=99")
                               << "crossfadeSeconds=99 is not 0 to 12 seconds: using 12";
    QTest::newRow("volume nan") << QByteArray("volume=NaN")
                                << "volume=NaN is not a volume from 0 to 1: using 0.5";
    QTest::newRow("volume") << QByteArray("volume=0.25") << "";
    QTest::newRow("negative minutes")
        << QByteArray("maxQueue=-5") << "maxQueue=-5 is not a whole number from 0 up: using 0";
    QTest::newRow("words for a number")
        << QByteArray("guestLimit=lots")
        << "guestLimit=lots is not a whole number from 0 up: using 0";
    QTest::newRow("maybe") << QByteArray("playEmpty=maybe")
                           << "playEmpty=maybe is not true or false: using false";
    QTest::newRow("yes") << QByteArray("shuffle=yes") << "";
    // The message names the key without the value, unlike the other rows, because a token that is
    // nearly right is still a secret.
    QTest::newRow("short token")
        << QByteArray("guestToken=secret1")
        << "guestToken is not 16 to 64 letters and digits: a new one is made at every start";
    QTest::newRow("good token") << QByteArray("guestToken=Party2026Party2026") << "";
    // Only the start of a long value is repeated: 40 of the 100 letters, then an ellipsis
    // character (U+2026).
    QTest::newRow("long value") << QByteArray("betweenCount=" + QByteArray(100, 'x'))
                                << "betweenCount=" + QString(40, 'x') + QChar(0x2026) +
                                       " is not a whole number from 0 up: using 0";
}

void TestPreferences::badValuesAreNamed() {
    QFETCH(QByteArray, line);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const Settings settings(writeFile(dir, "party.conf", "[General]\n" + line + "\n"));
    // The whole list is compared, so a second message about the same line fails the test as well.
    QCOMPARE(settings.problems(), problem.isEmpty() ? QStringList() : QStringList{problem});
    QVERIFY(!settings.problems().join("").contains("secret1"));
}

// A settings file over 1 MB is not the owner's page of keys: it is not read (the defaults
// answer), not rewritten by a change, and the owner is told why.
void TestPreferences::oversizedSettingsFileIsLeftAlone() {
    QTemporaryDir dir;
    // The key at the top is well formed, so a reader that took in even the first lines would
    // answer 5. The default 0 below shows that the file was not read at all. The comment line
    // alone is 2 MB, which the message gives as 2.0 MB.
    const QByteArray contents =
        "[General]\nmaxQueue=5\n# " + QByteArray(2 * 1024 * 1024, 'x') + "\n";
    const QString file = writeFile(dir, "party.conf", contents);
    Settings settings(file);
    QCOMPARE(settings.maxQueue(), 0);
    QCOMPARE(settings.problems().size(), 1);
    QVERIFY2(settings.problems().at(0).startsWith(
                 "the settings file is larger than 1 MB (2.0 MB): it was not read"),
             qPrintable(settings.problems().at(0)));
    QString error;
    QVERIFY(!settings.setVolume(0.8, &error));
    QVERIFY2(error.contains("larger than 1 MB"), qPrintable(error));
    QFile after(file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QVERIFY(after.readAll() == contents);
}

// Settings over a file of the caller's choice, as tests and a second profile use them: reads
// and writes go there alone, and each save says which keys changed.
void TestPreferences::settingsOfAnotherFile() {
    QTemporaryDir dir;
    // The file does not exist yet: reading gives defaults, and the first save creates it.
    Settings other(dir.filePath("party.conf"));
    QSignalSpy changes(&other, &Settings::changed);
    QCOMPARE(other.maxQueue(), 0);
    QVERIFY(other.save({{"maxQueue", 30}, {"shuffle", 1}}));
    QCOMPARE(changes.count(), 1);
    // Both keys come in one signal because they were saved in one call. The extra parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(changes.last().at(0).toStringList(), (QStringList{"maxQueue", "shuffle"}));
    QCOMPARE(other.maxQueue(), 30);
    QVERIFY(other.shuffle());
    // The default file's store still gives its default, so the save went to the other file alone.
    QCOMPARE(m_settings->maxQueue(), 0);
    QString error;
    // No directory can be created under /proc, not even by root, so this save fails whoever runs
    // the test.
    Settings unwritable("/proc/jukewarden/party.conf");
    QVERIFY(!unwritable.save({{"maxQueue", 30}}, &error));
    QVERIFY(!error.isEmpty());
}

// Where the music lies: empty by default (the library file's folder), shown and stored.
void TestPreferences::musicFolder() {
    QCOMPARE(m_settings->musicFolder(), QString());
    {
        Preferences window(m_settings.get());
        auto* field = control<QLineEdit>(window, "musicFolderTextField");
        QCOMPARE(field->accessibleName(), QString("Music folder"));
        QVERIFY(field->text().isEmpty());
        field->setText("/media/party/Music");
        // The text was typed before the window was shown. Showing it must not load the stored
        // value over the text, or the close would store nothing.
        window.showWindow();
        window.close();
    }
    QCOMPARE(m_settings->musicFolder(), QString("/media/party/Music"));
    Preferences again(m_settings.get());
    QCOMPARE(control<QLineEdit>(again, "musicFolderTextField")->text(),
             QString("/media/party/Music"));
    QVERIFY(control<QPushButton>(again, "musicFolderButton"));
}

// The README's settings table, the manual page built from it and the window's controls name
// the same settings.
void TestPreferences::everySettingIsDocumentedAndSettable() {
    // Takes its list by value, so the caller's stays as it was. Order and repeats are dropped
    // because the three sources list the keys in their own order and one key may belong to several
    // controls.
    const auto sorted = [](QStringList list) {
        list.sort();
        list.removeDuplicates();
        return list;
    };
    QFile readme(qEnvironmentVariable("JW_TEST_DATA") + "/../../README.md");
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QStringList documented;
    bool inTable = false;
    // Reads the first cell of each row, from after the opening backquote to the next one. In "|
    // `beg` | ..." the name starts at 3 and the closing backquote is at 6, which gives three
    // characters, "beg". The first line after the heading that does not start with a bar ends the
    // table.
    for (const QByteArray& line : readme.readAll().split('\n')) {
        if (line == "| key | default | meaning |")
            inTable = true;
        else if (inTable && !line.startsWith('|'))
            break;
        else if (inTable && line.startsWith("| `"))
            documented << QString(line.mid(3, line.indexOf('`', 3) - 3));
    }
    // Guards the comparisons at the end: if the table's heading were reworded, the list would be
    // empty, and this says so plainly.
    QVERIFY2(documented.size() >= 20, qPrintable(documented.join(' ')));

    QFile page(qEnvironmentVariable("JW_BIN_DIR") + "/../dist/man/jukewarden.1");
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    const QByteArray man = page.readAll();
    // Cuts out the text between the two headings, so tagged entries in other sections of the page
    // are not taken for settings.
    const QByteArray settingsSection = man.mid(
        man.indexOf(".SH SETTINGS"), man.indexOf(".SH ENVIRONMENT") - man.indexOf(".SH SETTINGS"));
    QStringList inManual;
    const QList<QByteArray> lines = settingsSection.split('\n');
    // An entry is a .TP line followed directly by a .B line, and what follows ".B " is the key.
    // Stopping one line early keeps the look ahead inside the list.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP" && lines[i + 1].startsWith(".B "))
            inManual << QString(lines[i + 1].mid(3));

    Preferences window(m_settings.get());
    QStringList inWindow;
    // Controls carry their key in a property. Labels, groups and the inner parts of Qt's own
    // widgets have none, give an invalid QVariant and are skipped. The loop variable hides the
    // control() helper inside this loop.
    for (QWidget* control : window.findChildren<QWidget*>())
        if (const QVariant key = control->property("settingKey"); key.isValid())
            inWindow << key.toString();

    QCOMPARE(sorted(inManual), sorted(documented));
    QCOMPARE(sorted(inWindow), sorted(documented));
}

// The settings a host used to set by hand only: the guests' page's limits and token, the
// volume, the unlock panel's names and the reminder.
void TestPreferences::groupsHoldTheNewerSettings() {
    Preferences window(m_settings.get());
    for (const char* group :
         {"libraryGroup", "partyGroup", "guestsGroup", "soundGroup", "lockGroup"})
        QVERIFY2(window.findChild<QGroupBox*>(group), group);
    QCOMPARE(control<QLineEdit>(window, "guestTokenTextField")->text(), QString());
    // Each control is moved away from its default, since the close stores only what differs from
    // what was loaded. guestWebButton is left alone as the counterexample.
    control<QCheckBox>(window, "fairQueueButton")->setChecked(true);
    control<QSpinBox>(window, "guestLimitSpinBox")->setValue(5);
    control<QLineEdit>(window, "guestTokenTextField")->setText("Party2026Party2026");
    control<QSpinBox>(window, "volumeSpinBox")->setValue(30);
    control<QCheckBox>(window, "unlockFullNamesButton")->setChecked(true);
    control<QCheckBox>(window, "donationReminderButton")->setChecked(false);
    window.showWindow();
    QSignalSpy closes(&window, &Preferences::closed);
    // The button must take the same path as closing the window itself: one signal, the window
    // hidden and the values stored.
    control<QPushButton>(window, "closeButton")->click();
    QCOMPARE(closes.count(), 1);
    QVERIFY(!window.isVisible());
    QVERIFY(m_settings->fairQueue());
    QCOMPARE(m_settings->guestLimit(), 5);
    QCOMPARE(m_settings->guestToken(), QByteArray("Party2026Party2026"));
    // The box counts in hundredths, so 30 is stored as 0.3. QCOMPARE compares doubles with a small
    // tolerance, so the division need not be exact.
    QCOMPARE(m_settings->volume(), 0.3);
    QVERIFY(m_settings->unlockFullNames());
    QVERIFY(!m_settings->remindsOfDonations());
    QVERIFY(!m_settings->guestWeb()); // untouched: not written
    QVERIFY(!QSettings("Jukewarden", "Jukewarden").contains("guestWeb"));
}

// The .moc file included below holds the meta-object code for the class above. A Q_OBJECT class
// defined in a .cpp file needs it there, or the program does not link.
JW_TEST_MAIN(TestPreferences)
#include "tst_Preferences.moc"
