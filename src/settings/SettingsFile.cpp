#include "SettingsFile.h"

#include "util/Paths.h"
#include "util/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The key of a "key=value" line, or nothing for other lines.
QByteArray keyOf(const QByteArray& line) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#') ||
        trimmed.startsWith('['))
        return {};
    const qsizetype equals = trimmed.indexOf('=');
    return equals <= 0 ? QByteArray() : trimmed.left(equals).trimmed();
}

bool isSection(const QByteArray& line) {
    const QByteArray trimmed = line.trimmed();
    return trimmed.startsWith('[') && trimmed.endsWith(']');
}

// The file with each key set: a line for the key is replaced where it stands in the General
// section (the lines before any section, or under [General]); a new key goes after the last
// key of that section.
QByteArray edited(const QByteArray& original, const QList<QPair<QByteArray, QByteArray>>& lines) {
    QList<QByteArray> rows;
    for (qsizetype from = 0; from < original.size();) {
        qsizetype end = original.indexOf('\n', from);
        end = end < 0 ? original.size() : end + 1;
        rows.append(original.mid(from, end - from));
        from = end;
    }
    if (!rows.isEmpty() && !rows.last().endsWith('\n'))
        rows.last().append('\n');
    for (const auto& [key, line] : lines) {
        bool general = true, replaced = false;
        qsizetype lastGeneralKey = -1, generalHeader = -1;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (isSection(rows[i])) {
                general = rows[i].trimmed() == "[General]";
                if (general)
                    generalHeader = i;
                continue;
            }
            if (!general || keyOf(rows[i]).isEmpty())
                continue;
            lastGeneralKey = i;
            if (keyOf(rows[i]) == key) {
                rows[i] = line + '\n';
                replaced = true;
            }
        }
        if (replaced)
            continue;
        if (lastGeneralKey >= 0)
            rows.insert(lastGeneralKey + 1, line + '\n');
        else if (generalHeader >= 0)
            rows.insert(generalHeader + 1, line + '\n');
        else
            rows = QList<QByteArray>{"[General]\n", line + '\n'} +
                   (rows.isEmpty() ? rows : QList<QByteArray>{"\n"} + rows);
    }
    return rows.join();
}

} // namespace

QByteArray SettingsFile::encodedLine(const QString& key, const QVariant& value) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("encode.ini"));
    {
        QSettings encoder(file, QSettings::IniFormat);
        encoder.setValue(key, value);
    }
    QFile written(file);
    if (!written.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : written.readAll().split('\n')) {
        if (!keyOf(line).isEmpty())
            return line;
    }
    return {};
}

bool SettingsFile::setValues(const QList<QPair<QString, QVariant>>& values, QString* error) const {
    QList<QPair<QByteArray, QByteArray>> lines;
    for (const auto& [key, value] : values) {
        const QByteArray line = encodedLine(key, value);
        if (line.isEmpty()) {
            *error = QStringLiteral("the value of %1 cannot be written").arg(key);
            return false;
        }
        lines.append({keyOf(line), line});
    }
    // A link (an owner's settings kept with their other dotfiles) is followed to a file of the
    // user's own: that file is the one replaced, and the link stays. A link to anyone else's
    // file, or to nothing, is never written through.
    const QFileInfo link(m_path);
    if (link.isSymLink()) {
        struct stat target {};
        if (::stat(Paths::encodeName(m_path).constData(), &target) != 0 ||
            !S_ISREG(target.st_mode) || target.st_uid != ::geteuid()) {
            *error = QStringLiteral("the settings file is a link to a file that is not yours, or "
                                    "to nothing; it is left as it is");
            return false;
        }
    }
    const QString path = link.isSymLink() ? link.canonicalFilePath() : m_path;
    const QByteArray name = Paths::encodeName(path);
    QByteArray original;
    QFile current(path);
    struct stat before {};
    const bool exists = ::stat(name.constData(), &before) == 0;
    if (exists && !S_ISREG(before.st_mode)) {
        *error = QStringLiteral("the settings file is not a regular file");
        return false;
    }
    if (exists && before.st_size > MaxBytes) {
        *error = QStringLiteral("the settings file is larger than 1 MB; it is left as it is");
        return false;
    }
    // The owner made it read-only: it stays so, and unchanged (for root too, whom the system
    // would let write).
    if (exists && ((before.st_mode & 0222) == 0 || ::access(name.constData(), W_OK) != 0)) {
        *error = systemError(EACCES);
        return false;
    }
    if (exists) {
        if (!current.open(QIODevice::ReadOnly)) {
            *error = current.errorString();
            return false;
        }
        original = current.readAll();
        current.close();
    }
    const QByteArray contents = edited(original, lines);
    if (exists && contents == original)
        return true;

    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray temporary = name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        *error = systemError(errno);
        return false;
    }
    int failure = 0;
    if (exists)
        ::fchmod(fd, before.st_mode & 07777);
    bool ok = SafeFile::writeAndClose(fd, contents, &failure);
    if (ok) { // read back what the disk holds
        QFile check(Paths::decodeName(temporary));
        ok = check.open(QIODevice::ReadOnly) && check.readAll() == contents;
        if (!ok)
            failure = EIO;
    }
    if (ok && exists) {
        // QSettings notices a changed file by its size and time; a file rewritten within the
        // clock's resolution must still look changed.
        struct stat written {};
        if (::stat(temporary.constData(), &written) == 0 &&
            written.st_mtim.tv_sec == before.st_mtim.tv_sec &&
            written.st_mtim.tv_nsec / 1000000 <= before.st_mtim.tv_nsec / 1000000) {
            struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            times[1].tv_nsec = (before.st_mtim.tv_nsec / 1000000 + 1) * 1000000;
            if (times[1].tv_nsec >= 1000000000) {
                times[1].tv_sec += 1;
                times[1].tv_nsec -= 1000000000;
            }
            ::utimensat(AT_FDCWD, temporary.constData(), times, 0);
        }
    }
    if (ok && ::rename(temporary.constData(), name.constData()) != 0) {
        failure = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        *error = systemError(failure);
        return false;
    }
    return true;
}
