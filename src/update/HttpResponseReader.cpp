/*
 * Parses an HTTP answer piece by piece, however the connection happens to cut it. feed() adds
 * bytes to m_pending, from whose front nextLine() and takeBody() remove what they use; an
 * unfinished piece waits there for the next feed(). The state moves from Head to Body to Done,
 * skipping Body when there is none, and fail() ends the reading from either. startBody() picks the
 * framing from the headers, and readBody() then follows it, with m_chunkPart marking the place
 * inside a chunked body.
 */
#include "HttpResponseReader.h"

#include <algorithm>
#include <limits>

namespace {
constexpr qsizetype MaxChunkSizeLine = 1024;

// A whole number in hexadecimal digits, as a chunk's size line starts (one too large for any
// page saturates); -1 for anything else.
qint64 chunkSize(QByteArrayView line) {
    // What follows a semicolon is a chunk extension and is ignored: "1A;name=x" gives 1 * 16 + 10
    // = 26.
    const qsizetype end = line.indexOf(';');
    const QByteArrayView digits = (end < 0 ? line : line.first(end)).trimmed();
    if (digits.isEmpty())
        return -1;
    qint64 size = 0;
    for (const char c : digits) {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return -1;
        // The test comes before the multiplication, which could overflow above this threshold. A
        // saturated size is itself above it, so further digits leave it at the maximum.
        size = size > (std::numeric_limits<qint64>::max() >> 4) ? std::numeric_limits<qint64>::max()
                                                                : size * 16 + value;
    }
    return size;
}

// Compares whole list items, so "gzip, Chunked" holds "chunked" but "xchunked" does not.
bool hasToken(QByteArrayView list, QByteArrayView token) {
    for (const QByteArray& part : list.toByteArray().split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}
} // namespace

HttpResponseReader::HttpResponseReader(qint64 maxBodyBytes, bool headOnly)
    : m_maxBody(maxBodyBytes), m_headOnly(headOnly) {}

void HttpResponseReader::feed(QByteArrayView bytes) {
    if (m_state == State::Done || m_state == State::Failed) {
        if (m_state == State::Done && m_headOnly)
            m_pending.append(bytes); // the tunnel's first bytes, kept for whoever reads them
        return;
    }
    m_fed += bytes.size();
    // m_fed counts bytes already consumed too, so endless tiny chunks also reach the bound. With a
    // body bound of 1048576 it is 65536 + 2097152 = 2162688 bytes, tested before the new bytes are
    // stored.
    if (m_fed > MaxHeadBytes + 2 * m_maxBody) {
        fail(m_state == State::Head ? QStringLiteral("Headers too large")
                                    : QStringLiteral("Page too large"));
        return;
    }
    m_pending.append(bytes);
    if (m_state == State::Head)
        readHead();
    // Not an else: the bytes that ended the head may already hold some or all of the body.
    if (m_state == State::Body)
        readBody();
}

void HttpResponseReader::connectionClosed() {
    if (m_state == State::Done || m_state == State::Failed)
        return;
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        m_state = State::Done;
        return;
    }
    fail(QStringLiteral("Connection closed early"));
}

QByteArray HttpResponseReader::header(QByteArrayView name) const {
    for (const auto& [key, value] : m_headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool HttpResponseReader::nextLine(QByteArray* line, qsizetype limit) {
    const qsizetype end = m_pending.indexOf('\n');
    // A line longer than the limit fails, whole or still coming.
    if ((end < 0 ? m_pending.size() : end) > limit) {
        fail(m_state == State::Head ? QStringLiteral("Headers too large")
                                    : QStringLiteral("Malformed answer"));
        return false;
    }
    // False without a failure means the line is not whole yet; callers simply return, and the next
    // feed() tries again.
    if (end < 0)
        return false;
    *line = m_pending.first(end > 0 && m_pending.at(end - 1) == '\r' ? end - 1 : end);
    m_pending.remove(0, end + 1);
    return true;
}

void HttpResponseReader::readHead() {
    QByteArray line;
    // The limit is what earlier lines left over: "HTTP/1.1 200 OK" counts 15 + 2 bytes, leaving
    // 65519 for the rest.
    while (m_state == State::Head && nextLine(&line, MaxHeadBytes - m_headBytes)) {
        m_headBytes += line.size() + 2;
        // The one extra line is the empty one that ends the head.
        if (++m_headLines > MaxHeaderLines + 1) {
            fail(QStringLiteral("Headers too large"));
            return;
        }
        if (!headLine(line))
            return;
    }
}

// One line of the head; false when the reader failed or the head ended.
bool HttpResponseReader::headLine(QByteArrayView line) {
    // Status 0 means the status line is still to come; accepted ones are 100 or more.
    if (m_status == 0) {
        // "HTTP/1.1 200 OK"
        const QList<QByteArray> parts = line.toByteArray().split(' ');
        bool ok = false;
        const int status = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
        if (!parts.at(0).startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
            fail(QStringLiteral("Malformed answer"));
            return false;
        }
        m_status = status;
        return true;
    }
    if (!line.isEmpty()) {
        if (line.front() == ' ' || line.front() == '\t')
            return true; // an old folded line: nothing we read
        const qsizetype colon = line.indexOf(':');
        // Refuses both a line without a colon (-1) and one with nothing before it (0).
        if (colon <= 0) {
            fail(QStringLiteral("Malformed answer"));
            return false;
        }
        m_headers.append({line.first(colon).trimmed().toByteArray(),
                          line.sliced(colon + 1).trimmed().toByteArray()});
        return true;
    }
    // The end of the head. An interim answer is followed by the real one.
    if (m_status >= 100 && m_status < 200 && m_status != 101 && !m_headOnly) {
        // Status 0 makes headLine() expect a status line again. The byte and line counts run on,
        // so a series of interim answers shares one bound.
        m_status = 0;
        m_headers.clear();
        return true;
    }
    startBody();
    return false;
}

void HttpResponseReader::startBody() {
    // These answers end with their headers whatever lengths those announce. Status 101 arrives
    // here because it is final, not interim.
    if (m_headOnly || m_status == 204 || m_status == 304 || (m_status >= 100 && m_status < 200)) {
        m_state = State::Done;
        return;
    }
    m_state = State::Body;
    // Tested before Content-Length, which is ignored when the body is chunked.
    if (hasToken(header("Transfer-Encoding"), "chunked")) {
        m_framing = Framing::Chunked;
        m_chunkPart = ChunkPart::Size;
        return;
    }
    const QByteArray length = header("Content-Length");
    // Null means there is no such header, so only the end of the connection can end the body.
    if (length.isNull()) {
        m_framing = Framing::UntilClose;
        return;
    }
    bool ok = false;
    m_remaining = length.toLongLong(&ok);
    if (!ok || m_remaining < 0) {
        fail(QStringLiteral("Malformed answer"));
        return;
    }
    if (m_remaining > m_maxBody) {
        fail(QStringLiteral("Page too large"));
        return;
    }
    m_framing = Framing::Length;
    if (m_remaining == 0)
        m_state = State::Done;
}

void HttpResponseReader::readBody() {
    switch (m_framing) {
    case Framing::UntilClose:
        takeBody(m_pending.size());
        return;
    case Framing::Length:
        // With 10 bytes remaining and 4 pending, 4 are taken and 6 stay due. Bytes beyond the
        // announced length are left in m_pending.
        if (takeBody(std::min<qint64>(m_remaining, m_pending.size())) && m_remaining == 0)
            m_state = State::Done;
        return;
    case Framing::Chunked:
        readChunks();
        return;
    }
}

// Moves count bytes from what was fed to the body; false when that makes it too large.
bool HttpResponseReader::takeBody(qint64 count) {
    if (m_body.size() + count > m_maxBody) {
        fail(QStringLiteral("Page too large"));
        return false;
    }
    m_body.append(m_pending.first(qsizetype(count)));
    m_pending.remove(0, qsizetype(count));
    // In a body that runs until the close this falls below zero, where nothing reads it.
    m_remaining -= count;
    return true;
}

void HttpResponseReader::readChunks() {
    QByteArray line;
    // Runs until bytes are lacking or the state changes. "4\r\nabcd\r\n0\r\n\r\n" passes through
    // Size, Data, DataEnd, Size and Trailer, and leaves "abcd" in the body.
    while (m_state == State::Body) {
        switch (m_chunkPart) {
        case ChunkPart::Size: {
            if (!nextLine(&line, MaxChunkSizeLine))
                return;
            const qint64 size = chunkSize(line);
            if (size < 0) {
                fail(QStringLiteral("Malformed answer"));
                return;
            }
            // Subtracting avoids an overflow, since size may be the largest qint64; the body never
            // exceeds m_maxBody, so the difference is not negative.
            if (size > m_maxBody - m_body.size()) {
                fail(QStringLiteral("Page too large"));
                return;
            }
            m_remaining = size;
            m_chunkPart = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
            break;
        }
        case ChunkPart::Data:
            // Without the test for empty, taking 0 bytes would succeed and the loop would spin
            // forever.
            if (m_pending.isEmpty() || !takeBody(std::min<qint64>(m_remaining, m_pending.size())))
                return;
            if (m_remaining == 0)
                m_chunkPart = ChunkPart::DataEnd;
            break;
        case ChunkPart::DataEnd:
            // Only a line end belongs here. The small limit lets a lone "\r" wait for its "\n" but
            // stops anything longer.
            if (!nextLine(&line, 2))
                return;
            if (!line.isEmpty()) {
                fail(QStringLiteral("Malformed answer"));
                return;
            }
            m_chunkPart = ChunkPart::Size;
            break;
        case ChunkPart::Trailer:
            // Trailers are read like headers and count against the head's bound; none is kept.
            if (!nextLine(&line, MaxHeadBytes - m_headBytes))
                return;
            m_headBytes += line.size() + 2;
            // Head and trailers are counted together, 202 lines at most.
            if (++m_headLines > 2 * MaxHeaderLines + 2 || m_headBytes > MaxHeadBytes) {
                fail(QStringLiteral("Headers too large"));
                return;
            }
            // The empty line is required even when no trailer came before it.
            if (line.isEmpty())
                m_state = State::Done;
            break;
        }
    }
}

// Drops the partial body, so a failed answer offers none, while status and headers stay readable.
// Callers must return at once, as m_pending is now empty.
void HttpResponseReader::fail(const QString& error) {
    m_state = State::Failed;
    m_error = error;
    m_pending.clear();
    m_body.clear();
}
