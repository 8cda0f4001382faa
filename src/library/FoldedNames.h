#pragma once

#include "library/Song.h"

#include <QByteArray>
#include <QByteArrayList>

#include <string_view>
#include <vector>

// The three names of many songs (name, artist, album), case-folded once and laid end to end
// as UTF-8, so that a search that looks at every song folds nothing again and reads one block
// of memory. Never changed once made: threads may search one together.
class FoldedNames {
public:
    FoldedNames() = default;
    // songs[order[i]] is the i-th; with no order, the songs in theirs.
    explicit FoldedNames(const std::vector<SongPtr>& songs, const std::vector<quint32>& order = {});

    std::size_t size() const { return m_ends.size(); }
    // The i-th song's names as Song::searchString gives them.
    std::string_view at(std::size_t i) const {
        const qsizetype start = i == 0 ? 0 : m_ends[i - 1];
        return {m_text.constData() + start, std::size_t(m_ends[i] - start)};
    }
    // Whether the i-th song holds every term (case-folded, see Song::foldTerms).
    bool matches(std::size_t i, const QByteArrayList& foldedTerms) const {
        return Song::matchFolded(at(i), foldedTerms, false);
    }

private:
    QByteArray m_text; // UTF-8: half the memory of UTF-16 for most names
    std::vector<qsizetype> m_ends;
};
