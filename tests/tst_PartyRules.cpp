// The party's small rules, each on its own, without an event loop: the order favourites play in.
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
    void favouritesPlayEachOnceARound_data();
    void favouritesPlayEachOnceARound();
    void favouritePlanIsKept();
};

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
