// What a screen reader finds: every control of both windows by its name and role.
#include "TestSupport.h"
#include "queue/Queue.h"
#include "ui/MainWindow.h"
#include "ui/Preferences.h"

#include <QAccessible>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>

#include <functional>

namespace {
// Visits the node and then its children depth first, adding an entry to found for nodes that have
// a name. A node without a name adds nothing, but its children are still visited, so controls
// inside plain containers are found. A null child ends its branch, and so does a depth above 40,
// which also stops a tree that leads back into itself.
void walk(QAccessibleInterface* node, QMultiMap<QString, QAccessible::Role>* found, int depth = 0) {
    if (!node || depth > 40)
        return;
    if (!node->text(QAccessible::Name).isEmpty())
        found->insert(node->text(QAccessible::Name), node->role());
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), found, depth + 1);
}

// Returns a snapshot: a control that is added or renamed later shows up only after another call.
QMultiMap<QString, QAccessible::Role> tree(QWidget* window) {
    QMultiMap<QString, QAccessible::Role> found;
    walk(QAccessible::queryAccessibleInterface(window), &found);
    return found;
}
} // namespace

// The tests share one window and one jukebox, and Qt Test runs the slots in the order they are
// declared. tableStaysPutWhenPlaybackStarts() needs silence at its start and restores it, while
// returnQueuesTheSelectedSong() leaves "Two" playing and "One" waiting for labelsTellTheirText().
// Moving a slot can therefore break another.
class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void mainWindow_data();
    void mainWindow();
    void preferencesWindow();
    void tableStaysPutWhenPlaybackStarts();
    void returnQueuesTheSelectedSong();
    void labelsTellTheirText();

private:
    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    MainWindow* m_controller = nullptr;
};

void TestAccessibility::initTestCase() {
    // Qt keeps accessibility inactive until an assistive client asks for it. No such client runs
    // here, so it is switched on by hand before the window is built.
    QAccessible::setActive(true);
    QSettings settings("Jukewarden", "Jukewarden");
    settings.setValue("beg", 0);
    // Stored before makeWindow(), so that the window starts with this library. The 1000 given for
    // a track's length comes back as one second in labelsTellTheirText().
    settings.setValue(
        "path", writeFile(m_dir, "library.xml",
                          libraryXml(trackXml(1, "One", "A", "B", "1000", "file:///music/a.mp3") +
                                     trackXml(2, "Two", "A", "B", "1000", "file:///music/b.mp3"))));
    m_controller = m_fx.makeWindow();
}

void TestAccessibility::mainWindow_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::newRow("search") << "Search" << int(QAccessible::EditableText);
    QTest::newRow("songs") << "Songs" << int(QAccessible::Table);
    QTest::newRow("song count") << "Song count" << int(QAccessible::StaticText);
    QTest::newRow("queue") << "Queue" << int(QAccessible::Table);
    QTest::newRow("queue length") << "Queue length" << int(QAccessible::StaticText);
    QTest::newRow("now playing") << "Now playing" << int(QAccessible::StaticText);
    // The two-state buttons are toggles to a screen reader.
    QTest::newRow("play") << "Play" << int(QAccessible::CheckBox);
    QTest::newRow("skip") << "Skip" << int(QAccessible::Button);
    QTest::newRow("lock") << "Lock" << int(QAccessible::CheckBox);
    QTest::newRow("position") << "Position" << int(QAccessible::Slider);
    QTest::newRow("elapsed") << "Elapsed" << int(QAccessible::StaticText);
    QTest::newRow("remaining") << "Remaining" << int(QAccessible::StaticText);
    QTest::newRow("volume") << "Volume" << int(QAccessible::Slider);
    QTest::newRow("reload") << "Reload" << int(QAccessible::Button);
    QTest::newRow("preferences") << "Preferences" << int(QAccessible::Button);
}

void TestAccessibility::mainWindow() {
    QFETCH(QString, name);
    QFETCH(int, role);
    const auto found = tree(m_controller);
    QVERIFY2(found.contains(name), qPrintable(name));
    // Several nodes may share a name, so it is enough that one of them has the role. The failure
    // message shows just the role that was inserted last under that name.
    QVERIFY2(found.values(name).contains(QAccessible::Role(role)),
             qPrintable(name + QString(" has role %1").arg(int(found.value(name)))));
}

void TestAccessibility::preferencesWindow() {
    m_controller->preferences();
    const auto found = tree(m_controller->preferencesWindow());
    for (const char* name :
         {"Library file", "Choose library file", "Use default library file",
          "Longest queue in minutes", "Favourite music", "Favourites match every word",
          "Favourites match any word", "Play favourites when the queue is empty",
          "Play favourites between queued songs", "Queued songs between favourites",
          "Queue new songs at random places"})
        QVERIFY2(found.contains(name), name);
    // Hidden again because the window is shared: a later test waits for the main window to become
    // the active one.
    m_controller->preferencesWindow()->hide();
}

// The position row keeps its space while hidden: a song starting or stopping moves nothing
// under the guest's pointer.
void TestAccessibility::tableStaysPutWhenPlaybackStarts() {
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    QVERIFY(!m_fx.jukebox->currentSong());
    // The table's top left corner in the window's own coordinates, so moving the whole window
    // would not count as a change.
    const QPoint idle = table->mapTo(m_controller, QPoint());
    // Emitting the signal by hand selects nothing, so the row is selected first, as a real double
    // click would do.
    table->selectRow(0);
    emit table->doubleClicked(table->model()->index(0, 0));
    QVERIFY(m_fx.jukebox->currentSong());
    QCoreApplication::processEvents(); // the layout follows
    QCOMPARE(table->mapTo(m_controller, QPoint()), idle);
    m_fx.jukebox->skip(); // nothing else queued: playback stops
    QVERIFY(!m_fx.jukebox->currentSong());
    QCoreApplication::processEvents();
    QCOMPARE(table->mapTo(m_controller, QPoint()), idle);
}

void TestAccessibility::returnQueuesTheSelectedSong() {
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    m_controller->activateWindow();
    // A widget has keyboard focus only while its window is active, so without this wait the focus
    // check below would prove nothing.
    QVERIFY(QTest::qWaitForWindowActive(m_controller));
    table->setFocus();
    table->selectRow(1);
    QTest::keyClick(table, Qt::Key_Return);
    QVERIFY(m_fx.jukebox->currentSong());
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Two"));
    QVERIFY(!table->hasFocus()); // focus went back to the search field
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Enter);
    // "Two" started at once because nothing was playing. "One" has to wait, and the playing song
    // is not counted, which makes 1.
    QCOMPARE(m_fx.jukebox->queue().count(), 1);
}

// A label's name says what it is, its description what it shows; the times are the playing
// song's from its first moment.
void TestAccessibility::labelsTellTheirText() {
    // Holds because of the song the test before this one left playing; run alone, this test stops
    // here.
    QVERIFY(m_fx.jukebox->currentSong());
    QMap<QString, QString> described;
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<void(QAccessibleInterface*, int)> walkDescriptions =
        [&](QAccessibleInterface* node, int depth) {
            if (!node || depth > 40)
                return;
            // A later node with the same name replaces the earlier text, and all unnamed nodes
            // share the empty key.
            described.insert(node->text(QAccessible::Name), node->text(QAccessible::Description));
            for (int i = 0; i < node->childCount(); ++i)
                walkDescriptions(node->child(i), depth + 1);
        };
    walkDescriptions(QAccessible::queryAccessibleInterface(m_controller), 0);
    QCOMPARE(described.value("Now playing"), QString("A - Two"));
    QCOMPARE(described.value("Song count"), QString("2 songs"));
    QCOMPARE(described.value("Queue length"), QString("1 song, 0:00:01"));
    QCOMPARE(described.value("Elapsed"), QString("0:00"));
    // The library's length until the player has read the song's own.
    QCOMPARE(described.value("Remaining"), QString("-0:01"));
}

JW_TEST_MAIN(TestAccessibility)
#include "tst_Accessibility.moc"
