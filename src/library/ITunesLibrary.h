#pragma once

#include "FoldedNames.h"
#include "LibraryLoader.h"
#include "Song.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// Every song of the iTunes library file, and the song table's model: the songs that match
// the current search, in the order picked by the last clicked column header.
class ITunesLibrary : public QAbstractTableModel {
    Q_OBJECT
public:
    // The table's order: a column, and which way.
    struct SortOrder {
        Song::SortColumn column = Song::SortColumn::Artist;
        Qt::SortOrder order = Qt::AscendingOrder;
    };

    explicit ITunesLibrary(QObject* parent = nullptr);

    // Replaces the songs with those read from the file and returns how many. When the file
    // cannot be read, is not valid UTF-8 or changes while it is read, the songs stay as they
    // were, 0 is returned and lastLoadFailed says so. Leaves the table contents and the
    // selection alone.
    int loadFile(const QString& filename);
    // The same from the file's bytes; locations are re-rooted under prefix when given.
    int loadBytes(std::string_view bytes, const QString& prefix = {});
    // Takes these songs in place of those there were (a load that worked). The table shows
    // the songs before until the next search.
    void setContents(const LibraryContents& contents);
    int count() const;
    // Whether the last load failed, and why in a few words ("No such file or directory").
    bool lastLoadFailed() const { return m_lastLoadFailed; }
    const QString& lastLoadError() const { return m_lastLoadError; }
    // The last load's file ended inside the tracks: only the songs read whole were taken.
    bool lastLoadEndedEarly() const { return m_lastLoadEndedEarly; }
    const std::vector<SongPtr>& songs() const { return *m_songs; }
    // The songs and the notes of the last good load, shared, not copied.
    LibraryContents contents() const { return {m_songs, m_musicFolder, m_lastLoadEndedEarly}; }
    // The library's own "Music Folder" entry (a URL), from the last good load; may be empty.
    const QString& musicFolder() const { return m_musicFolder; }

    // Shows the songs holding every term (all songs for no terms), sorted.
    void search(const QStringList& strings);
    // The same without holding the caller: in a large library the songs are picked (and
    // sorted, after a load or a change of order) on a worker thread and shown when found (a
    // later search, load or order drops what an earlier one found); a small one is searched at
    // once. searched follows either way.
    void searchInBackground(const QStringList& strings);
    // The library's songs matching all (or any) of the terms, in file order.
    std::vector<SongPtr> findSongs(const QStringList& strings, bool matchOr) const;
    // The same among these songs, on any thread.
    static std::vector<SongPtr> findSongs(const std::vector<SongPtr>& songs,
                                          const QStringList& strings, bool matchOr);
    // Up to this many songs a search, and even a sort, takes a few milliseconds: it is done at
    // once, on the caller's thread.
    static constexpr std::size_t AtOnce = 20000;
    // Same key again reverses the order; throws for a key other than name, artist, album. A
    // large library shows its songs in the new order once sorted off this thread (searched).
    void setSortOrder(const QString& key);

    // The song shown in this row of the table; null for a row past its end.
    SongPtr songAt(int row) const;
    int tableCount() const { return int(m_tableContents.size()); }
    const std::vector<SongPtr>& tableContents() const { return m_tableContents; }
    const QString& sortKey() const { return m_sortKey; }
    bool reversedSort() const { return m_reversedSort; }
    SortOrder sortOrder() const { return m_sortOrder; }
    int lastClickedTableColumn() const { return m_lastClickedTableColumn; }

    // A column header was clicked: sorts by it, reversing on a second click. False for the
    // column that sorts nothing (the length); throws for a column the table does not have.
    bool sortByColumn(int column);
    // The order a header's indicator shows for the current sort: reversed is ascending.
    Qt::SortOrder indicatorOrder() const {
        return m_reversedSort ? Qt::AscendingOrder : Qt::DescendingOrder;
    }
    // Marks the songs whose files are not to be found (sorted by address): the table shows them
    // greyed, with the path looked for as their tooltip. Until called after a load, none is
    // marked.
    void setMissing(std::vector<const Song*> missing);
    bool isMissing(const SongPtr& song) const;
    // Whether a missing song's tooltip names the path looked for (for the owner), or only
    // says it was not found (for guests).
    void setPathsShown(bool shown) { m_pathsShown = shown; }

    static QString columnIdentifier(int column);
    // How many libraries' indexes this process has made (for tests and benchmarks).
    static int indexesMade();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // The table shows the result of the last search.
    void searched();

private:
    int fail(const QString& reason);

    bool m_lastLoadFailed = false;
    bool m_lastLoadEndedEarly = false;
    bool m_pathsShown = true;
    QString m_lastLoadError;
    std::shared_ptr<const std::vector<SongPtr>> m_songs; // shared with the search index
    QString m_musicFolder;
    std::vector<const Song*> m_missing; // sorted: a million of them take 8 MB
    int m_lastClickedTableColumn = -1;
    SortOrder m_sortOrder;
    QString m_sortKey = QStringLiteral("artist");
    bool m_reversedSort = false;
    std::vector<SongPtr> m_tableContents;

    // Everything a search or a sort of one library needs, made once per library (for a large
    // one on a worker, by the first search or sort that needs it) and never changed after, so
    // threads share it: where each song's name, artist and album stand in the user's
    // collation (case ignored, numbers by value: "Track 2" before "Track 10"; names that
    // collate as equal share a rank), and the songs' search texts back to back in file order,
    // so a search reads one block of memory. A change of order reorders by the ranks and keeps
    // the order made, one per column; the reversed order is read off it.
    struct Index {
        std::shared_ptr<const std::vector<SongPtr>> all;
        std::vector<quint32> ranks[3]; // by field (name, artist, album), by song
        FoldedNames names;             // in file order

        explicit Index(std::shared_ptr<const std::vector<SongPtr>> songs);
        // The songs holding every term, in the comparison's order; empty once *stop is set.
        std::vector<SongPtr> find(const QByteArrayList& foldedTerms, SortOrder sort,
                                  const std::atomic_bool* stop = nullptr) const;

    private:
        // The songs' places sorted by this field first, then the two after it; made once.
        std::shared_ptr<const std::vector<quint32>> orderBy(int field) const;
        mutable std::mutex m_ordersMutex;
        mutable std::shared_ptr<const std::vector<quint32>> m_orders[3]; // by first field
    };
    // The index of one library's songs, made once by whichever thread first needs it.
    struct IndexSlot {
        std::once_flag made;
        std::shared_ptr<const Index> index;
        const Index& get(const std::shared_ptr<const std::vector<SongPtr>>& songs);
    };
    std::shared_ptr<IndexSlot> m_index; // of m_songs
    void show(std::vector<SongPtr> songs);
    // Stops the search running on a worker thread, if any, so that nothing it finds is shown;
    // the number of the search that may start now.
    quint64 dropRunningSearch();
    // Raised to stop the search running on a worker thread, if any.
    std::shared_ptr<std::atomic_bool> m_searchStop;
    quint64 m_searchNumber = 0; // the last search started; a result of an older one is dropped
    QStringList m_searchTerms;  // of the last search
};
