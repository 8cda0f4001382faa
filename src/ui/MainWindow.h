#pragma once

#include "Application.h"
#include "Desktop.h"
#include "core/Jukebox.h"
#include "library/Song.h"
#include "update/UpdateCheck.h"

#include <QMainWindow>
#include <QTimer>

#include <chrono>
#include <memory>

class Desktop;
class Jukebox;
class Settings;
class Preferences;
class QAction;
class QLabel;
class QPushButton;

namespace Ui {
class MainWindow;
}

// The platform services the window borrows; each must outlive it.
struct WindowServices {
    Desktop* desktop = nullptr;
    // The product page: the donation reminder opens it, the update check reads it.
    QString productPage = defaultProductPage();

    static QString defaultProductPage();
};

// The main window: a view of the jukebox (borrowed) that shows its state and forwards what
// the guest and the owner do. It also shows the donation reminder and the update offer.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static inline const QString FrameName = QStringLiteral("The Jukewarden Main Window");
    static const QString Version; // this jukebox's version, "1.7"

    // The jukebox and the settings the preferences edit are borrowed.
    MainWindow(Jukebox* jukebox, Settings* settings, const WindowServices& services,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Reads the library and starts the music; call once after creation.
    void start();
    // Opens the preferences window, or brings it to the front.
    void preferences();
    bool isLocked() const;
    Preferences* preferencesWindow() const { return m_preferences.get(); }
    // The check for a newer version: started with the window, offered only while unlocked
    // (taking the update ends the program, and with it the kiosk).
    UpdateCheck& updateCheck() { return m_updateCheck; }
    // The guests' page's address, as a QR code and as text, locked or not; empty: hidden.
    void showGuestPage(const QString& address);
    // Why the guests' page has no code (it cannot listen), shown where the code would be;
    // empty: nothing to say.
    void showGuestPageProblem(const QString& problem);

signals:
    // The owner asks for a new address (a new access token): pages opened with the old one
    // stop working.
    void newGuestPageAddressRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // While locked: no context menu anywhere in the program.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The owner's settings file could not be written: the window says so, and why.
    void showSettingsNotSaved(const QString& reason);
    // The messages of the last problem, anew (for the owner, or for guests while locked);
    // report: also on standard error.
    void showSettingsMessage(bool report = true);
    void showLibraryMessage(bool report = true);
    // Queues the song selected in the table, as a double-click does.
    void addSong();
    // Lock mode: locks, or asks an administrator to unlock.
    void toggleLock();
    // The donation reminder, the update check and its report.
    void remindOfDonations();
    void startUpdateCheck();
    // A newer version: the owner may take it (the program quits), read about it, or wait.
    void offerUpdate(const QString& version, const QString& download, const QString& info);
    // Opens an http or https address from outside in the browser; anything else is refused.
    bool openWebAddress(const QString& address);
    static QString countText(qint64 count, const char* noun);
    // Runs a user action; a failed check inside it shows the "Exception" alert.
    template <class Action> void guarded(Action&& action);
    // Sets a label's text, and the same as its accessible description.
    static void showText(QLabel* label, const QString& text);
    void showNextSong();
    void showCover();
    void keepNowPlayingHeight();
    // Locked, the window is a public screen: larger type, rows and buttons a finger can hit.
    void showAsPublicScreen(bool shown);
    // Beeps, and says why for a few seconds (accessible name "Message").
    // Asks the owner, when nobody could unlock, whether to lock all the same.
    bool lockEvenIfNobodyCanUnlock();
    // The selected song jumps the queue (the owner's right-click).
    void playNext();
    // The one song selected in the song table, if exactly one is.
    SongPtr selectedSong() const;
    void showRefusal(const SongPtr& song, Jukebox::Enqueued why, const QString& prefix = {});
    // A message line of the window: shown, and (report) on standard error, or hidden when
    // empty.
    void showMessage(QLabel* label, const QString& message, bool report = true);
    // The window's place and size, kept apart from the owner's settings.
    void saveFrame();
    void restoreFrame(const QByteArray& frame);
    void wireSongTable();
    void wireQueueTable();
    void wireControls();
    void wireJukebox();

    // What the jukebox tells.
    void showCurrentSong();
    void showState();
    void showQueue();
    void showTimes();
    void showLocked();
    // Reads the library again; the song count says "Loading…" until it is read.
    void reload();
    // The songs listed, or "Loading…" while the library file is read.
    void showSongCount();
    void showNotFound();
    void setProgressHidden(bool hidden);

    std::unique_ptr<Ui::MainWindow> m_ui;
    Jukebox* m_jukebox;
    Settings* m_settings;
    UpdateCheck m_updateCheck;
    WindowServices m_services;
    std::unique_ptr<Preferences> m_preferences;
    // Refreshes the position while a song plays; the music never waits for it.
    QTimer m_positionTimer;
    QLabel* m_guestCode = nullptr;            // the guests' page's QR code
    QLabel* m_guestAddress = nullptr;         // and its address
    QPushButton* m_newGuestAddress = nullptr; // the owner's, while unlocked
    static inline const QString UndoClearText =
        QStringLiteral("The queue was cleared. Undo (Ctrl+Z) brings it back.");
    static constexpr std::chrono::seconds UndoClearTime{10};
    QAction* m_undoClearAction = nullptr; // offered for UndoClearTime after a clear
    QTimer m_undoTimer;
    QTimer m_messageTimer;                  // hides the message
    bool m_showingJukebox = false;          // the jukebox, not the user, is moving a slider
    QString m_settingsProblem;              // why the settings could not be saved, the last time
    QStringList m_reportedSettingsProblems; // what was last said of the settings file's values
    QString m_guestPageProblem;             // why there is no code, if it cannot listen
    QString m_guestPageAddress;             // the guests' page shown, if any
};

template <class Action> void MainWindow::guarded(Action&& action) {
    try {
        action();
    } catch (const std::exception& exception) {
        Application::reportException(exception, *m_services.desktop, this);
    }
}
