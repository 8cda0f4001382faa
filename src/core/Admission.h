#pragma once

#include "library/Song.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

// Whether a song may join the queue, by the party's rules, and the words for a refusal: the
// queue's limit (maxQueue), the repeat rule (repeatMinutes) and each guest's limit
// (guestLimit). Plain data in, an answer out: no event loop, no clock of its own. Where an
// admitted song goes is the fair turns' business (fairTurnRow).
class Admission {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict { Admitted, OverLimit, AlreadyQueued, PlayedRecently, GuestLimit };

    struct Rules {
        int maxQueueMinutes = 0; // 0: no limit
        int repeatMinutes = 0;   // 0: no rule
        int guestLimit = 0;      // 0: no limit
    };
    // A song asked for while its file is still looked for, and who asked.
    struct Waiting {
        SongPtr song;
        QString guest;
    };
    // The party as it stands: borrowed, for as long as the judgement takes.
    struct Party {
        SongPtr current;
        qint64 currentLeftSeconds = 0;
        const std::vector<SongPtr>* queued = nullptr;
        const std::vector<QString>* guests = nullptr; // who queued each, in the queue's order
        qint64 queuedSeconds = -1; // the queue's length, when known; else summed from queued
        const std::vector<Waiting>* waiting = nullptr;
        const QHash<QByteArray, Clock::time_point>* played = nullptr; // when each last started
        Clock::time_point now;
    };

    Admission(Rules rules, Party party);

    // Whether song may join for guest (empty: the window, which has no guest's limit). Asked in
    // this order: the repeat rule, the guest's limit, the queue's limit (counting the songs
    // that wait for their files).
    Verdict judge(const SongPtr& song, const QString& guest) const;
    // The repeat rule alone.
    Verdict repeatVerdict(const SongPtr& song) const;
    // Whether seconds more would make the queue longer than its limit.
    bool overLimit(qint64 seconds) const;
    // How long until a song this long fits, as the queue plays; -1: never (longer than the
    // limit itself); 0: now.
    qint64 secondsUntilFits(qint64 seconds) const;
    // When song last started, if within repeatMinutes.
    std::optional<Clock::time_point> lastPlayed(const SongPtr& song) const;
    // The refusal in a few words for the guest ("The queue is full. Try again in 4 minutes.");
    // empty for Admitted.
    QString refusalText(Verdict verdict, const SongPtr& song) const;

private:
    qint64 queuedSeconds() const;
    int songsWaitingOf(const QString& guest) const;

    Rules m_rules;
    Party m_party;
};
