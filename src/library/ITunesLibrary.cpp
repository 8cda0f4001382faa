#include "ITunesLibrary.h"

#include "JWAssert.h"
#include "JWScanner.h"
#include "Utf8.h"

#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QUrl>

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::string_view TrackMarker = "<key>Track ID</key>";
constexpr std::string_view DictEnd = "</dict>";
const char* const Identifiers[] = {"name", "artist", "album"};
const char* const Titles[] = {"Name", "Artist", "Album"};
} // namespace

ITunesLibrary::ITunesLibrary(LibraryDelegate* aDelegate, QObject* parent)
    : QAbstractTableModel(parent), m_delegate(aDelegate) {
    JW_ASSERT(aDelegate);
}

QString ITunesLibrary::volumePrefix(const QString& filename) {
    QStringList components = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (filename.startsWith(QLatin1Char('/')))
        components.prepend(QStringLiteral("/"));
    if (components.size() > 3 && components[1] == QLatin1String("Volumes"))
        return QStringLiteral("file://localhost/Volumes/") +
               QString::fromLatin1(QUrl::toPercentEncoding(components[2])) + QLatin1Char('/');
    return {};
}

namespace {
// The bytes of a regular file, mapped where they lie; a FIFO or a device would block or
// never end, so anything else reads as unreadable.
class MappedFile {
public:
    explicit MappedFile(const QString& filename) {
        // Non-blocking, so that opening a FIFO does not wait for a writer.
        const int fd =
            ::open(QFile::encodeName(filename).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            m_readable = true;
            m_size = std::size_t(info.st_size);
            if (m_size > 0) {
                // Populating the mapping up front costs far less than faulting page by page.
                void* p = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
                if (p == MAP_FAILED) {
                    m_readable = false;
                    m_size = 0;
                } else {
                    m_data = static_cast<const char*>(p);
                }
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (m_data)
            ::munmap(const_cast<char*>(m_data), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool readable() const { return m_readable; }
    std::string_view bytes() const {
        return m_data ? std::string_view(m_data, m_size) : std::string_view("");
    }

private:
    const char* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_readable = false;
};
} // namespace

int ITunesLibrary::loadWithFilename(const QString& filename) {
    JW_ASSERT(!filename.isNull());
    const MappedFile file(filename);
    const int count = loadWithData(file.bytes(), volumePrefix(filename));
    if (!file.readable())
        m_lastLoadFailed = true;
    return count;
}

int ITunesLibrary::loadWithData(std::string_view text, const QString& prefix) {
    static const QString localRoot = QStringLiteral("file://localhost/");
    m_songs.clear();
    m_loaded = true;
    m_sortedValid = false;
    m_lastLoadFailed = !isValidUtf8(text);
    if (m_lastLoadFailed)
        return 0;

    JWScanner scanner(text);
    for (;;) {
        if (!scanner.scanUpToString(TrackMarker))
            break;
        std::string_view track;
        if (!scanner.scanUpToString(DictEnd, &track))
            continue;
        JWScanner ss(track);
        std::shared_ptr<Song> song = Song::initWithScanner(&ss);
        if (!song)
            continue;
        if (!prefix.isEmpty())
            song->replacePrefix(localRoot, prefix);
        m_songs.push_back(std::move(song));
    }
    return int(m_songs.size());
}

int ITunesLibrary::count() const {
    JW_ASSERT_TEXT(m_loaded, "songs");
    return int(m_songs.size());
}

void ITunesLibrary::sortContents(std::vector<SongPtr>& songs) const {
    const Comparison compare = m_sortSelector;
    std::sort(songs.begin(), songs.end(), [compare](const SongPtr& a, const SongPtr& b) {
        return ((*a).*compare)(b.get()) < 0;
    });
}

const std::vector<SongPtr>& ITunesLibrary::sortedSongs() {
    if (!m_sortedValid) {
        m_sorted = m_songs;
        sortContents(m_sorted);
        rebuildSearchIndex();
        m_sortedValid = true;
    }
    return m_sorted;
}

void ITunesLibrary::rebuildSearchIndex() {
    qsizetype total = 0;
    for (const SongPtr& song : m_sorted)
        total += song->searchString().size();
    m_searchIndex.clear();
    m_searchIndex.reserve(total);
    m_searchIndexEnds.clear();
    m_searchIndexEnds.reserve(m_sorted.size());
    for (const SongPtr& song : m_sorted) {
        m_searchIndex.append(song->searchString());
        m_searchIndexEnds.push_back(m_searchIndex.size());
    }
}

void ITunesLibrary::search(const QStringList& strings) {
    beginResetModel();
    m_tableContents.clear();
    const std::vector<SongPtr>& ordered = sortedSongs();
    if (strings.isEmpty()) {
        m_tableContents = ordered;
    } else {
        const QStringList folded = Song::foldTerms(strings);
        const QStringView index(m_searchIndex);
        qsizetype start = 0;
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            JW_ASSERT(ordered[i]);
            const qsizetype end = m_searchIndexEnds[i];
            if (Song::matchFolded(index.sliced(start, end - start), folded, false))
                m_tableContents.push_back(ordered[i]);
            start = end;
        }
    }
    endResetModel();
}

std::vector<SongPtr> ITunesLibrary::findSongs(const QStringList& strings, bool matchOr) const {
    std::vector<SongPtr> found;
    found.reserve(100);
    const QStringList folded = Song::foldTerms(strings);
    for (const SongPtr& song : m_songs) {
        JW_ASSERT(song);
        if (song->match(folded, matchOr))
            found.push_back(song);
    }
    return found;
}

void ITunesLibrary::setSortOrder(const QString& key) {
    bool reversed = m_reversedSort;
    if (key == m_sortKey)
        reversed = !reversed;
    Comparison selector = nullptr;
    if (key == QLatin1String("name"))
        selector = reversed ? &Song::reverseCompareName : &Song::compareName;
    else if (key == QLatin1String("artist"))
        selector = reversed ? &Song::reverseCompareArtist : &Song::compareArtist;
    else if (key == QLatin1String("album"))
        selector = reversed ? &Song::reverseCompareAlbum : &Song::compareAlbum;
    else
        JW_ASSERT_TEXT(false, "0");
    m_reversedSort = reversed;
    m_sortKey = key;
    m_sortSelector = selector;

    beginResetModel();
    sortContents(m_tableContents);
    // An unfiltered table is the whole library in the new order.
    m_sortedValid = m_tableContents.size() == m_songs.size();
    if (m_sortedValid) {
        m_sorted = m_tableContents;
        rebuildSearchIndex();
    }
    endResetModel();
}

void ITunesLibrary::tableViewDidClickTableColumn(QTableView* tableView, int column) {
    setSortOrder(columnIdentifier(column));
    // The header carries one indicator, so the previous column loses its own.
    m_lastClickedTableColumn = column;
    if (tableView) {
        QHeaderView* header = tableView->horizontalHeader();
        header->setSortIndicatorShown(true);
        header->setSortIndicator(column, m_reversedSort ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
}

void ITunesLibrary::tableViewSelectionDidChange(QTableView* tableView) {
    JW_ASSERT_TEXT(tableView && m_delegate, "tableView && delegate");
    int row = -1;
    if (QItemSelectionModel* selection = tableView->selectionModel()) {
        const QModelIndexList rows = selection->selectedRows();
        if (rows.size() == 1)
            row = rows.first().row();
    }
    if (!m_tableContents.empty() && row >= 0 && row < int(m_tableContents.size())) {
        m_delegate->didChangeSelection(true);
        m_selectedSong = m_tableContents[std::size_t(row)];
    } else {
        m_delegate->didChangeSelection(false);
        m_selectedSong.reset();
    }
}

QString ITunesLibrary::columnIdentifier(int column) {
    if (column < 0 || column >= 3)
        return {};
    return QString::fromLatin1(Identifiers[column]);
}

int ITunesLibrary::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_tableContents.size());
}

int ITunesLibrary::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant ITunesLibrary::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    JW_ASSERT_TEXT(index.row() >= 0, "rowIndex >= 0");
    if (index.row() >= int(m_tableContents.size()))
        return QString();
    const Song& song = *m_tableContents[std::size_t(index.row())];
    switch (index.column()) {
    case 0:
        return song.name();
    case 1:
        return song.artist();
    case 2:
        return song.album();
    default:
        return QString();
    }
}

QVariant ITunesLibrary::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= 3)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(Titles[section]);
    if (role == Qt::UserRole)
        return columnIdentifier(section);
    return {};
}

Qt::ItemFlags ITunesLibrary::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
