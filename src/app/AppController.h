#pragma once

#include "MediaObject.h"
#include "library/ITunesLibrary.h"
#include "settings/Preferences.h"
#include "update/JWVersionReader.h"

#include <QMainWindow>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <thread>

class Authorizer;
class Desktop;
class JWAuthentication;
class JWFinderLock;
class MediaOpener;
class SystemLock;
class Playlist;
class QLabel;
class QLineEdit;
class QSlider;
class QTimer;

namespace Ui {
class MainWindow;
}

// The platform services the controller borrows; each must outlive it.
struct AppServices {
    Desktop* desktop = nullptr;
    MediaOpener* mediaOpener = nullptr;
    // The product page: the donation reminder opens it, the update check reads it.
    QString productPage = defaultProductPage();
    // Lock mode; without an authorizer the lock button stays off and disabled, since
    // nothing could unlock the window.
    Authorizer* authorizer = nullptr;
    SystemLock* systemLock = nullptr;

    static QString defaultProductPage();
};

// The main window and the heart of the jukebox: start-up, the library and the song
// table, search, and everything the window's controls do.
class AppController : public QMainWindow, public PreferencesDelegate, public VersionReaderDelegate {
    Q_OBJECT
public:
    static inline const QString FrameName = QStringLiteral("The Jukewarden Main Window");
    static const QString Version; // this jukebox's version, "1.7"

    explicit AppController(const AppServices& services, QWidget* parent = nullptr);
    ~AppController() override;

    // Once per process, before the first controller: setting defaults and the random seed.
    static void initialize();

    // Wires the window to the library and starts the jukebox; call once after creation.
    void start();
    void loadLibrary();
    void reload();
    void preferences();
    void preferencesDidChange() override;
    // The owner's settings file could not be written: the window says so, and why.
    void showSettingsNotSaved(const QString& reason);

    // The play loop.
    void next();
    std::unique_ptr<MediaObject> nextFavorite(SongPtr* song);
    void timeout();
    void forward();
    void togglePlay();

    // The displays.
    void setProgressHidden(bool hidden);
    void setPlaylistLabel();
    void updateProgressSlider();
    void progressSliderChanged();
    void changeVolume(QSlider* sender);
    // Stores the volume now, if it is waiting to be stored.
    void saveVolume();

    // Queueing, search and favourites.
    void addSong();
    void search(QLineEdit* sender);
    void loadFavorites();

    // Lock mode.
    void toggleLock();
    void unlockRoutine();
    void unlockCompletion();
    bool isLocked() const;
    // The process is ending (a signal): the session the lock took is given back without
    // asking anyone, since nobody is left to keep it. The window stays as it is.
    void endSession();

    // The donation reminder, the update check and its report.
    void remindOfDonations();
    void startUpdateCheck();
    void versionRead(JWVersionReader* reader, const JWError* error) override;
    // Opens an http or https address from outside in the browser; anything else is refused.
    bool openWebAddress(const QString& address);

    Ui::MainWindow* ui() const { return m_ui.get(); }
    // Counts the songs started, so each gets an identity of its own.
    quint64 songNumber() const { return m_songNumber; }
    const MediaTime& maxTime() const { return m_maxTime; }

    ITunesLibrary* library() const { return m_library.get(); }
    Playlist* playlist() const { return m_playlist.get(); }
    Playlist* favorites() const { return m_favorites.get(); }
    MediaObject* currentSong() const { return m_currentSong.get(); }
    const SongPtr& currentSongRecord() const { return m_currentSongRecord; }
    int playCount() const { return m_playCount; }
    QTimer* timer() const { return m_timer.get(); }
    Preferences* preferencesWindow() const { return m_preferences.get(); }
    JWAuthentication* authentication() const { return m_authentication.get(); }
    JWFinderLock* finderLock() const { return m_finderLock.get(); }
    JWVersionReader* versionReader() const { return m_versionReader.get(); }
    static double sliderVolume(const QSlider* slider);
    static QString expandTilde(const QString& path);
    static QString countText(qint64 count, const char* noun);

signals:
    // A song started, or nothing plays any more.
    void songChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Runs a user action; a failed check inside it shows the "Exception" alert.
    template <class Action> void guarded(Action&& action);
    // Sets a label's text, and the same as its accessible description.
    static void showText(QLabel* label, const QString& text);
    // A message line of the window: shown, and on standard error, or hidden when empty.
    void showMessage(QLabel* label, const QString& message);
    void saveFrame();

    std::unique_ptr<MediaObject> open(const SongPtr& song);
    static int toSliderValue(qint64 value) { return int(std::clamp<qint64>(value, 0, INT_MAX)); }
    void wireQueueTable();

    std::unique_ptr<Ui::MainWindow> m_ui;
    AppServices m_services;
    std::unique_ptr<Preferences> m_preferences;
    MediaTime m_currentTime;
    MediaTime m_maxTime;
    std::unique_ptr<QTimer> m_timer;
    QTimer* m_volumeSaver = nullptr; // stores the volume once the slider rests
    std::unique_ptr<MediaObject> m_currentSong;
    SongPtr m_currentSongRecord; // the song that m_currentSong plays
    std::unique_ptr<ITunesLibrary> m_library;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Playlist> m_favorites;
    std::unique_ptr<JWAuthentication> m_authentication;
    std::unique_ptr<JWFinderLock> m_finderLock;
    // Handed from the unlock thread to the tick: m_unlockWorked is written first, then
    // m_unlockFinished with release; the tick reads them in the other order with acquire.
    std::atomic<bool> m_unlockFinished{false};
    std::atomic<bool> m_unlockWorked{false};
    std::atomic<bool> m_unlockRunning{false}; // from the thread's start until it has answered
    std::thread m_unlockThread;               // at most one, joined before the next starts
    int m_playCount = 0;
    quint64 m_songNumber = 0;
    bool m_settingProgress = false; // the tick, not the user, is moving the progress slider
    // Held from the start of the update check until its report.
    std::unique_ptr<JWVersionReader> m_versionReader;
};
