/*
 * Turns raw bytes into one parsed request. HttpRequestReader::feed gathers bytes until an empty
 * line ends the head, has readHead check and split it, then waits for as many body bytes as the
 * head announced. A failed check goes through bad(), which fixes the state and the status to
 * answer with. The lookups on HttpRequest read the lists filled there, and form() decodes the body
 * only when asked.
 */
#include "HttpRequest.h"

#include "util/Utf8.h"

#include <string_view>

namespace {
bool isTokenChar(char c) {
    // RFC 9110's tchar.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(QByteArrayView text) {
    // The loop below would pass an empty text, and with it a request line without a method.
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; false for a '%' not followed by two hex digits.
bool percentDecode(QByteArrayView text, bool plusIsSpace, QByteArray* out) {
    out->clear();
    out->reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while
            // "%2" at the end fails.
            const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            out->append(char(high * 16 + low));
            i += 2;
        } else {
            out->append(plusIsSpace && c == '+' ? ' ' : c);
        }
    }
    return true;
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The first of several equal names wins. The comparison is exact, so a header must be asked for in
// lower case, as readHead stores it.
QByteArray firstOf(const QList<std::pair<QByteArray, QByteArray>>& pairs, QByteArrayView name) {
    for (const auto& [key, value] : pairs)
        if (key == name)
            return value;
    return {};
}
} // namespace

QByteArray HttpRequest::header(QByteArrayView name) const {
    return firstOf(headers, name);
}

QByteArray HttpRequest::queryValue(QByteArrayView name) const {
    return firstOf(query, name);
}

QByteArray HttpRequest::cookie(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key != "cookie")
            continue;
        for (const QByteArray& part : value.split(';')) {
            const QByteArrayView pair = trimmed(part);
            const qsizetype equals = pair.indexOf('=');
            // A part without a name is skipped. Only the first '=' separates, so "t=a=b" yields
            // "a=b".
            if (equals > 0 && trimmed(pair.first(equals)) == name)
                return trimmed(pair.sliced(equals + 1)).toByteArray();
        }
    }
    return {};
}

QList<std::pair<QByteArray, QByteArray>> HttpRequest::form() const {
    return HttpRequestReader::decodeForm(body);
}

QList<std::pair<QByteArray, QByteArray>> HttpRequestReader::decodeForm(QByteArrayView text) {
    QList<std::pair<QByteArray, QByteArray>> pairs;
    qsizetype from = 0;
    // The bound includes the size: after "a=1&" one last empty field is seen and skipped, then
    // from passes the end.
    while (from <= text.size()) {
        qsizetype end = text.indexOf('&', from);
        if (end < 0)
            end = text.size();
        const QByteArrayView field = text.sliced(from, end - from);
        if (!field.isEmpty()) {
            const qsizetype equals = field.indexOf('=');
            QByteArray name, value;
            // A field without '=' gets an empty value. One with a broken escape is left out, and
            // the others are kept.
            const bool ok = percentDecode(equals < 0 ? field : field.first(equals), true, &name) &&
                            (equals < 0 || percentDecode(field.sliced(equals + 1), true, &value));
            if (ok)
                pairs.push_back({name, value});
        }
        from = end + 1;
    }
    return pairs;
}

HttpRequestReader::State HttpRequestReader::bad(int status) {
    m_state = State::Bad;
    m_badStatus = status;
    m_buffer.clear();
    return m_state;
}

HttpRequestReader::State HttpRequestReader::feed(QByteArrayView bytes) {
    // Complete and Bad are final: later bytes change neither the request nor the status.
    if (m_state != State::Incomplete)
        return m_state;
    m_buffer.append(bytes);
    // A negative length means the head is still unread, so it is parsed only once however the body
    // arrives.
    if (m_bodyLength < 0) {
        // The head ends at the first empty line (CRLF CRLF, or LF LF from a lax client).
        const qsizetype crlf = m_buffer.indexOf("\r\n\r\n");
        const qsizetype lf = m_buffer.indexOf("\n\n");
        qsizetype headEnd = -1, separator = 0;
        // The earlier of the two separators ends the head, so an empty line inside the body is not
        // taken for it.
        if (crlf >= 0 && (lf < 0 || crlf < lf)) {
            headEnd = crlf;
            separator = 4;
        } else if (lf >= 0) {
            headEnd = lf;
            separator = 2;
        }
        if (headEnd < 0)
            return m_buffer.size() > MaxHeadBytes ? bad(431) : m_state;
        // The head can arrive whole in one large piece, past the check above, so its own length is
        // held to the cap too.
        if (headEnd > MaxHeadBytes)
            return bad(431);
        if (readHead(headEnd, separator) == State::Bad)
            return m_state;
    }
    // readHead has removed the head, so the buffer holds body bytes only. Without a Content-Length
    // the length is 0 and the request is complete at once.
    if (m_buffer.size() < m_bodyLength)
        return m_state;
    // Whatever follows the request is not read: one request a connection.
    m_request.body = m_buffer.first(m_bodyLength);
    m_buffer.clear();
    m_state = State::Complete;
    return m_state;
}

HttpRequestReader::State HttpRequestReader::readHead(qsizetype headEnd, qsizetype separator) {
    const QByteArray head = m_buffer.first(headEnd);
    m_buffer.remove(0, headEnd + separator);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QList<QByteArray> parts = lines.first().split(' ');
    // Splitting at every single space makes a doubled space an extra, empty part, which is refused
    // here.
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/'))
        return bad(400);
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
        return parts[2].startsWith("HTTP/") ? bad(505) : bad(400);
    m_request.method = parts[0];
    const QByteArray& target = parts[1];
    // Checked as sent, before decoding: other bytes, such as those of an accented letter, must
    // come percent-encoded.
    for (char c : target)
        if (uchar(c) <= ' ' || uchar(c) >= 0x7f)
            return bad(400);
    const qsizetype question = target.indexOf('?');
    m_request.rawPath = question < 0 ? target : target.first(question);
    // In a path '+' stays a plus; only form fields and the query read it as a space.
    if (!percentDecode(question < 0 ? target : target.first(question), false, &m_request.path))
        return bad(400);
    // These checks need the decoded path: "/%2e%2e/x" shows its ".." only now.
    if (m_request.path.contains('\0') || m_request.path.contains("..") ||
        m_request.path.contains('\\') ||
        !isValidUtf8(std::string_view(m_request.path.constData(), m_request.path.size())))
        return bad(400);
    if (question >= 0)
        m_request.query = decodeForm(QByteArrayView(target).sliced(question + 1));

    qsizetype length = 0;
    bool sawLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no blank in a name: both are ways to smuggle a header past a proxy.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return bad(400);
        const QByteArray name = line.first(colon).toLower();
        const QByteArray value = trimmed(QByteArrayView(line).sliced(colon + 1)).toByteArray();
        for (char c : value)
            if ((uchar(c) < ' ' && c != '\t') || uchar(c) == 0x7f)
                return bad(400);
        // Refused whatever its value, since feed measures a body by Content-Length alone.
        if (name == "transfer-encoding")
            return bad(501);
        if (name == "content-length") {
            // At most nine digits, so the conversion below cannot overflow. A longer value gets
            // 413 before its characters are looked at.
            if (value.isEmpty() || value.size() > 9)
                return value.size() > 9 ? bad(413) : bad(400);
            for (char c : value)
                if (c < '0' || c > '9')
                    return bad(400);
            const qsizetype announced = value.toLongLong();
            // A repeated Content-Length is accepted only if it agrees: 5 and 5 pass, 5 and 6 do
            // not.
            if (sawLength && announced != length)
                return bad(400);
            sawLength = true;
            length = announced;
        }
        m_request.headers.push_back({name, value});
    }
    if (length > MaxBodyBytes)
        return bad(413);
    // Set last, once every check has passed: from here on feed waits for the body.
    m_bodyLength = length;
    return m_state;
}
