#pragma once

#include <QString>

#include <vector>

// Fair turns among guests: a guest's next song waits behind the songs of every guest who has
// fewer songs waiting, so nobody fills the queue. Each waiting song has a turn: the first song
// of its guest in the queue is turn 1, the second turn 2, and so on. A new song takes the turn
// after its guest's last and goes behind every song of that turn or an earlier one.
//
// The row (0 to queued.size()) where guest's new song goes, given who queued each waiting song
// in the queue's order. The window is a guest like any other (its name is empty).
int fairTurnRow(const std::vector<QString>& queued, const QString& guest);

// How many of the waiting songs are this guest's.
int songsWaitingOf(const std::vector<QString>& queued, const QString& guest);
