#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <utility>

// One request from a guest's browser, as the guests' page reads it: HTTP/1.0 or 1.1, the
// target in origin form ("/path?query"), headers, and a body announced by Content-Length.
struct HttpRequest {
    QByteArray method;
    QByteArray path;    // percent-decoded, always starting with "/", never holding ".." or NUL
    QByteArray rawPath; // as sent, before any decoding: what routes go by
    QList<std::pair<QByteArray, QByteArray>> query;   // decoded names and values, in order
    QList<std::pair<QByteArray, QByteArray>> headers; // names in lower case, values trimmed
    QByteArray body;

    // The first header or query value of that name; empty when there is none.
    QByteArray header(QByteArrayView name) const;
    QByteArray queryValue(QByteArrayView name) const;
    // A cookie's value from the Cookie header; empty when there is none.
    QByteArray cookie(QByteArrayView name) const;
    // The body's form fields (application/x-www-form-urlencoded), decoded.
    QList<std::pair<QByteArray, QByteArray>> form() const;
};

// Reads one request from bytes as they arrive, within caps, and says as soon as it can whether
// the request is whole or bad; bytes after a whole request are not its own and are dropped. Bad
// requests get the HTTP status to answer with: 400 for anything malformed, 413 for a body over
// MaxBodyBytes, 431 for a head (request line and headers) over MaxHeadBytes, 501 for a body in
// chunks, 505 for another HTTP version.
class HttpRequestReader {
public:
    static constexpr qsizetype MaxHeadBytes = 8 * 1024;
    static constexpr qsizetype MaxBodyBytes = 4 * 1024;
    enum class State { Incomplete, Complete, Bad };

    State feed(QByteArrayView bytes);
    State state() const { return m_state; }
    const HttpRequest& request() const { return m_request; }
    int badStatus() const { return m_badStatus; }

    // "a=1&b=x+y%21" as pairs, percent-decoded, '+' as a space.
    static QList<std::pair<QByteArray, QByteArray>> decodeForm(QByteArrayView text);

private:
    State bad(int status);
    State readHead(qsizetype headEnd, qsizetype separator);

    State m_state = State::Incomplete;
    int m_badStatus = 0;
    QByteArray m_buffer;
    qsizetype m_bodyLength = -1; // once the head was read
    HttpRequest m_request;
};
