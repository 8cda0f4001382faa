/*
 * Reads and replaces files by name without following a symbolic link at the last part of the path.
 * Reading opens the name once and then judges the open descriptor, so the file that was checked is
 * the file that is read. Replacing keeps a fixed order: folder, anything irregular moved aside,
 * temporary file, permissions, contents, rename. A failure before the rename leaves a regular file
 * at the name as it was. Calls share no state, and failures come back in the result.
 */
#include "SafeFile.h"

#include "Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

// Takes over fd, which is closed on success and failure alike, so a caller must not close it
// again. The first failure stays in *error: a later error from close does not replace it.
bool SafeFile::writeAndClose(int fd, const QByteArray& bytes, int* error) {
    bool ok = true;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A short write is no failure: done moves on by n and the loop writes the rest. A return
        // of 0 sets no errno, so it is reported as ENOSPC rather than tried for ever.
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            ok = false;
        }
        done += std::max<ssize_t>(n, 0);
    }
    if (ok && ::fsync(fd) != 0) {
        *error = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    return ok;
}

bool SafeFile::isOwnFileOrAbsent(const QString& path) {
    struct stat info {};
    if (::lstat(Paths::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(info.st_mode);
}

SafeFile::Read SafeFile::readOwn(const QString& path, qint64 maxBytes) {
    Read result;
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK lets the open of a FIFO without a writer
    // return at once, so that fstat can then turn it away.
    const int fd = ::open(Paths::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        result.outcome = Read::Outcome::Refused;
        result.error = errno == ELOOP
                           ? QStringLiteral("a link stands at its name, and is not followed")
                           : QString::fromLocal8Bit(::strerror(errno));
        return result;
    }
    // Refused from here on; only a read that ends without an error changes it.
    result.outcome = Read::Outcome::Refused;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = QString::fromLocal8Bit(::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        result.error = QStringLiteral("not a regular file (a FIFO, a device or a folder?)");
    } else if (info.st_size > maxBytes) {
        result.error = QStringLiteral("too large");
    } else {
        // The size from fstat fixes the buffer, so bytes appended later are not read. If 100 bytes
        // were expected and 60 came, truncate cuts the 40 uninitialised ones before anything is
        // returned.
        QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, std::size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result.error = QString::fromLocal8Bit(::strerror(errno));
                break;
            }
            if (n == 0)
                break; // it shrank meanwhile: what is there
            done += n;
        }
        if (result.error.isEmpty()) {
            bytes.truncate(done);
            result.bytes = std::move(bytes);
            result.outcome = Read::Outcome::Read;
        }
    }
    ::close(fd);
    return result;
}

SafeFile::Written SafeFile::replace(const QString& path, const QByteArray& contents, int mode) {
    Written result;
    const QByteArray name = Paths::encodeName(path);
    if (const QString folder = QFileInfo(path).absolutePath(); !QDir().mkpath(folder)) {
        result.error =
            QStringLiteral("the folder %1 cannot be made: %2").arg(folder, systemError(errno));
        return result;
    }
    struct stat before {};
    const bool exists = ::lstat(name.constData(), &before) == 0;
    if (exists && !S_ISREG(before.st_mode)) {
        const QString aside =
            path + QStringLiteral(".bad-") +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // A rename moves the name itself: a link's target, a FIFO's reader, a folder's files
        // stay as they are.
        if (::rename(name.constData(), Paths::encodeName(aside).constData()) != 0) {
            result.error = QStringLiteral("%1 is not a regular file and cannot be moved aside: %2")
                               .arg(path, systemError(errno));
            return result;
        }
        // Set before the steps that may still fail, so the caller learns of the move even when the
        // write then does not succeed.
        result.movedAside = aside;
    }
    // Beside the target, because rename cannot cross file systems. mkstemp fills in the X's in
    // this buffer, which rename and unlink then use as the real name.
    QByteArray temporary = name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // O_EXCL: never through a link
    if (fd < 0) {
        result.error = systemError(errno);
        return result;
    }
    // A regular file with 0644 keeps 0644 even when mode is 0600; mode counts when nothing stood
    // at the name or what did was moved aside.
    int failure = 0;
    // The permissions first, so the contents are never readable by more than they should be.
    bool ok = ::fchmod(fd, mode_t(exists && S_ISREG(before.st_mode) ? before.st_mode & 07777
                                                                    : mode)) == 0;
    if (!ok) {
        failure = errno;
        ::close(fd);
    } else {
        ok = writeAndClose(fd, contents, &failure);
    }
    if (ok && ::rename(temporary.constData(), name.constData()) != 0) {
        failure = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        result.error = systemError(failure);
        return result;
    }
    result.ok = true;
    return result;
}
