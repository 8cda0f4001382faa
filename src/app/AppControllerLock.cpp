// Lock mode: the window as a kiosk that only an administrator unlocks.
#include "AppController.h"

#include "core/Jukebox.h"
#include "library/JWAssert.h"
#include "lock/Authorizer.h"
#include "lock/JWAuthentication.h"
#include "lock/JWFinderLock.h"
#include "settings/Preferences.h"
#include "ui_MainWindow.h"

#include <QWindowStateChangeEvent>

bool AppController::isLocked() const {
    return m_jukebox->isLocked();
}

void AppController::toggleLock() {
    if (!m_jukebox->isLocked()) {
        m_finderLock->lock(); // the window locks whether or not the session could
        m_jukebox->setLocked(true);
        return;
    }
    if (m_unlockRunning.load(std::memory_order_acquire))
        return; // an administrator is being asked already
    m_ui->lockButton->setEnabled(false);
    m_ui->lockButton->setChecked(true); // locked until an administrator says otherwise
    if (m_unlockThread.joinable())
        m_unlockThread.join(); // the last attempt is over: its outcome was handed back
    m_unlockRunning.store(true, std::memory_order_relaxed);
    m_unlockThread = std::thread([this] { unlockRoutine(); });
}

void AppController::showLocked(bool locked) {
    m_ui->lockButton->setChecked(locked);
    m_ui->quitMenuItem->setEnabled(!locked);
    m_ui->playButton->setEnabled(!locked);
    m_ui->progressSlider->setEnabled(!locked);
    m_ui->forwardButton->setEnabled(!locked);
    // Beyond the window's own controls: the owner's settings and the file chooser, and
    // reordering the queue, which would let a guest jump it.
    m_ui->preferencesAction->setEnabled(!locked);
    if (locked) {
        m_ui->playlistTableView->clearSelection();
        if (m_preferences)
            m_preferences->hide();
    }
    m_ui->playlistTableView->setDragDropMode(locked ? QAbstractItemView::NoDragDrop
                                                    : QAbstractItemView::InternalMove);
}

// On the unlock thread: asks, then hands the answer back to the window's thread.
void AppController::unlockRoutine() {
    m_unlockWorked.store(m_authentication->authorize(), std::memory_order_release);
    QMetaObject::invokeMethod(this, &AppController::unlockCompletion, Qt::QueuedConnection);
    m_unlockRunning.store(false, std::memory_order_release);
}

void AppController::unlockCompletion() {
    if (m_unlockWorked.load(std::memory_order_acquire)) {
        m_finderLock->unlock();
        m_authentication->deauthorize();
        m_jukebox->setLocked(false);
    }
    m_ui->lockButton->setChecked(m_jukebox->isLocked());
    m_ui->lockButton->setEnabled(true);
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
