/*
 * Serves the party's web page to phones over HTTP and passes the songs they choose to the jukebox.
 * GuestServer lives on the jukebox's thread, and GuestHttp, with its sockets and timers, on a
 * thread of its own. The library and the state cross over as shared const copies through queued
 * calls, so neither side locks. A request goes from accept() through read() and handle() to a
 * route, and its bytes leave through answer() or, for live updates, stay open as an event stream.
 * Only start(), stop() and the destructor wait for the server's thread, so that thread must never
 * wait for the jukebox's.
 */
#include "GuestServer.h"

#include "HttpRequest.h"
#include "core/Jukebox.h"
#include "library/FoldedNames.h"
#include "library/ITunesLibrary.h"
#include "library/SearchQuery.h"
#include "queue/Queue.h"
#include "util/Log.h"
#include "util/Release.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>

// Stands outside the namespaces because Q_INIT_RESOURCE declares a global function and does not
// work inside one.
static void initPageResources() {
    Q_INIT_RESOURCE(page);
}

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Compared with all connections less the event streams: with 300 open, 60 of them streams, 240
// count and another is let in.
constexpr int MaxConnections = 256;   // being read or answered; live update streams apart
constexpr int MaxEventStreams = 1024; // a phone each, for a big party
constexpr int MaxEventStreamsPerAddress = 8;
// Counted from the last bytes received, while RequestTimeout counts from the connection's start. A
// phone sending one byte every five seconds never meets this limit but goes at ten seconds; this
// one matters mostly once a request has been answered.
constexpr auto IdleTimeout = 30s;    // a connection that says nothing for that long goes
constexpr auto RequestTimeout = 10s; // a request not whole by then goes (a slow sender)
constexpr auto EventPing = 15s;      // keeps event streams alive through proxies and phones
constexpr qsizetype MaxSearchChars = 256;
constexpr int MaxResults = 100;
// Each update carries this many of the queue's songs, then only the guest's own (with their
// places): a phone shows no more, and a long queue sent whole to every phone would not scale.
constexpr std::size_t MaxQueueShown = 50;
constexpr auto QueueInterval = 10s; // one song per guest in this time
constexpr int MaxGuestsPerAddress = 8;
// Looked at before an update is written, so the last one let through may take the backlog past it.
constexpr qint64 MaxUnsentEvents = 256 * 1024; // bytes of updates a phone has not taken yet
constexpr int MaxAddresses = 4096;             // rate limits kept; beyond, all start again
constexpr int MaxGuests = 4096;
// Per address: a bucket of requests that fills at this rate.
constexpr double RequestsPerSecond = 10;
// A new address may send 40 requests at once and then one every 0.1 seconds; four quiet seconds
// fill an empty bucket again.
constexpr double RequestBurst = 40;

// Each line ends in its own line break, as response() and openEvents() join the block straight to
// what follows. The policy allows scripts and styles from this server only and none written
// inline, so the page's code has to stay in app.js and app.css.
const QByteArray SecurityHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";

QByteArray reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

// Builds a whole answer, its length counted in bytes of the body. Each of the extra headers must
// end in "\r\n": the blank line that closes the head is added right after them. "Connection:
// close" goes with the rule of one request per connection, which read() and the bytesWritten
// handler keep.
QByteArray response(int status, const QByteArray& type, const QByteArray& body,
                    const QByteArray& extraHeaders = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n" + SecurityHeaders + extraHeaders + "\r\n" + body;
}

QByteArray jsonResponse(int status, const QJsonObject& object, const QByteArray& extra = {}) {
    return response(status, "application/json; charset=utf-8",
                    QJsonDocument(object).toJson(QJsonDocument::Compact), extra);
}

QByteArray errorResponse(int status, const QString& text) {
    return jsonResponse(status, {{"error", text}});
}

// Accepts just the form randomHex() makes, 32 digits in lower case, so a cookie of another shape
// is turned down before it is looked up.
bool isHexId(const QByteArray& text) {
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Four words of 32 bits are 16 bytes, or 32 hex digits. Both guest ids and page tokens come from
// here, so the generator has to be the system's and not a seeded one.
QByteArray randomHex() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// The start is sent as time left, not as a time of day, so a phone whose clock is wrong still
// shows it right. A song published as starting in 90000 ms and rendered two seconds later gets
// 88000; one already due gets 0. With no known start the key is left out.
QJsonObject songJson(const GuestSong& song, qint64 nowMs) {
    QJsonObject object{{"artist", song.artist},
                       {"name", song.name},
                       {"album", song.album},
                       {"length", double(song.lengthMs)}};
    if (song.startsAtMs > 0)
        object["startsIn"] = double(std::max<qint64>(0, song.startsAtMs - nowMs));
    return object;
}

// A leaky bucket of requests.
struct Bucket {
    // Starts full, so that a phone's first page load, with its script, style and state, is not
    // held up.
    double tokens = RequestBurst;
    Clock::time_point filled = Clock::now();
    // Adds what has flowed in since the last call, up to the burst, then takes one. With 0.4 left
    // and 0.05 seconds gone there is 0.9, which is refused; the 0.9 is kept, so the next try 0.01
    // seconds later passes.
    bool take() {
        const Clock::time_point now = Clock::now();
        tokens =
            std::min(RequestBurst, tokens + std::chrono::duration<double>(now - filled).count() *
                                                RequestsPerSecond);
        filled = now;
        if (tokens < 1)
            return false;
        tokens -= 1;
        return true;
    }
};
} // namespace

// The server's half, on its own thread: connections, requests, limits, and the copies of the
// library and the party's state that it answers from.
class GuestHttp : public QObject {
public:
    // Asked on the jukebox's thread; answers with the jukebox's answer and its text.
    // waiting: accepted while its file is looked for (queued once found, else a notice says so).
    using Enqueue =
        std::function<void(SongPtr song, QString guest,
                           std::function<void(bool queued, bool waiting, QString text)> reply)>;

    explicit GuestHttp(Enqueue enqueue) : m_enqueue(std::move(enqueue)) {
        m_searches.setMaxThreadCount(1); // searches wait their turn, beside the server's thread
        connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        m_ping.setInterval(EventPing);
        connect(&m_ping, &QTimer::timeout, this, [this] {
            // A line that starts with a colon is a comment in an event stream: browsers skip it,
            // yet it is traffic enough to hold the connection open.
            for (auto& [socket, connection] : m_connections)
                if (connection->events)
                    socket->write(": ping\n\n");
        });
    }

    ~GuestHttp() override { m_searches.waitForDone(); } // a search running answers nobody

    // Runs on the server's thread. The error pointer is written without a check, so it may not be
    // null. Port 0 lets the system choose, and port() then tells which one it was.
    bool listen(const QHostAddress& address, quint16 port, QString* error) {
        m_server.setMaxPendingConnections(64);
        if (!m_server.listen(address, port)) {
            *error = m_server.errorString();
            return false;
        }
        m_ping.start();
        return true;
    }
    quint16 port() const { return m_server.serverPort(); }
    // Ends all connections but keeps the token, the guests given out and the rate limits, so a
    // guest's cookie still counts after a restart on the same object.
    void close() {
        m_server.close();
        m_ping.stop();
        // Taken out first: aborting a socket reports its disconnection at once.
        const auto connections = std::exchange(m_connections, {});
        m_eventStreams = 0;
        for (const auto& [socket, connection] : connections) {
            // Without this, abort() would call drop() through the disconnected signal; with it,
            // each socket is dealt with here once.
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }

    void setToken(const QByteArray& token) { m_token = token; }
    // Folds the names here, on the server's thread, so the window does not wait for a large
    // library. The names and the songs share their indexes and must be replaced together.
    void setSongs(std::shared_ptr<const std::vector<SongPtr>> songs) {
        m_songs = std::move(songs);
        m_names = m_songs ? std::make_shared<const FoldedNames>(*m_songs) : nullptr;
        // Song ids carry this number. An id from the list before, whose index may now mean another
        // song, is then refused by queue() instead of queueing the wrong one.
        ++m_generation;
    }
    // Keeps the state for later requests even when no stream is open, then renders it once and
    // writes each stream its guest's version.
    void setState(std::shared_ptr<const GuestState> state) {
        m_state = std::move(state);
        if (m_eventStreams == 0)
            return;
        const RenderedState rendered = renderState();
        // Gathered first and dropped after the loop, since drop() erases from the map being
        // walked.
        std::vector<QTcpSocket*> stuck;
        for (auto& [socket, connection] : m_connections) {
            if (!connection->events)
                continue;
            // A phone that stopped reading would make its updates pile up here: it goes.
            if (socket->bytesToWrite() > MaxUnsentEvents)
                stuck.push_back(socket);
            else
                socket->write("event: state\ndata: " + rendered.forGuest(connection->guest) +
                              "\n\n");
        }
        for (QTcpSocket* socket : stuck)
            drop(socket);
    }

private:
    // What is known of one socket, from accept() to drop(). It owns its timers, so erasing it from
    // the map stops them too.
    struct Connection {
        HttpRequestReader reader;
        QTimer idle;
        QTimer deadline;
        // Empty for a browser without a known guest cookie: it may look and search, but queue()
        // refuses it.
        QByteArray guest;
        bool events = false;
        // Set once a whole request has come or an answer is written, and never cleared. From then
        // on the deadline does nothing, input is thrown away, and the connection closes when its
        // bytes have gone out, unless it is an event stream.
        bool answered = false;
        bool head = false; // a HEAD request: its answer goes without a body
    };

    // Takes every connection waiting, as one signal may stand for several.
    void accept() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            if (int(m_connections.size()) - m_eventStreams >= MaxConnections) {
                qCDebug(logGuest) << "connection refused: the cap is reached";
                socket->write(response(503, "text/plain", "Too many connections\n"));
                socket->disconnectFromHost();
                // This socket never enters the map, so drop() will not delete it. It goes when it
                // disconnects, or after a second if the other side does not let go.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QTimer::singleShot(1s, socket, &QObject::deleteLater);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            Connection* c = connection.get();
            m_connections.emplace(socket, std::move(connection));
            // Bounds what a socket holds before read() takes it; more than that waits in the
            // system's buffers.
            socket->setReadBufferSize(HttpRequestReader::MaxHeadBytes);
            c->idle.setSingleShot(true);
            c->idle.setInterval(IdleTimeout);
            c->deadline.setSingleShot(true);
            c->deadline.setInterval(RequestTimeout);
            connect(&c->idle, &QTimer::timeout, socket, [this, socket] { drop(socket); });
            connect(&c->deadline, &QTimer::timeout, socket, [this, socket] {
                if (!m_connections.at(socket)->answered)
                    drop(socket);
            });
            c->idle.start();
            c->deadline.start();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
            // Closes only when nothing is left to write, so the answer is not cut short. A search
            // or a queueing still under way has written nothing, so this does not fire for it and
            // the connection stays open.
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
                const auto found = m_connections.find(socket);
                if (found != m_connections.end() && found->second->answered &&
                    !found->second->events && socket->bytesToWrite() == 0)
                    socket->disconnectFromHost();
            });
        }
    }

    // The one way out for a connection in the map, whether by timeout, disconnection or backlog. A
    // second call finds nothing and returns. References to its Connection are dead afterwards.
    void drop(QTcpSocket* socket) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            return;
        // A bool taken as 0 or 1: only a live stream lowers the count.
        m_eventStreams -= found->second->events;
        m_connections.erase(found);
        // Comes before abort(), which reports the disconnection at once and would enter drop()
        // again.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    // Feeds what has arrived to the reader, which keeps its place between calls, and acts once the
    // request is whole or bad.
    void read(QTcpSocket* socket) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            return;
        Connection& c = *found->second;
        // Read even when the request is already answered: bytes left lying would fill the socket's
        // buffer.
        const QByteArray bytes = socket->readAll();
        if (c.answered)
            return; // one request per connection; whatever follows is not read
        c.idle.start();
        switch (c.reader.feed(bytes)) {
        case HttpRequestReader::State::Incomplete:
            return;
        case HttpRequestReader::State::Bad:
            answer(socket, errorResponse(c.reader.badStatus(), "Bad request"));
            return;
        case HttpRequestReader::State::Complete:
            c.deadline.stop();
            // Set before handle(), because search() and queue() answer later and a second request
            // must not start meanwhile.
            c.answered = true;
            handle(socket, c, c.reader.request());
            return;
        }
    }

    // Late answers from other threads end here as well. A socket that was dropped but not yet
    // deleted is no longer in the map, and its answer is thrown away.
    void answer(QTcpSocket* socket, const QByteArray& bytes) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            return;
        found->second->answered = true;
        if (found->second->head) {
            // Keeps the head up to and including its blank line, the four bytes being "\r\n\r\n".
            // Content-Length still gives the size the body would have had.
            const qsizetype end = bytes.indexOf("\r\n\r\n");
            socket->write(end < 0 ? bytes : bytes.first(end + 4));
            return;
        }
        socket->write(bytes);
    }

    // A token in the address goes before the cookie, so opening a new QR code works in a browser
    // that still holds an old token. While no token is set, everything is refused.
    bool tokenMatches(const HttpRequest& request) const {
        const QByteArray given = request.queryValue("t").isEmpty() ? request.cookie("jw_token")
                                                                   : request.queryValue("t");
        if (m_token.isEmpty() || given.size() != m_token.size())
            return false;
        // The same time whatever the token: nothing to learn from how long a refusal takes.
        char difference = 0;
        // Ors together the differing bits of every byte, with no early exit. One wrong digit
        // leaves a bit set, and the result is 0 only when all bytes agree. The sizes were compared
        // above, so the index stays within both.
        for (qsizetype i = 0; i < given.size(); ++i)
            difference |= char(given[i] ^ m_token[i]);
        return difference == 0;
    }

    // The guest the browser's cookie names, if this server gave it out.
    QByteArray knownGuest(const HttpRequest& request) const {
        const QByteArray guest = request.cookie("jw_guest");
        return isHexId(guest) && m_guests.contains(guest) ? guest : QByteArray();
    }

    // Checks in a fixed order: the rate first, so that refused requests count as well, then the
    // token, then the guest, and only then the route.
    void handle(QTcpSocket* socket, Connection& c, const HttpRequest& request) {
        const QHostAddress peer = socket->peerAddress();
        if (m_buckets.size() >= MaxAddresses && !m_buckets.contains(peer.toString()))
            m_buckets.clear(); // everyone starts again with a full bucket: no address is favoured
        if (!m_buckets[peer.toString()].take()) {
            answer(socket, errorResponse(429, "Slow down"));
            return;
        }
        if (!tokenMatches(request)) {
            answer(socket, errorResponse(403, "This page needs the address from the QR code."));
            return;
        }
        const bool get = request.method == "GET" || request.method == "HEAD";
        c.head = request.method == "HEAD";
        // Routes go by the path as sent: "/api%2fsearch" is no route.
        const QByteArray& path = request.rawPath;
        c.guest = knownGuest(request);
        if (path == "/" || path == "/index.html") {
            if (!get)
                return answer(socket, errorResponse(405, "GET only"));
            // The token goes into a cookie because the page's later requests for its script, style
            // and data need not repeat it in their address.
            QByteArray cookies =
                "Set-Cookie: jw_token=" + m_token + "; Path=/; HttpOnly; SameSite=Strict\r\n";
            // A known guest keeps its id on reload, and so its songs and its wait between songs.
            // When newGuest() gives none, the page is still served and works for looking on. The
            // cookie lasts 86400 seconds, which is one day.
            if (c.guest.isEmpty()) {
                c.guest = newGuest(peer);
                if (!c.guest.isEmpty())
                    cookies += "Set-Cookie: jw_guest=" + c.guest +
                               "; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict\r\n";
            }
            return answer(socket, response(200, "text/html; charset=utf-8",
                                           asset(":/guest/index.html"), cookies));
        }
        if (path == "/app.js" && get)
            return answer(socket,
                          response(200, "text/javascript; charset=utf-8", asset(":/guest/app.js")));
        if (path == "/app.css" && get)
            return answer(socket,
                          response(200, "text/css; charset=utf-8", asset(":/guest/app.css")));
        if (path == "/api/search" && get)
            return search(socket, request);
        if (path == "/api/state" && get)
            return answer(socket,
                          response(200, "application/json; charset=utf-8", stateJson(c.guest)));
        if (path == "/api/events") {
            if (request.method != "GET")
                return answer(socket, errorResponse(405, "GET only"));
            return openEvents(socket, c, peer);
        }
        if (path == "/cover" && get) {
            if (!m_state || m_state->coverPng.isEmpty())
                return answer(socket, errorResponse(404, "No cover"));
            return answer(socket, response(200, "image/png", m_state->coverPng));
        }
        if (path == "/api/queue") {
            if (request.method != "POST")
                return answer(socket, errorResponse(405, "POST only"));
            return queue(socket, c, request);
        }
        answer(socket, errorResponse(404, "Not found"));
    }

    // Gives out a new id, or an empty one when the address has had its eight or the server its
    // 4096. The counts only grow: a browser that loses its cookie uses up another. The empty time
    // stored with the id means that it has queued nothing yet.
    QByteArray newGuest(const QHostAddress& peer) {
        int& given = m_guestsOf[peer.toString()];
        if (given >= MaxGuestsPerAddress || m_guests.size() >= MaxGuests)
            return {};
        ++given;
        const QByteArray guest = randomHex();
        m_guests.insert(guest, Clock::time_point{});
        return guest;
    }

    static QByteArray asset(const QString& name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Searches on a worker, so that a long search holds no other phone's request or update.
    void search(QTcpSocket* socket, const HttpRequest& request) {
        const QString text = QString::fromUtf8(request.queryValue("q"));
        // Characters, as a guest counts them: a pair of surrogates (an emoji) is one.
        const qsizetype characters =
            text.size() -
            std::count_if(text.cbegin(), text.cend(), [](QChar c) { return c.isLowSurrogate(); });
        if (characters > MaxSearchChars)
            return answer(socket, errorResponse(400, "Search for fewer words."));
        QPointer<QTcpSocket> asker(socket);
        // The worker gets its own shared pointers to the songs and names, with the generation they
        // belong to. A library published during the search then neither frees them nor mixes its
        // number with old indexes.
        m_searches.start([this, asker, terms = SearchQuery::parse(text), songs = m_songs,
                          names = m_names, generation = m_generation] {
            Executor::lowerThisThread();
            const QByteArray found = searchIn(terms, songs, names, generation);
            // Back to the server's thread, where sockets may be touched. The pointer is tested
            // there, as the phone may have gone during the search.
            QMetaObject::invokeMethod(this, [this, asker, found] {
                if (asker)
                    answer(asker, found);
            });
        });
    }

    // Static, so that it cannot reach the server's members from the worker. Without terms or a
    // library it answers with an empty list, not an error.
    static QByteArray searchIn(const QStringList& terms,
                               const std::shared_ptr<const std::vector<SongPtr>>& songs,
                               const std::shared_ptr<const FoldedNames>& names,
                               quint64 generation) {
        QJsonArray results;
        bool more = false;
        if (songs && names && !terms.isEmpty()) {
            // One pass in the library's order: a song's place there is its id.
            const QByteArrayList folded = Song::foldTerms(terms);
            for (std::size_t at = 0; at < names->size(); ++at) {
                if (!names->matches(at, folded))
                    continue;
                const SongPtr& song = (*songs)[at];
                // Tested only on a further match: "more" is true when there is a 101st song, and
                // exactly 100 matches leave it false.
                if (results.size() >= MaxResults) {
                    more = true;
                    break;
                }
                results.push_back(
                    QJsonObject{{"id", QStringLiteral("%1-%2").arg(generation).arg(at)},
                                {"artist", song->artist()},
                                {"name", song->name()},
                                {"album", song->album()},
                                {"length", song->duration()}});
            }
        }
        return jsonResponse(200, {{"results", results}, {"more", more}});
    }

    // The party's state as JSON, made once for every phone: only which queued songs are the
    // guest's own differs between them.
    struct RenderedState {
        QByteArray head;                 // {"count":…,"now":{…},"playing":…,"queue":[
        std::vector<QByteArray> entries; // each queued song's object, its closing brace left off
        std::vector<QByteArray> guests;  // who queued each
        // Each guest's songs that wait for their files and last notice: ',"waiting":[…]' and
        // ',"notice":{…}'.
        QHash<QByteArray, QByteArray> ownExtras;
        // Joins the shared pieces into one guest's JSON without parsing or rendering again. With
        // 80 songs queued and the guest's own at index 60, it sends indexes 0 to 49 and then 60;
        // the place in each entry keeps the true position.
        QByteArray forGuest(const QByteArray& guest) const {
            QByteArray json = head;
            bool first = true;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // An empty guest owns nothing, or songs queued without a guest would show as its
                // own.
                const bool mine = !guest.isEmpty() && guests[i] == guest;
                if (i >= MaxQueueShown && !mine)
                    continue;
                if (!first)
                    json += ',';
                first = false;
                json += entries[i];
                json += mine ? ",\"mine\":true}" : ",\"mine\":false}";
            }
            return json + "]" + (guest.isEmpty() ? QByteArray() : ownExtras.value(guest)) + "}";
        }
    };

    // Works out the times left from the present moment, so a state asked for long after it was
    // published is still right. Before the first state arrives it gives an empty queue with
    // nothing playing.
    RenderedState renderState() const {
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        RenderedState rendered;
        QJsonObject object{{"playing", m_state && m_state->playing},
                           {"count", m_state ? double(m_state->queue.size()) : 0.0}};
        if (m_state && m_state->now) {
            QJsonObject now = songJson(*m_state->now, nowMs);
            // The serial makes the address differ for each cover, so the page loads the new
            // picture instead of keeping the one it shows.
            if (!m_state->coverPng.isEmpty())
                now["cover"] = QStringLiteral("/cover?n=%1").arg(m_state->coverSerial);
            object["now"] = now;
        }
        // QJsonObject writes its keys sorted: count, now, playing, queue. A new key that sorts
        // after "queue" would break the cut below and the text forGuest() builds.
        object["queue"] = QJsonArray(); // the last key: the songs go in its place
        rendered.head = QJsonDocument(object).toJson(QJsonDocument::Compact);
        rendered.head.chop(2); // the empty queue's "]}"
        if (m_state)
            for (std::size_t i = 0; i < m_state->queue.size(); ++i) {
                const GuestSong& song = m_state->queue[i];
                QJsonObject fields = songJson(song, nowMs);
                fields["place"] = double(i + 1);
                QByteArray entry = QJsonDocument(fields).toJson(QJsonDocument::Compact);
                // Takes off the closing brace, which forGuest() puts back after "mine".
                entry.chop(1);
                rendered.entries.push_back(std::move(entry));
                rendered.guests.push_back(song.guest.toLatin1());
            }
        if (m_state) {
            QHash<QString, QJsonArray> waiting;
            for (const GuestSong& song : m_state->waiting)
                waiting[song.guest].append(
                    QJsonObject{{"name", song.name}, {"artist", song.artist}});
            // The guests with a notice and those with a waiting song, each once, since either may
            // be there without the other.
            QSet<QString> guests(m_state->notices.keyBegin(), m_state->notices.keyEnd());
            for (auto it = waiting.keyBegin(); it != waiting.keyEnd(); ++it)
                guests.insert(*it);
            for (const QString& guest : guests) {
                if (guest.isEmpty())
                    continue;
                QByteArray extras;
                if (waiting.contains(guest))
                    extras += ",\"waiting\":" +
                              QJsonDocument(waiting.value(guest)).toJson(QJsonDocument::Compact);
                if (m_state->notices.contains(guest)) {
                    const GuestState::Notice& notice = m_state->notices[guest];
                    extras +=
                        ",\"notice\":" + QJsonDocument(QJsonObject{{"id", double(notice.serial)},
                                                                   {"text", notice.text}})
                                             .toJson(QJsonDocument::Compact);
                }
                rendered.ownExtras.insert(guest.toLatin1(), extras);
            }
        }
        return rendered;
    }

    QByteArray stateJson(const QByteArray& guest) const { return renderState().forGuest(guest); }

    void openEvents(QTcpSocket* socket, Connection& c, const QHostAddress& peer) {
        // This connection is not yet marked as a stream and so is not counted: eight may be open,
        // and the ninth is refused.
        int streams = 0;
        for (const auto& [other, connection] : m_connections)
            streams += connection->events && other->peerAddress() == peer;
        if (streams >= MaxEventStreamsPerAddress)
            return answer(socket, errorResponse(429, "Too many pages open"));
        if (m_eventStreams >= MaxEventStreams)
            return answer(socket, errorResponse(503, "Too many pages open"));
        c.events = true;
        ++m_eventStreams;
        // A phone that listens sends nothing more, and the idle timer would end its stream after
        // 30 seconds. From here the backlog limit in setState() weeds out phones that stopped
        // reading.
        c.idle.stop();
        // Sends no Content-Length, as the stream has no end, and a first state at once, so the
        // page need not wait for a change.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Connection: keep-alive\r\n" +
                      SecurityHeaders + "\r\nevent: state\ndata: " + stateJson(c.guest) + "\n\n");
    }

    void queue(QTcpSocket* socket, Connection& c, const HttpRequest& request) {
        if (c.guest.isEmpty())
            return answer(socket, errorResponse(403, "Open the page from the QR code first."));
        // Takes the first field's value whatever its name; an empty form gives an empty id,
        // refused below.
        const QByteArray id = HttpRequestReader::decodeForm(request.body).value(0).second;
        const qsizetype dash = id.indexOf('-');
        bool generationOk = false, indexOk = false;
        // An id is the generation and the index as searchIn() wrote them: "3-17" is cut at 1 into
        // 3 and 17. With no dash the first part is empty, does not parse, and the answer is 400.
        const quint64 generation =
            id.first(std::max<qsizetype>(0, dash)).toULongLong(&generationOk);
        const qsizetype at = dash < 0 ? -1 : id.sliced(dash + 1).toLongLong(&indexOk);
        if (!generationOk || !indexOk || !m_songs || at < 0 || at >= qsizetype(m_songs->size()))
            return answer(socket, errorResponse(400, "No such song"));
        if (generation != m_generation)
            return answer(socket, errorResponse(409, "The library changed: search again."));
        // The guest came from knownGuest(), so its entry exists and this adds none.
        Clock::time_point& last = m_guests[c.guest];
        const Clock::time_point now = Clock::now();
        if (last != Clock::time_point{} && now - last < QueueInterval) {
            // Rounded up, so the phone is not told to come back too early: 3.2 seconds after the
            // last song, 6.8 remain and it says 7.
            const auto wait = std::chrono::ceil<std::chrono::seconds>(QueueInterval - (now - last));
            return answer(socket,
                          jsonResponse(429, {{"queued", false},
                                             {"text", QStringLiteral("Wait %1 seconds "
                                                                     "before the next song.")
                                                          .arg(wait.count())}}));
        }
        // Set before the jukebox has answered, so a second request cannot slip in meanwhile. A
        // song the jukebox then refuses costs the guest the same wait.
        last = now;
        QPointer<QTcpSocket> asker(socket);
        // The reply is called on the jukebox's thread, so it is passed back to this one before the
        // socket is used. A refusal by the jukebox also goes out as 200, with "queued" false and
        // the reason in the text.
        m_enqueue((*m_songs)[std::size_t(at)], QString::fromLatin1(c.guest),
                  [this, asker](bool queued, bool waiting, const QString& text) {
                      QMetaObject::invokeMethod(this, [this, asker, queued, waiting, text] {
                          if (asker)
                              answer(asker, jsonResponse(200, {{"queued", queued},
                                                               {"waiting", waiting},
                                                               {"text", text}}));
                      });
                  });
    }

    Enqueue m_enqueue;
    // Children, so that they move to the server's thread with it.
    QTcpServer m_server{this};
    QTimer m_ping{this};
    // Owns each Connection; the sockets are only keys and are deleted by drop() or close().
    std::unordered_map<QTcpSocket*, std::unique_ptr<Connection>> m_connections;
    // Has to equal the number of connections with events set: openEvents() adds, drop() subtracts,
    // close() resets.
    int m_eventStreams = 0; // of the connections, the live update streams
    QByteArray m_token;
    std::shared_ptr<const std::vector<SongPtr>> m_songs;
    std::shared_ptr<const FoldedNames> m_names; // of m_songs, for searching
    QThreadPool m_searches{this};
    quint64 m_generation = 0;
    // Null until the first state is published; it is replaced whole and never changed in place.
    std::shared_ptr<const GuestState> m_state;
    QHash<QString, Bucket> m_buckets;
    QHash<QByteArray, Clock::time_point> m_guests; // each guest given out: its last queueing
    QHash<QString, int> m_guestsOf;                // guests given out to each address
};

// Makes the server's half and moves it to its thread before any call is sent to it. The publishing
// at the end fills it, so the first phone finds songs and a state.
GuestServer::GuestServer(Jukebox* jukebox, QObject* parent) : QObject(parent), m_jukebox(jukebox) {
    initPageResources();
    m_thread.setObjectName(QStringLiteral("guest page"));
    m_thread.start();
    // Made without a parent, as Qt does not move an object that has one to another thread.
    m_http = new GuestHttp([this](SongPtr song, QString guest, auto reply) {
        // Called on the server's thread and queued to this one, where the jukebox may be used. It
        // must not become a blocking call: stop() waits for the server's thread from here, and the
        // two would wait for each other.
        QMetaObject::invokeMethod(this, [this, song, guest, reply] {
            const Jukebox::Enqueued answer = m_jukebox->enqueue(song, guest);
            QString text = m_jukebox->refusalText(answer, song);
            const bool waiting = answer == Jukebox::Enqueued::Pending;
            // A song still waiting for its file counts as queued towards the phone; "waiting"
            // tells the two apart.
            const bool queued = answer == Jukebox::Enqueued::Queued || waiting;
            if (answer == Jukebox::Enqueued::Queued)
                text = QStringLiteral("Queued");
            else if (waiting)
                text = QStringLiteral("Its file is being looked for: it is queued once found.");
            reply(queued, waiting, text);
            if (waiting)
                publishState(); // the guest's waiting song shows on the page
        });
    });
    m_http->moveToThread(&m_thread);
    // Phones wait a little rather than the window, when both want a core.
    QMetaObject::invokeMethod(m_http, [] { Executor::lowerThisThread(); });
    connect(m_jukebox, &Jukebox::libraryLoaded, this, &GuestServer::publishLibrary);
    connect(m_jukebox, &Jukebox::queueChanged, this, &GuestServer::publishState);
    connect(m_jukebox, &Jukebox::nextSongChanged, this, &GuestServer::publishState);
    connect(m_jukebox, &Jukebox::coverChanged, this, [this] {
        m_coverChanged = true;
        publishState();
    });
    connect(m_jukebox, &Jukebox::currentSongChanged, this, &GuestServer::publishState);
    // A song that waited for its file and was refused is told to the guest who asked.
    connect(m_jukebox, &Jukebox::songRefused, this,
            [this](const SongPtr& song, Jukebox::Enqueued why, const QString& guest) {
                if (guest.isEmpty())
                    return;
                // One notice for each guest, the latest replacing the one before. Its serial
                // differs even when the text is the same, so the page can tell a second refusal
                // from the first sent again.
                m_notices[guest] = {++m_noticeSerial,
                                    QStringLiteral("\u201c%1\u201d was not queued: %2")
                                        .arg(song->name(), m_jukebox->refusalText(why, song))};
                publishState();
            });
    connect(m_jukebox, &Jukebox::stateChanged, this, &GuestServer::publishState);
    connect(m_jukebox, &Jukebox::durationChanged, this, &GuestServer::publishState);
    connect(m_jukebox, &Jukebox::seeked, this, &GuestServer::publishState);
    publishLibrary();
    publishState();
}

GuestServer::~GuestServer() {
    stop();
    // Its sockets and timers belong to its thread: it goes there, while the thread runs.
    QMetaObject::invokeMethod(
        m_http, [http = m_http] { delete http; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Closes the present server before it tries the new port, so a failure leaves none running. The
// error pointer may be null.
bool GuestServer::start(quint16 port, const QByteArray& token, QString* error,
                        const QHostAddress& address) {
    stop();
    bool listening = false;
    QString why;
    // Waits for the outcome, which is also what lets the lambda write to locals here.
    QMetaObject::invokeMethod(
        m_http,
        [&] {
            // Set before listening, so the first connection is already tested against the new
            // token.
            m_http->setToken(token);
            listening = m_http->listen(address, port, &why);
            // The port in fact used, which differs from the one asked for when that was 0.
            port = m_http->port();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        if (error)
            *error = why;
        return false;
    }
    m_port = port;
    m_token = token;
    emit pageAddressChanged();
    return true;
}

// Does nothing unless listening, for which a port other than 0 is the sign; start() and the
// destructor can therefore call it freely.
void GuestServer::stop() {
    if (!m_port)
        return;
    QMetaObject::invokeMethod(
        m_http, [http = m_http] { http->close(); }, Qt::BlockingQueuedConnection);
    m_port = 0;
    emit pageAddressChanged();
}

// The address holds the token, so a new one changes the address and whoever shows it as a QR code
// must be told. A server already listening keeps running.
void GuestServer::setToken(const QByteArray& token) {
    m_token = token;
    QMetaObject::invokeMethod(m_http, [http = m_http, token] { http->setToken(token); });
    emit pageAddressChanged();
}

QString GuestServer::pageAddress() const {
    if (!m_port)
        return {};
    // The first address of a network interface that is up and not the loopback: what a phone
    // on the same network reaches.
    QString host = QStringLiteral("127.0.0.1");
    // Only IPv4 addresses are taken. If no interface has one, the loopback address stays, which
    // works on this computer alone.
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                host = entry.ip().toString();
                // Leaves both loops at once; a break would end just the inner one, and a later
                // interface would replace the address.
                goto found;
            }
    }
found:
    return QStringLiteral("http://%1:%2/?t=%3").arg(host).arg(m_port).arg(QString(m_token));
}

QByteArray GuestServer::newToken() {
    return randomHex();
}

void GuestServer::publishLibrary() {
    auto songs = m_jukebox->library().contents().songs;
    QMetaObject::invokeMethod(m_http, [http = m_http, songs] { http->setSongs(songs); });
}

// Only arranges an update; the state is read when the timer fires, so changes made until then are
// in it. The first call waits 0 ms, later ones whatever is left of the interval since the last
// update.
void GuestServer::publishState() {
    // Many changes at once (a song ends: the queue, the song, the cover) make one update, and
    // a room of guests queueing makes at most one every StateInterval: each goes to every phone.
    if (m_statePending)
        return;
    m_statePending = true;
    const qint64 sinceLast = m_lastState.isValid() ? m_lastState.elapsed() : StateIntervalMs;
    QTimer::singleShot(std::max<qint64>(0, StateIntervalMs - sinceLast), this, [this] {
        // Cleared before the state is read, so that a change from here on arranges another update
        // and is not lost.
        m_statePending = false;
        m_lastState.start();
        auto state = std::make_shared<GuestState>();
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        const auto describe = [](const SongPtr& song) {
            GuestSong described;
            described.artist = song->artist();
            described.name = song->name();
            described.album = song->album();
            described.lengthMs = song->duration();
            return described;
        };
        state->playing = m_jukebox->state() == Jukebox::State::Playing;
        if (const SongPtr& current = m_jukebox->currentSong()) {
            state->now = std::make_unique<GuestSong>(describe(current));
            // The player's own length for the song takes the place of the library's.
            state->now->lengthMs = m_jukebox->duration();
        }
        const std::vector<qint64> starts = m_jukebox->queueStarts();
        const Queue& queue = m_jukebox->queue();
        for (int i = 0; i < queue.count(); ++i) {
            GuestSong song = describe(queue.song(i));
            // The starts may be fewer than the songs, and a negative one is not known; such a song
            // goes without a start time. The others are turned from time left into a time of day,
            // which songJson() turns back when it renders.
            if (std::size_t(i) < starts.size() && starts[std::size_t(i)] >= 0)
                song.startsAtMs = nowMs + starts[std::size_t(i)];
            song.guest = queue.guests()[std::size_t(i)];
            state->queue.push_back(std::move(song));
        }
        // The file is read again only after a cover change, not for each update. A missing,
        // unreadable or too large file (8 MiB or more) leaves the cover empty, and the serial
        // moves on all the same.
        if (m_coverChanged) {
            m_coverChanged = false;
            m_coverPng.clear();
            QFile cover(m_jukebox->coverFile());
            if (!m_jukebox->coverFile().isEmpty() && cover.open(QIODevice::ReadOnly) &&
                cover.size() < 8 * 1024 * 1024)
                m_coverPng = cover.readAll();
            ++m_coverSerial;
        }
        state->coverPng = m_coverPng;
        state->coverSerial = m_coverSerial;
        for (const Jukebox::Waiting& waiting : m_jukebox->waitingForFiles()) {
            GuestSong song = describe(waiting.song);
            song.guest = waiting.guest;
            state->waiting.push_back(std::move(song));
        }
        state->notices = m_notices;
        // Const from here on: the server's thread may read it during a later update, which builds
        // a new object instead of changing this one.
        std::shared_ptr<const GuestState> shared = std::move(state);
        QMetaObject::invokeMethod(m_http, [http = m_http, shared] { http->setState(shared); });
    });
}
