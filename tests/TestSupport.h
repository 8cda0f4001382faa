#pragma once

#include "app/Desktop.h"
#include "app/MediaOpener.h"
#include "lock/Authorizer.h"
#include "lock/SystemLock.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <csignal>
#include <sys/resource.h>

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
        AppClass app(argc, argv);                                                                  \
        QCoreApplication::setOrganizationName("Jukewarden");                                       \
        QCoreApplication::setApplicationName("Jukewarden");                                        \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#define JW_TEST_MAIN(TestClass) JW_TEST_MAIN_APP(TestClass, QApplication)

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
    };
    std::vector<Alert> alerts;
    std::deque<int> answers; // button index per alert; 0 when empty
    int beeps = 0, quits = 0;
    QList<QUrl> opened;
    bool openSucceeds = true;

    int runAlert(QWidget*, const QString& title, const QString& message,
                 const QStringList& buttons) override {
        alerts.push_back({title, message, buttons});
        if (answers.empty())
            return 0;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void beep() override { ++beeps; }
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return openSucceeds;
    }
    void quit() override { ++quits; }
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

inline QByteArray libraryXml(const QByteArray& tracks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Major Version</key><integer>1</integer>\n\t<key>Tracks</key>\n\t<dict>\n" +
           tracks +
           "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n\t\t<dict>\n"
           "\t\t\t<key>Name</key><string>Library</string>\n\t\t\t<key>Playlist Items</key>\n"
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

// A song that plays only when the test says time passes. Its time scale is 600 units a
// second, so nothing may assume milliseconds.
class FakeMediaObject;

class FakeMediaOpener : public MediaOpener {
public:
    std::set<QString> missing;             // file names that cannot be opened
    std::map<QString, qint64> durationsMs; // by file name; 180 s otherwise
    QStringList openedFiles;               // every attempt, in order
    std::set<FakeMediaObject*> live;

    std::unique_ptr<MediaObject> open(const QUrl& url) override;
    FakeMediaObject* current() const { return live.size() == 1 ? *live.begin() : nullptr; }
};

class FakeMediaObject : public MediaObject {
public:
    static constexpr qint32 Scale = 600;
    FakeMediaOpener* opener;
    QString file;
    qint64 position = 0, length = 0; // in 1/600 s
    bool playing = false;
    float volume = -1;
    QStringList calls;

    FakeMediaObject(FakeMediaOpener* o, QString f, qint64 ms)
        : opener(o), file(std::move(f)), length(ms * Scale / 1000) {
        opener->live.insert(this);
    }
    ~FakeMediaObject() override { opener->live.erase(this); }
    void setVolume(float v) override { volume = v; }
    MediaTime currentTime() override { return {position, Scale, 7}; }
    MediaTime duration() override { return {length, Scale, 7}; }
    void play() override {
        calls << "play";
        if (position < length)
            playing = true;
    }
    void stop() override {
        calls << "stop";
        playing = false;
    }
    float rate() override { return playing ? 1.0f : 0.0f; }
    void setCurrentTime(const MediaTime& t) override {
        calls << QString("seek %1").arg(t.timeValue);
        position = t.timeValue;
    }
    void gotoEnd() override {
        calls << "gotoEnd";
        position = length;
        playing = false;
    }
    // Time passes while playing; at the end the song stops by itself.
    void advanceMs(qint64 ms) {
        if (!playing)
            return;
        position = std::min(length, position + ms * Scale / 1000);
        if (position >= length)
            playing = false;
    }
};

inline std::unique_ptr<MediaObject> FakeMediaOpener::open(const QUrl& url) {
    const QString file = url.fileName();
    openedFiles << file;
    if (missing.count(file))
        return nullptr;
    const auto found = durationsMs.find(file);
    return std::make_unique<FakeMediaObject>(this, file,
                                             found == durationsMs.end() ? 180000 : found->second);
}

// Answers on the unlock thread only once the test says what the administrator did.
class FakeAuthorizer : public Authorizer {
public:
    std::atomic<int> requests{0};
    QString lastRight; // written before requests goes up

    bool requestRight(const QString& right) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        lastRight = right;
        ++requests;
        ++m_waiting;
        m_cv.wait(lock, [this] { return m_answers > 0; });
        --m_answers;
        --m_waiting;
        return m_answer;
    }
    void answer(bool granted) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = granted;
        ++m_answers;
        m_cv.notify_all();
    }
    // Like a real authorizer: only a request that is waiting is ended.
    void cancel() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting > m_answers) {
            m_answer = false;
            ++m_answers;
            m_cv.notify_all();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_answers = 0;
    int m_waiting = 0;
    bool m_answer = false;
};

// Records what lock mode asks of the session.
class FakeSystemLock : public SystemLock {
public:
    QStringList calls;
    quint32 mode = 0, options = 0;
    int setModeError = 0;
    bool quitSent = true;
    int relaunchStatus = 0;

    void systemUIMode(quint32* m, quint32* o) override {
        calls << "read mode";
        *m = mode;
        *o = options;
    }
    int setSystemUIMode(quint32 m, quint32 o) override {
        calls << QString("set mode %1 %2").arg(m).arg(o);
        if (setModeError)
            return setModeError;
        mode = m;
        options = o;
        return 0;
    }
    bool quitDesktop() override {
        calls << "quit desktop";
        return quitSent;
    }
    void hideOtherApplications() override { calls << "hide others"; }
    void showOtherApplications() override { calls << "show others"; }
    int relaunchDesktop() override {
        calls << "relaunch desktop";
        return relaunchStatus;
    }
};
