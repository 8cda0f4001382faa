#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <memory>
#include <string_view>

// One track of the library. Immutable once read, except that the loader may re-root its
// location once, right after reading it.
class Song {
public:
    struct Utf8Fields {
        std::string_view name, artist, album, path;
    };
    Song(const QString& name, const QString& artist, const QString& album, const QString& path,
         int duration);
    // From the file's bytes, entities already decoded.
    Song(const Utf8Fields& fields, int duration);

    QStringView nameView() const { return QStringView(m_fields).first(m_artistAt); }
    QStringView artistView() const {
        return QStringView(m_fields).sliced(m_artistAt, m_albumAt - m_artistAt);
    }
    QStringView albumView() const { return QStringView(m_fields).sliced(m_albumAt); }
    QString name() const { return nameView().toString(); }
    QString artist() const { return artistView().toString(); }
    QString album() const { return albumView().toString(); }
    QString path() const { return QString::fromUtf8(m_path); }
    // The location as read, UTF-8; shares the song's own copy.
    const QByteArray& pathUtf8() const { return m_path; }
    // Name, artist and album case-folded, as UTF-8, as searches compare them: joined by
    // FieldSeparator, which no term holds, so that no term is found across two of them.
    QByteArray searchString() const;
    static constexpr char16_t FieldSeparator = u'\0';
    int duration() const { return m_duration; }
    // The owner's Volume Adjustment of the song, -255 (silent) to 255 (twice as loud); 0: none.
    int volumeAdjustment() const { return m_volumeAdjustment; }
    // The library's measure of the song's loudness (iTunes' Sound Check: 1000 is the reference,
    // each tenfold is 10 dB louder); 0: not measured.
    quint32 normalization() const { return m_normalization; }
    // Set once, as the song is read.
    void setLevels(int volumeAdjustment, quint32 normalization);

    void replacePrefix(const QString& prefix, const QString& replacement);

    // Terms must already be case-folded (see foldTerms).
    bool match(const QByteArrayList& foldedTerms, bool matchOr) const;
    // The same test on any case-folded search text.
    // Compared as UTF-8: a well-formed sequence is found only where a whole one starts.
    static bool matchFolded(std::string_view text, const QByteArrayList& foldedTerms, bool matchOr);
    // The terms case-folded, as UTF-8.
    static QByteArrayList foldTerms(const QStringList& terms);

    // The columns songs sort by. Each looks at the other two names after its own: the name by
    // artist and album, the artist by album and name, the album by name and artist.
    enum class SortColumn { Name, Artist, Album };
    // -1, 0 or 1: this song against song by column, letter case ignored. Descending reverses
    // the column's own name only; ties on it keep the others ascending.
    int compare(const Song* song, SortColumn column,
                Qt::SortOrder order = Qt::AscendingOrder) const;

private:
    // A library holds many songs: the three names share one buffer, and the location,
    // nearly always ASCII, is kept as UTF-8.
    QString m_fields; // name, artist and album, joined
    QByteArray m_path;
    int m_artistAt = 0;
    int m_albumAt = 0;
    int m_duration = 0;
    qint16 m_volumeAdjustment = 0;
    quint32 m_normalization = 0;
};

using SongPtr = std::shared_ptr<const Song>;
