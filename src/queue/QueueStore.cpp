/*
 * Turns the queue into JSON bytes and back, and pairs what was read with the songs of the library.
 * Saving writes the entries built by entryOf as text by hand and gives the bytes to SafeFile;
 * loading refuses a document of another shape or version but only leaves out single entries
 * without a location. match then finds the library's song by the same location, name and artist
 * that entryOf took from it.
 */
#include "QueueStore.h"

#include "util/Paths.h"
#include "util/SafeFile.h"
#include "util/Utf8.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// save copies these names between quotes without escaping them, so they must stay plain ASCII with
// no quote or backslash.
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
    // Only a file of its own is read back: never a link (to whatever it names), a FIFO or a
    // device, which the next change moves aside.
    const SafeFile::Read read = SafeFile::readOwn(m_file, MaxFileSize);
    if (read.outcome == SafeFile::Read::Outcome::Absent)
        return Contents{};
    if (read.outcome == SafeFile::Read::Outcome::Refused) {
        *error = read.error;
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(read.bytes, &parse);
    if (parse.error != QJsonParseError::NoError) {
        *error = parse.errorString();
        return std::nullopt;
    }
    // object() gives an empty object when the document is an array, and a missing version reads as
    // 0, so both end in the refusal below.
    const QJsonObject root = document.object();
    if (!document.isObject() || root.value(VersionKey).toInt() != Version ||
        !root.value(SongsKey).isArray()) {
        *error = QStringLiteral("not a queue of this version");
        return std::nullopt;
    }
    Contents contents;
    // toInt gives 0 for a missing or non-numeric value, and max raises a negative one: -3 becomes
    // 0.
    contents.sinceFavourite = std::max(0, root.value(SinceFavouriteKey).toInt());
    const QJsonArray songs = root.value(SongsKey).toArray();
    contents.songs.reserve(std::size_t(songs.size()));
    for (const QJsonValue& value : songs) {
        // A value that is no object becomes an empty one and so has no location: an array of one
        // good song and the number 7 gives one song and notSongs 1.
        const QJsonObject song = value.toObject();
        const QString location = song.value(LocationKey).toString();
        if (location.isEmpty()) {
            ++contents.notSongs; // not a song: the others still are
            continue;
        }
        contents.songs.push_back(
            {location.toUtf8(), song.value(NameKey).toString(), song.value(ArtistKey).toString()});
    }
    return contents;
}

namespace {
// text as a JSON string, quoted: the few characters JSON escapes are escaped, the rest stays as
// UTF-8 (text is well-formed UTF-8).
void appendUtf8String(QByteArray& out, QByteArrayView text) {
    static constexpr char Hex[] = "0123456789abcdef";
    out.append('"');
    for (const char c : text) {
        // char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass for a control
        // character and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.append('\\').append(c);
        } else if (byte < 0x20) {
            out.append("\\u00", 4).append(Hex[byte >> 4]).append(Hex[byte & 0xf]);
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

void appendJsonString(QByteArray& out, const QString& text) {
    appendUtf8String(out, text.toUtf8());
}
} // namespace

bool QueueStore::save(const Contents& contents, QString* error, QString* movedAside) const {
    // Written directly, in the form QJsonDocument writes compactly: a long queue is written
    // without a document of objects made first.
    QByteArray bytes;
    // Room for about 160 bytes a song spares repeated growing: 1000 songs reserve 160064 bytes.
    // Longer entries still fit, since append grows the array.
    bytes.reserve(qsizetype(64 + contents.songs.size() * 160));
    // The keys go out in alphabetical order, here and in each song, as QJsonObject keeps them.
    // notSongs is not stored.
    bytes.append("{\"").append(SongsKey.toLatin1()).append("\":[");
    bool first = true;
    for (const Entry& entry : contents.songs) {
        if (!first)
            bytes.append(',');
        first = false;
        bytes.append("{\"").append(ArtistKey.toLatin1()).append("\":");
        appendJsonString(bytes, entry.artist);
        bytes.append(",\"").append(LocationKey.toLatin1()).append("\":");
        // A location that is not UTF-8 is written as QString reads it, as before.
        if (isValidUtf8(
                std::string_view(entry.location.constData(), std::size_t(entry.location.size()))))
            appendUtf8String(bytes, entry.location);
        else
            appendJsonString(bytes, QString::fromUtf8(entry.location));
        bytes.append(",\"").append(NameKey.toLatin1()).append("\":");
        appendJsonString(bytes, entry.name);
        bytes.append('}');
    }
    bytes.append("],\"").append(SinceFavouriteKey.toLatin1()).append("\":");
    bytes.append(QByteArray::number(contents.sinceFavourite));
    bytes.append(",\"").append(VersionKey.toLatin1()).append("\":");
    bytes.append(QByteArray::number(Version)).append('}');
    const SafeFile::Written written = SafeFile::replace(m_file, bytes);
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
    // The same song may be queued twice, so a location keeps each index: A, B, A gives 0 and 2 for
    // A, 1 for B.
    QHash<QByteArray, std::vector<std::size_t>> byLocation;
    for (std::size_t i = 0; i < entries.size(); ++i)
        byLocation[entries[i].location].push_back(i);
    // One pass over the library, however long the queue: a lookup per song.
    for (const SongPtr& song : library) {
        const auto at = byLocation.constFind(song->pathUtf8());
        if (at == byLocation.constEnd())
            continue;
        for (const std::size_t i : *at) {
            // The first matching library song keeps the slot. A song at the same location under
            // another name or artist does not count, so its entry can end up missing.
            if (!found[i] && song->nameView() == entries[i].name &&
                song->artistView() == entries[i].artist)
                found[i] = song;
        }
    }
    std::vector<SongPtr> songs;
    songs.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // missing is added to, not cleared. Slots A, none, C give the songs A, C and put the
        // second entry in missing, if the caller asked for it.
        if (found[i])
            songs.push_back(std::move(found[i]));
        else if (missing)
            missing->push_back(entries[i]);
    }
    return songs;
}
