/*
 * Joins the songs' search strings into one block and notes where each ends, which at() needs to
 * cut one out.
 */
#include "FoldedNames.h"

FoldedNames::FoldedNames(const std::vector<SongPtr>& songs, const std::vector<quint32>& order) {
    const std::size_t count = order.empty() ? songs.size() : order.size();
    qsizetype total = 0; // as many bytes as characters, for ASCII names
    for (const SongPtr& song : songs)
        total += song->nameView().size() + song->artistView().size() + song->albumView().size() + 2;
    m_text.reserve(total);
    m_ends.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        m_text.append(songs[order.empty() ? i : order[i]]->searchString());
        // Texts of 5 and 7 bytes give 5 and 12.
        m_ends.push_back(m_text.size());
    }
}
