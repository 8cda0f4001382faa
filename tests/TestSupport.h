#pragma once

#include "core/Jukebox.h"
#include "library/ITunesLibrary.h"
#include "library/LocationResolver.h"
#include "lock/Authorizer.h"
#include "lock/Kiosk.h"
#include "player/AudioProcess.h"
#include "player/Player.h"
#include "queue/Queue.h"
#include "queue/QueueStore.h"
#include "settings/Settings.h"
#include "ui/Desktop.h"
#include "ui/MainWindow.h"
#include "util/Executor.h"
#include "util/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

// Every test runs with its own empty home and settings folder and the offscreen platform,
// so no test touches a real home folder or display.
#define JW_TEST_MAIN_APP(TestClass, AppClass)                                                      \
    int main(int argc, char** argv) {                                                              \
        QTemporaryDir home;                                                                        \
        qputenv("HOME", home.path().toLocal8Bit());                                                \
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());                      \
        qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());                                     \
        qputenv("XDG_STATE_HOME", (home.path() + "/.local/state").toLocal8Bit());                  \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                                        \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                               \
        prepareAudioProcess(); /* as the program's main does */                                    \
        AppClass app(argc, argv);                                                                  \
        QCoreApplication::setOrganizationName("Jukewarden");                                       \
        QCoreApplication::setApplicationName("Jukewarden");                                        \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#define JW_TEST_MAIN(TestClass) JW_TEST_MAIN_APP(TestClass, QApplication)

// A folder whose files never answer, as on a network share whose server is gone: whatever looks
// at one of the names waits in the kernel until the folder goes. Needs FUSE (root, or a user
// allowed /dev/fuse) and python3-fusepy; check ready() and skip without them.
class HangingFolder {
public:
    explicit HangingFolder(const QStringList& names) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || !QFile::exists("/usr/bin/fusermount3"))
            return;
        m_fs.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_fs.start(
            "/usr/bin/python3",
            QStringList{qEnvironmentVariable("JW_TEST_DATA") + "/../hanging-fs.py", m_dir.path()} +
                names);
        for (int i = 0; i < 100 && m_fs.state() != QProcess::NotRunning && !mounted(); ++i)
            QThread::msleep(50);
    }
    ~HangingFolder() { end(); }
    // Unmounted lazily and its server killed: every wait on it ends with an error.
    void end() {
        if (m_fs.state() == QProcess::NotRunning)
            return;
        QProcess::execute("/usr/bin/fusermount3", {"-u", "-z", m_dir.path()});
        m_fs.kill();
        m_fs.waitForFinished(5000);
    }
    bool ready() const { return mounted(); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    bool mounted() const {
        QFile mounts("/proc/self/mounts");
        return mounts.open(QIODevice::ReadOnly) &&
               mounts.readAll().contains(" " + QFile::encodeName(m_dir.path()) + " fuse");
    }
    QTemporaryDir m_dir;
    QProcess m_fs;
};

// While it lives, this process cannot write files beyond the given size: a write that would
// fails as on a full disk (EFBIG, "File too large"), without the signal that would end it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_previous(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit tiny = m_old;
        tiny.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_previous);
    }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_old {};
    void (*m_previous)(int);
    bool m_set = false;
};

// Records what the controller asks of the desktop and answers alerts from a script.
class FakeDesktop : public Desktop {
public:
    struct Alert {
        QString title, message;
        QStringList buttons;
        int defaultButton = 0;
        bool waited = true; // runAlert: the caller waited for the answer
    };
    std::vector<Alert> alerts;
    std::deque<int> answers; // button index per alert; 0 when empty
    int beeps = 0, quits = 0;
    QList<QUrl> opened;
    bool openSucceeds = true;

    int runAlert(QWidget*, const QString& title, const QString& message, const QStringList& buttons,
                 int defaultButton = 0) override {
        alerts.push_back({title, message, buttons, defaultButton, true});
        return nextAnswer(defaultButton);
    }
    // Answered as soon as the program goes back to its event loop.
    void showAlert(QWidget* parent, const QString& title, const QString& message,
                   const QStringList& buttons, std::function<void(int)> answered) override {
        alerts.push_back({title, message, buttons, 0, false});
        const int answer = nextAnswer(0);
        QMetaObject::invokeMethod(
            parent ? static_cast<QObject*>(parent) : qApp,
            [this, answer, answered = std::move(answered), serial = m_closed] {
                if (serial == m_closed)
                    answered(answer);
            },
            Qt::QueuedConnection);
    }
    void closeAlerts() override { ++m_closed; }
    void beep() override { ++beeps; }
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return openSucceeds;
    }
    void quit() override { ++quits; }

private:
    int nextAnswer(int otherwise) {
        if (answers.empty())
            return otherwise;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    int m_closed = 0; // alerts shown before the last closeAlerts are never answered
};

// One track as iTunes writes it; empty arguments leave the key out.
inline QByteArray trackXml(int id, const QByteArray& name, const QByteArray& artist,
                           const QByteArray& album, const QByteArray& time,
                           const QByteArray& location) {
    QByteArray xml = "\t\t<key>" + QByteArray::number(id) + "</key>\n\t\t<dict>\n" +
                     "\t\t\t<key>Track ID</key><integer>" + QByteArray::number(id) + "</integer>\n";
    if (!name.isNull())
        xml += "\t\t\t<key>Name</key><string>" + name + "</string>\n";
    if (!artist.isNull())
        xml += "\t\t\t<key>Artist</key><string>" + artist + "</string>\n";
    if (!album.isNull())
        xml += "\t\t\t<key>Album</key><string>" + album + "</string>\n";
    xml += "\t\t\t<key>Genre</key><string>Rock</string>\n";
    if (!time.isNull())
        xml += "\t\t\t<key>Total Time</key><integer>" + time + "</integer>\n";
    if (!location.isNull())
        xml += "\t\t\t<key>Location</key><string>" + location + "</string>\n";
    return xml + "\t\t</dict>\n";
}

// A song of album "Album" whose file is named after it: "file://localhost/music/NAME.mp3".
inline QByteArray songXml(int id, const QByteArray& name, const QByteArray& artist, int ms) {
    return trackXml(id, name, artist, "Album", QByteArray::number(ms),
                    "file://localhost/music/" + name + ".mp3");
}

inline QByteArray libraryXml(const QByteArray& tracks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Major Version</key><integer>1</integer>\n\t<key>Tracks</key>\n\t<dict>\n" +
           tracks +
           "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict>\n"
           "\t\t\t<key>Name</key><string>Library</string>\n\t\t\t<key>Queue Items</key>\n"
           "\t\t\t<array>\n\t\t\t\t<dict>\n\t\t\t\t\t<key>Track ID</key><integer>1</integer>\n"
           "\t\t\t\t</dict>\n\t\t\t</array>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n";
}

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
    return path;
}

// A player that plays only when the test says so: finish() ends the song (the prepared next
// one takes over, as a real player's does), fail() makes it fail. Files named in missing fail
// when played. Reports come after the call that caused them, as a real player's do: the test
// lets them arrive with settle().
class FakePlayer : public Player {
public:
    std::set<QString> missing;             // file names that cannot be played
    std::map<QString, qint64> durationsMs; // by file name; 180 s otherwise
    QStringList played;                    // every file name that began to play, in order
    QStringList calls;                     // what the jukebox asked, in order
    QString file, nextFile;                // file names
    QString path;                          // of the last song played
    quint64 id = 0, nextId = 0;
    qint64 pos = 0, length = -1;
    double volume = -1;
    Track track, nextTrack; // as last handed over
    QStringList prepared;   // files the jukebox said would play before long
    bool levelling = false;
    int crossfade = -1;
    void setLevelling(bool on) override { levelling = on; }
    void setCrossfade(int seconds) override { crossfade = seconds; }

    using Player::play;
    using Player::setNext;
    void prepare(const QString& path) override { prepared << QFileInfo(path).fileName(); }
    void play(const Track& song) override {
        track = song;
        const QString& path = song.file;
        const quint64 songId = song.id;
        file = QFileInfo(path).fileName();
        this->path = path;
        id = songId;
        pos = 0;
        length = -1;
        nextFile.clear();
        nextId = 0;
        calls << "play " + file;
        setState(State::Playing);
        QMetaObject::invokeMethod(
            this, [this, songId] { begin(songId); }, Qt::QueuedConnection);
    }
    // A next song that cannot play fails soon after, as with a real player's check.
    void setNext(const Track& song) override {
        nextTrack = song;
        const QString& path = song.file;
        const quint64 songId = song.id;
        nextFile = path.isEmpty() ? QString() : QFileInfo(path).fileName();
        nextId = songId;
        if (missing.count(nextFile))
            QMetaObject::invokeMethod(
                this,
                [this, songId] {
                    if (nextId != songId)
                        return;
                    nextId = 0;
                    nextFile.clear();
                    emit failed(songId, QStringLiteral("missing"));
                },
                Qt::QueuedConnection);
    }
    void pause() override {
        calls << "pause";
        if (state() == State::Playing)
            setState(State::Paused);
    }
    void resume() override {
        calls << "resume";
        if (state() == State::Paused)
            setState(State::Playing);
    }
    void stop() override {
        calls << "stop";
        id = 0;
        file.clear();
        setState(State::Idle);
    }
    void seek(qint64 ms) override {
        calls << QString("seek %1").arg(ms);
        pos = ms;
    }
    void setVolume(double v) override { volume = v; }
    qint64 position() const override { return pos; }
    qint64 duration() const override { return length; }

    // Forgets every song and what the test set.
    void clear() {
        missing.clear();
        durationsMs.clear();
        played.clear();
        calls.clear();
        file.clear();
        path.clear();
        nextFile.clear();
        prepared.clear();
        id = nextId = 0;
        pos = 0;
        length = -1;
        volume = -1;
        setState(State::Idle);
    }
    static void settle() {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }
    // Time passes while playing.
    void advanceMs(qint64 ms) {
        if (state() == State::Playing)
            pos = std::min(pos + ms, length < 0 ? pos + ms : length);
    }
    // The song plays to its end; the next one, if prepared and playable, follows at once.
    void finish() {
        const quint64 ended = id;
        if (nextId && !missing.count(nextFile)) {
            track = nextTrack;
            file = nextFile;
            id = nextId;
            nextFile.clear();
            nextId = 0;
            pos = 0;
            played << file;
            length = lengthOf(file);
            emit this->ended(ended);
            emit started(id);
            emit durationChanged(length);
        } else {
            id = 0;
            file.clear();
            setState(State::Idle);
            emit this->ended(ended);
        }
    }
    void fail() {
        const quint64 failedId = id;
        id = 0;
        file.clear();
        setState(State::Idle);
        emit failed(failedId, QStringLiteral("broken"));
    }

private:
    qint64 lengthOf(const QString& name) const {
        const auto found = durationsMs.find(name);
        return found == durationsMs.end() ? 180000 : found->second;
    }
    void begin(quint64 songId) {
        if (songId != id)
            return; // replaced meanwhile
        if (missing.count(file)) {
            fail();
            return;
        }
        played << file;
        length = lengthOf(file);
        emit started(songId);
        emit durationChanged(length);
    }
};

// Answers on the unlock thread only once the test says what the administrator did; a stop
// ends the request unanswered, as with polkit.
class FakeAuthorizer : public Authorizer {
public:
    std::atomic<int> requests{0};
    QString lastRight;   // written before requests goes up
    QString unreachable; // set: the system cannot be asked, and this says why

    bool requestRight(const QString& right, std::stop_token stop, QString* why) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        lastRight = right;
        if (!unreachable.isEmpty()) {
            if (why)
                *why = unreachable;
            ++requests;
            return false;
        }
        ++requests;
        if (!m_cv.wait(lock, stop, [this] { return m_answers > 0; }))
            return false;
        --m_answers;
        return m_answer;
    }
    void answer(bool granted) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = granted;
        ++m_answers;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    int m_answers = 0;
    bool m_answer = false;
};

// Records the session steps lock mode takes.
class FakeKiosk : public Kiosk {
public:
    QStringList calls;
    bool screenTakes = true;
    bool quitSent = true;
    bool relaunches = true;

    bool holds = false; // the screen was taken and not given back

    bool takeScreen() override {
        calls << "take screen";
        holds = screenTakes;
        return screenTakes;
    }
    void releaseScreen() override {
        calls << "release screen";
        holds = false;
    }
    void grabKeyboard() override { calls << "grab keyboard"; }
    void releaseKeyboard() override { calls << "release keyboard"; }
    void inhibitSessionEnd() override { calls << "inhibit session end"; }
    void allowSessionEnd() override { calls << "allow session end"; }
    bool quitDesktop() override {
        calls << "quit desktop";
        return quitSent;
    }
    bool relaunchDesktop() override {
        calls << "relaunch desktop";
        return relaunches;
    }
    void hideOtherApplications() override { calls << "hide others"; }
    void showOtherApplications() override { calls << "show others"; }
};

inline const QStringList KioskLockSteps{"take screen", "grab keyboard", "inhibit session end",
                                        "quit desktop", "hide others"};
inline const QStringList KioskUnlockSteps{"relaunch desktop", "allow session end",
                                          "release keyboard", "release screen", "show others"};

// How many favourites the jukebox picked (for a jukebox, or a pointer to one).
template <typename J> int favouriteCount(const J& jukebox) {
    return (&*jukebox)->favouriteCount();
}

// What the jukebox stored for its next start (once the changes so far are written).
inline QueueStore::Contents storedQueue() {
    QCoreApplication::processEvents();
    QString error;
    std::optional<QueueStore::Contents> stored = QueueStore(QueueStore::defaultFile()).load(&error);
    if (!stored)
        qWarning("the stored queue cannot be read: %s", qPrintable(error));
    return stored.value_or(QueueStore::Contents{});
}

// Writes a setting into the file behind the settings' back, as the owner's editor would, and
// waits until they have read it again.
inline bool editedOnDisk(Settings* settings, const QString& key, const QVariant& value) {
    QSignalSpy changed(settings, &Settings::changed);
    QSettings(settings->fileName(), QSettings::IniFormat).setValue(key, value);
    return changed.wait(5000);
}

// Runs step, which reads the library again, and waits until the songs are listed (or the file
// failed) and their files were looked for.
// Waits until no more than count works that may hang are at work (those the test let go of
// have ended), then delivers what they sent back: what a test then sees is all there is.
inline bool hangingWorkSettlesTo(int count, int timeoutMs = 60000) {
    const bool settled =
        QTest::qWaitFor([count] { return Executor::mayHangAtWork() <= count; }, timeoutMs);
    QCoreApplication::processEvents();
    return settled;
}

// The same for the background pool: its searches and sorts have ended, their results delivered.
inline bool backgroundSettles(int timeoutMs = 60000) {
    const bool settled = Executor::background().waitForDone(timeoutMs);
    QCoreApplication::processEvents();
    return settled;
}

inline bool reloadedBy(Jukebox* jukebox, const std::function<void()>& step) {
    QSignalSpy resolved(jukebox, &Jukebox::locationsResolved);
    step();
    // The loader runs at a lower priority than the tests' own threads: a sanitizer build on a
    // busy machine takes its time.
    return resolved.wait(90000);
}
inline bool reloaded(Jukebox* jukebox) {
    return reloadedBy(jukebox, [jukebox] { jukebox->reload(); });
}

// A reader of a FIFO that reads the first stopAfter bytes, then holds the pipe open without
// reading (a snapserver that hangs). Opened at once, without waiting for a writer.
class StallingReader {
public:
    StallingReader(const QString& fifo, qint64 stopAfter)
        : m_fd(::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK)),
          m_notifier(m_fd, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this, stopAfter] {
            char buffer[4096];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got > 0)
                m_read += got;
            if (m_read >= stopAfter)
                m_notifier.setEnabled(false);
        });
    }
    ~StallingReader() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    qint64 bytesRead() const { return m_read; }
    // Whether the pipe is full (but for less than a write): the writer has sound it cannot
    // write.
    bool pipeFull() const {
        int waiting = 0;
        const int capacity = ::fcntl(m_fd, F_GETPIPE_SZ);
        return capacity > 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 &&
               waiting > capacity - 2 * 4096;
    }
    // Lets go of the pipe: what still waits on it is let go.
    void close() {
        m_notifier.setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    qint64 m_read = 0;
    QSocketNotifier m_notifier;
};

// The one way tests build a jukebox on a fake player, with the settings of the test's own
// home, a fake kiosk and an authorizer the test answers, and the window on it. The window goes
// before the jukebox, as in the program. A test may set kiosk and authorizer (null: none)
// before making them.
class JukeboxFixture {
public:
    FakeDesktop desktop;
    FakePlayer player;
    FakeKiosk fakeKiosk;
    std::unique_ptr<FakeAuthorizer> fakeAuthorizer = std::make_unique<FakeAuthorizer>();
    Kiosk* kiosk = &fakeKiosk;
    Authorizer* authorizer = fakeAuthorizer.get();
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Jukebox> jukebox;
    std::unique_ptr<QSignalSpy> updateChecks; // of the window's jukebox, from its start
    std::unique_ptr<MainWindow> window;

    ~JukeboxFixture() { reset(); }

    static void set(const QString& key, const QVariant& value) {
        QSettings(Settings::defaultFileName(), QSettings::IniFormat).setValue(key, value);
    }
    // A fresh jukebox with the library read.
    Jukebox* makeJukebox() {
        reset();
        provideMusic();
        settings = std::make_unique<Settings>();
        jukebox = std::make_unique<Jukebox>(&player, settings.get());
        jukebox->setLockServices(kiosk, authorizer);
        jukebox->storeQueueIn(QueueStore::defaultFile());
        if (!reloaded(jukebox.get()))
            qWarning("the library was not read in time");
        return jukebox.get();
    }
    // The songs' files, as a copied music folder holds them: an empty file for every song of
    // the library the settings name, in a folder beside the library file (where the jukebox
    // looks by default), under the song's own folder name unless that is "music". A test
    // removes one to make it missing.
    static void provideMusic() {
        const QString library = Paths::expandTilde(Settings().path());
        ITunesLibrary songs;
        songs.loadFile(library);
        const QString folder = QFileInfo(library).absolutePath() + "/music";
        QDir().mkpath(folder);
        for (const SongPtr& song : songs.songs()) {
            const QString path = LocationResolver::pathOf(song->path());
            QString name = path.section(QLatin1Char('/'), -1);
            const QString parent = path.section(QLatin1Char('/'), -2, -2);
            if (name.isEmpty())
                continue;
            if (!parent.isEmpty() && parent != "music") {
                QDir().mkpath(folder + "/" + parent);
                name = parent + "/" + name;
            }
            if (!QFileInfo::exists(folder + "/" + name))
                QFile(folder + "/" + name).open(QIODevice::WriteOnly);
        }
    }
    // Runs step, which reads the library again, and waits until it is read and its songs'
    // files were looked for.
    bool reloadedBy(const std::function<void()>& step) { return ::reloadedBy(jukebox.get(), step); }
    // A jukebox and its window, started and shown. The desktop and a product page that
    // refuses at once are filled in unless given.
    MainWindow* makeWindow(WindowServices services = {}) {
        reset();
        provideMusic();
        settings = std::make_unique<Settings>();
        jukebox = std::make_unique<Jukebox>(&player, settings.get());
        jukebox->setLockServices(kiosk, authorizer);
        jukebox->storeQueueIn(QueueStore::defaultFile());
        if (!services.desktop)
            services.desktop = &desktop;
        if (services.productPage == WindowServices::defaultProductPage())
            services.productPage = QStringLiteral("http://127.0.0.1:1/Jukewarden");
        window = std::make_unique<MainWindow>(jukebox.get(), settings.get(), services);
        updateChecks = std::make_unique<QSignalSpy>(&window->updateCheck(), &UpdateCheck::finished);
        const bool read = reloadedBy([this] {
            window->start();
            window->show();
        });
        if (!read)
            qWarning("the library was not read in time");
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("the window was not shown");
        return window.get();
    }
    // The update check the window started at its start has ended.
    bool updateCheckFinished() {
        return updateChecks && (updateChecks->count() > 0 || updateChecks->wait(10000));
    }
    void reset() {
        updateChecks.reset();
        window.reset();
        jukebox.reset();
        settings.reset();
        player.clear();
        QFile::remove(QueueStore::defaultFile()); // each jukebox starts with no queue to restore
        fakeKiosk.calls.clear();
        fakeKiosk.holds = false;
        // A fresh administrator: nothing asked, no answer waiting.
        const bool fake = authorizer == fakeAuthorizer.get();
        fakeAuthorizer = std::make_unique<FakeAuthorizer>();
        if (fake)
            authorizer = fakeAuthorizer.get();
        m_answered = 0;
    }
    // The administrator agrees (or not), and the answer reaches the jukebox.
    void answerUnlock(bool granted) {
        if (!QTest::qWaitFor([this] { return fakeAuthorizer->requests.load() > m_answered; }))
            qWarning("nobody asked the administrator");
        ++m_answered;
        fakeAuthorizer->answer(granted);
        if (!QTest::qWaitFor([this] { return !jukebox->isUnlocking(); }))
            qWarning("the answer did not arrive");
    }

private:
    int m_answered = 0;
};
