#include "ITunesLibrary.h"

#include "LibraryLoader.h"
#include "LocationResolver.h"
#include "util/Check.h"
#include "util/Release.h"
#include "util/TimeText.h"

#include <QCollator>
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <numeric>

namespace {
const char* const Identifiers[] = {"name", "artist", "album"};
const char* const Titles[] = {"Name", "Artist", "Album"};
} // namespace

ITunesLibrary::ITunesLibrary(QObject* parent)
    : QAbstractTableModel(parent), m_songs(std::make_shared<const std::vector<SongPtr>>()) {}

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
    releaseInBackground(std::exchange(m_index, nullptr));
    releaseInBackground(std::exchange(m_ranks, nullptr));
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

SortFields sortFieldsOf(ITunesLibrary::Comparison compare) {
    if (compare == &Song::compareName || compare == &Song::reverseCompareName)
        return {{0, 1, 2}, compare == &Song::reverseCompareName};
    if (compare == &Song::compareAlbum || compare == &Song::reverseCompareAlbum)
        return {{2, 0, 1}, compare == &Song::reverseCompareAlbum};
    return {{1, 2, 0}, compare == &Song::reverseCompareArtist};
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

std::shared_ptr<const ITunesLibrary::CollationRanks>
ITunesLibrary::rank(const std::vector<SongPtr>& songs) {
    auto ranks = std::make_shared<CollationRanks>();
    const QCollator collator = collatorForSorting();
    for (int field = 0; field < 3; ++field) {
        // Artists and albums repeat: each distinct text gets one sort key.
        QHash<QStringView, quint32> distinct;
        std::vector<QStringView> texts;
        std::vector<quint32>& of = ranks->of[field];
        of.resize(songs.size());
        for (std::size_t i = 0; i < songs.size(); ++i) {
            const Song& song = *songs[i];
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
    return ranks;
}

std::shared_ptr<const ITunesLibrary::SearchIndex>
ITunesLibrary::makeIndex(std::shared_ptr<const std::vector<SongPtr>> songs,
                         std::shared_ptr<const CollationRanks> ranks, Comparison compare) {
    auto index = std::make_shared<SearchIndex>();
    index->all = std::move(songs);
    index->ranks = ranks ? std::move(ranks) : rank(*index->all);
    const std::vector<SongPtr>& all = *index->all;
    index->order.resize(all.size());
    std::iota(index->order.begin(), index->order.end(), quint32(0));
    const SortFields fields = sortFieldsOf(compare);
    const CollationRanks& ranked = *index->ranks;
    std::stable_sort(index->order.begin(), index->order.end(), [&](quint32 a, quint32 b) {
        for (int key = 0; key < 3; ++key) {
            const std::vector<quint32>& of = ranked.of[fields.order[key]];
            if (of[a] != of[b])
                return (key == 0 && fields.reversed) ? of[a] > of[b] : of[a] < of[b];
        }
        return false;
    });
    index->names = FoldedNames(all, index->order);
    return index;
}

void ITunesLibrary::ensureIndex() {
    if (!m_index) {
        m_index = makeIndex(m_songs, m_ranks, m_sortSelector);
        m_ranks = m_index->ranks;
    }
}

std::vector<quint32> ITunesLibrary::SearchIndex::find(const QByteArrayList& foldedTerms,
                                                      const std::atomic_bool* stop) const {
    std::vector<quint32> found;
    if (foldedTerms.isEmpty()) {
        found.resize(order.size());
        std::iota(found.begin(), found.end(), quint32(0));
        return found;
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (stop && i % 4096 == 0 && stop->load(std::memory_order_relaxed))
            return {};
        if (names.matches(i, foldedTerms))
            found.push_back(quint32(i));
    }
    return found;
}

std::vector<SongPtr>
ITunesLibrary::SearchIndex::songsAt(const std::vector<quint32>& positions) const {
    std::vector<SongPtr> picked;
    picked.reserve(positions.size());
    for (const quint32 position : positions)
        picked.push_back((*all)[order[position]]);
    return picked;
}

void ITunesLibrary::show(std::vector<SongPtr> songs) {
    beginResetModel();
    std::vector<SongPtr> before = std::exchange(m_tableContents, std::move(songs));
    endResetModel();
    if (before.size() > AtOnce)
        releaseInBackground(std::move(before));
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
    ensureIndex();
    show(m_index->songsAt(m_index->find(Song::foldTerms(strings))));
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
    // The index of these songs in this order is made on the worker too when there is none yet
    // (after a load or a change of order): the table shows the songs before until then.
    QThreadPool::globalInstance()->start([index = m_index, songs = m_songs, ranks = m_ranks,
                                          compare = m_sortSelector,
                                          terms = Song::foldTerms(strings), stop, number,
                                          library = QPointer<ITunesLibrary>(this)]() mutable {
        yieldToTheWindow();
        if (!index)
            index = makeIndex(std::move(songs), std::move(ranks), compare);
        if (stop->load())
            return;
        std::vector<SongPtr> found = index->songsAt(index->find(terms, stop.get()));
        if (stop->load())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [library, number, index, found = std::move(found)]() mutable {
                // A newer search, load or order drops this one, and raises its number.
                if (library && number == library->m_searchNumber) {
                    library->m_searchStop.reset();
                    library->m_index = index;
                    library->m_ranks = index->ranks;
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

    // The last search again, in the new order: at once in a small library, off this thread in a
    // large one (a search running in the old order is dropped for it).
    m_index.reset();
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
