// The guests' page from outside, as a phone or an attacker on the party's network reaches it:
// raw HTTP over real sockets to the server's own thread.
#include "TestSupport.h"
#include "guest/GuestServer.h"
#include "guest/HttpRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <future>

#include <sys/resource.h>

namespace {
struct Reply {
    int status = 0;
    QByteArray head, body;
    bool closed = false;
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ":"))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Sends raw bytes and reads the answer until the server closes (or 5 s pass).
Reply exchange(quint16 port, const QByteArray& raw) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    Reply reply;
    if (!socket.waitForConnected(5000))
        return reply;
    socket.write(raw);
    QByteArray all;
    QElapsedTimer timer;
    timer.start();
    // The jukebox answers on this thread: its events run meanwhile.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
        QTest::qWait(2);
        all += socket.readAll();
    }
    all += socket.readAll();
    reply.closed = socket.state() != QAbstractSocket::ConnectedState;
    const qsizetype split = all.indexOf("\r\n\r\n");
    reply.head = all.first(std::max<qsizetype>(0, split));
    reply.body = split < 0 ? QByteArray() : all.mid(split + 4);
    reply.status = all.mid(9, 3).toInt();
    return reply;
}
} // namespace

class TestGuestServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void onlyTheTokenOpensThePage();
    void searchAndQueueAsTheWindowDoes();
    void hostileRequestsGetClearRefusals_data();
    void hostileRequestsGetClearRefusals();
    void headAnswersWithoutABodyAndSearchesCountCharacters();
    void slowSenderIsDropped();
    void connectionFloodIsCapped();
    void liveStreamsLeaveRoomForRequests();
    void eventsFollowTheQueue();
    void longQueueShowsItsHeadAndTheGuestsOwn();
    void lockedJukeboxStillQueues();
    void songNotFoundAfterAllIsToldToItsGuest();

private:
    QByteArray get(const QByteArray& target, const QByteArray& cookies = {}) const;
    QByteArray post(const QByteArray& target, const QByteArray& body,
                    const QByteArray& cookies) const;
    // A guest as the page makes one: the cookie the server hands out with the page.
    QByteArray newGuest();
    // The id of the first song a search finds, as that guest's page gets it.
    QByteArray firstSongId(const QByteArray& search, const QByteArray& guest) const;

    QTemporaryDir m_dir;
    JukeboxFixture m_fx;
    std::unique_ptr<GuestServer> m_server;
    QByteArray m_token = GuestServer::newToken();
};

void TestGuestServer::init() {
    QSettings(Settings::defaultFileName(), QSettings::IniFormat).clear();
    m_fx.set("path",
             writeFile(m_dir, "library.xml",
                       libraryXml(songXml(1, "Dancing &lt;b&gt;Queen&lt;/b&gt;", "ABBA", 230000) +
                                  songXml(2, "Waterloo", "ABBA", 170000) +
                                  songXml(3, "Heroes", "Bowie", 370000) +
                                  songXml(4, "Changes", "Bowie", 200000))));
    m_fx.set("guestWeb", true);
    QCOMPARE(m_fx.makeJukebox()->library().songs().size(), std::size_t(4));
    m_server = std::make_unique<GuestServer>(m_fx.jukebox.get());
    QString error;
    QVERIFY2(m_server->start(0, m_token, &error, QHostAddress::LocalHost), qPrintable(error));
    QVERIFY(m_server->pageAddress().endsWith("/?t=" + m_token));
}

void TestGuestServer::cleanup() {
    m_server.reset();
    m_fx.reset();
}

QByteArray TestGuestServer::get(const QByteArray& target, const QByteArray& cookies) const {
    return "GET " + target + " HTTP/1.1\r\nHost: jukebox\r\n" +
           (cookies.isEmpty() ? QByteArray() : "Cookie: " + cookies + "\r\n") + "\r\n";
}

QByteArray TestGuestServer::post(const QByteArray& target, const QByteArray& body,
                                 const QByteArray& cookies) const {
    return "POST " + target + " HTTP/1.1\r\nHost: jukebox\r\nCookie: " + cookies +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray TestGuestServer::newGuest() {
    const Reply page = exchange(m_server->port(), get("/?t=" + m_token));
    for (const QByteArray& line : page.head.split('\n'))
        if (line.startsWith("Set-Cookie: jw_guest="))
            return "jw_token=" + m_token + "; " + line.mid(12, line.indexOf(';') - 12);
    return {};
}

QByteArray TestGuestServer::firstSongId(const QByteArray& search, const QByteArray& guest) const {
    return exchange(m_server->port(), get("/api/search?q=" + search, guest))
        .json()["results"]
        .toArray()[0]
        .toObject()["id"]
        .toString()
        .toUtf8();
}

void TestGuestServer::onlyTheTokenOpensThePage() {
    const quint16 port = m_server->port();
    QCOMPARE(exchange(port, get("/")).status, 403);
    QCOMPARE(exchange(port, get("/?t=" + GuestServer::newToken())).status, 403);
    QCOMPARE(exchange(port, get("/?t=" + m_token.chopped(1))).status, 403);
    QCOMPARE(exchange(port, get("/api/search?q=abba")).status, 403);
    QCOMPARE(exchange(port, get("/app.js", "jw_token=nope")).status, 403);

    const Reply page = exchange(port, get("/?t=" + m_token));
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("<script src=\"/app.js\""));
    QVERIFY(page.header("Content-Security-Policy").contains("script-src 'self'"));
    QCOMPARE(page.header("X-Content-Type-Options"), QByteArray("nosniff"));
    QVERIFY(page.head.contains("Set-Cookie: jw_token=" + m_token + "; Path=/; HttpOnly"));
    QVERIFY(page.head.contains("Set-Cookie: jw_guest="));
    // The cookie opens the page's files, and the page holds no inline script.
    const Reply script = exchange(port, get("/app.js", "jw_token=" + m_token));
    QCOMPARE(script.status, 200);
    QVERIFY(script.header("Content-Type").startsWith("text/javascript"));
    QVERIFY(!page.body.contains("<script>"));
    QVERIFY(!script.body.contains("innerHTML"));

    // A new token shuts out the old one.
    const QByteArray fresh = GuestServer::newToken();
    m_server->setToken(fresh);
    QTRY_COMPARE(exchange(port, get("/?t=" + m_token)).status, 403);
    QCOMPARE(exchange(port, get("/?t=" + fresh)).status, 200);
}

void TestGuestServer::searchAndQueueAsTheWindowDoes() {
    const quint16 port = m_server->port();
    const QByteArray guest = newGuest();
    QVERIFY(!guest.isEmpty());
    const Reply found = exchange(port, get("/api/search?q=abba", guest));
    QCOMPARE(found.status, 200);
    const QJsonArray results = found.json()["results"].toArray();
    QVERIFY2(results.size() == 2, found.body.constData());
    // Names come as data: the page shows them as text.
    QCOMPARE(results[0].toObject()["name"].toString(), QString("Dancing <b>Queen</b>"));
    QVERIFY(!found.body.contains("/music/")); // no file's path, ever

    const QByteArray id = results[1].toObject()["id"].toString().toUtf8();
    Reply queued = exchange(port, post("/api/queue", "song=" + id, guest));
    QCOMPARE(queued.status, 200);
    QCOMPARE(queued.json()["queued"].toBool(), true);
    QCOMPARE(m_fx.jukebox->currentSong()->name(), QString("Waterloo"));

    // The same guest again at once: wait.
    const Reply again = exchange(port, post("/api/queue", "song=" + id, guest));
    QCOMPARE(again.status, 429);
    QVERIFY(again.json()["text"].toString().startsWith("Wait "));

    // Other guests: queued behind it, or the jukebox's own refusal (the queue's limit, with
    // the minutes to wait).
    m_fx.set("maxQueue", 4);
    const QByteArray other = newGuest(), third = newGuest();
    QCOMPARE(exchange(port, post("/api/queue", "song=" + firstSongId("changes", other), other))
                 .json()["queued"],
             QJsonValue(true));
    queued = exchange(port, post("/api/queue", "song=" + firstSongId("dancing", third), third));
    QCOMPARE(queued.json()["queued"].toBool(), false);
    QVERIFY2(queued.json()["text"].toString().startsWith("The queue is full. Try again in"),
             qPrintable(queued.json()["text"].toString()));

    // The state: what plays, and the queue with start times; a guest's own songs marked.
    QTRY_VERIFY(exchange(port, get("/api/state", other)).json()["queue"].toArray().size() == 1);
    const QJsonObject state = exchange(port, get("/api/state", other)).json();
    QCOMPARE(state["now"].toObject()["name"].toString(), QString("Waterloo"));
    const QJsonObject waiting = state["queue"].toArray()[0].toObject();
    QCOMPARE(waiting["name"].toString(), QString("Changes"));
    QCOMPARE(waiting["mine"].toBool(), true);
    // When the jukebox expects it to start, as the window shows it.
    QVERIFY(std::abs(waiting["startsIn"].toDouble() - double(m_fx.jukebox->queueStarts().at(0))) <
            5000);
    QCOMPARE(exchange(port, get("/api/state", guest))
                 .json()["queue"]
                 .toArray()[0]
                 .toObject()["mine"]
                 .toBool(),
             false);
}

void TestGuestServer::hostileRequestsGetClearRefusals_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    const QByteArray t = "t=" + GuestServer::newToken(); // replaced by the real one
    QTest::newRow("path traversal")
        << QByteArray("GET /../../etc/passwd?TOKEN HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("encoded traversal")
        << QByteArray("GET /%2e%2e/%2e%2e/etc/passwd?TOKEN HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("a file of the program")
        << QByteArray("GET /guest/app.js?TOKEN HTTP/1.1\r\n\r\n") << 404;
    QTest::newRow("skip is not offered")
        << QByteArray("POST /api/skip?TOKEN HTTP/1.1\r\n\r\n") << 404;
    QTest::newRow("queue by GET") << QByteArray("GET /api/queue?TOKEN&song=0-0 HTTP/1.1\r\n\r\n")
                                  << 405;
    QTest::newRow("queue without a guest")
        << QByteArray("POST /api/queue?TOKEN HTTP/1.1\r\nContent-Length: 8\r\n\r\nsong=0-0") << 403;
    QTest::newRow("queue with a made-up guest")
        << QByteArray("POST /api/queue?TOKEN HTTP/1.1\r\nCookie: jw_guest="
                      "0123456789abcdef0123456789abcdef\r\nContent-Length: 8\r\n\r\nsong=0-0")
        << 403;
    QTest::newRow("search of 300 characters")
        << "GET /api/search?TOKEN&q=" + QByteArray(300, 'a') + " HTTP/1.1\r\n\r\n"
        << 400;
    QTest::newRow("headers of 9 KB")
        << "GET /?TOKEN HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n"
        << 431;
    QTest::newRow("body of 5 KB") << QByteArray("POST /api/queue?TOKEN HTTP/1.1\r\n"
                                                "Content-Length: 5000\r\n\r\n")
                                  << 413;
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01\x00\xff\x01\x00\x00\r\n\r\n", 12) << 400;
    QTest::newRow("not UTF-8 in the path")
        << QByteArray("GET /%c3%28?TOKEN HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("an encoded slash is no route")
        << QByteArray("GET /api%2fsearch?TOKEN&q=a HTTP/1.1\r\n\r\n") << 404;
    QTest::newRow("live updates by HEAD")
        << QByteArray("HEAD /api/events?TOKEN HTTP/1.1\r\n\r\n") << 405;
    Q_UNUSED(t);
}

void TestGuestServer::hostileRequestsGetClearRefusals() {
    QFETCH(QByteArray, raw);
    raw.replace("TOKEN", "t=" + m_token);
    const Reply reply = exchange(m_server->port(), raw);
    QTEST(reply.status, "status");
    QVERIFY(reply.closed);
    QVERIFY(m_fx.jukebox->queue().count() == 0 && !m_fx.jukebox->currentSong());
    // And the server still answers.
    QCOMPARE(exchange(m_server->port(), get("/?t=" + m_token)).status, 200);
}

// HEAD gets GET's status and headers and no body; the search's cap counts characters, so a
// search of emoji (two UTF-16 units each) is answered up to the cap.
void TestGuestServer::headAnswersWithoutABodyAndSearchesCountCharacters() {
    const Reply page = exchange(m_server->port(), get("/?t=" + m_token));
    QByteArray headRequest = get("/?t=" + m_token);
    headRequest.replace(0, 3, "HEAD");
    const Reply head = exchange(m_server->port(), headRequest);
    QCOMPARE(head.status, 200);
    QVERIFY(head.body.isEmpty());
    QVERIFY(!page.body.isEmpty());
    QCOMPARE(head.header("Content-Length"), page.header("Content-Length"));

    const QByteArray emoji = QUrl::toPercentEncoding(QString(128, QChar(0x2605)) + // ★
                                                     QString::fromUtf8("\U0001F600").repeated(128));
    QCOMPARE(exchange(m_server->port(), get("/api/search?t=" + m_token + "&q=" + emoji)).status,
             200);
    const QByteArray over = QUrl::toPercentEncoding(QString::fromUtf8("\U0001F600").repeated(257));
    QCOMPARE(exchange(m_server->port(), get("/api/search?t=" + m_token + "&q=" + over)).status,
             400);
}

// A client that sends its request a byte now and then is cut off once the request's time is
// up, without an answer.
void TestGuestServer::slowSenderIsDropped() {
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(slow.waitForConnected(5000));
    QElapsedTimer timer;
    timer.start();
    const QByteArray request = get("/?t=" + m_token);
    for (qsizetype at = 0;
         at < request.size() - 2 && slow.state() == QAbstractSocket::ConnectedState; ++at) {
        slow.write(request.mid(at, 1));
        slow.waitForBytesWritten(1000);
        QTest::qWait(500);
    }
    QCOMPARE(slow.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(timer.elapsed() >= 9000 && timer.elapsed() < 20000,
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!slow.readAll().contains("200 OK"));
}

// Far more connections than the cap, none sending anything: those past it are told so and
// closed; the server serves again once they are gone.
void TestGuestServer::connectionFloodIsCapped() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files); // 1,000 ends here and 256 on the server's side
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 1000; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(socket->waitForConnected(5000));
        flood.push_back(std::move(socket));
    }
    // Each ends held open (at most 256 at any time), told 503, or closed unanswered once its
    // request's time is up (under load the first ones may be, freeing places for later ones).
    int refused = 0, held = 0, dropped = 0;
    QElapsedTimer timer;
    timer.start();
    do {
        QTest::qWait(50);
        refused = held = dropped = 0;
        for (auto& socket : flood) {
            if (socket->peek(12) == "HTTP/1.1 503")
                ++refused;
            else if (socket->state() == QAbstractSocket::ConnectedState)
                ++held;
            else
                ++dropped;
        }
        QVERIFY2(held <= 256 || timer.elapsed() < 1000, qPrintable(QString::number(held)));
    } while ((held > 256 || refused + dropped < 1000 - 256) && timer.elapsed() < 20000);
    QVERIFY2(
        held <= 256 && refused >= 1000 - 256 - dropped && refused > 0,
        qPrintable(QString("%1 refused, %2 held, %3 dropped").arg(refused).arg(held).arg(dropped)));
    flood.clear();
    QTRY_COMPARE(exchange(m_server->port(), get("/?t=" + m_token)).status, 200);
}

// A room of phones each holding its live update stream (from addresses of their own, as on
// the party's network) does not use up the connections that requests are answered on.
void TestGuestServer::liveStreamsLeaveRoomForRequests() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
    constexpr int Phones = 300; // more than the 256 connections requests may take
    std::vector<std::unique_ptr<QTcpSocket>> phones;
    const auto streaming = [&] {
        return int(std::count_if(phones.begin(), phones.end(), [](const auto& socket) {
            return socket->peek(4096).contains("event: state");
        }));
    };
    // They arrive fifty at a time (a thousand at once is the flood test's).
    for (int i = 0; i < Phones; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.3.%1").arg(1 + i / 8))));
        socket->connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write(get("/api/events?t=" + m_token));
        phones.push_back(std::move(socket));
        if (phones.size() % 50 == 0)
            QTRY_COMPARE_WITH_TIMEOUT(streaming(), int(phones.size()), 10000);
    }
    QCOMPARE(exchange(m_server->port(), get("/?t=" + m_token)).status, 200);
    // The ninth page open on one phone's address is one too many.
    QTcpSocket ninth;
    QVERIFY(ninth.bind(QHostAddress(QStringLiteral("127.0.3.1"))));
    ninth.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(ninth.waitForConnected(5000));
    ninth.write(get("/api/events?t=" + m_token));
    QTRY_VERIFY(ninth.peek(12) == "HTTP/1.1 429");
}

void TestGuestServer::eventsFollowTheQueue() {
    const QByteArray guest = newGuest();
    QTcpSocket events;
    events.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(events.waitForConnected(5000));
    events.write(get("/api/events", guest));
    QByteArray seen;
    QTRY_VERIFY((seen += events.readAll()).contains("event: state"));
    QVERIFY(seen.contains("text/event-stream"));
    seen.clear();
    m_fx.jukebox->enqueue(m_fx.jukebox->library().songs()[2]); // the window queues Heroes
    QTRY_VERIFY((seen += events.readAll()).contains("Heroes"));
}

// A long queue: each phone is told of its first fifty songs, and of its guest's own wherever
// they wait, with their places and how many wait in all.
void TestGuestServer::longQueueShowsItsHeadAndTheGuestsOwn() {
    m_fx.set("fairQueue", false); // the guest's song last, not in its turn
    const std::vector<SongPtr>& songs = m_fx.jukebox->library().songs();
    for (int i = 0; i < 60; ++i) // the window; the first one plays
        QCOMPARE(m_fx.jukebox->enqueue(songs[std::size_t(i % 4)]), Jukebox::Enqueued::Queued);
    const QByteArray guest = newGuest();
    const QByteArray id = firstSongId("heroes", guest);
    QCOMPARE(exchange(m_server->port(), post("/api/queue", "song=" + id, guest)).status, 200);
    QJsonObject state;
    QTRY_COMPARE((state = exchange(m_server->port(), get("/api/state", guest)).json())["count"],
                 QJsonValue(60)); // 59 of the window's and the guest's
    const QJsonArray queue = state["queue"].toArray();
    QCOMPARE(queue.size(), 51);
    for (int i = 0; i < 50; ++i) {
        QCOMPARE(queue[i].toObject()["place"].toInt(), i + 1);
        QCOMPARE(queue[i].toObject()["mine"].toBool(), false);
    }
    QCOMPARE(queue[50].toObject()["place"].toInt(), 60);
    QCOMPARE(queue[50].toObject()["name"].toString(), QString("Heroes"));
    QCOMPARE(queue[50].toObject()["mine"].toBool(), true);
    // Another guest sees the first fifty only.
    QCOMPARE(
        exchange(m_server->port(), get("/api/state", newGuest())).json()["queue"].toArray().size(),
        50);
}

// Locked, the page still queues, and nothing else of the jukebox changes.
void TestGuestServer::lockedJukeboxStillQueues() {
    m_fx.jukebox->lock();
    QVERIFY(m_fx.jukebox->isLocked());
    const QByteArray guest = newGuest();
    const QByteArray id = firstSongId("bowie", guest);
    QCOMPARE(exchange(m_server->port(), post("/api/queue", "song=" + id, guest)).json()["queued"],
             QJsonValue(true));
    QVERIFY(m_fx.jukebox->currentSong());
    QVERIFY(m_fx.jukebox->isLocked());
}

// A guest's song whose file is still looked for (a music folder whose walk hangs) is answered
// as waiting, never as queued; it shows on that guest's page alone, and once the search ends
// without it, that guest is told it was not queued.
void TestGuestServer::songNotFoundAfterAllIsToldToItsGuest() {
    m_server.reset();
    m_fx.reset();
    m_fx.set("path", writeFile(m_dir, "lost.xml", libraryXml(songXml(1, "Lost", "Band", 1000))));
    Settings settings;
    auto search = std::make_shared<std::promise<void>>();
    LibraryLoader loader;
    loader.setHook([waiting = search->get_future().share()] { waiting.wait(); });
    Jukebox jukebox(&m_fx.player, &settings, &loader);
    QSignalSpy loaded(&jukebox, &Jukebox::libraryLoaded);
    jukebox.reload();
    QVERIFY(loaded.wait(10000));
    m_server = std::make_unique<GuestServer>(&jukebox);
    const auto dropServer = qScopeGuard([this] { m_server.reset(); }); // before the jukebox
    QVERIFY(m_server->start(0, m_token, nullptr, QHostAddress::LocalHost));
    const QByteArray guest = newGuest(), other = newGuest();
    const QByteArray id = firstSongId("lost", guest);
    const QJsonObject answer =
        exchange(m_server->port(), post("/api/queue", "song=" + id, guest)).json();
    QCOMPARE(answer["queued"].toBool(), true);
    QCOMPARE(answer["waiting"].toBool(), true);
    QCOMPARE(answer["text"].toString(),
             QString("Its file is being looked for: it is queued once found."));
    const auto stateOf = [this](const QByteArray& who) {
        return exchange(m_server->port(), get("/api/state", who)).json();
    };
    QTRY_COMPARE(stateOf(guest)["waiting"].toArray().size(), 1);
    QCOMPARE(stateOf(guest)["waiting"].toArray()[0].toObject()["name"].toString(), QString("Lost"));
    QVERIFY(!stateOf(other).contains("waiting"));

    search->set_value();
    QTRY_COMPARE(stateOf(guest)["notice"].toObject()["text"].toString(),
                 QString("\u201cLost\u201d was not queued: This song's file is not found."));
    const QJsonObject after = stateOf(guest);
    QVERIFY(!after.contains("waiting"));
    QCOMPARE(after["queue"].toArray().size(), 0);
    QVERIFY(!stateOf(other).contains("notice"));
}

QTEST_MAIN(TestGuestServer)
#include "tst_GuestServer.moc"
