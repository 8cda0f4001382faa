#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class JWScanner;

// One track of the library. Immutable once read, except that the loader may re-root its
// location once, right after reading it.
class Song {
public:
    // Reads one track's text; nullptr when a required key is missing or out of order.
    static std::unique_ptr<Song> initWithScanner(JWScanner* scanner);

    Song(QString name, QString artist, QString album, QString path, int duration);

    const QString& name() const { return m_name; }
    const QString& artist() const { return m_artist; }
    const QString& album() const { return m_album; }
    const QString& path() const { return m_path; }
    // Name, artist and album joined, case-folded once so matching can compare exactly.
    const QString& searchString() const { return m_searchString; }
    int duration() const { return m_duration; }

    static QString unescapeAmps(const QString& text);
    void replacePrefix(const QString& prefix, const QString& replacement);

    // Terms must already be case-folded (see foldTerms).
    bool match(const QStringList& foldedTerms, bool matchOr) const;
    static QStringList foldTerms(const QStringList& terms);

    int compareName(const Song* song) const;
    int compareArtist(const Song* song) const;
    int compareAlbum(const Song* song) const;
    int reverseCompareName(const Song* song) const;
    int reverseCompareArtist(const Song* song) const;
    int reverseCompareAlbum(const Song* song) const;

private:
    QString m_name;
    QString m_artist;
    QString m_album;
    QString m_path;
    QString m_searchString;
    int m_duration = 0;
};

using SongPtr = std::shared_ptr<const Song>;
