// What a screen reader finds: every control of both windows by its name and role.
#include "TestSupport.h"
#include "app/AppController.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"

#include <QAccessible>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>

#include <functional>

namespace {
void walk(QAccessibleInterface* node, QMultiMap<QString, QAccessible::Role>* found, int depth = 0) {
    if (!node || depth > 40)
        return;
    if (!node->text(QAccessible::Name).isEmpty())
        found->insert(node->text(QAccessible::Name), node->role());
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), found, depth + 1);
}

QMultiMap<QString, QAccessible::Role> tree(QWidget* window) {
    QMultiMap<QString, QAccessible::Role> found;
    walk(QAccessible::queryAccessibleInterface(window), &found);
    return found;
}
} // namespace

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
    FakeDesktop m_desktop;
    FakeMediaOpener m_opener;
    std::unique_ptr<AppController> m_controller;
};

void TestAccessibility::initTestCase() {
    QAccessible::setActive(true);
    QSettings settings("Jukewarden", "Jukewarden");
    settings.setValue("beg", 0);
    settings.setValue("path",
                      writeFile(m_dir, "library.xml",
                                libraryXml(trackXml(1, "One", "A", "B", "1000", "file:///a.mp3") +
                                           trackXml(2, "Two", "A", "B", "1000", "file:///b.mp3"))));
    m_controller =
        std::make_unique<AppController>(AppServices{&m_desktop, &m_opener, "http://127.0.0.1:1/"});
    m_controller->start();
    m_controller->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_controller.get()));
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
    const auto found = tree(m_controller.get());
    QVERIFY2(found.contains(name), qPrintable(name));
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
    m_controller->preferencesWindow()->hide();
}

// The position row keeps its space while hidden: a song starting or stopping moves nothing
// under the guest's pointer.
void TestAccessibility::tableStaysPutWhenPlaybackStarts() {
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    QVERIFY(!m_controller->currentSong());
    const QPoint idle = table->mapTo(m_controller.get(), QPoint());
    table->selectRow(0);
    emit table->doubleClicked(table->model()->index(0, 0));
    QVERIFY(m_controller->currentSong());
    QCoreApplication::processEvents(); // the layout follows
    QCOMPARE(table->mapTo(m_controller.get(), QPoint()), idle);
    m_controller->forward(); // nothing else queued: playback stops
    QVERIFY(!m_controller->currentSong());
    QCoreApplication::processEvents();
    QCOMPARE(table->mapTo(m_controller.get(), QPoint()), idle);
}

void TestAccessibility::returnQueuesTheSelectedSong() {
    auto* table = m_controller->findChild<QTableView*>("songTableView");
    m_controller->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_controller.get()));
    table->setFocus();
    table->selectRow(1);
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(m_controller->currentSongRecord()->name(), QString("Two"));
    QVERIFY(!table->hasFocus()); // focus went back to the search field
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Enter);
    QCOMPARE(m_controller->playlist()->count(), 1);
}

// A label's name says what it is, its description what it shows; the times are the playing
// song's from its first moment.
void TestAccessibility::labelsTellTheirText() {
    QVERIFY(m_controller->currentSongRecord());
    QMap<QString, QString> described;
    std::function<void(QAccessibleInterface*, int)> walkDescriptions =
        [&](QAccessibleInterface* node, int depth) {
            if (!node || depth > 40)
                return;
            described.insert(node->text(QAccessible::Name), node->text(QAccessible::Description));
            for (int i = 0; i < node->childCount(); ++i)
                walkDescriptions(node->child(i), depth + 1);
        };
    walkDescriptions(QAccessible::queryAccessibleInterface(m_controller.get()), 0);
    QCOMPARE(described.value("Now playing"), QString("A - Two"));
    QCOMPARE(described.value("Song count"), QString("2 songs"));
    QCOMPARE(described.value("Queue length"), QString("1 song, 0 minutes"));
    QCOMPARE(described.value("Elapsed"), QString("0:00"));
    QCOMPARE(described.value("Remaining"), QString("-3:00")); // the fake player: 180 s
}

JW_TEST_MAIN(TestAccessibility)
#include "tst_Accessibility.moc"
