/*
 * Draws favourites from a shuffled bag into a planned line, which ahead() extends and takeNext()
 * shortens from the front.
 */
#include "FavouritePlan.h"

#include <algorithm>
#include <utility>

void FavouritePlan::setFavourites(std::vector<SongPtr> favourites) {
    m_favourites = std::move(favourites);
    m_bag.clear();
    m_planned.clear();
    m_lastDrawn = nullptr;
}

SongPtr FavouritePlan::ahead(std::size_t others, std::vector<SongPtr>* newlyDrawn) {
    if (m_favourites.empty())
        return nullptr;
    // With one planned, asking for others = 2 draws two more; asking again draws none.
    while (m_planned.size() <= others) {
        m_planned.push_back(draw());
        if (newlyDrawn)
            newlyDrawn->push_back(m_planned.back());
    }
    return m_planned[others];
}

void FavouritePlan::takeNext() {
    if (!m_planned.empty())
        m_planned.pop_front();
}

SongPtr FavouritePlan::draw() {
    // An empty bag starts a new round; its back is drawn first.
    if (m_bag.empty()) {
        m_bag = m_favourites;
        std::shuffle(m_bag.begin(), m_bag.end(), m_random);
        // The new round does not start with the song that ended the last one.
        if (m_bag.size() > 1 && m_bag.back() == m_lastDrawn)
            std::swap(m_bag.back(), m_bag.front());
    }
    m_lastDrawn = std::move(m_bag.back());
    m_bag.pop_back();
    return m_lastDrawn;
}
