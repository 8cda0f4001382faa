#include "LocationResolver.h"

#include "util/Paths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cctype>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace {
// Bounds on what the index walks, so that a music folder set to a huge tree stays an answer.
constexpr int MaxDepth = 64;
constexpr std::size_t MaxFiles = 4'000'000;
// The names of a path's end that must match: the file's and its folder's.
constexpr qsizetype MinTailNames = 2;

int hexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool isDriveLetter(const QString& name) {
    return name.size() == 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter();
}

QStringList componentsOf(const QString& path) {
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool climbs(const QStringList& components) {
    for (const QString& name : components) {
        if (name == QLatin1String("..") || name == QLatin1String("."))
            return true;
    }
    return false;
}
} // namespace

struct LocationResolver::Index {
    // Folders under the music folder, each with its parent (-1: the music folder itself).
    struct Folder {
        QString folded;
        int parent;
    };
    struct Entry {
        QString name;  // as on disk
        int folder;    // in folders; -1: the music folder itself
        int next = -1; // the next entry of the same folded name
    };
    std::vector<Folder> folders;
    std::vector<QByteArray> folderPaths; // the music folder's, then each folder's
    std::vector<Entry> files;
    // "folder/name", folded, to the first entry of a file of that name in a folder of that name,
    // plus one: a tail is never less than these two, so few files share a key.
    QHash<QString, int> byName;
    QString rootFolded; // the music folder's own name, folded
    bool built = false;

    QString fileOf(const Entry& entry) const {
        return Paths::decodeName(folderPaths[std::size_t(entry.folder + 1)]) + QLatin1Char('/') +
               entry.name;
    }
};

LocationResolver::LocationResolver(QString musicFolder, QString libraryMusicFolder)
    : m_musicFolder(std::move(musicFolder)), m_index(std::make_unique<Index>()) {
    while (m_musicFolder.size() > 1 && m_musicFolder.endsWith(QLatin1Char('/')))
        m_musicFolder.chop(1);
    m_libraryMusicFolder = pathOf(libraryMusicFolder);
    m_libraryMusicFolder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!m_libraryMusicFolder.isEmpty() && !m_libraryMusicFolder.endsWith(QLatin1Char('/')))
        m_libraryMusicFolder += QLatin1Char('/');
}

LocationResolver::~LocationResolver() = default;

QString LocationResolver::pathOf(const QString& location) {
    if (!location.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
        return {};
    // Read by hand rather than through QUrl: a library holds a hundred thousand of these.
    // Backslashes are a Windows path's own.
    QByteArray rest = location.mid(5).toUtf8();
    rest.replace('\\', '/');
    const qsizetype end = rest.indexOf('?') >= 0 ? rest.indexOf('?') : rest.indexOf('#');
    if (end >= 0)
        rest.truncate(end);
    if (rest.startsWith("//")) {
        const qsizetype slash = rest.indexOf('/', 2);
        const QByteArray host = rest.mid(2, slash < 0 ? -1 : slash - 2);
        rest = slash < 0 ? QByteArray() : rest.mid(slash);
        // "file://server/share/x" names a Windows share as "//server/share/x" does.
        if (!host.isEmpty() && host.toLower() != "localhost")
            rest = "//" + host + rest;
    }
    if (!rest.startsWith('/'))
        return {};
    QByteArray path;
    path.reserve(rest.size());
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c != '%') {
            path += c;
            continue;
        }
        if (i + 2 >= rest.size() || !std::isxdigit(uchar(rest[i + 1])) ||
            !std::isxdigit(uchar(rest[i + 2])))
            return {}; // a broken escape
        const char decoded = char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        // An escape that decodes to "/" would cross into another folder, one that decodes to
        // NUL would cut the path short: neither names a file.
        if (decoded == '/' || decoded == '\0')
            return {};
        path += decoded;
        i += 2;
    }
    QString result = Paths::decodeName(path);
    // "/C:/Users/..." is the drive's path.
    if (result.size() >= 3 && result.at(0) == QLatin1Char('/') && isDriveLetter(result.mid(1, 2)))
        result.remove(0, 1);
    return result;
}

bool LocationResolver::isCatchAll(const QString& folder) {
    const QString clean = QDir::cleanPath(folder);
    const QString home = QDir::cleanPath(QDir::homePath());
    static const QStringList shared = {
        QStringLiteral("/"),        QStringLiteral("/tmp"),       QStringLiteral("/var/tmp"),
        QStringLiteral("/dev/shm"), QStringLiteral("/home"),      QStringLiteral("/root"),
        QStringLiteral("/media"),   QStringLiteral("/run/media"), QStringLiteral("/mnt")};
    return clean == home || shared.contains(clean) ||
           clean == QFileInfo(home).absolutePath() || // the folder of every home
           clean == QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) ||
           clean == QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString LocationResolver::defaultMusicFolder(const QString& libraryFile) {
    const QString folder = QFileInfo(libraryFile).absolutePath();
    // A folder that holds everything is no music folder: walking it would index a whole home
    // (and every disk mounted below it) to find a few songs. The owner's music folder is looked
    // in instead, if there is one; else songs are found only where their locations say.
    if (isCatchAll(folder)) {
        const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        return !music.isEmpty() && !isCatchAll(music) && QFileInfo(music).isDir() ? music
                                                                                  : QString();
    }
    const QStringList names = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The names that make up a mount point under each of the usual roots.
    int depth = 0;
    if (names.value(0) == QLatin1String("media"))
        depth = 3;
    else if (names.value(0) == QLatin1String("run") && names.value(1) == QLatin1String("media"))
        depth = 4;
    else if (names.value(0) == QLatin1String("mnt"))
        depth = 2;
    if (depth == 0 || names.size() < depth)
        return folder;
    return QLatin1Char('/') + names.mid(0, depth).join(QLatin1Char('/'));
}

QString LocationResolver::folded(const QString& name) {
    bool ascii = true;
    for (const QChar c : name) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return name.toLower(); // the same as folding, for ASCII
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

bool LocationResolver::isFile(const QString& path) const {
    struct stat info {};
    return ::stat(Paths::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool LocationResolver::isLocalFile(const QString& path) {
    struct stat info {};
    return path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1String("//")) &&
           ::stat(Paths::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QString LocationResolver::asWrittenFile(const QString& location) {
    const QString path = pathOf(location);
    return isLocalFile(path) ? path : QString();
}

LocationResolver::Result LocationResolver::resolve(const QString& location) {
    Result result;
    const QString path = pathOf(location);
    result.lookedFor = path;
    if (path.isEmpty())
        return result;
    if (isLocalFile(path)) {
        result.how = How::AsWritten;
        result.file = path;
        return result;
    }
    if (m_musicFolder.isEmpty())
        return result;
    if (!m_libraryMusicFolder.isEmpty() &&
        path.startsWith(m_libraryMusicFolder, Qt::CaseInsensitive)) {
        const QStringList rest = componentsOf(path.mid(m_libraryMusicFolder.size()));
        const QString moved = m_musicFolder + QLatin1Char('/') + rest.join(QLatin1Char('/'));
        if (!rest.isEmpty() && !climbs(rest) && isFile(moved)) {
            result.how = How::MusicFolder;
            result.file = moved;
            return result;
        }
    }
    return byTail(path, result);
}

LocationResolver::Result LocationResolver::byTail(const QString& path, Result result) {
    // The path's names from the end, folded, only as far as some candidate matches.
    qsizetype end = path.size();
    QStringList wanted;
    const auto wantedAt = [&](qsizetype fromEnd) -> const QString* {
        while (wanted.size() <= fromEnd) {
            while (end > 0 && path.at(end - 1) == QLatin1Char('/'))
                --end;
            if (end == 0)
                return nullptr;
            const qsizetype start = path.lastIndexOf(QLatin1Char('/'), end - 1) + 1;
            wanted << folded(path.mid(start, end - start));
            end = start;
        }
        return &wanted[fromEnd];
    };
    const QString* name = wantedAt(0);
    // A file name alone is no evidence: two artists' "Intro" would both play the one file of
    // that name. Its folder must match too.
    const QString* folderName = name ? wantedAt(1) : nullptr;
    if (!folderName)
        return result;
    buildIndex();
    const auto first = m_index->byName.constFind(*folderName + QLatin1Char('/') + *name);
    if (first == m_index->byName.constEnd())
        return result;
    qsizetype best = 0;
    std::vector<int> bestEntries;
    for (int entry = *first - 1; entry >= 0; entry = m_index->files[std::size_t(entry)].next) {
        // The file's name and its folder's matched; then the folders above, from the nearest.
        qsizetype matched = MinTailNames;
        const int fileFolder = m_index->files[std::size_t(entry)].folder;
        int folder = fileFolder >= 0 ? m_index->folders[std::size_t(fileFolder)].parent : 0;
        while (fileFolder >= 0) {
            const QString* wantedName = wantedAt(matched);
            // Above the index's own folders, the music folder's name is the last to compare.
            const QString& have =
                folder >= 0 ? m_index->folders[std::size_t(folder)].folded : m_index->rootFolded;
            if (!wantedName || have.isEmpty() || have != *wantedName)
                break;
            ++matched;
            if (folder < 0)
                break;
            folder = m_index->folders[std::size_t(folder)].parent;
        }
        if (matched > best) {
            best = matched;
            bestEntries.assign(1, entry);
        } else if (matched == best) {
            bestEntries.push_back(entry);
        }
    }
    if (bestEntries.size() > 1) {
        // Twins that differ in letter case only: the one named exactly so is the song's.
        QString exact = path;
        while (exact.endsWith(QLatin1Char('/')))
            exact.chop(1);
        exact = exact.mid(exact.lastIndexOf(QLatin1Char('/')) + 1)
                    .normalized(QString::NormalizationForm_C);
        std::erase_if(bestEntries, [&](int entry) {
            return m_index->files[std::size_t(entry)].name.normalized(
                       QString::NormalizationForm_C) != exact;
        });
        if (bestEntries.size() != 1) {
            result.how = How::Ambiguous;
            return result;
        }
    }
    result.how = How::Tail;
    result.file = m_index->fileOf(m_index->files[std::size_t(bestEntries.front())]);
    return result;
}

int LocationResolver::indexedFiles() {
    buildIndex();
    return int(m_index->files.size());
}

void LocationResolver::buildIndex() {
    if (m_index->built)
        return;
    m_index->built = true;
    // The whole file system is no music folder.
    if (m_musicFolder.isEmpty() || m_musicFolder == QLatin1String("/"))
        return;
    const QByteArray root = Paths::encodeName(m_musicFolder);
    char* real = ::realpath(root.constData(), nullptr);
    if (!real)
        return;
    const QByteArray realRoot(real);
    std::free(real);
    if (realRoot == "/")
        return;

    std::set<std::pair<dev_t, ino_t>> visited;
    struct Pending {
        int folder; // -1: the music folder
        QByteArray path;
        int depth;
    };
    std::vector<Pending> pending{{-1, root, 0}};
    m_index->folderPaths.push_back(root); // the music folder's path; folder i's is at i + 1
    m_index->rootFolded = folded(QFileInfo(m_musicFolder).fileName());
    const auto stopped = [this] { return m_stop && m_stop->load(std::memory_order_relaxed); };
    while (!pending.empty() && m_index->files.size() < MaxFiles && !stopped()) {
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::stat(folder.path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            !visited.insert({info.st_dev, info.st_ino}).second)
            continue;
        DIR* dir = ::opendir(folder.path.constData());
        if (!dir)
            continue;
        while (const dirent* entry = stopped() ? nullptr : ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            unsigned char type = entry->d_type;
            const auto pathOf = [&] { return folder.path + '/' + name; };
            QByteArray path;
            if (type != DT_REG)
                path = pathOf();
            if (type == DT_LNK || type == DT_UNKNOWN) {
                // A link is followed only where it stays inside the music folder.
                char* target = ::realpath(path.constData(), nullptr);
                if (!target)
                    continue;
                const QByteArray targetPath(target);
                std::free(target);
                if (!targetPath.startsWith(realRoot + '/'))
                    continue;
                struct stat linked {};
                if (::stat(path.constData(), &linked) != 0)
                    continue;
                type = S_ISDIR(linked.st_mode) ? DT_DIR : S_ISREG(linked.st_mode) ? DT_REG : 0;
            }
            const QString fileName = Paths::decodeName(name);
            if (type == DT_DIR) {
                if (folder.depth + 1 >= MaxDepth)
                    continue;
                m_index->folders.push_back({folded(fileName), folder.folder});
                m_index->folderPaths.push_back(path);
                pending.push_back({int(m_index->folders.size()) - 1, path, folder.depth + 1});
            } else if (type == DT_REG) {
                // Newest first in the chain; the order does not matter to the longest tail.
                const QString& folderName =
                    folder.folder >= 0 ? m_index->folders[std::size_t(folder.folder)].folded
                                       : m_index->rootFolded;
                int& head =
                    m_index->byName[folderName + QLatin1Char('/') + folded(fileName)]; // 0: new
                m_index->files.push_back({fileName, folder.folder, head - 1});
                head = int(m_index->files.size());
                if (m_index->files.size() >= MaxFiles)
                    break;
            }
        }
        ::closedir(dir);
    }
}
