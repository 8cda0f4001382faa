#include "Queue.h"

#include "util/Check.h"
#include "util/TimeText.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QLocale>
#include <QMimeData>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

Queue::Queue(QObject* parent) : QAbstractTableModel(parent) {}

const SongPtr& Queue::song(int index) const {
    JW_ASSERT(index >= 0 && index < count());
    return m_songs[std::size_t(index)];
}

bool Queue::remove(const SongPtr& song) {
    const auto found = std::find(m_songs.begin(), m_songs.end(), song);
    if (found == m_songs.end())
        return false;
    const int row = int(found - m_songs.begin());
    beginRemoveRows({}, row, row);
    // Held apart first: song may refer to the list's own entry, which the erase overwrites.
    const SongPtr taken = std::move(*found);
    m_songs.erase(found);
    m_guests.erase(m_guests.begin() + row);
    m_duration = std::max<qint64>(0, m_duration - contribution(taken));
    endRemoveRows();
    return true;
}

void Queue::removeAll() {
    beginResetModel();
    m_songs.clear();
    m_guests.clear();
    m_duration = 0;
    endResetModel();
}

void Queue::addSong(const SongPtr& song, bool atRandomPosition, const QString& guest) {
    JW_ASSERT(song);
    long pos = long(m_songs.size());
    if (atRandomPosition && !m_songs.empty())
        pos = std::uniform_int_distribution<long>(0, long(m_songs.size()) - 1)(m_random);
    insertSong(song, int(pos), guest);
}

void Queue::insertSong(const SongPtr& song, int row, const QString& guest) {
    JW_ASSERT(song && row >= 0 && row <= count());
    beginInsertRows({}, row, row);
    m_songs.insert(m_songs.begin() + row, song);
    m_guests.insert(m_guests.begin() + row, guest);
    m_duration += contribution(song);
    endInsertRows();
}

void Queue::addSongs(const std::vector<SongPtr>& someSongs, bool atRandomPosition) {
    if (atRandomPosition) {
        for (const SongPtr& song : someSongs)
            addSong(song, true);
        return;
    }
    if (someSongs.empty())
        return;
    // At the end, in one step: a hundred thousand favourites are one change, not as many.
    const int first = count();
    beginInsertRows({}, first, first + int(someSongs.size()) - 1);
    m_songs.reserve(m_songs.size() + someSongs.size());
    m_guests.resize(m_guests.size() + someSongs.size());
    for (const SongPtr& song : someSongs) {
        JW_ASSERT(song);
        m_songs.push_back(song);
        m_duration += contribution(song);
    }
    endInsertRows();
}

// Sorted, each row once; false when empty or a row is not in a list of count songs.
static bool normalizeRows(QList<int>& rows, int count) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return !rows.isEmpty() && rows.first() >= 0 && rows.last() < count;
}

bool Queue::removeAt(QList<int> rows) {
    if (!normalizeRows(rows, count()))
        return false;
    // From the back, so the rows before keep their place.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        beginRemoveRows({}, *row, *row);
        m_duration = std::max<qint64>(0, m_duration - contribution(m_songs[std::size_t(*row)]));
        m_songs.erase(m_songs.begin() + *row);
        m_guests.erase(m_guests.begin() + *row);
        endRemoveRows();
    }
    return true;
}

bool Queue::move(QList<int> rows, int dropRow) {
    if (!normalizeRows(rows, count()) || dropRow < 0 || dropRow > count())
        return false;
    std::vector<SongPtr> moved;
    std::vector<QString> movedGuests;
    moved.reserve(std::size_t(rows.size()));
    int above = 0;
    for (int row : rows) {
        moved.push_back(m_songs[std::size_t(row)]);
        movedGuests.push_back(m_guests[std::size_t(row)]);
        if (row < dropRow)
            ++above;
    }
    JW_ASSERT(moved.size() == std::size_t(rows.size()));
    const int target = dropRow - above;
    JW_ASSERT(target >= 0 && target <= count() - int(rows.size()));

    beginResetModel();
    // Take out exactly the dragged positions, from the back so the others keep their place.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        m_songs.erase(m_songs.begin() + *row);
        m_guests.erase(m_guests.begin() + *row);
    }
    m_songs.insert(m_songs.begin() + target, moved.begin(), moved.end());
    m_guests.insert(m_guests.begin() + target, movedGuests.begin(), movedGuests.end());
    endResetModel();
    return true;
}

QByteArray Queue::encodeRows(QList<int> rows) {
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << rows;
    return data;
}

bool Queue::decodeRows(const QByteArray& data, QList<int>* rows) {
    QDataStream stream(data);
    stream >> *rows;
    return stream.status() == QDataStream::Ok && stream.atEnd();
}

int Queue::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

namespace {
enum Column { SongColumn, TimeColumn, StartsColumn, ColumnCount };
} // namespace

int Queue::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

void Queue::setStartTimes(std::vector<qint64> starts) {
    m_starts = std::move(starts);
    if (!m_songs.empty())
        emit dataChanged(index(0, StartsColumn), index(count() - 1, StartsColumn),
                         {Qt::DisplayRole});
}

QString Queue::lengthText(qint64 seconds, bool withHours) {
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 3600 && !withHours)
        return minutesAndSeconds(seconds);
    const QLatin1Char zero('0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

QString Queue::startText(qint64 start, qint64 now) {
    const qint64 ahead = start - now;
    if (ahead < 60 * 60 * 1000)
        return QStringLiteral("in %1 min").arg(std::max<qint64>(1, (ahead + 30000) / 60000));
    // The user's short clock format, without seconds (which some locales' short format shows).
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression(QStringLiteral("[.:]ss?")));
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(start).time(), format);
}

QVariant Queue::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::TextAlignmentRole)
        return {};
    // Called by Qt's views: a bad index is answered, never thrown at them.
    if (index.row() < 0 || index.row() >= count())
        return QString();
    const Song& s = *m_songs[std::size_t(index.row())];
    if (role == Qt::TextAlignmentRole)
        return index.column() == SongColumn ? QVariant()
                                            : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    switch (index.column()) {
    case SongColumn:
        return QStringLiteral("%1 - %2").arg(s.artistView(), s.nameView());
    case TimeColumn:
        return lengthText(s.duration() / 1000);
    case StartsColumn:
        if (std::size_t(index.row()) < m_starts.size())
            return startText(m_starts[std::size_t(index.row())],
                             QDateTime::currentMSecsSinceEpoch());
        return QString();
    default:
        return QString();
    }
}

QVariant Queue::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case SongColumn:
            return QStringLiteral("Queue");
        case TimeColumn:
            return QStringLiteral("Time");
        case StartsColumn:
            return QStringLiteral("Starts");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

void Queue::setEditable(bool editable) {
    if (editable == m_editable)
        return;
    m_editable = editable;
    if (!m_songs.empty())
        emit dataChanged(index(0, 0), index(count() - 1, columnCount() - 1));
}

Qt::ItemFlags Queue::flags(const QModelIndex& index) const {
    const Qt::ItemFlags dragDrop =
        m_editable ? Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    if (!index.isValid())
        return dragDrop & Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | dragDrop;
}

QStringList Queue::mimeTypes() const {
    return {QueueDragType};
}

QMimeData* Queue::mimeData(const QModelIndexList& indexes) const {
    QList<int> rows;
    for (const QModelIndex& index : indexes) {
        if (index.isValid() && !rows.contains(index.row()))
            rows.append(index.row());
    }
    auto* data = new QMimeData; // handed to the drag, which owns it
    data->setData(QueueDragType, encodeRows(rows));
    return data;
}

Qt::DropActions Queue::supportedDropActions() const {
    return Qt::MoveAction;
}

Qt::DropActions Queue::supportedDragActions() const {
    return Qt::MoveAction;
}

bool Queue::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                            const QModelIndex&) const {
    return data && data->hasFormat(QueueDragType);
}

bool Queue::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                         const QModelIndex& parent) {
    // Called from Qt's drag and drop: a payload that is not a queue's rows, or rows the queue
    // no longer has, is refused here rather than thrown through Qt.
    QList<int> rows;
    if (!data || !data->hasFormat(QueueDragType) || !decodeRows(data->data(QueueDragType), &rows) ||
        rows.isEmpty())
        return false;
    for (int r : rows) {
        if (r < 0 || r >= count())
            return false;
    }
    // A drop on a row acts like a drop just above it; below the last row, row is -1.
    const int dropRow =
        std::clamp(row >= 0 ? row : (parent.isValid() ? parent.row() : count()), 0, count());
    emit moveRequested(rows, dropRow);
    emit dropped();
    // The songs have moved already, or stay where they were; the model's removeRows stays
    // unimplemented, so the dragging view's clean-up after a move changes nothing.
    return true;
}
