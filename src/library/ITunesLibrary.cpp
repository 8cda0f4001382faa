#include "ITunesLibrary.h"

#include "LibraryLoader.h"
#include "LocationResolver.h"
#include "util/Check.h"
#include "util/Executor.h"
#include "util/Release.h"
#include "util/TimeText.h"

#include <QCollator>
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <numeric>

namespace {
const char* const Identifiers[] = {"name", "artist", "album"};
std::atomic_int theIndexesMade{0};
const char* const Titles[] = {"Name", "Artist", "Album"};
} // namespace

ITunesLibrary::ITunesLibrary(QObject* parent)
    : QAbstractTableModel(parent), m_songs(std::make_shared<const std::vector<SongPtr>>()),
      m_index(std::make_shared<IndexSlot>()) {}

int ITunesLibrary::loadFile(const QString& filename) {
    JW_ASSERT(!filename.isNull());
    QString error;
    const std::optional<LibraryContents> contents = LibraryLoader::read(filename, &error);
    if (!contents)
        return fail(error);
    setContents(*contents);
    return count();
}

int ITunesLibrary::loadBytes(std::string_view text, const QString& prefix) {
    QString error;
    const std::optional<LibraryContents> contents = LibraryLoader::readBytes(text, prefix, &error);
    if (!contents)
        return fail(error);
    setContents(*contents);
    return count();
}

void ITunesLibrary::setContents(const LibraryContents& contents) {
    releaseInBackground(std::exchange(m_songs, contents.songs));
    m_musicFolder = contents.musicFolder;
    m_missing.clear(); // looked for anew
    releaseInBackground(std::exchange(m_index, std::make_shared<IndexSlot>()));
    dropRunningSearch(); // what it finds among the songs before is theirs
    m_lastLoadFailed = false;
    m_lastLoadError.clear();
    m_lastLoadEndedEarly = contents.endedEarly;
}

int ITunesLibrary::fail(const QString& reason) {
    m_lastLoadFailed = true;
    m_lastLoadError = reason;
    m_lastLoadEndedEarly = false;
    return 0;
}

int ITunesLibrary::count() const {
    return int(m_songs->size());
}

namespace {
// The names a comparison looks at, in its order (0 name, 1 artist, 2 album), and whether it
// reverses the first.
struct SortFields {
    int order[3];
    bool reversed;
};

SortFields sortFieldsOf(ITunesLibrary::SortOrder sort) {
    const bool reversed = sort.order == Qt::DescendingOrder;
    switch (sort.column) {
    case Song::SortColumn::Name:
        return {{0, 1, 2}, reversed};
    case Song::SortColumn::Album:
        return {{2, 0, 1}, reversed};
    case Song::SortColumn::Artist:
        break;
    }
    return {{1, 2, 0}, reversed};
}
} // namespace

namespace {
// The user's collation; a C or POSIX locale (a kiosk started without one, say) gets English
// rules rather than the code points', which would put "À sua maneira" after "Que país é esse?".
QCollator collatorForSorting() {
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    return collator;
}
} // namespace

ITunesLibrary::Index::Index(std::shared_ptr<const std::vector<SongPtr>> songs)
    : all(std::move(songs)) {
    const std::vector<SongPtr>& songList = *all;
    const QCollator collator = collatorForSorting();
    for (int field = 0; field < 3; ++field) {
        // Artists and albums repeat: each distinct text gets one sort key.
        QHash<QStringView, quint32> distinct;
        std::vector<QStringView> texts;
        std::vector<quint32>& of = ranks[field];
        of.resize(songList.size());
        for (std::size_t i = 0; i < songList.size(); ++i) {
            const Song& song = *songList[i];
            const QStringView text = field == 0   ? song.nameView()
                                     : field == 1 ? song.artistView()
                                                  : song.albumView();
            auto at = distinct.constFind(text);
            if (at == distinct.constEnd()) {
                at = distinct.insert(text, quint32(texts.size()));
                texts.push_back(text);
            }
            of[i] = *at;
        }
        std::vector<QCollatorSortKey> keys;
        keys.reserve(texts.size());
        for (const QStringView text : texts)
            keys.push_back(collator.sortKey(text.toString()));
        std::vector<quint32> order(texts.size());
        std::iota(order.begin(), order.end(), quint32(0));
        std::sort(order.begin(), order.end(),
                  [&](quint32 a, quint32 b) { return keys[a].compare(keys[b]) < 0; });
        std::vector<quint32> rankOf(texts.size());
        quint32 rank = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0 && keys[order[i - 1]].compare(keys[order[i]]) != 0)
                ++rank;
            rankOf[order[i]] = rank;
        }
        for (quint32& value : of)
            value = rankOf[value];
    }
    names = FoldedNames(songList);
    ++theIndexesMade;
}

int ITunesLibrary::indexesMade() {
    return theIndexesMade.load();
}

std::shared_ptr<const std::vector<quint32>> ITunesLibrary::Index::orderBy(int field) const {
    const std::lock_guard<std::mutex> lock(m_ordersMutex); // work for the processor only
    if (m_orders[field])
        return m_orders[field];
    // The field first, then the two after it: name, artist, album; artist, album, name;
    // album, name, artist.
    const std::vector<quint32>* keys[3] = {&ranks[field], &ranks[(field + 1) % 3],
                                           &ranks[(field + 2) % 3]};
    auto order = std::make_shared<std::vector<quint32>>(all->size());
    std::iota(order->begin(), order->end(), quint32(0));
    std::stable_sort(order->begin(), order->end(), [&](quint32 a, quint32 b) {
        for (const std::vector<quint32>* of : keys)
            if ((*of)[a] != (*of)[b])
                return (*of)[a] < (*of)[b];
        return false;
    });
    m_orders[field] = order;
    return order;
}

std::vector<SongPtr> ITunesLibrary::Index::find(const QByteArrayList& foldedTerms, SortOrder sort,
                                                const std::atomic_bool* stop) const {
    const std::size_t count = all->size();
    // Which songs hold every term, read in file order, the order of the folded names.
    std::vector<char> holds;
    if (!foldedTerms.isEmpty()) {
        holds.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (stop && i % 4096 == 0 && stop->load(std::memory_order_relaxed))
                return {};
            holds[i] = names.matches(i, foldedTerms);
        }
    }
    const SortFields fields = sortFieldsOf(sort);
    const std::shared_ptr<const std::vector<quint32>> order = orderBy(fields.order[0]);
    if (stop && stop->load(std::memory_order_relaxed))
        return {};
    std::vector<SongPtr> found;
    found.reserve(holds.empty() ? count : std::size_t(std::count(holds.begin(), holds.end(), 1)));
    const auto take = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const quint32 song = (*order)[i];
            if (holds.empty() || holds[song])
                found.push_back((*all)[song]);
        }
    };
    if (!fields.reversed) {
        take(0, count);
        return found;
    }
    // Reversed on the first field only: its runs of equal names from the last to the first,
    // each in its own order.
    const std::vector<quint32>& first = ranks[fields.order[0]];
    std::size_t end = count;
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && first[(*order)[start - 1]] == first[(*order)[end - 1]])
            --start;
        take(start, end);
        end = start;
    }
    return found;
}

const ITunesLibrary::Index&
ITunesLibrary::IndexSlot::get(const std::shared_ptr<const std::vector<SongPtr>>& songs) {
    std::call_once(made, [&] { index = std::make_shared<const Index>(songs); });
    return *index;
}

void ITunesLibrary::show(std::vector<SongPtr> songs) {
    beginResetModel();
    std::vector<SongPtr> before = std::exchange(m_tableContents, std::move(songs));
    endResetModel();
    if (before.size() > AtOnce)
        releaseInBackground(std::move(before), true);
    emit searched();
}

quint64 ITunesLibrary::dropRunningSearch() {
    if (m_searchStop)
        m_searchStop->store(true);
    m_searchStop.reset();
    return ++m_searchNumber;
}

void ITunesLibrary::search(const QStringList& strings) {
    dropRunningSearch();
    m_searchTerms = strings;
    show(m_index->get(m_songs).find(Song::foldTerms(strings), m_sortOrder));
}

void ITunesLibrary::searchInBackground(const QStringList& strings) {
    if (m_songs->size() <= AtOnce) {
        search(strings);
        return;
    }
    const quint64 number = dropRunningSearch();
    auto stop = std::make_shared<std::atomic_bool>(false);
    m_searchStop = stop;
    m_searchTerms = strings;
    // The table shows the songs before until the songs are found. A task that a newer search,
    // sort or load made obsolete before it ran ends at once; one under way stops at its next
    // look at the flag. The library's index is made by the first task that needs it.
    Executor::inBackground([slot = m_index, songs = m_songs, sort = m_sortOrder,
                            terms = Song::foldTerms(strings), stop, number,
                            library = QPointer<ITunesLibrary>(this)]() mutable {
        if (stop->load())
            return;
        std::vector<SongPtr> found = slot->get(songs).find(terms, sort, stop.get());
        if (stop->load())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [library, number, found = std::move(found)]() mutable {
                // A newer search, load or order drops this one, and raises its number.
                if (library && number == library->m_searchNumber) {
                    library->m_searchStop.reset();
                    library->show(std::move(found));
                }
            },
            Qt::QueuedConnection);
    });
}

std::vector<SongPtr> ITunesLibrary::findSongs(const QStringList& strings, bool matchOr) const {
    return findSongs(*m_songs, strings, matchOr);
}

std::vector<SongPtr> ITunesLibrary::findSongs(const std::vector<SongPtr>& songs,
                                              const QStringList& strings, bool matchOr) {
    std::vector<SongPtr> found;
    if (strings.isEmpty())
        return found; // no terms: no song holds all of them, nor any
    found.reserve(100);
    const QByteArrayList folded = Song::foldTerms(strings);
    for (const SongPtr& song : songs) {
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
    Song::SortColumn column = Song::SortColumn::Artist;
    if (key == QLatin1String("name"))
        column = Song::SortColumn::Name;
    else if (key == QLatin1String("album"))
        column = Song::SortColumn::Album;
    else
        JW_ASSERT_TEXT(key == QLatin1String("artist"), "0");
    m_reversedSort = reversed;
    m_sortKey = key;
    m_sortOrder = {column, reversed ? Qt::DescendingOrder : Qt::AscendingOrder};

    // The last search again, in the new order: at once in a small library, off this thread in a
    // large one (a search running in the old order is dropped for it).
    searchInBackground(m_searchTerms);
}

bool ITunesLibrary::sortByColumn(int column) {
    if (column == 3)
        return false; // the length
    setSortOrder(columnIdentifier(column));
    m_lastClickedTableColumn = column;
    return true;
}

SongPtr ITunesLibrary::songAt(int row) const {
    return row >= 0 && row < int(m_tableContents.size()) ? m_tableContents[std::size_t(row)]
                                                         : SongPtr();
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
    return parent.isValid() ? 0 : 4; // name, artist, album, and the length, which sorts nothing
}

QVariant ITunesLibrary::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole)
        return {};
    // Called by Qt's views: a bad index is answered, never thrown at them.
    if (index.row() < 0 || index.row() >= int(m_tableContents.size()))
        return QString();
    const Song& song = *m_tableContents[std::size_t(index.row())];
    const bool missing = std::binary_search(m_missing.begin(), m_missing.end(), &song);
    if (role == Qt::ForegroundRole)
        return missing ? QVariant(QColor(Qt::gray)) : QVariant();
    if (role == Qt::ToolTipRole && missing)
        return m_pathsShown
                   ? QStringLiteral("Not found: %1").arg(LocationResolver::pathOf(song.path()))
                   : QStringLiteral("File not found");
    switch (index.column()) {
    case 0:
        return song.name();
    case 1:
        return song.artist();
    case 2:
        return song.album();
    case 3:
        return minutesAndSeconds(std::max(0, song.duration()) / 1000);
    default:
        return QString();
    }
}

void ITunesLibrary::setMissing(std::vector<const Song*> missing) {
    JW_ASSERT(std::is_sorted(missing.begin(), missing.end()));
    m_missing = std::move(missing);
    if (!m_tableContents.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1),
                         {Qt::ForegroundRole, Qt::ToolTipRole});
}

bool ITunesLibrary::isMissing(const SongPtr& song) const {
    return song && std::binary_search(m_missing.begin(), m_missing.end(), song.get());
}

QVariant ITunesLibrary::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && section == 3 && role == Qt::DisplayRole)
        return QStringLiteral("Time");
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
