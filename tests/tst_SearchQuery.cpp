// The search text as terms: phrases, blanks, repeats and the cap on distinct terms.
#include "library/SearchQuery.h"

#include <QTest>

namespace {
// "w1 w2 ... wN"
QString numberedWords(int count) {
    QStringList words;
    for (int i = 1; i <= count; ++i)
        words << QString("w%1").arg(i);
    return words.join(' ');
}
} // namespace

class TestSearchQuery : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
};

void TestSearchQuery::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("terms");
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("only spaces") << "   " << QStringList{};
    QTest::newRow("two spaces between") << "red  house" << QStringList{"red", "house"};
    QTest::newRow("phrase then word") << "\"red house\" live" << QStringList{"red house", "live"};
    QTest::newRow("phrase joined by one space") << "\"red   house\"" << QStringList{"red house"};
    // Without a closing quote there is no phrase: the opening quote is dropped and the words split
    // at the space.
    QTest::newRow("unclosed phrase") << "\"red house" << QStringList{"red", "house"};
    QTest::newRow("wrapped word") << "\"abc\"" << QStringList{"abc"};
    // One term, not two: the outermost quotes go and the inner ones stay in the text.
    QTest::newRow("two wrapped words") << "\"abc\" \"def\"" << QStringList{"abc\" \"def"};
    QTest::newRow("quotes inside a word") << "rock\"n\"roll" << QStringList{"rock\"n\"roll"};
    // Yields one empty term rather than an empty list, so callers must cope with an empty term.
    QTest::newRow("lone quote") << "\"" << QStringList{""};
    QTest::newRow("spaces inside quotes") << "\" abc \"" << QStringList{" abc "};
    QTest::newRow("tab does not split") << "a\tb" << QStringList{"a\tb"};
    // Only the space splits; the tab and the no-break space are then trimmed off the ends of the
    // first term.
    QTest::newRow("tab and no-break space trimmed") << "\ta\u00a0 b" << QStringList{"a", "b"};
    QTest::newRow("line break kept") << "a\n" << QStringList{"a\n"};
    // Repeats are found without regard to case or wrapping quotes, and the first spelling is the
    // one kept.
    QTest::newRow("repeats count once") << "e E e \"e\"" << QStringList{"e"};
    QTest::newRow("repeated phrase") << "\"a b\" c \"A B\"" << QStringList{"a b", "c"};
    // w33 to w40 are dropped, and the repeated w1 and w2 add nothing.
    QTest::newRow("first 32 distinct terms")
        << numberedWords(40) + " w1 w2" << numberedWords(32).split(' ');
    // A hundred x make one term, which leaves room for exactly 31 more. Counting words instead of
    // distinct terms would lose all the numbered ones.
    QTest::newRow("repeats do not use up the cap")
        << QString("x ").repeated(100) + numberedWords(31)
        << (QStringList{"x"} + numberedWords(31).split(' '));
    QTest::newRow("field full of one letter") << QString("e ").repeated(16383) << QStringList{"e"};
    // 32766 characters with a quote before each letter. No quote opens a phrase, so every piece
    // comes down to the same e.
    QTest::newRow("field full of unclosed quotes")
        << QString("\"e ").repeated(10922) << QStringList{"e"};
    // The longest input here, 32767 characters: the two quotes enclose it all, and the cap on
    // terms does not shorten a single long phrase.
    QTest::newRow("one phrase over the whole field")
        << "\"" + QString("e ").repeated(16382) + "e\""
        << QStringList{QString("e ").repeated(16382) + "e"};
}

void TestSearchQuery::parse() {
    QFETCH(QString, text);
    QTEST(SearchQuery::parse(text), "terms");
}

QTEST_GUILESS_MAIN(TestSearchQuery)
#include "tst_SearchQuery.moc"
