// Lock mode: the window as a kiosk that only an administrator unlocks.
#include "MainWindow.h"

#include "core/Jukebox.h"
#include "ui/Preferences.h"
#include "ui_MainWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QWindowStateChangeEvent>

bool MainWindow::isLocked() const {
    return m_jukebox->isLocked();
}

void MainWindow::toggleLock() {
    if (m_jukebox->isLocked())
        m_jukebox->requestUnlock();
    else if (lockEvenIfNobodyCanUnlock())
        m_jukebox->lock();
    showLocked(); // a refused click leaves the button as the jukebox is
}

bool MainWindow::lockEvenIfNobodyCanUnlock() {
    // Locked, the window takes the screen and the keyboard: where no administrator can be
    // asked, the owner would be shut out of their own desktop, so they are asked first.
    const QString why = m_jukebox->unlockImpossibleBecause();
    if (why.isEmpty())
        return true;
    const QString question = QStringLiteral("Nobody can unlock this jukebox from its screen: %1. "
                                            "Lock anyway? %2")
                                 .arg(why, Jukebox::howToEndALockedJukebox());
    // "Cancel" is the default and the one Escape presses.
    enum { LockAnyway, Cancel };
    return m_services.desktop->runAlert(this, QStringLiteral("Lock"), question,
                                        {QStringLiteral("Lock Anyway"), QStringLiteral("Cancel")},
                                        Cancel) == LockAnyway;
}

void MainWindow::showLocked() {
    const bool locked = m_jukebox->isLocked();
    m_ui->lockButton->setChecked(locked);
    // No second request while an administrator is asked.
    m_ui->lockButton->setEnabled(m_jukebox->canLock() && !m_jukebox->isUnlocking());
    const bool playback = m_jukebox->canControlPlayback();
    const bool editing = m_jukebox->canEditQueue();
    m_ui->quitAction->setEnabled(m_jukebox->canQuit());
    m_ui->playButton->setEnabled(playback);
    m_ui->progressSlider->setEnabled(playback);
    m_ui->forwardButton->setEnabled(playback);
    // Beyond the window's own controls: the owner's settings and the file chooser, and
    // reordering the queue, which would let a guest jump it.
    m_ui->preferencesAction->setEnabled(!locked);
    if (locked) {
        m_ui->queueTableView->clearSelection();
        if (m_preferences)
            m_preferences->hide();
        m_services.desktop->closeAlerts(); // the donation reminder is not for guests
    }
    // The jukebox says whether the queue may be edited; its model then offers no drag.
    m_ui->queueTableView->setSelectionMode(editing ? QAbstractItemView::ExtendedSelection
                                                   : QAbstractItemView::NoSelection);
    m_ui->removeFromQueueAction->setEnabled(editing);
    showAsPublicScreen(locked);
    // Only the owner gives the guests' page a new address.
    m_newGuestAddress->setVisible(!locked && !m_guestCode->isHidden());
    m_ui->clearQueueAction->setEnabled(editing);
    if (m_undoClearAction)
        m_undoClearAction->setEnabled(editing && m_undoTimer.isActive());
    // The owner's menu on a song; a guest gets no context menu at all.
    for (QAction* action : m_ui->songTableView->actions())
        action->setEnabled(!locked);
    // Guests get what a guest needs: no reload, no file's path, and no context menu (each is
    // a popup that would hold, and then give up, the keyboard).
    m_ui->reloadAction->setEnabled(!locked);
    // Installing again only moves the filter to the front.
    if (locked)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
    // Locked where nobody can unlock: the window says how it ends.
    const QString unlockMessage =
        locked && !m_jukebox->unlockImpossibleBecause().isEmpty()
            ? m_jukebox->unlockProblem() + QLatin1Char(' ') + Jukebox::howToEndALockedJukebox()
            : m_jukebox->unlockProblem();
    showMessage(m_ui->unlockMessageLabel, unlockMessage,
                unlockMessage != m_ui->unlockMessageLabel->text());
    showLibraryMessage(false);
    showSettingsMessage(false);
    showGuestPage(m_guestPageAddress);
}

void MainWindow::showAsPublicScreen(bool shown) {
    // Larger type everywhere in the window (the now-playing line keeps its own, larger still).
    QFont font = QApplication::font(this);
    if (shown)
        font.setPointSizeF(font.pointSizeF() * 1.35);
    m_ui->centralWidget->setFont(font);
    const int rowHeight = std::max(shown ? 44 : 0, QFontMetrics(font).height() + 8);
    for (QTableView* table : {m_ui->songTableView, m_ui->queueTableView})
        table->verticalHeader()->setDefaultSectionSize(rowHeight);
    for (QAbstractButton* button : m_ui->centralWidget->findChildren<QAbstractButton*>())
        button->setMinimumHeight(shown ? 44 : 0);
    m_ui->addToQueueButton->setMinimumHeight(44);
    // The owner's buttons are off while locked: guests do not see them, and the larger type
    // keeps within the screen.
    m_ui->reloadButton->setHidden(shown);
    m_ui->preferencesButton->setHidden(shown);
    keepNowPlayingHeight();
}

void MainWindow::keepNowPlayingHeight() {
    // An empty line takes the height of a full one, so nothing below moves when a song starts.
    for (QLabel* label : {m_ui->nowPlayingLabel, m_ui->nextLabel}) {
        // A long name is cut at the window's edge rather than widening the window past the
        // screen.
        QSizePolicy policy = label->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        policy.setHorizontalStretch(1);
        label->setSizePolicy(policy);
        const QString text = label->text();
        label->setText(QStringLiteral("Ág"));
        label->setMinimumHeight(label->sizeHint().height());
        label->setText(text);
    }
    m_ui->playerLayout->setStretchFactor(m_ui->nowPlayingLayout, 1);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu && isLocked())
        return true;
    // Tab into the song table: its first row becomes the current one, so Return queues it.
    if (watched == m_ui->songTableView && event->type() == QEvent::FocusIn) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        QTableView* songs = m_ui->songTableView;
        if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) &&
            !songs->selectionModel()->hasSelection() && songs->model()->rowCount() > 0)
            songs->setCurrentIndex(songs->model()->index(0, 0));
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // A kiosk's window is never minimised.
    if (event->type() == QEvent::WindowStateChange && isLocked() && isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
}
