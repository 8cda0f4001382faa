/*
 * Finds a new song's row by counting turns from the front of the queue.
 */
#include "FairTurns.h"

#include <QHash>

#include <algorithm>

int fairTurnRow(const std::vector<QString>& queued, const QString& guest) {
    const int turn = songsWaitingOf(queued, guest) + 1;
    QHash<QString, int> turns; // each guest's turns counted so far, front to back
    int row = 0;
    // Queue A B A A, new song of B: turn 2, last matched by A's second, so row 3.
    for (int i = 0; i < int(queued.size()); ++i)
        if (++turns[queued[std::size_t(i)]] <= turn)
            row = i + 1;
    return row;
}

int songsWaitingOf(const std::vector<QString>& queued, const QString& guest) {
    return int(std::count(queued.begin(), queued.end(), guest));
}
