/*
 * Checks how Scanner moves through a text and what it hands back, with rows of data for the calls
 * that have many cases. Each row gets a fresh scanner and makes one call, then compares the
 * result, any value read and the cursor. Locations count bytes, not characters. Where the cursor
 * rests after a failure is part of what is tested, as it differs between the calls.
 */
#include "TestSupport.h"
#include "util/Check.h"
#include "util/Scanner.h"

#include <climits>
#include <string>

class TestScanner : public QObject {
    Q_OBJECT
private slots:
    void readUntil_data();
    void readUntil();
    void skipLiteral();
    void readInt_data();
    void readInt();
    void atEnd();
    void skipPast_data();
    void skipPast();
    void readBetween();
};

void TestScanner::readUntil_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("stop");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("taken");
    QTest::addColumn<int>("location");
    // The cursor rests on the stop, not after it: three bytes taken, location 3.
    QTest::newRow("up to stop") << QByteArray("abc</x>") << QByteArray("</x>") << true
                                << QByteArray("abc") << 3;
    // The three blanks count in the location (3 + 3 = 6) but not in the taken text.
    QTest::newRow("skips leading blanks")
        << QByteArray(" \n\tabc</x>") << QByteArray("</x>") << true << QByteArray("abc") << 6;
    QTest::newRow("keeps trailing blanks")
        << QByteArray("ab  </x>") << QByteArray("</x>") << true << QByteArray("ab  ") << 4;
    QTest::newRow("to end without stop")
        << QByteArray("  abc") << QByteArray("</x>") << true << QByteArray("abc") << 5;
    // An empty result counts as failure, and the cursor returns to 0, before the blanks that were
    // passed.
    QTest::newRow("already at stop fails")
        << QByteArray("  </x>abc") << QByteArray("</x>") << false << QByteArray() << 0;
    QTest::newRow("only blanks fails")
        << QByteArray(" \r\n ") << QByteArray("</x>") << false << QByteArray() << 0;
    QTest::newRow("stop in other case")
        << QByteArray("abc</X>") << QByteArray("</x>") << true << QByteArray("abc") << 3;
    QTest::newRow("letter-first stop")
        << QByteArray("xxEnDyy") << QByteArray("end") << true << QByteArray("xx") << 2;
    // U+00A0 and U+3000 are white space; U+00E9 is not.
    QTest::newRow("unicode blanks skipped")
        << QByteArray("\xC2\xA0\xE3\x80\x80z<") << QByteArray("<") << true << QByteArray("z") << 6;
    // The letter takes two bytes, so with the z the stop is at 3.
    QTest::newRow("non-blank multibyte kept")
        << QByteArray("\xC3\xA9z<") << QByteArray("<") << true << QByteArray("\xC3\xA9z") << 3;
}

void TestScanner::readUntil() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, stop);
    Scanner scanner(std::string_view(text.constData(), size_t(text.size())));
    std::string_view taken;
    QTEST(scanner.readUntil(std::string_view(stop.constData(), size_t(stop.size())), &taken), "ok");
    QTEST(QByteArray(taken.data(), qsizetype(taken.size())), "taken");
    QTEST(int(scanner.position()), "location");
}

void TestScanner::skipLiteral() {
    Scanner scanner("  <Key>rest");
    // All but the last character matches. The cursor must still be at 0 afterwards, before the two
    // blanks, so that another literal can be tried.
    QVERIFY(!scanner.skipLiteral("<key>x"));
    QCOMPARE(scanner.position(), 0u);
    // Two blanks and five characters, compared without regard to case, lead to 7.
    QVERIFY(scanner.skipLiteral("<KEY>"));
    QCOMPARE(scanner.position(), 7u);
    // The text runs out after "rest": a partial match at the end is a failure.
    QVERIFY(!scanner.skipLiteral("resting"));
}

void TestScanner::readInt_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("location");
    QTest::newRow("plain") << QByteArray(" 185999<") << true << 185999 << 7;
    QTest::newRow("negative") << QByteArray("-42") << true << -42 << 3;
    QTest::newRow("plus") << QByteArray("+7x") << true << 7 << 2;
    // All 20 digits are consumed even though the value stopped growing at INT_MAX, so no stray
    // digits are left for the next read.
    QTest::newRow("overflow clamps") << QByteArray("99999999999999999999") << true << INT_MAX << 20;
    QTest::newRow("underflow clamps") << QByteArray("-99999999999") << true << INT_MIN << 12;
    // The magnitude is one more than INT_MAX, so it does not fit an int before the sign is
    // applied.
    QTest::newRow("int min exactly") << QByteArray("-2147483648") << true << INT_MIN << 11;
    QTest::newRow("no digits") << QByteArray("abc") << false << 0 << 0;
    // The digits must follow the sign directly; on failure the sign is not consumed either.
    QTest::newRow("sign alone") << QByteArray("- 5") << false << 0 << 0;
}

void TestScanner::readInt() {
    QFETCH(QByteArray, text);
    Scanner scanner(std::string_view(text.constData(), size_t(text.size())));
    int value = 0;
    QTEST(scanner.readInt(&value), "ok");
    QTEST(value, "value");
    QTEST(int(scanner.position()), "location");
}

void TestScanner::atEnd() {
    // The last three bytes are U+2028, the line separator, which counts as white space here.
    Scanner scanner("a \n\t\xE2\x80\xA8");
    QVERIFY(!scanner.atEnd());
    scanner.setPosition(1);
    QVERIFY(scanner.atEnd());
    QCOMPARE(scanner.position(), 1u); // looking does not move the cursor
}

void TestScanner::skipPast_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("location");
    QTest::newRow("found later") << QByteArray("xx<a>yy") << 0 << true << 5;
    QTest::newRow("standing at it") << QByteArray("xx<a>yy") << 2 << true << 5;
    QTest::newRow("blank before it") << QByteArray("  <A>yy") << 0 << true << 5;
    // Unlike readUntil, a failed search does not go back: the cursor is left at the end, 4.
    QTest::newRow("missing ends at end") << QByteArray("xxyy") << 0 << false << 4;
    // With nothing but blanks ahead the cursor stays at its start, 2, instead of going to the end.
    QTest::newRow("only blanks left") << QByteArray("xx  ") << 2 << false << 2;
}

void TestScanner::skipPast() {
    QFETCH(QByteArray, text);
    QFETCH(int, start);
    Scanner scanner(std::string_view(text.constData(), size_t(text.size())));
    scanner.setPosition(size_t(start));
    QTEST(scanner.skipPast("<a>"), "ok");
    QTEST(int(scanner.position()), "location");
}

void TestScanner::readBetween() {
    // Eight bytes: two blanks, "ab c", a blank and a line break. The ranges below are measured
    // against that size.
    Scanner scanner("  ab c \n");
    QString out = "untouched";
    // An empty range is an ordinary failure and leaves the output as it was.
    QVERIFY(!scanner.readBetween(3, 3, &out));
    QCOMPARE(out, QString("untouched"));
    // An end of 9 is past the eight bytes, so the call fails rather than shortening the range.
    QVERIFY(!scanner.readBetween(0, 9, &out));
    QVERIFY(scanner.readBetween(0, 8, &out));
    QCOMPARE(out, QString("ab c"));
    QCOMPARE(scanner.position(), 7u); // one before the end
    // The cursor was at 7, yet the range is read from 2: the offsets are absolute, and the cursor
    // follows to the end given.
    QVERIFY(scanner.readBetween(2, 4, &out));
    QCOMPARE(out, QString("ab"));
    QCOMPARE(scanner.position(), 4u);
    // A reversed range or a null output is a caller's mistake and throws, where the ranges above
    // merely return false.
    QVERIFY_THROWS_EXCEPTION(CheckFailure, scanner.readBetween(4, 2, &out));
    QVERIFY_THROWS_EXCEPTION(CheckFailure, scanner.readBetween(0, 2, nullptr));
}

JW_TEST_MAIN(TestScanner)
#include "tst_Scanner.moc"
