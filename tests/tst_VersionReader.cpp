/*
 * Tests how the version, info and download markers of a page are read, how versions compare, and
 * how a check over HTTP ends. The parse and compare tests call VersionReader's static functions
 * directly with rows from a table. The others prepare answers on the shared HttpTestServer or pick
 * an address that can't be loaded, then start getVersion while a Recorder counts the finished
 * signals and keeps the error. The Recorder must be watching before getVersion is called, since
 * some addresses are reported before it returns. Several tests wait on after the first report, to
 * catch a second one.
 */
#include "HttpTestServer.h"
#include "TestSupport.h"
#include "update/VersionReader.h"
#include "util/Check.h"
#include "util/Scanner.h"

#include <QSignalSpy>

#include <optional>

namespace {
// Counts a reader's reports and keeps the last error.
struct Recorder {
    int reports = 0;
    QString error; // empty on success
    std::function<void()> onReport;
    // The connection captures this recorder and has no context object, so only the reader's end
    // breaks it. The recorder must therefore outlive the reader: the tests declare it first, so it
    // is destroyed last.
    void watch(VersionReader* reader) {
        QObject::connect(reader, &VersionReader::finished, [this](const QString& e) {
            ++reports;
            error = e;
            if (onReport)
                onReport();
        });
    }
};

// The tests that expect success look for 1.8 from this page, so changing the version here means
// changing them too.
const QByteArray GoodPage = "<html><body>\n<!-- version 1.8 -->\n"
                            "<!-- info \"https://jukewarden.org/news\" -->\n"
                            "<!-- download \"https://jukewarden.org/get\" -->\n</body></html>";
} // namespace

// Qt Test runs the private slots in the order declared. A slot named like a test with _data added
// is no test itself: it fills the table, and the test then runs once for each row.
class TestVersionReader : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void compare_data();
    void compare();
    void loads_data();
    void loads();
    void timeoutReportsOnce();
    void endlessChunkedBodyFailsAtTheCap_data();
    void endlessChunkedBodyFailsAtTheCap();
    void endlessHeadersFailAtTheCap_data();
    void endlessHeadersFailAtTheCap();
    void pageThroughAProxy();
    void refusalsAndLoopsEndTheCheck();
    void twoReadersAtOnce();
    void noLoadReportsAtOnce();
    void secondCheckReplacesTheFirst();

private:
    // One server serves the whole class, so its counters may already stand above zero when a test
    // begins. Tests that need their own share read the counter first and subtract.
    HttpTestServer m_server;
};

// The error rows fix the order of the checks: version, then info, then download. What was read
// before the failing marker stays, what comes after is empty: "no info" keeps 1.8 but reports no
// download, although the page has one.
void TestVersionReader::parse_data() {
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("download");
    QTest::newRow("good") << GoodPage << ""
                          << "1.8"
                          << "https://jukewarden.org/news"
                          << "https://jukewarden.org/get";
    // Blanks around the version, line breaks and tabs included, are trimmed: "\n\t 2.0\t " gives
    // 2.0.
    QTest::newRow("any order, any case")
        << QByteArray("<!-- DOWNLOAD \"d\" --><!-- Info \"i\" --><!-- version\n\t 2.0\t -->") << ""
        << "2.0"
        << "i"
        << "d";
    QTest::newRow("empty version")
        << QByteArray("<!-- version --> <!-- info \"i\" -->") << "Couldn't get version string"
        << ""
        << ""
        << "";
    QTest::newRow("no info") << QByteArray("<!-- version 1.8 --><!-- download \"d\" -->")
                             << "Couldn't get info url"
                             << "1.8"
                             << ""
                             << "";
    QTest::newRow("no download") << QByteArray("<!-- version 1.8 --><!-- info \"i\" -->")
                                 << "Couldn't get download url"
                                 << "1.8"
                                 << "i"
                                 << "";
    // A value runs to the next quote, wherever that is. The info value has no closing quote, so it
    // ends at the quote that opens the download value and swallows that marker's text. The
    // download is still found, so the search for it must not start where the info value ended. The
    // version, with no closing marker, runs to the end of the page.
    QTest::newRow("unterminated values")
        << QByteArray("<!-- info \"i --><!-- download \"d\" --><!-- version 1.9") << ""
        << "1.9"
        << "i --><!-- download "
        << "d";
    QTest::newRow("no markers") << QByteArray("<html>nothing here</html>")
                                << "Couldn't get version string"
                                << ""
                                << ""
                                << "";
    // The length is given because the constructor would otherwise stop at the first NUL. 60 bytes
    // end just after the x and leave out the closing quote, so this row also reads an unterminated
    // download. The expected strings carry their lengths for the same reason: the NULs are kept in
    // the values.
    QTest::newRow("NUL bytes and junk")
        << QByteArray("\0\0junk<!-- version 1.8\0 --><!-- info \"\0\" --><!-- download \"x\"", 60)
        << "" << QString::fromUtf8("1.8\0", 4) << QString::fromUtf8("\0", 1) << "x";
    // The longest version accepted: nine one-digit numbers, five two-digit ones and 13 dots make 9
    // + 10 + 13 = 32 characters. The next row adds one digit and is refused as a whole, not cut to
    // 32.
    QTest::newRow("32 characters")
        << QByteArray("<!-- version 1.2.3.4.5.6.7.8.9.10.11.12.13.14 --><!-- info \"i\" -->"
                      "<!-- download \"d\" -->")
        << ""
        << "1.2.3.4.5.6.7.8.9.10.11.12.13.14"
        << "i"
        << "d";
    QTest::newRow("33 characters is no version")
        << QByteArray("<!-- version 1.2.3.4.5.6.7.8.9.10.11.12.13.145 --><!-- info \"i\" -->"
                      "<!-- download \"d\" -->")
        << "Couldn't get version string"
        << ""
        << ""
        << "";
    QTest::newRow("3 MB of words") << "<!-- version 9" + QByteArray(" word").repeated(600000) +
                                          " --><!-- info \"i\" --><!-- download \"d\" -->"
                                   << "Couldn't get version string"
                                   << ""
                                   << ""
                                   << "";
    // The literal is split before 1.8 because a hex escape takes every hex digit that follows:
    // joined, \xae would swallow the 1.
    QTest::newRow("bidirectional controls removed")
        << QByteArray("<!-- version \xe2\x80\xae"
                      "1.8\xe2\x81\xa6 --><!-- info \"i\" -->"
                      "<!-- download \"d\" -->")
        << ""
        << "1.8"
        << "i"
        << "d";
    // Format characters must come through as plain text, never be expanded.
    QTest::newRow("format-like version") << QByteArray("<!-- version %@%n --><!-- info \"i\" -->"
                                                       "<!-- download \"d\" -->")
                                         << ""
                                         << "%@%n"
                                         << "i"
                                         << "d";
}

void TestVersionReader::parse() {
    QFETCH(QByteArray, page);
    const VersionReader::Page read = VersionReader::parse(QString::fromUtf8(page));
    QTEST(read.error, "error");
    QTEST(read.version, "version");
    QTEST(read.info, "info");
    QTEST(read.download, "download");
}

// The result is 1 when mine is newer, -1 when other is newer and 0 when they are equal.
void TestVersionReader::compare_data() {
    QTest::addColumn<QString>("mine");
    QTest::addColumn<QString>("other");
    QTest::addColumn<int>("result");
    QTest::newRow("equal") << "1.7"
                           << "1.7" << 0;
    QTest::newRow("older other") << "1.7"
                                 << "1.6" << 1;
    QTest::newRow("more numbers other") << "1.7"
                                        << "1.7.1" << -1;
    // As text 1.10 would sort before 1.7; as numbers 10 is greater than 7.
    QTest::newRow("numbers, not text") << "1.7"
                                       << "1.10" << -1;
    // A further number makes a version newer even when it is 0, so a missing number does not count
    // as 0.
    QTest::newRow("1.7.0 is newer") << "1.7"
                                    << "1.7.0" << -1;
    QTest::newRow("major") << "2"
                           << "1.9" << 1;
    QTest::newRow("letters end the list") << "1.8b"
                                          << "1.8" << 0;
    // Reading stops at the first letter, so the 2 after the b is not a further number.
    QTest::newRow("1.8b2 is 1.8") << "1.8b2"
                                  << "1.8" << 0;
    QTest::newRow("blanks around") << " 1.8\t"
                                   << "1.8" << 0;
    // Two texts without numbers are equal, whatever they say.
    QTest::newRow("no numbers") << "beta"
                                << "gamma" << 0;
    // A number too large for a 32-bit int becomes 2147483647, its maximum, instead of wrapping
    // round to something smaller.
    QTest::newRow("huge clamps") << "99999999999.1"
                                 << "2147483647.1" << 0;
    QTest::newRow("negative") << "-1"
                              << "1.7" << -1;
    // The empty place between the dots ends the list, so the 2 is not reached and only 1 is
    // compared.
    QTest::newRow("double dot") << "1..2"
                                << "1" << 0;
    QTest::newRow("format text") << "%@%n"
                                 << "1.7" << -1;
}

void TestVersionReader::compare() {
    QFETCH(QString, mine);
    QFETCH(QString, other);
    QFETCH(int, result);
    QCOMPARE(VersionReader::compareVersions(mine, other), result);
    // Swapping the arguments must flip the sign, so each row also tests the opposite case.
    QCOMPARE(VersionReader::compareVersions(other, mine), -result);
}

void TestVersionReader::loads_data() {
    QTest::addColumn<QByteArray>("raw"); // the server's whole answer
    QTest::addColumn<QString>("error");
    QTest::newRow("good page") << HttpTestServer::response(200, GoodPage) << "";
    // The HTTP status does not decide: a page with the markers is accepted even with a 404.
    QTest::newRow("error status with a page") << HttpTestServer::response(404, GoodPage) << "";
    QTest::newRow("empty body") << HttpTestServer::response(200, "")
                                << "Couldn't get version string";
    QTest::newRow("neither UTF-8 nor ASCII")
        << HttpTestServer::response(200, "<!-- version \xe9\xff") << "Unexpected Encoding";
    // 5 << 20 is 5,242,880 bytes, which is over the body cap.
    QTest::newRow("too large") << HttpTestServer::response(200, QByteArray(5 << 20, 'x'))
                               << "Page too large";
    // The redirect's own body names version 9.9. Reading it would show up in loads(), which
    // expects the 1.8 of /target.
    QTest::newRow("redirect: the second response counts")
        << HttpTestServer::response(302, "junk <!-- version 9.9 -->", "Location: /target\r\n")
        << "";
}

void TestVersionReader::loads() {
    QFETCH(QByteArray, raw);
    m_server.answer("/page", raw);
    m_server.answer("/target", HttpTestServer::response(200, GoodPage));
    Recorder recorder;
    VersionReader reader(std::chrono::seconds(20));
    recorder.watch(&reader);
    reader.getVersion(m_server.url("/page"));
    // For an address that can be loaded, finished comes from the event loop, never from inside
    // getVersion.
    QCOMPARE(recorder.reports, 0); // not before the page is read
    QTRY_COMPARE(recorder.reports, 1);
    QTEST(recorder.error, "error");
    if (recorder.error.isEmpty())
        QCOMPARE(reader.version(), QString("1.8"));
    // Gives a wrong second report the time to arrive before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(recorder.reports, 1);
}

void TestVersionReader::timeoutReportsOnce() {
    m_server.silence("/never");
    Recorder recorder;
    VersionReader reader(std::chrono::milliseconds(300));
    recorder.watch(&reader);
    reader.getVersion(m_server.url("/never"));
    QTRY_COMPARE(recorder.reports, 1);
    QCOMPARE(recorder.error, QString("timeout"));
    // Longer than the 300 ms limit, so a timer that fired again would be counted.
    QTest::qWait(500);
    QCOMPARE(recorder.reports, 1);
}

// A page that never ends, chunked, is cut off at the body cap: the check fails at once and
// the reader lets go of the connection.
void TestVersionReader::endlessChunkedBodyFailsAtTheCap_data() {
    QTest::addColumn<bool>("oneChunk");
    QTest::newRow("endless small chunks") << false;
    QTest::newRow("one endless chunk") << true;
}

void TestVersionReader::endlessChunkedBodyFailsAtTheCap() {
    QFETCH(bool, oneChunk);
    m_server.streamEndlessly("/endless", oneChunk);
    Recorder recorder;
    // Far longer than the 20 seconds waited below, so the time-out cannot be what ends the check.
    VersionReader reader(std::chrono::seconds(180));
    recorder.watch(&reader);
    reader.getVersion(m_server.url("/endless"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.reports, 1, 20000);
    QCOMPARE(recorder.error, QString("Page too large"));
    const qint64 streamed = m_server.streamed();
    // The server can send more than the reader takes in, as buffers between them fill, so the
    // bound is a generous multiple of the cap.
    QVERIFY2(streamed < 64 * WebReader::MaxBodyBytes, qPrintable(QString::number(streamed)));
    // The reader still exists here. If the stream stops growing, the reader itself dropped the
    // connection, not its destructor.
    QTest::qWait(300);
    QVERIFY(m_server.streamed() - streamed < 4 * WebReader::MaxBodyBytes); // let go of
}

namespace {
// The system's proxy for this scope: the test server.
class ProxyInTheEnvironment {
public:
    // Both variables are set so that http and https addresses go through the proxy. They are
    // removed at the end of the scope, so the object must live until the check has reported.
    explicit ProxyInTheEnvironment(const QString& proxy) {
        qputenv("http_proxy", proxy.toUtf8());
        qputenv("https_proxy", proxy.toUtf8());
    }
    ~ProxyInTheEnvironment() {
        qunsetenv("http_proxy");
        qunsetenv("https_proxy");
    }
};
} // namespace

// Header lines that never end, from the server or from a proxy (its answer to a plain request
// or to CONNECT): the check fails once the head passes its bound, and lets go of the
// connection. Before, a proxy's endless CONNECT answer grew the program by 27 MB a second.
void TestVersionReader::endlessHeadersFailAtTheCap_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("streamedAt"); // what the server sees asked
    QTest::addColumn<bool>("viaProxy");
    // The address is empty because the server's own is known only when the test runs, which then
    // builds it from streamedAt.
    QTest::newRow("server") << "" << QByteArray("/headers") << false;
    // Names under .invalid are reserved and never resolve, so the request can reach the test
    // server only as a proxy.
    QTest::newRow("proxy, http") << "http://update.invalid/page"
                                 << QByteArray("http://update.invalid/page") << true;
    // For https the proxy is sent CONNECT with host and port, not the page's address; 443 is the
    // default port.
    QTest::newRow("proxy, https tunnel")
        << "https://update.invalid/page" << QByteArray("update.invalid:443") << true;
}

void TestVersionReader::endlessHeadersFailAtTheCap() {
    QFETCH(QString, address);
    QFETCH(QByteArray, streamedAt);
    QFETCH(bool, viaProxy);
    m_server.sendEndlessHeaders(streamedAt);
    // Set only in the proxy rows, yet kept to the end of the test, past the if that fills it.
    std::optional<ProxyInTheEnvironment> proxy;
    if (viaProxy)
        proxy.emplace(m_server.url(""));
    else
        address = m_server.url(streamedAt);
    const qint64 before = m_server.streamed();
    Recorder recorder;
    VersionReader reader(std::chrono::seconds(180));
    recorder.watch(&reader);
    reader.getVersion(address);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.reports, 1, 20000);
    QCOMPARE(recorder.error, QString("Headers too large"));
    const qint64 streamed = m_server.streamed() - before;
    // More than the allowed head must have been sent, which shows that the check did not give up
    // early.
    QVERIFY2(streamed > HttpResponseReader::MaxHeadBytes, qPrintable(QString::number(streamed)));
    QVERIFY2(streamed < 64 * HttpResponseReader::MaxHeadBytes,
             qPrintable(QString::number(streamed)));
    QTest::qWait(300);
    QVERIFY(m_server.streamed() - before - streamed < 4 * 1024 * 1024); // let go of
}

// Through the system's HTTP proxy, a page is asked of the proxy by its whole address.
void TestVersionReader::pageThroughAProxy() {
    m_server.answer("http://proxied.invalid/page", HttpTestServer::response(200, GoodPage));
    ProxyInTheEnvironment proxy(m_server.url(""));
    Recorder recorder;
    VersionReader reader(std::chrono::seconds(20));
    recorder.watch(&reader);
    reader.getVersion("http://proxied.invalid/page");
    QTRY_COMPARE(recorder.reports, 1);
    QCOMPARE(recorder.error, QString());
    QCOMPARE(reader.version(), QString("1.8"));
}

// A proxy that will not open the tunnel ends the check with its answer; a server that
// redirects to itself ends it after MaxRedirects.
void TestVersionReader::refusalsAndLoopsEndTheCheck() {
    m_server.answer("refused.invalid:443", HttpTestServer::response(403, "no"));
    m_server.answer("/loop", HttpTestServer::response(302, "", "Location: /loop\r\n"));
    {
        // The block ends the proxy's scope before the second half, so /loop is asked of the server
        // directly.
        ProxyInTheEnvironment proxy(m_server.url(""));
        Recorder recorder;
        VersionReader reader(std::chrono::seconds(20));
        recorder.watch(&reader);
        reader.getVersion("https://refused.invalid/page");
        QTRY_COMPARE(recorder.reports, 1);
        QCOMPARE(recorder.error, QString("The proxy refused the connection (403)"));
    }
    const int before = m_server.requests();
    Recorder recorder;
    VersionReader reader(std::chrono::seconds(20));
    recorder.watch(&reader);
    reader.getVersion(m_server.url("/loop"));
    QTRY_COMPARE(recorder.reports, 1);
    QCOMPARE(recorder.error, QString("Too many redirects"));
    // The first request and MaxRedirects followed ones reach the server; the redirect after those
    // is not followed.
    QCOMPARE(m_server.requests() - before, WebReader::MaxRedirects + 1);
}

void TestVersionReader::twoReadersAtOnce() {
    m_server.answer("/one", HttpTestServer::response(200, GoodPage));
    // Without an info marker this page fails, while the other reader succeeds: neither result may
    // leak into the other.
    m_server.answer("/two", HttpTestServer::response(200, "<!-- version 2 -->"));
    Recorder first, second;
    VersionReader a(std::chrono::seconds(10)), b(std::chrono::seconds(10));
    first.watch(&a);
    second.watch(&b);
    a.getVersion(m_server.url("/one"));
    b.getVersion(m_server.url("/two"));
    QTRY_VERIFY(first.reports == 1 && second.reports == 1);
    QCOMPARE(first.error, QString());
    QCOMPARE(a.version(), QString("1.8"));
    QCOMPARE(second.error, QString("Couldn't get info url"));
    QCOMPARE(b.version(), QString()); // nothing of a page that says not all
}

void TestVersionReader::noLoadReportsAtOnce() {
    for (const QString& address : {QString("file:///etc/passwd"), QString("javascript:alert(1)"),
                                   QString("not an address")}) {
        Recorder recorder;
        VersionReader reader(std::chrono::seconds(10));
        recorder.watch(&reader);
        reader.getVersion(address);
        // Compared without waiting, because no event loop runs between the call and this line.
        QCOMPARE(recorder.reports, 1); // before getVersion returned
        QCOMPARE(recorder.error, QString("Connect failed"));
    }
}

// A second check while one runs replaces it: only the second is told.
void TestVersionReader::secondCheckReplacesTheFirst() {
    m_server.silence("/never");
    m_server.answer("/one", HttpTestServer::response(200, GoodPage));
    Recorder recorder;
    VersionReader reader(std::chrono::milliseconds(500));
    recorder.watch(&reader);
    // This address is never answered, so the first check is still running when the second begins.
    reader.getVersion(m_server.url("/never"));
    reader.getVersion(m_server.url("/one"));
    QTRY_COMPARE(recorder.reports, 1);
    QCOMPARE(recorder.error, QString());
    QTest::qWait(800); // past the first one's time-out
    QCOMPARE(recorder.reports, 1);
}

JW_TEST_MAIN(TestVersionReader)
#include "tst_VersionReader.moc"
