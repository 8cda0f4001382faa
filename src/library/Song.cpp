/*
 * Stores a song's names end to end in one buffer and cuts them apart again by two offsets.
 * Searching folds the terms once with foldTerms, then looks for their UTF-8 bytes in the song's
 * folded search string. Sorting compares the name views directly, in an order picked by column.
 */
#include "Song.h"

#include "util/Check.h"

#include <string>

namespace {
// Pure ASCII skips the UTF-8 decoder. Nothing is appended until the scan settles which way to go,
// so the early return leaves no partial text behind.
void appendUtf8(QString& text, std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            text.append(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
            return;
        }
    }
    text.append(QLatin1StringView(bytes.data(), qsizetype(bytes.size())));
}

int caseless(QStringView a, QStringView b) {
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int byKeys(QStringView a1, QStringView b1, QStringView a2, QStringView b2, QStringView a3,
           QStringView b3) {
    if (int c = caseless(a1, b1))
        return c;
    if (int c = caseless(a2, b2))
        return c;
    return caseless(a3, b3);
}
} // namespace

Song::Song(const QString& name, const QString& artist, const QString& album, const QString& path,
           int duration)
    : m_path(path.toUtf8()), m_artistAt(int(name.size())),
      m_albumAt(int(name.size() + artist.size())), m_duration(std::max(0, duration)) {
    m_fields.reserve(name.size() + artist.size() + album.size());
    m_fields.append(name).append(artist).append(album);
}

Song::Song(const Utf8Fields& fields, int duration)
    : m_path(fields.path.data(), qsizetype(fields.path.size())), m_duration(std::max(0, duration)) {
    m_fields.reserve(qsizetype(fields.name.size() + fields.artist.size() + fields.album.size()));
    appendUtf8(m_fields, fields.name);
    // Offsets count UTF-16 units, so they are read off the decoded buffer: "é" is two bytes in
    // fields but one unit here. The byte total reserved above is therefore an upper bound.
    m_artistAt = int(m_fields.size());
    appendUtf8(m_fields, fields.artist);
    m_albumAt = int(m_fields.size());
    appendUtf8(m_fields, fields.album);
}

void Song::setLevels(int volumeAdjustment, quint32 normalization) {
    m_volumeAdjustment = qint16(std::clamp(volumeAdjustment, -255, 255));
    m_normalization = normalization;
}

void Song::replacePrefix(const QString& prefix, const QString& replacement) {
    const QByteArray bytes = prefix.toUtf8();
    // The match is byte for byte, so letter case counts, and a path without the prefix stays as it
    // is. An empty prefix matches every path and puts the replacement in front.
    if (m_path.startsWith(bytes))
        m_path = replacement.toUtf8() + m_path.mid(bytes.size());
}

QByteArray Song::searchString() const {
    QString text;
    text.reserve(m_fields.size() + 2);
    text.append(nameView()).append(QChar(FieldSeparator)).append(artistView());
    text.append(QChar(FieldSeparator)).append(albumView());
    return text.toCaseFolded().toUtf8();
}

// Removing the separator can leave a term empty, and matchFolded never finds an empty term.
QByteArrayList Song::foldTerms(const QStringList& terms) {
    QByteArrayList folded;
    folded.reserve(terms.size());
    for (QString term : terms)
        folded.append(term.remove(QChar(FieldSeparator)).toCaseFolded().toUtf8());
    return folded;
}

// Folds the song's names anew on each call; matchFolded takes a string already built.
bool Song::match(const QByteArrayList& foldedTerms, bool matchOr) const {
    const QByteArray text = searchString();
    return matchFolded(std::string_view(text.constData(), std::size_t(text.size())), foldedTerms,
                       matchOr);
}

bool Song::matchFolded(std::string_view text, const QByteArrayList& foldedTerms, bool matchOr) {
    // No terms match nothing, even when all terms are required.
    if (foldedTerms.isEmpty())
        return false;
    for (const QByteArray& term : foldedTerms) {
        // An empty term is never found.
        const bool found =
            !term.isEmpty() &&
            text.find(std::string_view(term.constData(), std::size_t(term.size()))) !=
                std::string_view::npos;
        if (matchOr && found)
            return true;
        if (!matchOr && !found)
            return false;
    }
    // Getting here means no term was found (matchOr) or none was missing (otherwise).
    return !matchOr;
}

int Song::compare(const Song* song, SortColumn column, Qt::SortOrder order) const {
    JW_ASSERT(song);
    const QStringView mine[3] = {nameView(), artistView(), albumView()};
    const QStringView theirs[3] = {song->nameView(), song->artistView(), song->albumView()};
    // The names looked at, in turn (0 name, 1 artist, 2 album).
    static constexpr int Fields[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    // The column's value picks the row, so SortColumn's order must stay that of the table.
    const int* fields = Fields[int(column)];
    const bool reversed = order == Qt::DescendingOrder;
    // Descending swaps the first pair instead of negating the result, which would also flip the
    // ties. By artist descending, "B" comes before "A", yet two songs by "B" still go by album,
    // then name, ascending.
    return byKeys(reversed ? theirs[fields[0]] : mine[fields[0]],
                  reversed ? mine[fields[0]] : theirs[fields[0]], mine[fields[1]],
                  theirs[fields[1]], mine[fields[2]], theirs[fields[2]]);
}
