// The party's small rules, each on its own, without an event loop: whether a song may join the
// queue and the words for a refusal, and the order favourites play in.
#include "core/Admission.h"
#include "core/FavouritePlan.h"

#include <QTest>

#include <set>

namespace {
std::vector<SongPtr> songs(int count) {
    std::vector<SongPtr> made;
    for (int i = 0; i < count; ++i)
        made.push_back(std::make_shared<Song>(QString("F%1").arg(i), "Band", "Album",
                                              QString("file:///m/f%1.mp3").arg(i), 1000));
    return made;
}
} // namespace

class TestPartyRules : public QObject {
    Q_OBJECT
private slots:
    void admission_data();
    void admission();
    void favouritesPlayEachOnceARound_data();
    void favouritesPlayEachOnceARound();
    void favouritePlanIsKept();
};

// A party: "A" (4 min) plays with 1 min left, "B" (3 min, guest g1) and "C" (5 min, the
// window) wait, "D" (2 min, g1) waits for its file, "E" started 12 min ago; "N" (6 min) is new,
// "L" (40 min) long. A case names its rules and who asks for which song.
void TestPartyRules::admission_data() {
    QTest::addColumn<int>("maxQueue");
    QTest::addColumn<int>("repeatMinutes");
    QTest::addColumn<int>("guestLimit");
    QTest::addColumn<QString>("song");
    QTest::addColumn<QString>("guest");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("text");
    using V = Admission::Verdict;
    QTest::newRow("no rules") << 0 << 0 << 0 << "N"
                              << "g1" << int(V::Admitted) << "";
    QTest::newRow("fits the limit") << 16 << 0 << 0 << "N"
                                    << "g1" << int(V::Admitted) << "";
    QTest::newRow("over the limit, counting the song that waits for its file")
        << 15 << 0 << 0 << "N"
        << "g2" << int(V::OverLimit) << "The queue is full. Try again in 1 minute.";
    QTest::newRow("over the limit until two have started")
        << 10 << 0 << 0 << "N"
        << "" << int(V::OverLimit) << "The queue is full. Try again in 4 minutes.";
    QTest::newRow("longer than the limit itself")
        << 30 << 0 << 0 << "L"
        << "" << int(V::OverLimit) << "This song is longer than the queue may be.";
    QTest::newRow("playing now, with the repeat rule")
        << 0 << 30 << 0 << "A"
        << "g2" << int(V::AlreadyQueued) << "Already in the queue";
    QTest::newRow("waiting for its file, with the repeat rule")
        << 0 << 30 << 0 << "D"
        << "g2" << int(V::AlreadyQueued) << "Already in the queue";
    QTest::newRow("played 12 minutes ago")
        << 0 << 30 << 0 << "E"
        << "g2" << int(V::PlayedRecently) << "Played 12 minutes ago";
    QTest::newRow("played longer ago than the rule") << 0 << 10 << 0 << "E"
                                                     << "g2" << int(V::Admitted) << "";
    QTest::newRow("queued twice without the rule") << 0 << 0 << 0 << "B"
                                                   << "g2" << int(V::Admitted) << "";
    QTest::newRow("a guest at the limit (one queued, one waiting for its file)")
        << 0 << 0 << 2 << "N"
        << "g1" << int(V::GuestLimit)
        << "You have 2 songs waiting. Queue another once one has played.";
    QTest::newRow("another guest under it") << 0 << 0 << 2 << "N"
                                            << "g2" << int(V::Admitted) << "";
    QTest::newRow("the window has no guest's limit") << 0 << 0 << 1 << "N"
                                                     << "" << int(V::Admitted) << "";
    QTest::newRow("the repeat rule before the limits")
        << 1 << 30 << 1 << "E"
        << "g1" << int(V::PlayedRecently) << "Played 12 minutes ago";
}

void TestPartyRules::admission() {
    QFETCH(int, maxQueue);
    QFETCH(int, repeatMinutes);
    QFETCH(int, guestLimit);
    QFETCH(QString, song);
    QFETCH(QString, guest);
    const auto made = [](const QString& name, int minutes) {
        return std::make_shared<Song>(name, "Band", "Album", "file:///m/" + name + ".mp3",
                                      minutes * 60000);
    };
    const SongPtr a = made("A", 4), b = made("B", 3), c = made("C", 5), d = made("D", 2),
                  e = made("E", 3), n = made("N", 6), l = made("L", 40);
    const std::vector<SongPtr> queued{b, c};
    const std::vector<QString> guests{"g1", ""};
    const std::vector<Admission::Waiting> waiting{{d, "g1"}};
    const Admission::Clock::time_point now{std::chrono::hours(10)};
    const QHash<QByteArray, Admission::Clock::time_point> played{
        {e->pathUtf8(), now - std::chrono::minutes(12)}, {a->pathUtf8(), now}};
    Admission::Party party;
    party.current = a;
    party.currentLeftSeconds = 60;
    party.queued = &queued;
    party.guests = &guests;
    party.waiting = &waiting;
    party.played = &played;
    party.now = now;
    const Admission rules({maxQueue, repeatMinutes, guestLimit}, party);
    const SongPtr asked = song == "N"   ? n
                          : song == "L" ? l
                          : song == "A" ? a
                          : song == "B" ? b
                          : song == "D" ? d
                                        : e;
    const Admission::Verdict verdict = rules.judge(asked, guest);
    QTEST(int(verdict), "verdict");
    QTEST(rules.refusalText(verdict, asked), "text");
}

// Every favourite plays once before any plays again, and none twice in a row, whatever the
// draw (before, each pick was 1 in N: the same favourite could come back at once).
void TestPartyRules::favouritesPlayEachOnceARound_data() {
    QTest::addColumn<int>("count");
    for (const int count : {1, 2, 3, 7})
        QTest::addRow("%d favourites", count) << count;
}

void TestPartyRules::favouritesPlayEachOnceARound() {
    QFETCH(int, count);
    const std::vector<SongPtr> favourites = songs(count);
    for (unsigned seed = 0; seed < 200; ++seed) {
        FavouritePlan plan(seed);
        plan.setFavourites(favourites);
        std::vector<SongPtr> played;
        for (int i = 0; i < 6 * count; ++i) {
            played.push_back(plan.ahead(0));
            plan.takeNext();
        }
        for (int round = 0; round < 6; ++round) {
            const std::set<SongPtr> seen(played.begin() + round * count,
                                         played.begin() + (round + 1) * count);
            QCOMPARE(int(seen.size()), count); // each once in the round
        }
        for (std::size_t i = 1; i < played.size() && count > 1; ++i)
            QVERIFY2(played[i] != played[i - 1], qPrintable(QString("seed %1").arg(seed)));
    }
}

// What is drawn ahead stays planned (the start times count on it); taking the next moves the
// plan on; new favourites start a new plan; none plans nothing.
void TestPartyRules::favouritePlanIsKept() {
    FavouritePlan plan(7);
    QCOMPARE(plan.ahead(0), SongPtr());
    const std::vector<SongPtr> favourites = songs(5);
    plan.setFavourites(favourites);
    std::vector<SongPtr> drawn;
    const SongPtr third = plan.ahead(2, &drawn);
    QCOMPARE(drawn.size(), std::size_t(3));
    QCOMPARE(drawn.back(), third);
    drawn.clear();
    QCOMPARE(plan.ahead(2, &drawn), third);
    QVERIFY(drawn.empty());
    const SongPtr second = plan.ahead(1);
    QVERIFY(plan.isNext(plan.ahead(0)));
    plan.takeNext();
    QCOMPARE(plan.ahead(0), second);
    QCOMPARE(plan.ahead(1), third);
    plan.setFavourites(songs(2));
    QCOMPARE(plan.size(), std::size_t(2));
    QVERIFY(!plan.isNext(second));
}

QTEST_APPLESS_MAIN(TestPartyRules)
#include "tst_PartyRules.moc"
