/*
 * Builds the main window, connects its controls to the jukebox's actions, loads the library, and
 * keeps the window's geometry between runs. The constructor creates the models and lock helpers,
 * and start() must follow once to attach models to views, connect signals and begin playing.
 * Control signals mostly go through guarded(), so a failed action ends in an alert rather than in
 * Qt's event loop. Loading reads the path from the settings afresh, then updates the song count
 * and the message line. The destructor ends the unlock thread first, then saves pending state,
 * then detaches the views and releases the models.
 */
#include "AppController.h"

#include "Desktop.h"
#include "JWApplication.h"
#include "MediaOpener.h"
#include "library/JWAssert.h"
#include "lock/Authorizer.h"
#include "lock/JWAuthentication.h"
#include "lock/JWFinderLock.h"
#include "queue/Playlist.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QHeaderView>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>

namespace {
// What the program keeps for itself (the window's place and size) lives apart from the
// owner's settings, which it writes only when the owner changes one.
QSettings frameStore() {
    // Unset and empty give the same empty string here, so both fall back to .local/state under the
    // home folder, as the XDG base directory rules ask.
    QString folder = qEnvironmentVariable("XDG_STATE_HOME");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.local/state");
    // QSettings cannot be copied, so it has to be returned as a fresh temporary; a named local
    // returned from here would not compile.
    return QSettings(folder + QStringLiteral("/Jukewarden/state.conf"), QSettings::IniFormat);
}
} // namespace

// Qt does not support exceptions thrown out of a slot into its event loop, so they are caught
// here. The rest of the action is skipped, but whatever it had already changed stays changed.
template <class Action> void AppController::guarded(Action&& action) {
    try {
        action();
    } catch (const std::exception& exception) {
        JWApplication::reportException(exception, *m_services.desktop, this);
    }
}

void AppController::initialize() {
    Preferences::registerDefaults();
}

AppController::AppController(const AppServices& services, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>()), m_services(services) {
    // A second controller in the same process skips initialize(). Should it throw, the flag stays
    // unset and the next constructor tries again.
    static std::once_flag initialized;
    std::call_once(initialized, &AppController::initialize);
    // Only these two services are required. The authorizer may be null, in which case start()
    // disables the lock button.
    JW_ASSERT(m_services.desktop && m_services.mediaOpener);
    m_ui->setupUi(this);
    // The position row keeps its place while hidden, so nothing under the guest's pointer
    // moves when a song starts or stops.
    for (QWidget* widget : {static_cast<QWidget*>(m_ui->elapsedTextField),
                            static_cast<QWidget*>(m_ui->progressSlider),
                            static_cast<QWidget*>(m_ui->remainingTextField)}) {
        // sizePolicy() returns a copy, so the changed policy takes effect only once it is set back
        // on the widget.
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }
    m_library = std::make_unique<ITunesLibrary>();
    JW_ASSERT_TEXT(m_library, "library");
    m_playlist = std::make_unique<Playlist>();
    JW_ASSERT_TEXT(m_playlist, "playlist");
    m_favorites = std::make_unique<Playlist>();
    JW_ASSERT_TEXT(m_favorites, "favorites");
    m_authentication = std::make_unique<JWAuthentication>(m_services.authorizer);
    JW_ASSERT_TEXT(m_authentication, "authentication");
    m_finderLock = std::make_unique<JWFinderLock>(m_services.systemLock);
    JW_ASSERT_TEXT(m_finderLock, "finderLock");
    m_unlockFinished.store(false);
}

AppController::~AppController() {
    // Destroying a std::thread that is still joinable terminates the process, so the thread is
    // joined before any member goes.
    if (m_unlockThread.joinable()) {
        // An administrator may still be asked: end that request so the thread can finish.
        // Again and again, since the thread may not have asked yet when first cancelled.
        while (m_unlockRunning.load(std::memory_order_acquire) && m_services.authorizer) {
            m_services.authorizer->cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_unlockThread.join();
    }
    // An active saver means a volume change is still waiting to be stored; it is stored now,
    // before the settings objects and the timer go.
    if (m_volumeSaver && m_volumeSaver->isActive())
        saveVolume();
    saveFrame();
    if (m_timer)
        m_timer->stop();
    m_preferences.reset();
    // The table views borrow the models: detach them before the models go.
    m_ui->songTableView->setModel(nullptr);
    m_ui->playlistTableView->setModel(nullptr);
    m_library.reset();
    m_playlist.reset();
    m_favorites.reset();
    m_currentSong.reset();
    m_timer.reset();
}

void AppController::start() {
    JW_ASSERT(m_library && m_ui->songTableView && m_ui->playlistTableView && m_ui->searchField);
    JW_ASSERT(m_ui->progressSlider);
    JW_ASSERT(m_ui->volumeSlider);
    // Start-up's own steps, each guarded like an action: a failed check shows the
    // "Exception" alert and the jukebox starts all the same.
    guarded([&] { remindOfDonations(); });
    setProgressHidden(true);
    guarded([&] {
        loadLibrary();
        loadFavorites();
    });
    // Set before valueChanged is connected below, so restoring the volume does not count as a
    // change by the user. Rounding matters: with a maximum of 100, 0.57 can come out just under
    // 57, which truncation would turn into 56.
    m_ui->volumeSlider->setValue(qRound(Preferences::volume() * m_ui->volumeSlider->maximum()));

    QTableView* songs = m_ui->songTableView;
    // setModel() gives the view a new selection model, so the connection to selectionModel()
    // further down must come after this line.
    songs->setModel(m_library.get());
    songs->setSelectionMode(QAbstractItemView::SingleSelection);
    songs->setSelectionBehavior(QAbstractItemView::SelectRows);
    songs->horizontalHeader()->setSectionsClickable(true);
    songs->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    const int rowHeight = fontMetrics().height() + 8;
    songs->verticalHeader()->setDefaultSectionSize(rowHeight);
    m_ui->playlistTableView->verticalHeader()->setDefaultSectionSize(rowHeight);
    m_ui->splitter->setStretchFactor(0, 3);
    m_ui->splitter->setStretchFactor(1, 2);
    songs->horizontalHeader()->setSortIndicatorShown(false);
    connect(songs->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        guarded([&] {
            // Sorting comes first because indicatorOrder() is read from the library afterwards; if
            // the sort throws, the old indicator stays.
            m_library->sortByColumn(column);
            // The header carries one indicator, so the previous column loses its own.
            QHeaderView* header = m_ui->songTableView->horizontalHeader();
            header->setSortIndicatorShown(true);
            header->setSortIndicator(column, m_library->indicatorOrder());
        });
    });
    connect(songs->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = m_ui->songTableView->selectionModel()->selectedRows();
        // An empty selection is passed on as row -1.
        m_library->selectRow(rows.size() == 1 ? rows.first().row() : -1);
    });
    connect(songs, &QTableView::doubleClicked, this, [this] { guarded([&] { addSong(); }); });
    // Ctrl+F goes to the search field from anywhere in the window.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        m_ui->searchField->setFocus();
        m_ui->searchField->selectAll();
    });
    // Return on the selected song queues it, as a double-click does.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        // WidgetShortcut limits the key to the table having the focus, so Return typed in the
        // search field queues nothing. Key_Enter is the keypad's key.
        auto* queueKey =
            new QShortcut(QKeySequence(key), songs, nullptr, nullptr, Qt::WidgetShortcut);
        connect(queueKey, &QShortcut::activated, this, [this] { guarded([&] { addSong(); }); });
    }
    wireQueueTable();

    m_timer = std::make_unique<QTimer>();
    JW_ASSERT_TEXT(m_timer, "timer");
    m_timer->setInterval(1000);
    connect(m_timer.get(), &QTimer::timeout, this, [this] { guarded([&] { timeout(); }); });
    m_timer->start();

    connect(m_ui->searchField, &QLineEdit::textChanged, this,
            [this] { guarded([&] { search(m_ui->searchField); }); });
    connect(m_ui->reloadAction, &QAction::triggered, this, [this] { guarded([&] { reload(); }); });
    connect(m_ui->preferencesAction, &QAction::triggered, this,
            [this] { guarded([&] { preferences(); }); });
    m_ui->reloadButton->setDefaultAction(m_ui->reloadAction);
    m_ui->preferencesButton->setDefaultAction(m_ui->preferencesAction);
    connect(m_ui->quitMenuItem, &QAction::triggered, this,
            [this] { guarded([&] { m_services.desktop->quit(); }); });
    connect(m_ui->playButton, &QPushButton::clicked, this,
            [this] { guarded([&] { togglePlay(); }); });
    // Uses toggled, which also fires when code checks the button, so the text follows the state
    // however it changes. togglePlay() hangs on clicked, which setChecked() does not emit.
    connect(m_ui->playButton, &QPushButton::toggled, this, [this](bool on) {
        m_ui->playButton->setText(on ? QStringLiteral("Pause") : QStringLiteral("Play"));
    });
    connect(m_ui->forwardButton, &QPushButton::clicked, this,
            [this] { guarded([&] { forward(); }); });
    connect(m_ui->lockButton, &QPushButton::clicked, this,
            [this] { guarded([&] { toggleLock(); }); });
    if (!m_services.authorizer) {
        m_ui->lockButton->setEnabled(false);
        m_ui->lockButton->setToolTip(
            QStringLiteral("Lock mode needs an administrator's authorization service"));
    }
    connect(m_ui->volumeSlider, &QSlider::valueChanged, this,
            [this] { guarded([&] { changeVolume(m_ui->volumeSlider); }); });
    // valueChanged fires for moves made by code as well as by the user; the flag keeps the tick's
    // own updates from being taken for a seek.
    connect(m_ui->progressSlider, &QSlider::valueChanged, this, [this] {
        if (!m_settingProgress)
            guarded([&] { progressSliderChanged(); });
    });

    // No edit has happened yet to emit textChanged, so the first search is run by hand.
    guarded([&] { search(m_ui->searchField); });

    QByteArray frame = frameStore().value(FrameName).toByteArray();
    if (frame.isEmpty()) // kept in the settings file by earlier versions; read, never written
        frame =
            QSettings(Preferences::fileName(), QSettings::IniFormat).value(FrameName).toByteArray();
    // With an empty array this changes nothing, and the window keeps its default place and size.
    restoreGeometry(frame);

    guarded([&] { startUpdateCheck(); });
    // Must follow the toggled connection above, which turns the button's text to "Pause".
    m_ui->playButton->setChecked(true);
    guarded([&] { next(); });
}

void AppController::wireQueueTable() {
    QTableView* queue = m_ui->playlistTableView;
    queue->setModel(m_playlist.get());
    queue->horizontalHeader()->setStretchLastSection(true);
    queue->setDragEnabled(true);
    queue->setAcceptDrops(true);
    queue->setDropIndicatorShown(true);
    queue->setDragDropMode(QAbstractItemView::InternalMove);
    queue->setDefaultDropAction(Qt::MoveAction);
    // After a move drag Qt's item view removes the rows still selected from the model; a selection
    // cleared on the drop leaves none for it to remove.
    connect(m_playlist.get(), &Playlist::dropped, queue, &QTableView::clearSelection);
}

// Expands a leading tilde as a shell does: "~/a.xml" gives the home folder plus "/a.xml", and
// "~guest/a.xml" gives that user's home folder plus "/a.xml". A tilde further in is left alone.
QString AppController::expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    // A length of -1 takes everything to the end. For "~guest/a.xml" the slash is at 6, so 5
    // characters are taken; for "~/a.xml" it is at 1, so none are and the name is empty.
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    // getpwnam() returns null for an unknown user, and the path is then returned as it came. The
    // entry lives in storage that later calls may overwrite, so its folder is copied at once.
    const passwd* entry = getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return path;
    return QString::fromLocal8Bit(entry->pw_dir) + rest;
}

// Only a count of exactly 1 goes without the "s": 0 gives "0 songs", 1 gives "1 song". The noun
// must be Latin-1.
QString AppController::countText(qint64 count, const char* noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun),
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

void AppController::loadLibrary() {
    JW_ASSERT(m_library);
    const QString path = expandTilde(Preferences::path());
    m_library->loadFile(path);
    // A library that cannot be read keeps the songs there were, and says why until a good
    // one is read.
    QString message;
    if (m_library->lastLoadFailed())
        message = QStringLiteral("The library could not be read: %1 (%2)")
                      .arg(m_library->lastLoadError(), QDir::toNativeSeparators(path));
    else if (m_library->lastLoadEndedEarly())
        message = QStringLiteral("The library file ends early: only the songs read whole are "
                                 "shown (%1)")
                      .arg(QDir::toNativeSeparators(path));
    // After a good load the message is empty, which clears and hides any earlier one.
    showMessage(m_ui->libraryMessageLabel, message);
    showText(m_ui->songCountTextField, countText(m_library->count(), "song"));
}

// The search is run again last, so the text in the field is applied to the newly read songs.
void AppController::reload() {
    loadLibrary();
    loadFavorites();
    search(m_ui->searchField);
}

void AppController::preferences() {
    // The window is made on first use and then kept, so saveFailed is connected once and a failure
    // is reported once.
    if (!m_preferences) {
        m_preferences = std::make_unique<Preferences>(this);
        connect(m_preferences.get(), &Preferences::saveFailed, this,
                &AppController::showSettingsNotSaved);
    }
    m_preferences->showWindow();
}

// The library's path may be among the changed settings, and loadLibrary() reads it anew, so a full
// reload picks it up.
void AppController::preferencesDidChange() {
    reload();
}

void AppController::showSettingsNotSaved(const QString& reason) {
    const QString message = QStringLiteral("The settings could not be saved: %1 (%2)")
                                .arg(reason, QDir::toNativeSeparators(Preferences::fileName()));
    showMessage(m_ui->settingsMessageLabel, message);
}

// An empty message hides the label and prints nothing. The library and the settings have labels of
// their own, so neither message overwrites the other.
void AppController::showMessage(QLabel* label, const QString& message) {
    if (!message.isEmpty())
        std::fprintf(stderr, "jukewarden: %s\n", qUtf8Printable(message));
    showText(label, message);
    label->setVisible(!message.isEmpty());
}

void AppController::saveFrame() {
    // The store is a local object; QSettings writes pending changes to disk when it is destroyed
    // at the end of this method.
    QSettings settings = frameStore();
    settings.setValue(FrameName, saveGeometry());
}

void AppController::closeEvent(QCloseEvent* event) {
    // Checked before anything else, so a refused close saves no geometry and never reaches the
    // base class.
    if (isLocked()) {
        event->ignore(); // a kiosk's window stays
        return;
    }
    saveFrame();
    QMainWindow::closeEvent(event);
}
