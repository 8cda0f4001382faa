#pragma once

#include "library/Song.h"

#include <QAbstractTableModel>
#include <QList>

#include <random>
#include <vector>

inline const QString QueueDragType = QStringLiteral("PlaylistDragType");

// An ordered list of songs with their total length in whole seconds: the play queue (and
// the queue table's model) or the favourites. Random places and orders come from a generator
// of the list's own. A drop in the table is only a request (moveRequested): whoever keeps the
// queue decides whether the songs move.
class Queue : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit Queue(QObject* parent = nullptr);

    const SongPtr& song(int index) const;
    // Takes the first entry of this song off the list; false when it holds none.
    bool remove(const SongPtr& song);
    // Takes the songs in these rows off the list; false, and nothing taken, when a row is
    // not in the list.
    bool removeAt(QList<int> rows);
    void removeAll();
    // Whole seconds; 64 bits, so no library can make it overflow.
    qint64 duration() const { return m_duration; }
    int count() const { return int(m_songs.size()); }
    const std::vector<SongPtr>& songs() const { return m_songs; }
    // At the end, or in front of a randomly chosen song already in the list; on behalf of a
    // guest (empty: the window).
    void addSong(const SongPtr& song, bool atRandomPosition, const QString& guest = {});
    // At this row (0 to count()), on behalf of a guest (empty: the window).
    void insertSong(const SongPtr& song, int row, const QString& guest);
    // Who queued each song, in the list's order (empty: the window, or not known).
    const std::vector<QString>& guests() const { return m_guests; }
    void addSongs(const std::vector<SongPtr>& someSongs, bool atRandomPosition);
    // When each song is expected to start (milliseconds since the epoch, in the list's
    // order), for the table's "Starts" column; rows without one show none.
    void setStartTimes(std::vector<qint64> starts);
    // A start as the table shows it: "in 12 min" within the hour, else the clock time.
    static QString startText(qint64 start, qint64 now);
    // Whole seconds as m:ss, or h:mm:ss from an hour on (or always).
    static QString lengthText(qint64 seconds, bool withHours = false);

    // Whether the table offers to drag and drop its rows (the queue's keeper decides).
    void setEditable(bool editable);

    // Moves the rows to the drop row as one block (drop row 0: above the first row,
    // count(): below the last); the total stays as it was. False, and nothing moved, for rows
    // or a drop row that do not fit the list.
    bool move(QList<int> rows, int dropRow);
    static QByteArray encodeRows(QList<int> rows);
    static bool decodeRows(const QByteArray& data, QList<int>* rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

signals:
    // Rows were dropped at dropRow in the table (as for move).
    void moveRequested(const QList<int>& rows, int dropRow);
    // After a drop: the view clears its selection.
    void dropped();

private:
    static qint64 contribution(const SongPtr& song) { return song->duration() / 1000; }

    std::vector<SongPtr> m_songs;
    std::vector<QString> m_guests; // beside m_songs, as long
    std::vector<qint64> m_starts;
    qint64 m_duration = 0;
    bool m_editable = true;
    std::mt19937 m_random{std::random_device{}()};
};
