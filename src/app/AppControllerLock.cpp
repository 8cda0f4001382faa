// Lock mode: the window as a kiosk that only an administrator unlocks.
#include "AppController.h"

#include "library/JWAssert.h"
#include "lock/Authorizer.h"
#include "lock/JWAuthentication.h"
#include "lock/JWFinderLock.h"
#include "queue/Playlist.h"
#include "ui_MainWindow.h"

#include <QWindowStateChangeEvent>

bool AppController::isLocked() const {
    return m_ui->lockButton->isChecked();
}

void AppController::toggleLock() {
    JW_ASSERT(m_ui->lockButton && m_finderLock && m_ui->volumeSlider);
    JW_ASSERT(m_ui->playButton && m_ui->forwardButton);
    JW_ASSERT(m_ui->quitMenuItem);
    if (m_ui->lockButton->isChecked()) {
        m_finderLock->lock(); // the window locks whether or not the session could
        m_ui->quitMenuItem->setEnabled(false);
        m_ui->playButton->setEnabled(false);
        m_ui->progressSlider->setEnabled(false);
        m_ui->forwardButton->setEnabled(false);
        m_playlist->setEnabled(false);
        m_ui->playlistTableView->clearSelection();
        // Beyond the window's own controls: the owner's settings and the file chooser, and
        // reordering the queue, which would let a guest jump it.
        m_ui->preferencesAction->setEnabled(false);
        if (m_preferences)
            m_preferences->hide();
        m_ui->playlistTableView->setDragDropMode(QAbstractItemView::NoDragDrop);
    } else {
        m_ui->lockButton->setEnabled(false);
        m_ui->lockButton->setChecked(true); // locked until an administrator says otherwise
        if (m_unlockThread.joinable())
            m_unlockThread.join(); // the last attempt is over: its outcome was picked up
        m_unlockRunning.store(true, std::memory_order_relaxed);
        m_unlockThread = std::thread([this] { unlockRoutine(); });
    }
    emit songChanged(); // the media controls follow what is enabled
}

void AppController::unlockRoutine() {
    JW_ASSERT(m_ui->lockButton && m_authentication);
    m_unlockWorked.store(m_authentication->authorize(), std::memory_order_release);
    m_unlockFinished.store(true, std::memory_order_release);
    m_unlockRunning.store(false, std::memory_order_release);
}

void AppController::unlockCompletion() {
    if (!m_unlockFinished.load(std::memory_order_acquire))
        return;
    m_unlockFinished.store(false, std::memory_order_relaxed);
    if (m_unlockWorked.load(std::memory_order_acquire)) {
        m_finderLock->unlock();
        m_authentication->deauthorize();
        m_ui->quitMenuItem->setEnabled(true);
        m_ui->forwardButton->setEnabled(true);
        m_ui->playButton->setEnabled(true);
        m_ui->progressSlider->setEnabled(true);
        m_playlist->setEnabled(true);
        m_ui->preferencesAction->setEnabled(true);
        m_ui->playlistTableView->setDragDropMode(QAbstractItemView::InternalMove);
        m_ui->lockButton->setChecked(false);
    } else {
        m_ui->lockButton->setChecked(true);
    }
    m_ui->lockButton->setEnabled(true);
    emit songChanged();
}

void AppController::endSession() {
    if (m_finderLock && m_finderLock->locked())
        m_finderLock->unlock();
}

void AppController::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // A kiosk's window is never minimised.
    if (event->type() == QEvent::WindowStateChange && isLocked() && isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
}
