// The guests' page's request reader, fed as a hostile client would feed it.
#include "guest/HttpRequest.h"

#include <QTest>

// Feeds raw request bytes to HttpRequestReader and checks what it makes of them. Two tables drive
// most of it: one holds requests that must reach Complete with the expected path, query value and
// body, the other holds requests that must turn Bad with a given HTTP status. A last test takes
// one request through the lookups for query, cookies and form fields. Each test function starts
// from a fresh reader, since a reader keeps its state between feeds.
class TestHttpRequest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with reads() by the _data suffix and runs reads() once per row, so the
    // two must be renamed together.
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void fieldsAndCookies();
};

void TestHttpRequest::reads_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("q");
    QTest::addColumn<QByteArray>("body");
    // In the query a plus is a blank and %C3%A9 is the two UTF-8 bytes of é, so q comes out as
    // "abba été".
    QTest::newRow("a search") << QByteArray("GET /api/search?q=abba+%C3%A9t%C3%A9&t=x HTTP/1.1\r\n"
                                            "Host: a\r\n\r\n")
                              << QByteArray("/api/search") << QByteArray("abba été")
                              << QByteArray();
    QTest::newRow("a body") << QByteArray("POST /api/queue HTTP/1.1\r\nContent-Length: 8\r\n"
                                          "\r\nsong=1-2")
                            << QByteArray("/api/queue") << QByteArray() << QByteArray("song=1-2");
    // Content-Length 1 makes the body just "a"; the second request behind it must not leak into
    // the body, even when it arrives in the same feed.
    QTest::newRow("what follows the request is not its own")
        << QByteArray(
               "POST /api/queue HTTP/1.1\r\nContent-Length: 1\r\n\r\naGET / HTTP/1.1\r\n\r\n")
        << QByteArray("/api/queue") << QByteArray() << QByteArray("a");
    // %41 decodes to A, which gives /App.js.
    QTest::newRow("bare line feeds, HTTP/1.0")
        << QByteArray("GET /%41pp.js HTTP/1.0\nHost: a\n\n") << QByteArray("/App.js")
        << QByteArray() << QByteArray();
}

// Whole at once, and a byte at a time: the same request.
void TestHttpRequest::reads() {
    QFETCH(QByteArray, raw);
    for (int step : {int(raw.size()), 1}) {
        HttpRequestReader reader;
        HttpRequestReader::State state = HttpRequestReader::State::Incomplete;
        // Stops at the first state other than Incomplete, so in the byte-wise pass nothing is fed
        // after the request is complete.
        for (qsizetype at = 0; at < raw.size() && state == HttpRequestReader::State::Incomplete;
             at += step)
            state = reader.feed(
                QByteArrayView(raw).sliced(at, std::min<qsizetype>(step, raw.size() - at)));
        QCOMPARE(state, HttpRequestReader::State::Complete);
        QTEST(reader.request().path, "path");
        QTEST(reader.request().queryValue("q"), "q");
        QTEST(reader.request().body, "body");
    }
}

void TestHttpRequest::refuses_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    const QByteArray end = " HTTP/1.1\r\nHost: a\r\n\r\n";
    QTest::newRow("parent folder") << "GET /../etc/passwd" + end << 400;
    // Both hex cases decode to a dot, so the check for parent folders has to see the decoded path.
    QTest::newRow("parent folder, encoded") << "GET /%2e%2E/etc/passwd" + end << 400;
    QTest::newRow("backslash") << "GET /a%5c..%5cb" + end << 400;
    QTest::newRow("NUL") << "GET /app.js%00.png" + end << 400;
    QTest::newRow("bad percent") << "GET /a%zz" + end << 400;
    QTest::newRow("cut percent") << "GET /a%4" + end << 400;
    QTest::newRow("not UTF-8") << "GET /%ff%fe" + end << 400;
    QTest::newRow("absolute form") << QByteArray("GET http://evil/ HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 400;
    QTest::newRow("another version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    // The explicit length 10 is needed because the bytes include a NUL, where a plain C string
    // would end.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10) << 400;
    QTest::newRow("folded header") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << 400;
    QTest::newRow("blank in a name") << QByteArray("GET / HTTP/1.1\r\nA b: c\r\n\r\n") << 400;
    QTest::newRow("control in a value") << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n") << 400;
    QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << 501;
    QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 1\r\n"
                                               "Content-Length: 2\r\n\r\nab")
                                 << 400;
    QTest::newRow("negative length")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400;
    // One byte over 4096. No body is sent, so the refusal has to come from the header alone.
    QTest::newRow("body over 4 KiB")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n") << 413;
    // Twenty digits do not fit in 64 bits; the overflow must still count as too large, not as
    // malformed.
    QTest::newRow("huge length")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n") << 413;
    // No blank line ever comes, so the reader must give up on size alone instead of staying
    // Incomplete.
    QTest::newRow("head over 8 KiB, never ended")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a') << 431;
    QTest::newRow("head over 8 KiB, ended")
        << "GET / HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n"
        << 431;
}

void TestHttpRequest::refuses() {
    QFETCH(QByteArray, raw);
    HttpRequestReader reader;
    QCOMPARE(reader.feed(raw), HttpRequestReader::State::Bad);
    QTEST(reader.badStatus(), "status");
    // Once bad, it stays bad whatever follows.
    QCOMPARE(reader.feed("GET / HTTP/1.1\r\n\r\n"), HttpRequestReader::State::Bad);
}

void TestHttpRequest::fieldsAndCookies() {
    HttpRequestReader exact;
    // The body is exactly 23 bytes: 8 for song=1-2, 5 for x=%zz, 8 for y=a+b%21 and two
    // ampersands. Change the body and the length must follow.
    QCOMPARE(exact.feed("POST /api/queue?a=1&a=2&flag HTTP/1.1\r\n"
                        "Cookie: jw_token=abc; jw_guest = 0123 ;other=x=y\r\n"
                        "Content-Length: 23\r\n\r\nsong=1-2&x=%zz&y=a+b%21"),
             HttpRequestReader::State::Complete);
    const HttpRequest& request = exact.request();
    // With a name given twice, the first value wins, yet both stay in the query; with the bare
    // flag that makes 3.
    QCOMPARE(request.queryValue("a"), QByteArray("1"));
    QCOMPARE(request.query.size(), 3);
    QCOMPARE(request.cookie("jw_token"), QByteArray("abc"));
    QCOMPARE(request.cookie("jw_guest"), QByteArray("0123"));
    // Only the first equals sign splits name from value.
    QCOMPARE(request.cookie("other"), QByteArray("x=y"));
    QCOMPARE(request.cookie("missing"), QByteArray());
    const auto form = request.form(); // the field with a broken escape is left out
    QCOMPARE(form.size(), 2);
    QCOMPARE(form[0].second, QByteArray("1-2"));
    // With x dropped, y moves up to index 1; its plus becomes a blank and %21 an exclamation mark.
    QCOMPARE(form[1].second, QByteArray("a b!"));
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_HttpRequest.moc"
