#include "LocationResolver.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace {
// Bounds on what the index walks, so that a music folder set to a huge tree stays an answer.
constexpr int MaxDepth = 64;
constexpr std::size_t MaxFiles = 4'000'000;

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
    struct Entry {
        QStringList folded; // the path under the music folder, a name each, compared as folded
        QString file;
    };
    std::vector<Entry> files;
    QHash<QString, std::vector<int>> byName; // a folded file name to its entries
    bool built = false;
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
    // Backslashes are a Windows path's own; QUrl would take them for part of a name.
    QString slashed = location;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QUrl url(slashed, QUrl::StrictMode);
    if (!url.isValid())
        return {};
    const QString host = url.host();
    QByteArray encoded = url.path(QUrl::FullyEncoded).toUtf8();
    // "file://server/share/x" names a Windows share as "//server/share/x" does.
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        encoded = "//" + url.host(QUrl::FullyEncoded).toUtf8() + encoded;
    if (!encoded.startsWith('/'))
        return {};
    QByteArray path;
    const QList<QByteArray> names = encoded.split('/');
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(names[i]);
        if (decoded.contains('/') || decoded.contains('\0'))
            return {};
        if (i > 0)
            path += '/';
        path += decoded;
    }
    QString result = QString::fromUtf8(path);
    // "/C:/Users/..." is the drive's path.
    if (result.size() >= 3 && result.at(0) == QLatin1Char('/') && isDriveLetter(result.mid(1, 2)))
        result.remove(0, 1);
    return result;
}

QString LocationResolver::folded(const QString& name) {
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

bool LocationResolver::isFile(const QString& path) const {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

LocationResolver::Result LocationResolver::resolve(const QString& location) {
    Result result;
    const QString path = pathOf(location);
    result.lookedFor = path;
    if (path.isEmpty())
        return result;
    if (path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1String("//")) &&
        isFile(path)) {
        result.how = How::AsWritten;
        result.file = path;
        return result;
    }
    const QStringList components = componentsOf(path);
    if (m_musicFolder.isEmpty())
        return result;
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!m_libraryMusicFolder.isEmpty() &&
        slashed.startsWith(m_libraryMusicFolder, Qt::CaseInsensitive)) {
        const QStringList rest = componentsOf(slashed.mid(m_libraryMusicFolder.size()));
        const QString moved = m_musicFolder + QLatin1Char('/') + rest.join(QLatin1Char('/'));
        if (!rest.isEmpty() && !climbs(rest) && isFile(moved)) {
            result.how = How::MusicFolder;
            result.file = moved;
            return result;
        }
    }
    return byTail(components, result);
}

LocationResolver::Result LocationResolver::byTail(const QStringList& components, Result result) {
    if (components.isEmpty())
        return result;
    buildIndex();
    const auto candidates = m_index->byName.constFind(folded(components.last()));
    if (candidates == m_index->byName.constEnd())
        return result;
    // Folded from the end, only as deep as some candidate matches.
    QStringList wanted;
    const auto wantedAt = [&](qsizetype fromEnd) -> const QString& {
        while (wanted.size() <= fromEnd)
            wanted << folded(components[components.size() - 1 - wanted.size()]);
        return wanted[fromEnd];
    };
    qsizetype best = 0;
    int bestEntry = -1;
    bool tie = false;
    for (const int entry : *candidates) {
        const QStringList& have = m_index->files[std::size_t(entry)].folded;
        qsizetype matched = 0;
        while (matched < have.size() && matched < components.size() &&
               have[have.size() - 1 - matched] == wantedAt(matched))
            ++matched;
        if (matched > best) {
            best = matched;
            bestEntry = entry;
            tie = false;
        } else if (matched == best) {
            tie = true;
        }
    }
    if (bestEntry < 0)
        return result;
    if (tie) {
        result.how = How::Ambiguous;
        return result;
    }
    result.how = How::Tail;
    result.file = m_index->files[std::size_t(bestEntry)].file;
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
    const QByteArray root = QFile::encodeName(m_musicFolder);
    char* real = ::realpath(root.constData(), nullptr);
    if (!real)
        return;
    const QByteArray realRoot(real);
    std::free(real);
    if (realRoot == "/")
        return;

    std::set<std::pair<dev_t, ino_t>> visited;
    struct Folder {
        QByteArray path;
        QStringList folded;
        int depth;
    };
    std::vector<Folder> pending{{root, {}, 0}};
    while (!pending.empty() && m_index->files.size() < MaxFiles) {
        Folder folder = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::stat(folder.path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            !visited.insert({info.st_dev, info.st_ino}).second)
            continue;
        DIR* dir = ::opendir(folder.path.constData());
        if (!dir)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            const QByteArray path = folder.path + '/' + name;
            unsigned char type = entry->d_type;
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
            const QString fileName = QFile::decodeName(name);
            if (type == DT_DIR) {
                if (folder.depth + 1 < MaxDepth)
                    pending.push_back(
                        {path, folder.folded + QStringList{folded(fileName)}, folder.depth + 1});
            } else if (type == DT_REG) {
                Index::Entry file{folder.folded + QStringList{folded(fileName)},
                                  QFile::decodeName(path)};
                m_index->byName[file.folded.last()].push_back(int(m_index->files.size()));
                m_index->files.push_back(std::move(file));
                if (m_index->files.size() >= MaxFiles)
                    break;
            }
        }
        ::closedir(dir);
    }
}
