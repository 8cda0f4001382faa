/*
 * Judges whether a song may join the queue and words the refusal. judge() runs the repeat rule,
 * the guest's limit and the queue's limit in turn and stops at the first that refuses.
 * refusalText() then works out the waiting time or the time since the last play from the same
 * Party, so both must be asked of matching data. Song durations are in milliseconds and are cut to
 * whole seconds before they are added.
 */
#include "Admission.h"

#include "FairTurns.h"

#include <algorithm>

namespace {
// Shared empty lists that live as long as the program, so the constructor can point at them.
const std::vector<SongPtr> NoSongs;
const std::vector<QString> NoGuests;
const std::vector<Admission::Waiting> NoneWaiting;
const QHash<QByteArray, Admission::Clock::time_point> NonePlayed;
} // namespace

// Lists that were not given become empty ones, which spares the methods below a null check.
Admission::Admission(Rules rules, Party party) : m_rules(rules), m_party(std::move(party)) {
    if (!m_party.queued)
        m_party.queued = &NoSongs;
    if (!m_party.guests)
        m_party.guests = &NoGuests;
    if (!m_party.waiting)
        m_party.waiting = &NoneWaiting;
    if (!m_party.played)
        m_party.played = &NonePlayed;
}

qint64 Admission::queuedSeconds() const {
    // A negative value means not known, while 0 is a real answer for an empty queue.
    if (m_party.queuedSeconds >= 0)
        return m_party.queuedSeconds;
    qint64 seconds = 0;
    for (const SongPtr& song : *m_party.queued)
        seconds += song->duration() / 1000;
    return seconds;
}

// Songs that still wait for their files count too, or a guest could pass the limit while the
// library is being searched.
int Admission::songsWaitingOf(const QString& guest) const {
    return ::songsWaitingOf(*m_party.guests, guest) +
           int(std::count_if(m_party.waiting->begin(), m_party.waiting->end(),
                             [&](const Waiting& early) { return early.guest == guest; }));
}

Admission::Verdict Admission::judge(const SongPtr& song, const QString& guest) const {
    if (const Verdict repeat = repeatVerdict(song); repeat != Verdict::Admitted)
        return repeat;
    // Reaching the limit already refuses, since this song would be one more: with a limit of 3,
    // three waiting songs are enough.
    if (!guest.isEmpty() && m_rules.guestLimit > 0 && songsWaitingOf(guest) >= m_rules.guestLimit)
        return Verdict::GuestLimit;
    qint64 waiting = 0; // the songs that wait for their files count already
    for (const Waiting& early : *m_party.waiting)
        waiting += early.song->duration() / 1000;
    if (overLimit(waiting + song->duration() / 1000))
        return Verdict::OverLimit;
    return Verdict::Admitted;
}

Admission::Verdict Admission::repeatVerdict(const SongPtr& song) const {
    if (m_rules.repeatMinutes <= 0)
        return Verdict::Admitted;
    // Songs are compared by location, so two entries for the same file count as one.
    const QByteArray& location = song->pathUtf8();
    const auto same = [&](const SongPtr& other) { return other->pathUtf8() == location; };
    if ((m_party.current && same(m_party.current)) ||
        std::any_of(m_party.queued->begin(), m_party.queued->end(), same) ||
        std::any_of(m_party.waiting->begin(), m_party.waiting->end(),
                    [&](const Waiting& early) { return same(early.song); }))
        return Verdict::AlreadyQueued;
    return lastPlayed(song) ? Verdict::PlayedRecently : Verdict::Admitted;
}

bool Admission::overLimit(qint64 seconds) const {
    const qint64 limit = qint64(m_rules.maxQueueMinutes) * 60;
    // An exact fit is admitted: with a limit of 60 minutes, 3400 s queued and 200 s more make 3600
    // and pass, 201 s more do not.
    return limit > 0 && queuedSeconds() + seconds > limit;
}

// Limit 600 s, three queued songs of 200 s, 50 s left of the current one, and a song of 300 s:
// after the first leaves, 400 + 300 is still too much; after the second, 200 + 300 fits, so the
// answer is 50 + 200 = 250.
qint64 Admission::secondsUntilFits(qint64 seconds) const {
    const qint64 limit = qint64(m_rules.maxQueueMinutes) * 60;
    if (limit <= 0)
        return 0;
    if (seconds > limit)
        return -1;
    // A queued song leaves the queue when it starts: the first when the current one ends, the
    // next when that one ends, and so on.
    qint64 queued = queuedSeconds();
    if (queued + seconds <= limit)
        return 0;
    qint64 wait = m_party.current ? std::max<qint64>(0, m_party.currentLeftSeconds) : 0;
    for (const SongPtr& song : *m_party.queued) {
        queued -= song->duration() / 1000;
        if (queued + seconds <= limit)
            return wait;
        wait += song->duration() / 1000;
    }
    // Reached when the given queue length is more than its songs add up to.
    return wait;
}

std::optional<Admission::Clock::time_point> Admission::lastPlayed(const SongPtr& song) const {
    const auto played = m_party.played->constFind(song->pathUtf8());
    // A song becomes free again at exactly repeatMinutes after its start.
    if (played == m_party.played->constEnd() ||
        m_party.now - *played >= std::chrono::minutes(m_rules.repeatMinutes))
        return std::nullopt;
    return *played;
}

QString Admission::refusalText(Verdict verdict, const SongPtr& song) const {
    switch (verdict) {
    case Verdict::Admitted:
        return {};
    case Verdict::OverLimit: {
        const qint64 wait = song ? secondsUntilFits(song->duration() / 1000) : 0;
        if (wait < 0)
            return QStringLiteral("This song is longer than the queue may be.");
        // Rounded up, and at least one: 61 s reads as 2 minutes and 0 s as 1.
        const qint64 minutes = std::max<qint64>(1, (wait + 59) / 60);
        return QStringLiteral("The queue is full. Try again in %1 minute%2.")
            .arg(minutes)
            .arg(minutes == 1 ? "" : "s");
    }
    case Verdict::AlreadyQueued:
        return QStringLiteral("Already in the queue");
    case Verdict::GuestLimit:
        return QStringLiteral("You have %1 song%2 waiting. Queue another once one has played.")
            .arg(m_rules.guestLimit)
            .arg(m_rules.guestLimit == 1 ? "" : "s");
    case Verdict::PlayedRecently: {
        const std::optional<Clock::time_point> played = song ? lastPlayed(song) : std::nullopt;
        // Cut to whole minutes, so 119 s reads as 1 minute and less than 60 s as a moment ago.
        const qint64 minutes =
            played ? std::chrono::duration_cast<std::chrono::minutes>(m_party.now - *played).count()
                   : 0;
        if (minutes < 1)
            return QStringLiteral("Played a moment ago");
        return QStringLiteral("Played %1 minute%2 ago").arg(minutes).arg(minutes == 1 ? "" : "s");
    }
    }
    return {};
}
