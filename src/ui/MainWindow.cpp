#include "MainWindow.h"
#include "util/OwnerNotices.h"

#include "Application.h"
#include "Desktop.h"
#include "core/Jukebox.h"
#include "library/ITunesLibrary.h"
#include "queue/Queue.h"
#include "settings/Settings.h"
#include "ui/Preferences.h"
#include "ui/QrCode.h"
#include "ui_MainWindow.h"
#include "util/Check.h"
#include "util/Paths.h"
#include "util/TimeText.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QShortcut>

#include <QVBoxLayout>
#include <array>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {
// What the program keeps for itself (the window's place and size) lives apart from the
// owner's settings, which it writes only when the owner changes one.
QString frameStoreFile() {
    return Paths::stateFolder() + QStringLiteral("/state.conf");
}

// An INI file, or null when something other than a file stands in its place (a FIFO would
// hold the program for ever): then it is neither read nor written.
std::unique_ptr<QSettings> iniFile(const QString& file) {
    if (!Paths::isRegularOrAbsent(file))
        return nullptr;
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

int sliderValue(qint64 value) {
    return int(std::clamp<qint64>(value, 0, INT_MAX));
}

// The lengths and start times take what their widest text needs, measured once (a table of a
// million rows is never measured).
void fixedWidth(QTableView* table, int column, const QString& widest) {
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(column, QHeaderView::Fixed);
    const QString title = table->model()->headerData(column, Qt::Horizontal).toString();
    header->resizeSection(column, std::max(header->fontMetrics().horizontalAdvance(title),
                                           table->fontMetrics().horizontalAdvance(widest)) +
                                      3 * table->fontMetrics().averageCharWidth());
}
} // namespace

MainWindow::MainWindow(Jukebox* jukebox, Settings* settings, const WindowServices& services,
                       QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>()), m_jukebox(jukebox),
      m_settings(settings), m_services(services) {
    JW_ASSERT(m_jukebox && m_settings && m_services.desktop);
    m_ui->setupUi(this);
    // The position row keeps its place while hidden, so nothing under the guest's pointer
    // moves when a song starts or stops.
    for (QWidget* widget :
         {static_cast<QWidget*>(m_ui->elapsedLabel), static_cast<QWidget*>(m_ui->progressSlider),
          static_cast<QWidget*>(m_ui->remainingLabel)}) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
    }
    // A refusal is read at a glance, then gets out of the way.
    m_messageTimer.setSingleShot(true);
    m_messageTimer.setInterval(std::chrono::seconds(6));
    connect(&m_messageTimer, &QTimer::timeout, m_ui->messageLabel, &QWidget::hide);
    QFont messageFont = m_ui->messageLabel->font();
    messageFont.setBold(true);
    m_ui->messageLabel->setFont(messageFont);
    // What plays is read from across the room.
    QFont nowPlayingFont = m_ui->nowPlayingLabel->font();
    nowPlayingFont.setPointSizeF(nowPlayingFont.pointSizeF() * 1.6);
    nowPlayingFont.setBold(true);
    m_ui->nowPlayingLabel->setFont(nowPlayingFont);
    QFont addFont = m_ui->addToQueueButton->font();
    addFont.setPointSizeF(addFont.pointSizeF() * 1.25);
    m_ui->addToQueueButton->setFont(addFont);
    m_ui->addToQueueButton->setMinimumHeight(44);
    keepNowPlayingHeight();
    m_ui->coverLabel->setFixedSize(72, 72);
    showCover();
    // The guests' page: a code a phone reads from a few steps away, and its address.
    m_guestCode = new QLabel(this);
    m_guestCode->setObjectName(QStringLiteral("guestPageCode"));
    m_guestCode->setAccessibleName(QStringLiteral("Guest page QR code"));
    m_guestAddress = new QLabel(this);
    m_guestAddress->setObjectName(QStringLiteral("guestPageAddress"));
    m_guestAddress->setAccessibleName(QStringLiteral("Guest page address"));
    m_guestAddress->setTextFormat(Qt::PlainText);
    m_guestAddress->setWordWrap(true);
    m_guestAddress->setMaximumWidth(220);
    m_newGuestAddress = new QPushButton(QStringLiteral("New Address"), this);
    m_newGuestAddress->setObjectName(QStringLiteral("newGuestPageAddressButton"));
    m_newGuestAddress->setAccessibleName(QStringLiteral("New guest page address"));
    m_newGuestAddress->setToolTip(
        QStringLiteral("A new address for the guests' page: pages opened before stop working"));
    connect(m_newGuestAddress, &QPushButton::clicked, this, [this] {
        if (!isLocked())
            emit newGuestPageAddressRequested();
    });
    auto* guestPage = new QVBoxLayout;
    guestPage->addWidget(m_guestCode, 0, Qt::AlignHCenter);
    guestPage->addWidget(m_guestAddress);
    guestPage->addWidget(m_newGuestAddress, 0, Qt::AlignHCenter);
    m_ui->playerLayout->addLayout(guestPage);
    showGuestPage({});
    m_positionTimer.setInterval(250);
    connect(&m_positionTimer, &QTimer::timeout, this, &MainWindow::showTimes);
}

void MainWindow::showGuestPageProblem(const QString& problem) {
    m_guestPageProblem = problem;
    showGuestPage(m_guestPageAddress);
}

void MainWindow::showGuestPage(const QString& address) {
    const QImage code = address.isEmpty() ? QImage() : qrCodeImage(address, 3);
    m_guestCode->setVisible(!code.isNull());
    m_guestAddress->setVisible(!code.isNull() || !m_guestPageProblem.isEmpty());
    m_newGuestAddress->setVisible(!code.isNull() && !isLocked());
    m_guestPageAddress = address;
    if (code.isNull()) {
        showText(m_guestAddress, m_guestPageProblem);
        return;
    }
    m_guestCode->setPixmap(QPixmap::fromImage(code));
    QString text = QStringLiteral("Queue from your phone: ") + address;
    // The owner who set a token and finds a new code each start learns why, beside the code.
    if (!isLocked() && m_settings->guestTokenRefused())
        text += QStringLiteral("\nThe guests' token in the settings was refused (it must be 16 to "
                               "64 letters and digits): this code changes at every start");
    showText(m_guestAddress, text);
}

MainWindow::~MainWindow() {
    saveFrame();
    m_preferences.reset();
    // The table views borrow the jukebox's models: detach them first.
    m_ui->songTableView->setModel(nullptr);
    m_ui->queueTableView->setModel(nullptr);
}

void MainWindow::start() {
    // Start-up's own steps, each guarded like an action: a failed check shows the
    // "Exception" alert and the jukebox starts all the same.
    setProgressHidden(true);
    wireJukebox();
    reload();
    showLibraryMessage(false);
    showQueue();
    m_showingJukebox = true;
    m_ui->volumeSlider->setValue(qRound(m_jukebox->volume() * m_ui->volumeSlider->maximum()));
    m_showingJukebox = false;
    wireSongTable();
    wireQueueTable();
    wireControls();
    showLocked();
    if (!m_jukebox->canLock())
        m_ui->lockButton->setToolTip(
            QStringLiteral("Lock mode needs an administrator's authorization service"));

    const std::unique_ptr<QSettings> store = iniFile(frameStoreFile());
    QByteArray frame = store ? store->value(FrameName).toByteArray() : QByteArray();
    if (frame.isEmpty()) { // kept in the settings file by earlier versions; read, never written
        if (const std::unique_ptr<QSettings> old = iniFile(m_settings->fileName()))
            frame = old->value(FrameName).toByteArray();
    }
    restoreFrame(frame);

    guarded([&] { startUpdateCheck(); });
    guarded([&] { m_jukebox->play(); });
    showState();
    // A machine that starts with nobody at it comes up locked, and waits for nobody.
    if (m_jukebox->locksAtStart())
        guarded([&] { m_jukebox->lock(); });
    // The reminder only once the window is up and the music plays, and never on a locked
    // jukebox.
    QMetaObject::invokeMethod(
        this, [this] { guarded([&] { remindOfDonations(); }); }, Qt::QueuedConnection);
}

void MainWindow::wireJukebox() {
    connect(m_jukebox, &Jukebox::currentSongChanged, this, &MainWindow::showCurrentSong);
    connect(m_jukebox, &Jukebox::stateChanged, this, &MainWindow::showState);
    connect(m_jukebox, &Jukebox::queueChanged, this, &MainWindow::showQueue);
    connect(m_jukebox, &Jukebox::durationChanged, this, &MainWindow::showTimes);
    connect(m_jukebox, &Jukebox::seeked, this, &MainWindow::showTimes);
    connect(m_jukebox, &Jukebox::lockedChanged, this, &MainWindow::showLocked);
    connect(m_jukebox, &Jukebox::unlockingChanged, this, &MainWindow::showLocked);
    connect(m_jukebox, &Jukebox::unlockProblemChanged, this, &MainWindow::showLocked);
    connect(m_jukebox, &Jukebox::libraryLoaded, this, [this] { showLibraryMessage(); });
    connect(m_jukebox, &Jukebox::locationsResolved, this, &MainWindow::showNotFound);
    connect(m_jukebox, &Jukebox::settingsNotSaved, this, &MainWindow::showSettingsNotSaved);
    connect(m_settings, &Settings::changed, this, [this] {
        showSettingsMessage(false);
        showGuestPage(m_guestPageAddress);
    });
    connect(m_jukebox, &Jukebox::nextSongChanged, this, &MainWindow::showNextSong);
    connect(m_jukebox, &Jukebox::coverChanged, this, &MainWindow::showCover);
    // A song queued while the files were looked for, and not found after all.
    // A song refused once its file search ended was asked for a while ago: the message names it.
    // What happened away from the window, told on standard error, shows here too while the
    // owner is at it.
    connect(&OwnerNotices::instance(), &OwnerNotices::told, this, [this](const QString& line) {
        if (isLocked())
            return;
        showText(m_ui->messageLabel, line);
        m_ui->messageLabel->setVisible(true);
        m_messageTimer.start();
    });
    connect(m_jukebox, &Jukebox::songRefused, this,
            [this](const SongPtr& song, Jukebox::Enqueued why) {
                showRefusal(song, why, QStringLiteral("“%1”: ").arg(song->name()));
            });
    connect(&m_updateCheck, &UpdateCheck::available, this,
            [this](const QString& version, const QString& download, const QString& info) {
                if (!isLocked())
                    guarded([&] { offerUpdate(version, download, info); });
            });
    connect(m_jukebox, &Jukebox::volumeChanged, this, [this](double volume) {
        m_showingJukebox = true;
        m_ui->volumeSlider->setValue(qRound(volume * m_ui->volumeSlider->maximum()));
        m_showingJukebox = false;
    });
}

void MainWindow::wireSongTable() {
    QTableView* songs = m_ui->songTableView;
    songs->setModel(m_jukebox->songTable());
    songs->installEventFilter(this);
    songs->setSelectionMode(QAbstractItemView::SingleSelection);
    songs->setSelectionBehavior(QAbstractItemView::SelectRows);
    songs->horizontalHeader()->setSectionsClickable(true);
    songs->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    fixedWidth(songs, 3, QStringLiteral("00:00"));
    const int rowHeight = fontMetrics().height() + 8;
    songs->verticalHeader()->setDefaultSectionSize(rowHeight);
    m_ui->queueTableView->verticalHeader()->setDefaultSectionSize(rowHeight);
    m_ui->splitter->setStretchFactor(0, 3);
    m_ui->splitter->setStretchFactor(1, 2);
    songs->horizontalHeader()->setSortIndicatorShown(false);
    connect(songs->horizontalHeader(), &QHeaderView::sectionClicked, this, [=, this](int column) {
        guarded([&] {
            if (!m_jukebox->sortSongs(column))
                return;
            // The header carries one indicator, so the previous column loses its own.
            QHeaderView* header = songs->horizontalHeader();
            header->setSortIndicatorShown(true);
            header->setSortIndicator(column, m_jukebox->library().indicatorOrder());
        });
    });
    connect(songs, &QTableView::doubleClicked, this, [this] { guarded([&] { addSong(); }); });
    // On a touch screen: a tap selects, the large button queues.
    connect(m_ui->addToQueueButton, &QPushButton::clicked, this,
            [this] { guarded([&] { addSong(); }); });
    connect(songs->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        m_ui->addToQueueButton->setEnabled(m_ui->songTableView->selectionModel()->hasSelection());
    });
    // The owner's right-click on a song: queue it, or let it jump the queue.
    auto* addAction = new QAction(QStringLiteral("Add to queue"), songs);
    addAction->setObjectName(QStringLiteral("addSongAction"));
    connect(addAction, &QAction::triggered, this, [this] { guarded([&] { addSong(); }); });
    auto* playNextAction = new QAction(QStringLiteral("Play next"), songs);
    playNextAction->setObjectName(QStringLiteral("playNextAction"));
    connect(playNextAction, &QAction::triggered, this, [this] { guarded([&] { playNext(); }); });
    songs->addAction(addAction);
    songs->addAction(playNextAction);
    songs->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Ctrl+F goes to the search field from anywhere in the window.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        m_ui->searchField->setFocus();
        m_ui->searchField->selectAll();
    });
    // Return on the selected song queues it, as a double-click does.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        auto* queueKey =
            new QShortcut(QKeySequence(key), songs, nullptr, nullptr, Qt::WidgetShortcut);
        connect(queueKey, &QShortcut::activated, this, [this] { guarded([&] { addSong(); }); });
    }
    connect(m_ui->searchField, &QLineEdit::textChanged, this,
            [this](const QString& text) { guarded([&] { m_jukebox->search(text); }); });
    // In a large library the songs are found off the window's thread, and counted once shown.
    connect(&m_jukebox->library(), &ITunesLibrary::searched, this, &MainWindow::showSongCount);
}

void MainWindow::wireQueueTable() {
    QTableView* queue = m_ui->queueTableView;
    queue->setModel(m_jukebox->queueTable());
    queue->setSelectionMode(QAbstractItemView::ExtendedSelection);
    queue->setSelectionBehavior(QAbstractItemView::SelectRows);
    queue->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    fixedWidth(queue, 1, QStringLiteral("00:00"));
    fixedWidth(queue, 2, QStringLiteral("in 00 min"));
    queue->setDragEnabled(true);
    queue->setAcceptDrops(true);
    queue->setDropIndicatorShown(true);
    queue->setDragDropMode(QAbstractItemView::InternalMove);
    queue->setDefaultDropAction(Qt::MoveAction);
    connect(&m_jukebox->queue(), &Queue::dropped, queue, &QTableView::clearSelection);
    // The owner takes songs off the queue: Delete or Backspace, or the context menu.
    m_ui->removeFromQueueAction->setShortcuts(
        {QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    m_ui->removeFromQueueAction->setShortcutContext(Qt::WidgetShortcut);
    queue->addAction(m_ui->removeFromQueueAction);
    queue->addAction(m_ui->clearQueueAction);
    queue->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(m_ui->removeFromQueueAction, &QAction::triggered, this, [this] {
        guarded([&] {
            QList<int> rows;
            for (const QModelIndex& index :
                 m_ui->queueTableView->selectionModel()->selectedIndexes())
                rows << index.row(); // each row once, whichever of its cells are selected
            if (rows.isEmpty() || !m_jukebox->removeFromQueue(rows))
                m_services.desktop->beep();
        });
    });
    connect(m_ui->clearQueueAction, &QAction::triggered, this, [this] {
        guarded([&] {
            if (!m_jukebox->clearQueue()) {
                m_services.desktop->beep();
                return;
            }
            // Undone with Ctrl+Z (or the queue's menu) for a while.
            m_undoClearAction->setEnabled(true);
            m_undoTimer.start();
            m_messageTimer.stop();
            showText(m_ui->messageLabel, UndoClearText);
            m_ui->messageLabel->setVisible(true);
        });
    });
    m_undoClearAction = new QAction(QStringLiteral("Undo clear queue"), this);
    m_undoClearAction->setObjectName(QStringLiteral("undoClearQueueAction"));
    m_undoClearAction->setShortcut(QKeySequence::Undo);
    m_undoClearAction->setEnabled(false);
    addAction(m_undoClearAction); // Ctrl+Z anywhere in the window
    queue->addAction(m_undoClearAction);
    m_undoTimer.setSingleShot(true);
    m_undoTimer.setInterval(UndoClearTime);
    connect(&m_undoTimer, &QTimer::timeout, this, [this] {
        m_undoClearAction->setEnabled(false);
        if (m_ui->messageLabel->text() == UndoClearText)
            m_ui->messageLabel->hide();
    });
    connect(m_undoClearAction, &QAction::triggered, this, [this] {
        guarded([&] {
            m_undoTimer.stop();
            m_undoClearAction->setEnabled(false);
            if (m_ui->messageLabel->text() == UndoClearText)
                m_ui->messageLabel->hide();
            if (!m_jukebox->undoClearQueue())
                m_services.desktop->beep();
        });
    });
}

void MainWindow::wireControls() {
    connect(m_ui->reloadAction, &QAction::triggered, this, &MainWindow::reload);
    connect(m_ui->preferencesAction, &QAction::triggered, this,
            [this] { guarded([&] { preferences(); }); });
    m_ui->reloadButton->setDefaultAction(m_ui->reloadAction);
    m_ui->preferencesButton->setDefaultAction(m_ui->preferencesAction);
    connect(m_ui->quitAction, &QAction::triggered, this,
            [this] { guarded([&] { m_jukebox->requestQuit(); }); });
    // Whoever asked (this window, the media keys, the guests' page), the jukebox said yes.
    connect(m_jukebox, &Jukebox::quitRequested, this, [this] { m_services.desktop->quit(); });
    connect(m_ui->playButton, &QPushButton::clicked, this, [this] {
        guarded([&] { m_jukebox->togglePlay(); });
        showState(); // a refused click leaves the button as the jukebox is
    });
    connect(m_ui->playButton, &QPushButton::toggled, this, [this](bool on) {
        m_ui->playButton->setText(on ? QStringLiteral("Pause") : QStringLiteral("Play"));
    });
    connect(m_ui->forwardButton, &QPushButton::clicked, this,
            [this] { guarded([&] { m_jukebox->skip(); }); });
    connect(m_ui->lockButton, &QPushButton::clicked, this,
            [this] { guarded([&] { toggleLock(); }); });
    connect(m_ui->volumeSlider, &QSlider::valueChanged, this, [this](int value) {
        if (!m_showingJukebox)
            m_jukebox->setVolume(double(value) / m_ui->volumeSlider->maximum());
    });
    connect(m_ui->progressSlider, &QSlider::valueChanged, this, [this](int value) {
        if (!m_showingJukebox)
            guarded([&] { m_jukebox->seek(value); });
    });
    // F11: full screen and back, without locking (a locked window is full screen already).
    auto* fullScreen = new QShortcut(QKeySequence(Qt::Key_F11), this);
    connect(fullScreen, &QShortcut::activated, this, [this] {
        if (!isLocked())
            setWindowState(windowState() ^ Qt::WindowFullScreen);
    });
    // Tab goes from the search to the songs, Add to queue, the queue, then the transport and
    // the owner's buttons; the tables pass it on rather than moving between their cells.
    m_ui->songTableView->setTabKeyNavigation(false);
    m_ui->queueTableView->setTabKeyNavigation(false);
    const std::array<QWidget*, 11> order = {
        m_ui->searchField, m_ui->songTableView, m_ui->addToQueueButton, m_ui->queueTableView,
        m_ui->playButton,  m_ui->forwardButton, m_ui->progressSlider,   m_ui->volumeSlider,
        m_ui->lockButton,  m_ui->reloadButton,  m_ui->preferencesButton};
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);
}

QString MainWindow::countText(qint64 count, const char* noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun),
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

SongPtr MainWindow::selectedSong() const {
    const QModelIndexList rows = m_ui->songTableView->selectionModel()->selectedRows();
    return rows.size() == 1 ? m_jukebox->library().songAt(rows.first().row()) : SongPtr();
}

void MainWindow::playNext() {
    const SongPtr song = selectedSong();
    if (!song)
        return;
    if (const Jukebox::Enqueued answer = m_jukebox->playNext(song);
        answer != Jukebox::Enqueued::Queued) {
        showRefusal(song, answer);
        return;
    }
    m_ui->songTableView->clearSelection();
}

void MainWindow::addSong() {
    const SongPtr song = selectedSong();
    if (!song)
        return;
    const Jukebox::Enqueued answer = m_jukebox->enqueue(song);
    if (answer != Jukebox::Enqueued::Queued && answer != Jukebox::Enqueued::Pending) {
        showRefusal(song, answer); // the song stays selected, so the guest sees which
        return;
    }
    m_ui->songTableView->clearSelection();
    m_ui->searchField->setFocus();
}

void MainWindow::showRefusal(const SongPtr& song, Jukebox::Enqueued why, const QString& prefix) {
    m_services.desktop->beep(); // silent on many machines: the message says it too
    const QString text = prefix + m_jukebox->refusalText(why, song);
    showText(m_ui->messageLabel, text);
    m_ui->messageLabel->setVisible(!text.isEmpty());
    m_messageTimer.start();
    QAccessibleEvent event(m_ui->messageLabel, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

void MainWindow::showText(QLabel* label, const QString& text) {
    label->setText(text);
    // The accessible name says what the label is ("Now playing"); screen readers read its
    // text from the description.
    label->setAccessibleDescription(text);
}

void MainWindow::setProgressHidden(bool hidden) {
    m_ui->progressSlider->setHidden(hidden);
    m_ui->remainingLabel->setHidden(hidden);
    m_ui->elapsedLabel->setHidden(hidden);
}

void MainWindow::showCurrentSong() {
    const SongPtr& song = m_jukebox->currentSong();
    setProgressHidden(!song);
    showText(m_ui->nowPlayingLabel,
             song ? QStringLiteral("%1 - %2").arg(song->artist(), song->name()) : QString());
    showTimes(); // the new song's times at once, not the last song's
    showNextSong();
}

void MainWindow::showCover() {
    // Scaled once per song, to the row's height; a neutral note when the song has none.
    const int side = m_ui->coverLabel->height() > 0 ? m_ui->coverLabel->height() : 64;
    QImage cover = m_jukebox->cover();
    const bool placeholder = cover.isNull();
    if (placeholder) {
        cover = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        cover.fill(palette().color(QPalette::Mid));
        QPainter painter(&cover);
        QFont font = painter.font();
        font.setPixelSize(side * 2 / 3);
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::Base));
        painter.drawText(cover.rect(), Qt::AlignCenter, QStringLiteral("\u266A"));
    }
    m_ui->coverLabel->setPixmap(QPixmap::fromImage(
        cover.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    m_ui->coverLabel->setAccessibleDescription(placeholder ? QStringLiteral("No cover")
                                                           : QStringLiteral("Cover"));
}

void MainWindow::showNextSong() {
    const SongPtr next = m_jukebox->nextSong();
    showText(m_ui->nextLabel,
             next ? QStringLiteral("Next: %1 - %2").arg(next->artist(), next->name()) : QString());
}

void MainWindow::showState() {
    const Jukebox::State state = m_jukebox->state();
    // "Pause" only while a song plays: idle or paused, the button offers to play.
    m_ui->playButton->setChecked(state == Jukebox::State::Playing);
    if (state == Jukebox::State::Playing)
        m_positionTimer.start();
    else
        m_positionTimer.stop();
    showTimes();
}

void MainWindow::showQueue() {
    const Queue& queue = m_jukebox->queue();
    showText(m_ui->queueLengthLabel, countText(queue.count(), "song") + QStringLiteral(", ") +
                                         Queue::lengthText(queue.duration(), true));
}

void MainWindow::showTimes() {
    if (!m_jukebox->currentSong())
        return;
    const qint64 position = m_jukebox->position();
    const qint64 length = m_jukebox->duration();
    const qint64 elapsedSeconds = position / 1000;
    const qint64 remaining = std::max<qint64>(0, length / 1000 - elapsedSeconds);
    if (!m_ui->progressSlider->isSliderDown()) {
        m_showingJukebox = true;
        m_ui->progressSlider->setMaximum(sliderValue(length));
        m_ui->progressSlider->setValue(sliderValue(position));
        m_showingJukebox = false;
    }
    showText(m_ui->elapsedLabel, minutesAndSeconds(elapsedSeconds));
    showText(m_ui->remainingLabel, QLatin1Char('-') + minutesAndSeconds(remaining));
}

void MainWindow::showNotFound() {
    const int missing = m_jukebox->notFoundCount();
    showText(m_ui->notFoundLabel,
             missing > 0 ? countText(missing, "song") + QStringLiteral(" not found") : QString());
    m_ui->notFoundLabel->setVisible(missing > 0);
}

void MainWindow::reload() {
    guarded([&] { m_jukebox->reload(); });
    showSongCount(); // "Loading…"
}

void MainWindow::showSongCount() {
    showText(m_ui->songCountLabel, m_jukebox->isReadingLibrary()
                                       ? QStringLiteral("Loading…")
                                       : countText(m_jukebox->library().tableCount(), "song"));
}

void MainWindow::preferences() {
    if (!m_preferences) {
        m_preferences = std::make_unique<Preferences>(m_settings);
        connect(m_preferences.get(), &Preferences::saveFailed, this,
                &MainWindow::showSettingsNotSaved);
        connect(m_preferences.get(), &Preferences::closed, this, &MainWindow::reload);
    }
    m_preferences->showWindow(this);
}

void MainWindow::showSettingsNotSaved(const QString& reason) {
    m_settingsProblem = reason;
    showSettingsMessage();
}

void MainWindow::showLibraryMessage(bool report) {
    showMessage(m_ui->libraryMessageLabel, m_jukebox->libraryMessage(), report);
}

void MainWindow::showSettingsMessage(bool report) {
    QStringList lines;
    if (!m_settingsProblem.isEmpty()) {
        QString saved =
            QStringLiteral("The settings could not be saved: %1").arg(m_settingsProblem);
        if (!isLocked()) // where the owner's files lie is not for guests
            saved += QStringLiteral(" (%1)").arg(QDir::toNativeSeparators(m_settings->fileName()));
        if (report)
            std::fprintf(stderr, "jukewarden: %s\n", qUtf8Printable(saved));
        lines << saved;
    }
    // What is wrong in the file is the owner's to read: said on standard error once each time
    // it changes, and shown while unlocked.
    const QStringList problems = m_settings->problems();
    if (problems != m_reportedSettingsProblems) {
        for (const QString& problem : problems)
            if (!m_reportedSettingsProblems.contains(problem))
                std::fprintf(stderr, "jukewarden: settings: %s\n", qUtf8Printable(problem));
        m_reportedSettingsProblems = problems;
    }
    if (!isLocked())
        for (const QString& problem : problems)
            lines << QStringLiteral("Settings: %1").arg(problem);
    showMessage(m_ui->settingsMessageLabel, lines.join(QLatin1Char('\n')), false);
}

void MainWindow::showMessage(QLabel* label, const QString& message, bool report) {
    if (!message.isEmpty() && report)
        std::fprintf(stderr, "jukewarden: %s\n", qUtf8Printable(message));
    showText(label, message);
    label->setVisible(!message.isEmpty());
}

void MainWindow::saveFrame() {
    // Only the owner's own frame: a locked or full-screen window would come back covering the
    // screen, or larger than it, at the next start.
    if (isLocked() || isFullScreen() || (windowState() & Qt::WindowFullScreen))
        return;
    if (const std::unique_ptr<QSettings> store = iniFile(frameStoreFile()))
        store->setValue(FrameName, saveGeometry());
}

void MainWindow::restoreFrame(const QByteArray& frame) {
    if (!restoreGeometry(frame))
        return;
    setWindowState(windowState() & ~Qt::WindowFullScreen);
    // A frame stored on a larger screen (or a screen since gone) is made to fit this one.
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown)
        return;
    const QRect available = shown->availableGeometry();
    QRect frameRect = geometry();
    frameRect.setSize(frameRect.size().boundedTo(available.size()));
    frameRect.moveLeft(
        std::clamp(frameRect.left(), available.left(), available.right() + 1 - frameRect.width()));
    frameRect.moveTop(
        std::clamp(frameRect.top(), available.top(), available.bottom() + 1 - frameRect.height()));
    setGeometry(frameRect);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!m_jukebox->canQuit()) {
        event->ignore(); // a kiosk's window stays
        return;
    }
    saveFrame();
    QMainWindow::closeEvent(event);
}
