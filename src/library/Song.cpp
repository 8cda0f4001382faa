#include "Song.h"

#include "JWAssert.h"
#include "JWScanner.h"

namespace {
constexpr std::string_view NameMarker = "<key>Name</key><string>";
constexpr std::string_view ArtistMarker = "<key>Artist</key><string>";
constexpr std::string_view AlbumMarker = "<key>Album</key><string>";
constexpr std::string_view TimeMarker = "<key>Total Time</key><integer>";
constexpr std::string_view LocationMarker = "<key>Location</key><string>";
constexpr std::string_view StringEnd = "</string>";

bool scanValue(JWScanner& scanner, std::string_view marker, QString* value) {
    std::string_view bytes;
    if (!scanner.scanPast(marker) || !scanner.scanUpToString(StringEnd, &bytes))
        return false;
    *value = Song::unescapeAmps(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
    return true;
}

int caseless(const QString& a, const QString& b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int byKeys(const QString& a1, const QString& b1, const QString& a2, const QString& b2,
           const QString& a3, const QString& b3) {
    if (int c = caseless(a1, b1))
        return c;
    if (int c = caseless(a2, b2))
        return c;
    return caseless(a3, b3);
}
} // namespace

Song::Song(QString name, QString artist, QString album, QString path, int duration)
    : m_name(std::move(name)), m_artist(std::move(artist)), m_album(std::move(album)),
      m_path(std::move(path)), m_searchString((m_name + m_artist + m_album).toCaseFolded()),
      m_duration(duration) {}

std::unique_ptr<Song> Song::initWithScanner(JWScanner* scanner) {
    JW_ASSERT(scanner);
    QString name, artist, album, path;
    int duration = 0;
    if (!scanValue(*scanner, NameMarker, &name) || !scanValue(*scanner, ArtistMarker, &artist))
        return nullptr;
    const std::size_t afterArtist = scanner->scanLocation();
    if (!scanValue(*scanner, AlbumMarker, &album)) {
        album.clear();
        scanner->setScanLocation(afterArtist);
    }
    if (!scanner->scanPast(TimeMarker) || !scanner->scanInt(&duration))
        return nullptr;
    if (!scanValue(*scanner, LocationMarker, &path))
        return nullptr;
    return std::make_unique<Song>(std::move(name), std::move(artist), std::move(album),
                                  std::move(path), duration);
}

QString Song::unescapeAmps(const QString& text) {
    static const QString escape = QStringLiteral("&#38;");
    if (!text.contains(escape))
        return text;
    QString copy = text;
    copy.replace(escape, QStringLiteral("&"));
    return copy;
}

void Song::replacePrefix(const QString& prefix, const QString& replacement) {
    if (m_path.startsWith(prefix))
        m_path = replacement + m_path.mid(prefix.size());
}

QStringList Song::foldTerms(const QStringList& terms) {
    QStringList folded;
    folded.reserve(terms.size());
    for (const QString& term : terms)
        folded.append(term.toCaseFolded());
    return folded;
}

bool Song::match(const QStringList& foldedTerms, bool matchOr) const {
    if (foldedTerms.isEmpty())
        return false;
    for (const QString& term : foldedTerms) {
        // An empty term is never found.
        const bool found = !term.isEmpty() && m_searchString.contains(term);
        if (matchOr && found)
            return true;
        if (!matchOr && !found)
            return false;
    }
    return !matchOr;
}

int Song::compareName(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(m_name, song->m_name, m_artist, song->m_artist, m_album, song->m_album);
}

int Song::compareArtist(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(m_artist, song->m_artist, m_album, song->m_album, m_name, song->m_name);
}

int Song::compareAlbum(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(m_album, song->m_album, m_name, song->m_name, m_artist, song->m_artist);
}

int Song::reverseCompareName(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(song->m_name, m_name, m_artist, song->m_artist, m_album, song->m_album);
}

int Song::reverseCompareArtist(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(song->m_artist, m_artist, m_album, song->m_album, m_name, song->m_name);
}

int Song::reverseCompareAlbum(const Song* song) const {
    JW_ASSERT(song);
    return byKeys(song->m_album, m_album, m_name, song->m_name, m_artist, song->m_artist);
}
