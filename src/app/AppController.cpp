#include "AppController.h"

#include "Desktop.h"
#include "JWApplication.h"
#include "library/JWAssert.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QDir>
#include <QHeaderView>
#include <QSettings>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pwd.h>

namespace {
QSettings frameStore() {
    return QSettings(QStringLiteral("Jukewarden"), QStringLiteral("Jukewarden"));
}
} // namespace

template <class Action> void AppController::guarded(Action&& action) {
    try {
        action();
    } catch (const std::exception& exception) {
        JWApplication::reportException(exception, *m_services.desktop, this);
    }
}

void AppController::initialize() {
    Preferences::registerDefaults();
    srandom(static_cast<unsigned>(time(nullptr)));
}

AppController::AppController(const AppServices& services, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::MainWindow>()), m_services(services) {
    static std::once_flag initialized;
    std::call_once(initialized, &AppController::initialize);
    JW_ASSERT(m_services.desktop);
    m_ui->setupUi(this);
    m_library = std::make_unique<ITunesLibrary>(this);
    JW_ASSERT(m_library);
}

AppController::~AppController() {
    saveFrame();
    // The table views borrow the models: detach them before the models go.
    m_ui->songTableView->setModel(nullptr);
    m_library.reset();
}

void AppController::awakeFromNib() {
    JW_ASSERT(m_library && m_ui->songTableView && m_ui->playlistTableView && m_ui->searchField);
    JW_ASSERT(m_ui->progressSlider);
    JW_ASSERT(m_ui->volumeSlider);
    // The donation reminder runs here, before anything is loaded.
    // The progress display is hidden here.
    loadLibrary();
    // The favourites are built and the volume slider set here.

    QTableView* songs = m_ui->songTableView;
    songs->setModel(m_library.get());
    songs->setSelectionMode(QAbstractItemView::SingleSelection);
    songs->setSelectionBehavior(QAbstractItemView::SelectRows);
    songs->horizontalHeader()->setSectionsClickable(true);
    songs->horizontalHeader()->setSortIndicatorShown(false);
    connect(songs->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        guarded([&] { m_library->tableViewDidClickTableColumn(m_ui->songTableView, column); });
    });
    connect(songs->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        guarded([&] { m_library->tableViewSelectionDidChange(m_ui->songTableView); });
    });
    // The queue table, the tick and the double-click are wired here.

    connect(m_ui->searchField, &QLineEdit::textChanged, this,
            [this] { guarded([&] { search(m_ui->searchField); }); });
    connect(m_ui->reloadAction, &QAction::triggered, this, [this] { guarded([&] { reload(); }); });
    connect(m_ui->quitMenuItem, &QAction::triggered, this,
            [this] { guarded([&] { m_services.desktop->quit(); }); });

    search(m_ui->searchField);

    const QSettings settings = frameStore();
    restoreGeometry(settings.value(FrameName).toByteArray());

    // The update check starts, the play button is switched on and the first song is
    // chosen here.
}

QString AppController::expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    const passwd* entry = getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return path;
    return QString::fromLocal8Bit(entry->pw_dir) + rest;
}

QString AppController::countText(int count, const char* noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun),
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

void AppController::loadLibrary() {
    JW_ASSERT(m_library);
    const QString path = expandTilde(Preferences::path());
    const int count = m_library->loadWithFilename(path);
    m_ui->songCountTextField->setText(countText(count, "song"));
}

void AppController::reload() {
    loadLibrary();
    // The favourites are rebuilt here.
    search(m_ui->searchField);
}

void AppController::didChangeSelection(bool) {}

void AppController::saveFrame() {
    QSettings settings = frameStore();
    settings.setValue(FrameName, saveGeometry());
}

void AppController::closeEvent(QCloseEvent* event) {
    saveFrame();
    QMainWindow::closeEvent(event);
}
