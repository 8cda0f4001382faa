#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

// Finds where a library's songs lie on this machine, when the library was made on a Mac or a
// Windows PC and its music was copied here. For one location it tries, in order:
// 1. the location as written, when it names a file that exists;
// 2. the library's own music folder (its "Music Folder" entry) replaced by the local one;
// 3. the longest tail of the location's path that names a file under the local music folder,
//    comparing names without regard to letter case or Unicode normalization (NFC or NFD),
//    through an index of that folder built once, on first use. The tail holds at least the
//    file's name and its folder's (the music folder's own name counts): a name alone is
//    not found.
// Windows forms (a drive letter, backslashes, a \\server\share path) are read as paths. A
// location that is no file URL, holds an escaped NUL or "/" inside a name, or climbs with ".."
// out of the music folder is not found; so is a tail that two files share (nothing is guessed).
// The index follows symbolic links but never visits a folder twice, and never leaves the music
// folder. Not thread-safe: resolve from one thread at a time.
class LocationResolver {
public:
    enum class How {
        AsWritten,
        MusicFolder, // the library's music folder replaced by the local one
        Tail,        // found by the longest matching tail under the local music folder
        NotFound,
        Ambiguous, // two files share the longest matching tail
    };
    struct Result {
        How how = How::NotFound;
        QString file;      // the local file, when found
        QString lookedFor; // the path the location names, as read; for the owner
    };

    // musicFolder: the local folder that holds the music (empty: none). libraryMusicFolder:
    // the library's "Music Folder" entry, a URL as the file holds it (empty: none).
    explicit LocationResolver(QString musicFolder, QString libraryMusicFolder = {});
    ~LocationResolver();

    Result resolve(const QString& location);
    // The file a location names, when a regular file lies exactly there (a local absolute
    // path); empty otherwise. Looks nowhere else: no folder is walked.
    static QString asWrittenFile(const QString& location);

    // The path a location names, decoded: "/Users/a/x.m4a", "C:/Users/a/x.m4a",
    // "//server/share/x.m4a"; empty for what is no file URL or holds an escaped NUL or "/".
    static QString pathOf(const QString& location);
    // Where to look when the owner named no music folder: the whole disk, for a library file on
    // a mounted disk (/media/USER/DISK, /run/media/USER/DISK, /mnt/DISK), else the library
    // file's own folder, unless that holds everything (see isCatchAll): then the owner's music
    // folder (XDG_MUSIC_DIR, ~/Music) if it exists, else none (songs are found as written only).
    static QString defaultMusicFolder(const QString& libraryFile);
    // A folder that holds far more than music: a home folder or the folder of all homes, the
    // root, /tmp, /var/tmp, /dev/shm, /root, /media, /run/media, /mnt, Downloads, Desktop.
    static bool isCatchAll(const QString& folder);
    // A name as the index compares it: NFC, case-folded.
    static QString folded(const QString& name);
    // How many files the index holds (builds it).
    int indexedFiles();
    // Once *stop is set, the folder walk ends where it is and nothing more is found.
    void setStop(std::shared_ptr<const std::atomic_bool> stop) { m_stop = std::move(stop); }

private:
    struct Index;
    void buildIndex();
    bool isFile(const QString& path) const;
    // A local absolute path that names a regular file.
    static bool isLocalFile(const QString& path);
    Result byTail(const QString& path, Result result);

    QString m_musicFolder;
    QString m_libraryMusicFolder; // decoded, ends with "/"
    std::unique_ptr<Index> m_index;
    std::shared_ptr<const std::atomic_bool> m_stop;
};
