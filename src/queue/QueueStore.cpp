#include "QueueStore.h"

#include "util/Paths.h"
#include "util/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
const QString VersionKey = QStringLiteral("version");
const QString SongsKey = QStringLiteral("queue");
const QString SinceFavouriteKey = QStringLiteral("sinceFavourite");
const QString LocationKey = QStringLiteral("location");
const QString NameKey = QStringLiteral("name");
const QString ArtistKey = QStringLiteral("artist");
constexpr int Version = 1;
} // namespace

QString QueueStore::defaultFile() {
    return Paths::stateFolder() + QStringLiteral("/queue.json");
}

QueueStore::Entry QueueStore::entryOf(const Song& song) {
    return {song.pathUtf8(), song.name(), song.artist()};
}

std::optional<QueueStore::Contents> QueueStore::load(QString* error) const {
    if (!QFileInfo::exists(m_file) && !QFileInfo(m_file).isSymLink())
        return Contents{};
    // Only a file of its own is read back: never a link (to whatever it names), a FIFO or a
    // device, which the next change moves aside.
    if (!SafeFile::isOwnFileOrAbsent(m_file)) {
        *error = QStringLiteral("not a regular file of its own (a link, a FIFO, a folder?)");
        return std::nullopt;
    }
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    if (file.size() > MaxFileSize) {
        *error = QStringLiteral("too large");
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = parse.errorString();
        return std::nullopt;
    }
    const QJsonObject root = document.object();
    if (!document.isObject() || root.value(VersionKey).toInt() != Version ||
        !root.value(SongsKey).isArray()) {
        *error = QStringLiteral("not a queue of this version");
        return std::nullopt;
    }
    Contents contents;
    contents.sinceFavourite = std::max(0, root.value(SinceFavouriteKey).toInt());
    const QJsonArray songs = root.value(SongsKey).toArray();
    contents.songs.reserve(std::size_t(songs.size()));
    for (const QJsonValue& value : songs) {
        const QJsonObject song = value.toObject();
        const QString location = song.value(LocationKey).toString();
        if (location.isEmpty())
            continue; // not a song: the others still are
        contents.songs.push_back(
            {location.toUtf8(), song.value(NameKey).toString(), song.value(ArtistKey).toString()});
    }
    return contents;
}

bool QueueStore::save(const Contents& contents, QString* error, QString* movedAside) const {
    QJsonArray songs;
    for (const Entry& entry : contents.songs)
        songs.append(QJsonObject{{LocationKey, QString::fromUtf8(entry.location)},
                                 {NameKey, entry.name},
                                 {ArtistKey, entry.artist}});
    const QJsonObject root{
        {VersionKey, Version}, {SinceFavouriteKey, contents.sinceFavourite}, {SongsKey, songs}};
    const SafeFile::Written written =
        SafeFile::replace(m_file, QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (movedAside)
        *movedAside = written.movedAside;
    if (!written.ok)
        *error = written.error;
    return written.ok;
}

std::vector<SongPtr> QueueStore::match(const std::vector<Entry>& entries,
                                       const std::vector<SongPtr>& library,
                                       std::vector<Entry>* missing) {
    std::vector<SongPtr> found(entries.size());
    QHash<QByteArray, std::vector<std::size_t>> byLocation;
    for (std::size_t i = 0; i < entries.size(); ++i)
        byLocation[entries[i].location].push_back(i);
    // One pass over the library, however long the queue: a lookup per song.
    for (const SongPtr& song : library) {
        const auto at = byLocation.constFind(song->pathUtf8());
        if (at == byLocation.constEnd())
            continue;
        for (const std::size_t i : *at) {
            if (!found[i] && song->nameView() == entries[i].name &&
                song->artistView() == entries[i].artist)
                found[i] = song;
        }
    }
    std::vector<SongPtr> songs;
    songs.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (found[i])
            songs.push_back(std::move(found[i]));
        else if (missing)
            missing->push_back(entries[i]);
    }
    return songs;
}
