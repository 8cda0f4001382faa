#include "FoldedNames.h"

#include <QString>

namespace {
// As Song::searchString joins them.
QString foldedNames(const Song& song) {
    QString text;
    text.reserve(song.nameView().size() + song.artistView().size() + song.albumView().size() + 2);
    text += song.nameView().toString().toCaseFolded();
    text += QChar(Song::FieldSeparator);
    text += song.artistView().toString().toCaseFolded();
    text += QChar(Song::FieldSeparator);
    text += song.albumView().toString().toCaseFolded();
    return text;
}
} // namespace

FoldedNames::FoldedNames(const std::vector<SongPtr>& songs, const std::vector<quint32>& order) {
    const std::size_t count = order.empty() ? songs.size() : order.size();
    qsizetype total = 0; // as many bytes as characters, for ASCII names
    for (const SongPtr& song : songs)
        total += song->nameView().size() + song->artistView().size() + song->albumView().size() + 2;
    m_text.reserve(total);
    m_ends.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        m_text.append(foldedNames(*songs[order.empty() ? i : order[i]]).toUtf8());
        m_ends.push_back(m_text.size());
    }
}
