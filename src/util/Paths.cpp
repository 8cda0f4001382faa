/*
 * Converts file names between bytes and text, expands a leading tilde, checks what a path leads to
 * and names the program's folders. decodeName and encodeName are a pair: one adds 0xDC00 to a byte
 * outside valid UTF-8, the other subtracts it again. isRegularOrAbsent relies on encodeName to
 * reach files with such names.
 */
#include "Paths.h"

#include "util/Utf8.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

#include <QDir>

#include <pwd.h>

QString Paths::expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    // For "~ann/music" the slash is at 4, so user is "ann" and rest is "/music"; without a slash,
    // -1 takes everything after the tilde.
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    const passwd* entry = getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return path;
    return QString::fromLocal8Bit(entry->pw_dir) + rest;
}

bool Paths::isRegularOrAbsent(const QString& path) {
    struct stat info {};
    // A dangling link counts as absent, as does a path that runs through a plain file (ENOTDIR);
    // other errors, such as a denied folder, give false.
    if (::stat(encodeName(path).constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(info.st_mode);
}

QString Paths::decodeName(QByteArrayView bytes) {
    const std::string_view view(bytes.data(), std::size_t(bytes.size()));
    if (isValidUtf8(view))
        return QString::fromUtf8(bytes);
    QString name;
    name.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const int length = utf8SequenceLength(p, end);
        if (length == 0) {
            // Only this one byte is escaped, 0xE9 as U+DCE9, and decoding resumes at the next.
            name += QChar(char16_t(0xDC00 + *p));
            ++p;
        } else {
            name += QString::fromUtf8(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    return name;
}

QByteArray Paths::encodeName(QStringView name) {
    const auto isEscape = [&](qsizetype i) {
        const char16_t c = name.at(i).unicode();
        // One after a high surrogate is the second half of a pair, not an escaped byte.
        return c >= 0xDC80 && c <= 0xDCFF && (i == 0 || !name.at(i - 1).isHighSurrogate());
    };
    qsizetype first = 0;
    while (first < name.size() && !isEscape(first))
        ++first;
    if (first == name.size())
        return name.toUtf8();
    // toUtf8 cannot write a lone surrogate back as its byte, so the text is converted in pieces
    // between escapes. With "a", U+DCE9, "b", first is 1: "a" is written here, the loop adds 0xE9
    // and the tail adds "b".
    QByteArray bytes = name.first(first).toUtf8();
    qsizetype from = first; // the start of the text not yet written
    for (qsizetype i = first; i < name.size(); ++i) {
        if (!isEscape(i))
            continue;
        bytes += name.sliced(from, i - from).toUtf8();
        bytes += char(name.at(i).unicode() - 0xDC00);
        from = i + 1;
    }
    bytes += name.sliced(from).toUtf8();
    return bytes;
}

QString Paths::stateFolder() {
    // An empty variable counts as unset; the path is only composed here, not created.
    QString folder = qEnvironmentVariable("XDG_STATE_HOME");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.local/state");
    return folder + QStringLiteral("/Jukewarden");
}

QString Paths::cacheFolder() {
    QString folder = qEnvironmentVariable("XDG_CACHE_HOME");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.cache");
    return folder + QStringLiteral("/Jukewarden");
}
