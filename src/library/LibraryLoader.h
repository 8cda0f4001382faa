#pragma once

#include "Song.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// What a library file holds: its songs in file order, and its own notes.
struct LibraryContents {
    std::shared_ptr<const std::vector<SongPtr>> songs =
        std::make_shared<const std::vector<SongPtr>>();
    QString musicFolder;     // the library's "Music Folder" entry, a URL; may be empty
    bool endedEarly = false; // the file ended inside the tracks: only the songs read whole
};

// Where a library's songs lie on this machine: as their locations say, elsewhere (that file),
// or nowhere. Keyed by the songs' own UTF-8 locations, shared, not copied: a million songs take
// about 30 MB here.
struct SongFiles {
    QSet<QByteArray> asWritten;
    QHash<QByteArray, QString> elsewhere;
    QSet<QByteArray> nowhere;
    std::vector<const Song*> missing; // the songs found nowhere, in the order of their addresses

    bool knows(const QByteArray& location) const {
        return asWritten.contains(location) || elsewhere.contains(location) ||
               nowhere.contains(location);
    }
};

// Reads the library file and finds the songs' files, off the caller's thread: load returns at
// once, loaded (or failed) follows with the songs, then locationsResolved with where their
// files lie. A newer load or cancel stops the one under way wherever it is (inside the folder
// walk too), and nothing it found is reported.
//
// Both steps may block in the kernel for good (a library or a music folder on a share that
// stopped answering), so a load runs on a thread of its own that is never waited for: it is
// told to stop and forgotten, and it reaches this object only through a queued call that checks
// the object is alive. The signals are emitted on this object's thread.
class LibraryLoader : public QObject {
    Q_OBJECT
public:
    explicit LibraryLoader(QObject* parent = nullptr);
    ~LibraryLoader() override;

    // Reads a library file on the calling thread. A FIFO is read as it is written when
    // streams is set (a load off the window's thread may wait for its writer); otherwise it
    // is refused like a folder or a device, since reading one may never end. Locations are
    // re-rooted for a file on a Mac disk (see volumePrefix). On failure error says why in a few
    // words ("No such file or directory", "not valid UTF-8").
    static std::optional<LibraryContents> read(const QString& file, QString* error,
                                               bool streams = false,
                                               const std::atomic_bool* stop = nullptr);
    // The same from the file's bytes; locations are re-rooted under prefix when given.
    static std::optional<LibraryContents>
    readBytes(std::string_view bytes, const QString& prefix = {}, QString* error = nullptr);
    // "file://localhost/Volumes/DISK/" for a file on a Mac disk's copy, else empty.
    static QString volumePrefix(const QString& file);

    static constexpr std::chrono::seconds StuckAfter{1};

    // Between load and the end of its file search (or its failure).
    bool isLoading() const { return m_loading; }
    // Whether the folder walk under way has taken StuckAfter or more: a load of the same file
    // keeps it.
    bool walkSeemsStuck() const {
        return m_walk && m_walk->since.elapsed() >= std::chrono::milliseconds(StuckAfter).count();
    }
    // For tests: runs on each load's thread once its file is read, before the songs' files are
    // looked for (a hook that blocks stands for a music folder on a share that stopped
    // answering).
    void setHook(std::function<void()> hook) { m_hook = std::move(hook); }

public slots:
    // Reads file, then looks for the songs' files under musicFolder (empty: only as written).
    // While a load of the same file has been looking in the same folder for StuckAfter or more
    // (a walk that may hang on a share for good), that walk is kept rather than a second one
    // started beside it: what it read is reported again at once, and the file is read anew
    // once the walk ends.
    void load(const QString& file, const QString& musicFolder);
    // Only looks for the files of songs read before (a load that failed stopped their search).
    void find(const LibraryContents& contents, const QString& musicFolder);
    // Stops the load under way, if any: nothing more is reported of it.
    void cancel();

signals:
    void loaded(const LibraryContents& contents);
    // The file could not be read; reason says why in a few words.
    void failed(const QString& reason);
    // The songs whose files lie exactly where their locations say, found before any folder is
    // walked (a walk may hang on a share for good): they can play while the rest are looked
    // for. Keyed by the songs' UTF-8 locations.
    void foundAsWritten(const QSet<QByteArray>& locations);
    // Every song of the last loaded file was looked for.
    void locationsResolved(const SongFiles& files);

private:
    // The worker's reports, on this object's thread; those of a stopped load are dropped.
    void report(quint64 generation, std::function<void()> step);
    // Runs a load on a thread of its own: the file's when given, then the search for files.
    void start(const QString& file, std::optional<LibraryContents> read,
               const QString& musicFolder);

    // The load under way, once its file is read and its folder walked.
    struct Walk {
        QString file, musicFolder;
        LibraryContents contents;
        QSet<QByteArray> asWritten;
        QElapsedTimer since;
    };

    bool m_loading = false;
    std::optional<Walk> m_walk;
    bool m_loadAgain = false; // a load of the walk's own file came while it ran
    quint64 m_generation = 0;
    std::shared_ptr<std::atomic_bool> m_stop;
    std::function<void()> m_hook;
    // This loader, for the workers to find it through while it lives.
    std::shared_ptr<LibraryLoader*> m_alive = std::make_shared<LibraryLoader*>(this);
};
