/*
 * Loads a page through WebReader, picks three marked texts out of it and compares dotted version
 * numbers. getVersion() starts the load, whose text goes through parse(); a page that is complete
 * becomes m_page, which compare() and the accessors read. Failures of the load and of the parsing
 * both end in finished() with a text.
 */
#include "VersionReader.h"

#include "util/Blanks.h"
#include "util/Check.h"
#include "util/Scanner.h"

VersionReader::VersionReader(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_web(timeout) {
    connect(&m_web, &WebReader::finished, this, [this](const QString& text) {
        Page page = parse(text);
        // Copied before page is moved from. A page with an error is not stored, so m_page keeps
        // what an earlier load gave it.
        const QString error = page.error;
        if (error.isEmpty())
            m_page = std::move(page);
        emit finished(error);
    });
    connect(&m_web, &WebReader::failed, this,
            [this](const WebError& error) { emit finished(error.description()); });
}

void VersionReader::getVersion(const QString& address) {
    if (!m_web.load(address))
        emit finished(QStringLiteral("Connect failed")); // the receiver may drop the reader here
}

namespace {
QString fromBytes(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// The characters that reorder the text around them (embeddings, overrides, isolates, marks).
bool isBidiControl(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

// After the marker, the text between the next two double quotes.
bool readQuoted(Scanner& scanner, std::string_view marker, QString* value) {
    std::string_view bytes;
    if (!scanner.skipPast(marker) || !scanner.skipPast("\"") || !scanner.readUntil("\"", &bytes))
        return false;
    *value = fromBytes(bytes);
    return true;
}
} // namespace

VersionReader::Page VersionReader::parse(const QString& text) {
    // Kept in a variable because the view given to the scanner points into its memory.
    const QByteArray bytes = text.toUtf8();
    Scanner scanner(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    Page page;
    std::string_view found;
    if (!scanner.skipPast("<!-- version") || !scanner.readUntil("-->", &found)) {
        page.error = QStringLiteral("Couldn't get version string");
        return page;
    }
    // A longer text is no version (a page that is not ours, or a hostile one): only a short
    // one ever reaches the alert, without the characters that would reorder its text.
    QString version = trimBlanks(fromBytes(found));
    // Removed before measuring, so these characters do not count towards MaxVersionLength.
    version.removeIf(isBidiControl);
    if (version.size() > MaxVersionLength) {
        page.error = QStringLiteral("Couldn't get version string");
        return page;
    }
    page.version = version;
    // Each search starts again from the top, so the markers may stand in any order.
    scanner.setPosition(0);
    // From here a failed page already carries its version, so callers must look at error before
    // using the other fields.
    if (!readQuoted(scanner, "<!-- info", &page.info)) {
        page.error = QStringLiteral("Couldn't get info url");
        return page;
    }
    scanner.setPosition(0);
    if (!readQuoted(scanner, "<!-- download", &page.download)) {
        page.error = QStringLiteral("Couldn't get download url");
        return page;
    }
    return page;
}

// Before a page was read the version is null and has no numbers, so it counts as older than any
// numbered one.
int VersionReader::compare(const QString& other) const {
    return compareVersions(m_page.version, other);
}

// Compares number by number, not as text: "1.10" against "1.9" finds 1 equal to 1, then 10 above
// 9, and gives 1.
int VersionReader::compareVersions(const QString& mine, const QString& other) {
    const QByteArray a = trimBlanks(mine).toUtf8();
    const QByteArray b = trimBlanks(other).toUtf8();
    Scanner sa(std::string_view(a.constData(), std::size_t(a.size())));
    Scanner sb(std::string_view(b.constData(), std::size_t(b.size())));
    for (;;) {
        int x = 0, y = 0;
        const bool gotX = sa.readInt(&x);
        const bool gotY = sb.readInt(&y);
        if (!gotX && !gotY)
            return 0;
        // The text that runs out of numbers first is the older: "1.2" against "1.2.0" gives -1,
        // although the extra number is zero.
        if (!gotX)
            return -1;
        if (!gotY)
            return 1;
        if (x != y)
            return x > y ? 1 : -1;
        sa.skipPast(".");
        sb.skipPast(".");
    }
}
