#pragma once

#include "library/Song.h"

#include <cstddef>
#include <deque>
#include <random>
#include <vector>

// The order the favourites play in: a shuffle bag. Every favourite plays once before any plays
// again, and the one that ends a round never starts the next, so no favourite plays twice in a
// row (unless it is the only one). What is drawn is kept, so the start times shown count the
// favourites that will really play.
class FavouritePlan {
public:
    explicit FavouritePlan(std::mt19937::result_type seed = std::random_device{}())
        : m_random(seed) {}

    // New favourites: the plan starts anew.
    void setFavourites(std::vector<SongPtr> favourites);
    const std::vector<SongPtr>& favourites() const { return m_favourites; }
    std::size_t size() const { return m_favourites.size(); }
    bool isEmpty() const { return m_favourites.empty(); }

    // The favourite that plays after this many others (0: the next), drawn once; null when
    // there are none. newlyDrawn, when given, gets the songs this call drew.
    SongPtr ahead(std::size_t others, std::vector<SongPtr>* newlyDrawn = nullptr);
    // The next favourite has played, or could not play: the one after it is next.
    void takeNext();
    // Whether song is the next one planned.
    bool isNext(const SongPtr& song) const {
        return !m_planned.empty() && m_planned.front() == song;
    }

private:
    SongPtr draw();

    std::vector<SongPtr> m_favourites;
    std::vector<SongPtr> m_bag; // what this round has still to play, drawn from the back
    std::deque<SongPtr> m_planned;
    SongPtr m_lastDrawn;
    std::mt19937 m_random;
};
