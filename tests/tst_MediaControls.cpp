// The media controls through a real D-Bus: a private session bus, a client connection of
// its own, and the jukebox's play loop with a fake player behind it.
#include "TestSupport.h"
#include "mpris/MediaControls.h"
#include "queue/Queue.h"
#include "ui/MainWindow.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTableView>

#include <climits>

namespace {
QByteArray track(int id, const QByteArray& name, int ms) {
    return trackXml(id, name, "Band", "Record", QByteArray::number(ms),
                    "file://localhost/music/" + name + ".mp3");
}
} // namespace

// Qt Test runs the private slots in the order they are declared, and they all share one bus, one
// jukebox and one window. State carries over from test to test: a song started in one may still be
// playing in the next. Tests that need a song therefore look at currentSong() first, and
// rootInterface() must stay ahead of whatever queues one.
class TestMediaControls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void rootInterface();
    void statusAndMetadataFollowThePlayLoop();
    void commandsActLikeTheWindow();
    void volumeBothWays();
    void lockedJukeboxRefusesCommands();
    void numbersOutOfRangeAreRefused();
    void secondStartHandsOver();
    void noBusNoControls();

public slots:
    // It is a public slot so that Qt Test does not run it as a test. Changes are appended as they
    // arrive, so last() is the newest; tests clear the list before the action they want to
    // observe.
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList&) {
        m_changes.append({interface, changed});
    }

private:
    QVariant get(const QString& interface, const QString& name);
    QDBusMessage call(const QString& method, const QVariantList& arguments = {});
    // A map inside a D-Bus variant arrives still marshalled, as a QDBusArgument, and has to be
    // unpacked by qdbus_cast before its keys can be read.
    QVariantMap metadata() {
        return qdbus_cast<QVariantMap>(get(Player, "Metadata").value<QDBusArgument>());
    }
    void queue(const QString& name);

    const QString Player = "org.mpris.MediaPlayer2.Player";
    QProcess m_bus;
    QString m_address;
    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    // Comes from m_fx.makeWindow() and is not deleted here; it is set to null once m_fx has been
    // reset.
    MainWindow* m_controller = nullptr;
    std::unique_ptr<MediaControls> m_controls;
    QList<QPair<QString, QVariantMap>> m_changes;
};

void TestMediaControls::initTestCase() {
    // With --nofork the daemon stays this process's child, so the kill() in cleanup reaches it.
    // --print-address=1 writes the address to standard output, where it is read as soon as a whole
    // line is there.
    m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    QVERIFY(m_bus.waitForStarted());
    QTRY_VERIFY(m_bus.canReadLine());
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY(m_address.startsWith("unix:"));

    // The settings and the library file are written before makeWindow(), so that they are in place
    // when the window is built.
    QSettings settings("Jukewarden", "Jukewarden");
    settings.setValue("beg", 0);
    settings.setValue("path",
                      writeFile(m_dir, "library.xml",
                                libraryXml(track(1, "One", 200000) + track(2, "Two", 100000) +
                                           track(3, "Three", 100000))));
    m_controller = m_fx.makeWindow();
    // The fake player is told the same length as the library gives, 200000 ms, so both sources
    // agree on where the song ends.
    m_fx.player.durationsMs["One.mp3"] = 200000;
    // The service and the client use separately named connections, so each call really travels
    // through the daemon although both ends live in this thread.
    m_controls = std::make_unique<MediaControls>(
        m_fx.jukebox.get(), m_controller, QDBusConnection::connectToBus(m_address, "jukebox"));
    QVERIFY(m_controls->registerOnBus());
    QDBusConnection client = QDBusConnection::connectToBus(m_address, "client");
    // The slot is found by its text signature at run time. If the parameters of
    // propertiesChanged() change, this string must change with them, or connect() returns false.
    QVERIFY(client.connect(MediaControls::ServiceName, MediaControls::ObjectPath,
                           "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
}

void TestMediaControls::cleanupTestCase() {
    // The controls were built on raw pointers to the jukebox and the window, so they go before the
    // fixture. The bus is stopped last, after both connections to it are closed.
    m_controls.reset();
    m_fx.reset();
    m_controller = nullptr;
    QDBusConnection::disconnectFromBus("jukebox");
    QDBusConnection::disconnectFromBus("client");
    m_bus.kill();
    m_bus.waitForFinished();
}

// The jukebox answers on this same thread, so the client waits with the event loop running.
QVariant TestMediaControls::get(const QString& interface, const QString& name) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                       "org.freedesktop.DBus.Properties", "Get");
    message << interface << name;
    const QDBusMessage reply = QDBusConnection("client").call(message, QDBus::BlockWithGui);
    // An error reply is only logged. The variant returned is then invalid and reads as false, 0 or
    // an empty string, so a warning in the output may explain a failed comparison.
    if (reply.type() != QDBusMessage::ReplyMessage)
        qWarning() << reply.errorMessage();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// It speaks to the Player interface only; Quit belongs to the root interface, so its message is
// built by hand where it is needed. The reply may be an error, and callers judge by the effect on
// the jukebox instead.
QDBusMessage TestMediaControls::call(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath, Player, method);
    message.setArguments(arguments);
    return QDBusConnection("client").call(message, QDBus::BlockWithGui);
}

// Queues a song as a user would: search, then double-click the first row. The name must therefore
// bring the wanted song to row 0. If nothing is playing the song starts, otherwise it waits its
// turn.
void TestMediaControls::queue(const QString& name) {
    m_controller->findChild<QLineEdit*>("searchField")->setText(name);
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    table->selectRow(0);
    emit table->doubleClicked(table->model()->index(0, 0));
    FakePlayer::settle();
}

// The last two checks describe a jukebox that has played nothing yet: it is stopped, and its track
// id is the special path that stands for no track.
void TestMediaControls::rootInterface() {
    const QString root = "org.mpris.MediaPlayer2";
    QCOMPARE(get(root, "Identity").toString(), QString("Jukewarden"));
    QCOMPARE(get(root, "CanRaise").toBool(), true);
    QCOMPARE(get(root, "CanQuit").toBool(), true);
    QCOMPARE(get(root, "HasTrackList").toBool(), false);
    QCOMPARE(get(root, "SupportedUriSchemes").toStringList(), QStringList{"file"});
    QVERIFY(get(root, "SupportedMimeTypes").toStringList().contains("audio/mpeg"));
    QCOMPARE(get(Player, "PlaybackStatus").toString(), QString("Stopped"));
    QCOMPARE(metadata().value("mpris:trackid").value<QDBusObjectPath>().path(),
             QString("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
}

void TestMediaControls::statusAndMetadataFollowThePlayLoop() {
    m_changes.clear();
    queue("One");
    queue("Two");
    QCOMPARE(get(Player, "PlaybackStatus").toString(), QString("Playing"));
    QVariantMap now = metadata();
    QCOMPARE(now.value("xesam:title").toString(), QString("One"));
    QCOMPARE(now.value("xesam:artist").toStringList(), QStringList{"Band"});
    QCOMPARE(now.value("xesam:album").toString(), QString("Record"));
    QCOMPARE(now.value("xesam:url").toString(), QString("file://localhost/music/One.mp3"));
    // The bus counts in microseconds and the player in milliseconds: 200000 ms becomes 200000000.
    QCOMPARE(now.value("mpris:length").toLongLong(), 200000000LL);
    // The signal comes through the event loop and may arrive after the replies to the calls above,
    // so it is waited for.
    QTRY_VERIFY(!m_changes.isEmpty());
    QCOMPARE(m_changes.last().first, Player);
    QVERIFY(m_changes.last().second.contains("Metadata"));

    // Ending "One" lets the queued "Two" start. The map in now was fetched earlier and still holds
    // the first song's track id, which must differ from the new one.
    m_fx.player.finish();
    QCOMPARE(metadata().value("xesam:title").toString(), QString("Two"));
    QVERIFY(metadata().value("mpris:trackid") != now.value("mpris:trackid"));
}

void TestMediaControls::commandsActLikeTheWindow() {
    auto* play = m_controller->findChild<QPushButton*>("playButton");
    // Lets this test also run on its own, when no earlier test has left a song playing.
    if (!m_fx.jukebox->currentSong())
        queue("One");
    m_fx.player.pos = 30000;
    QCOMPARE(get(Player, "Position").toLongLong(), 30000000LL);

    m_changes.clear();
    call("PlayPause");
    QVERIFY(!play->isChecked());
    QCOMPARE(get(Player, "PlaybackStatus").toString(), QString("Paused"));
    QTRY_VERIFY(!m_changes.isEmpty());
    QCOMPARE(m_changes.last().second.value("PlaybackStatus").toString(), QString("Paused"));
    call("PlayPause"); // resumes from the same place
    QVERIFY(play->isChecked());
    // Only the last two calls are compared, because earlier tests have added to the list. "pause"
    // followed by "resume", with no new start between them, is what shows the song was not begun
    // again.
    QCOMPARE(m_fx.player.calls.mid(m_fx.player.calls.size() - 2), (QStringList{"pause", "resume"}));
    call("Pause");
    // A second Pause must leave the song paused; a Pause that merely toggled would start it again.
    call("Pause");
    QVERIFY(!play->isChecked());
    call("Play");
    QVERIFY(play->isChecked());

    // Seek is relative: 30000 ms plus 10000000 microseconds gives 40000 ms. SetPosition below is
    // absolute, so 5000000 gives 5000 ms.
    call("Seek", {qlonglong(10000000)});
    QCOMPARE(m_fx.player.pos, 40000);
    const QVariant track = metadata().value("mpris:trackid");
    call("SetPosition", {track, qlonglong(5000000)});
    QCOMPARE(m_fx.player.pos, 5000);
    // A track id other than the current song's makes the request void. Had it been obeyed, the
    // position would be 0 rather than 5000.
    call("SetPosition", {QVariant::fromValue(QDBusObjectPath("/not/this/one")), qlonglong(0)});
    QCOMPARE(m_fx.player.pos, 5000);

    // Gives Next a song to go on to, with a title unlike the current one.
    queue("Three");
    const QString before = metadata().value("xesam:title").toString();
    call("Next");
    QVERIFY(metadata().value("xesam:title").toString() != before);
}

void TestMediaControls::volumeBothWays() {
    auto* slider = m_controller->findChild<QSlider*>("volumeSlider");
    // This is an integer division, so exactly 0.25 comes back only if the maximum divides by 4, as
    // 100 / 4 = 25 does.
    slider->setValue(slider->maximum() / 4);
    QCOMPARE(get(Player, "Volume").toDouble(), 0.25);
    // A property is written through the Set method of the standard Properties interface, with the
    // value wrapped in a variant of its own.
    QDBusMessage set =
        QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                       "org.freedesktop.DBus.Properties", "Set");
    set << Player << "Volume" << QVariant::fromValue(QDBusVariant(0.75));
    QCOMPARE(QDBusConnection("client").call(set, QDBus::BlockWithGui).type(),
             QDBusMessage::ReplyMessage);
    QCOMPARE(slider->value(), qRound(0.75 * slider->maximum()));
    // The settings are opened anew on each try, so a volume that is saved a little later is still
    // found.
    QTRY_COMPARE(
        QSettings(Settings::defaultFileName(), QSettings::IniFormat).value("volume").toDouble(),
        0.75);
    QCOMPARE(m_fx.player.volume, 0.75);
}

// Lock mode's refusals are the jukebox's own: whoever asks over the bus meets them.
void TestMediaControls::lockedJukeboxRefusesCommands() {
    if (!m_fx.jukebox->currentSong())
        queue("One");
    // With a second song waiting, Next would have something to skip to, so the refusal below comes
    // from the lock and not from an empty queue. CanSeek is checked before locking for the same
    // reason.
    queue("Two");
    QCOMPARE(get(Player, "CanSeek").toBool(), true);
    m_fx.jukebox->lock();
    QCOMPARE(get(Player, "CanPlay").toBool(), false);
    QCOMPARE(get(Player, "CanPause").toBool(), false);
    QCOMPARE(get(Player, "CanGoNext").toBool(), false);
    QCOMPARE(get(Player, "CanSeek").toBool(), false);
    QCOMPARE(get("org.mpris.MediaPlayer2", "CanQuit").toBool(), false);
    // The playing file's path is the owner's: not told while locked.
    QVERIFY(!metadata().contains("xesam:url"));
    QVERIFY(!metadata().value("xesam:title").toString().isEmpty());
    // State, title and position are noted after locking and compared after the whole row of
    // commands, so one that got through shows up in at least one of them.
    const Jukebox::State state = m_fx.jukebox->state();
    const QString title = metadata().value("xesam:title").toString();
    const qint64 position = m_fx.player.pos;
    // Quit over the bus shows as this signal, which lets the test count requests without ending
    // the program.
    QSignalSpy quits(m_controls.get(), &MediaControls::quitRequested);
    call("PlayPause");
    call("Pause");
    call("Stop");
    call("Next");
    call("Seek", {qlonglong(10000000)});
    call("SetPosition", {metadata().value("mpris:trackid"), qlonglong(0)});
    QDBusMessage quitCall = QDBusMessage::createMethodCall(
        MediaControls::ServiceName, MediaControls::ObjectPath, "org.mpris.MediaPlayer2", "Quit");
    QDBusConnection("client").call(quitCall, QDBus::BlockWithGui);
    QCOMPARE(m_fx.jukebox->state(), state);
    QCOMPARE(metadata().value("xesam:title").toString(), title);
    QCOMPARE(m_fx.player.pos, position);
    QCOMPARE(quits.count(), 0);
    // The unlock is requested first and then answered. The same Quit message, sent again
    // afterwards, now gets through, which proves the earlier silence was the lock's doing.
    m_fx.jukebox->requestUnlock();
    m_fx.answerUnlock(true);
    QCOMPARE(get(Player, "CanGoNext").toBool(), true);
    QVERIFY(metadata().contains("xesam:url"));
    QDBusConnection("client").call(quitCall, QDBus::BlockWithGui);
    QCOMPARE(quits.count(), 1);
}

// Numbers from the bus that no control could show are refused, and none overflows.
void TestMediaControls::numbersOutOfRangeAreRefused() {
    auto* slider = m_controller->findChild<QSlider*>("volumeSlider");
    slider->setValue(slider->maximum() / 2);
    // The slider must stay at half, which also rules out clamping: 1.5 would otherwise show as the
    // maximum and -0.5 as zero.
    for (double volume : {qQNaN(), qInf(), -qInf(), -0.5, 1.5}) {
        QDBusMessage set =
            QDBusMessage::createMethodCall(MediaControls::ServiceName, MediaControls::ObjectPath,
                                           "org.freedesktop.DBus.Properties", "Set");
        set << Player << "Volume" << QVariant::fromValue(QDBusVariant(volume));
        QDBusConnection("client").call(set, QDBus::BlockWithGui);
        QCOMPARE(slider->value(), slider->maximum() / 2);
    }
    if (!m_fx.jukebox->currentSong())
        queue("One");
    auto* play = m_controller->findChild<QPushButton*>("playButton");
    if (!play->isChecked())
        call("Play");
    m_fx.player.pos = 30000;
    const QVariant track = metadata().value("mpris:trackid");
    // The limits have to be checked in microseconds. Divided down to milliseconds first, -1
    // becomes 0 and 200000001 becomes 200000, exactly the length of "One", and both would look
    // valid.
    for (qlonglong position : {LLONG_MIN, qlonglong(-1), LLONG_MAX, qlonglong(200000001)}) {
        call("SetPosition", {track, position});
        QCOMPARE(m_fx.player.pos, 30000);
    }
    call("Seek", {LLONG_MIN}); // to the start at most
    QVERIFY(get(Player, "Position").toLongLong() >= 0);
    // The offset is added to the current position, so with LLONG_MAX a plain sum would overflow as
    // soon as the position is above zero.
    call("Seek", {LLONG_MAX}); // past the end: the song ends, as the slider moved to its end does
    QCOMPARE(get(Player, "PlaybackStatus").toString(), QString("Playing"));
}

// The real program started a second time in the same session: it raises the running jukebox
// and ends, or, while that one is locked, leaves it alone and says so; no window of its own.
void TestMediaControls::secondStartHandsOver() {
    QTemporaryDir home;
    // Returns the second program's exit code, or -1 if it could not be started or crashed; what it
    // wrote to standard error goes into errors.
    const auto startSecond = [&](QString* errors) {
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the second program at the private bus, where it meets this test's jukebox and not
        // one running in the user's own session.
        env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        second.setProcessEnvironment(env);
        second.start(qEnvironmentVariable("JW_BIN_DIR") + "/jukewarden");
        if (!second.waitForStarted())
            return -1;
        // This thread answers the second jukebox's calls meanwhile.
        for (QDeadlineTimer limit(30000);
             second.state() != QProcess::NotRunning && !limit.hasExpired();)
            QTest::qWait(10);
        *errors = QString::fromUtf8(second.readAllStandardError());
        return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    };
    QString errors;
    // Minimized first, so that being raised makes a difference that can be seen.
    m_controller->showMinimized();
    QCOMPARE(startSecond(&errors), 0);
    QVERIFY2(errors.contains("already running; it was brought to the front"), qPrintable(errors));
    QTRY_VERIFY(!m_controller->isMinimized());
    QVERIFY(QFileInfo(home.path() + "/Jukewarden").exists() == false); // it read no settings

    m_controller->findChild<QPushButton*>("lockButton")->click();
    QVERIFY(m_controller->isLocked());
    QCOMPARE(get("org.mpris.MediaPlayer2", "CanRaise").toBool(), false);
    // The exit code tells the two outcomes apart: 0 when the running jukebox was raised, 1 when it
    // was locked and left alone.
    QCOMPARE(startSecond(&errors), 1);
    QVERIFY2(errors.contains("already running and locked"), qPrintable(errors));
    QVERIFY(m_controller->isLocked());

    m_controller->findChild<QPushButton*>("lockButton")->click(); // asks the administrator
    m_fx.answerUnlock(true);
    // The answer may take effect some time after it is given, so the unlocked state is waited for,
    // up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->isLocked(), 20000);
    QCOMPARE(get("org.mpris.MediaPlayer2", "CanRaise").toBool(), true);
}

void TestMediaControls::noBusNoControls() {
    // A second set of controls on the same jukebox, with a bus address nobody listens on. The
    // connection has a name of its own, since reusing "jukebox" would hand back the working one.
    // Without a bus, registering reports false.
    MediaControls controls(m_fx.jukebox.get(), m_controller,
                           QDBusConnection::connectToBus("unix:path=/nonexistent", "none"));
    QVERIFY(!controls.registerOnBus());
}

JW_TEST_MAIN(TestMediaControls)
#include "tst_MediaControls.moc"
