#include "SafeFile.h"

#include "Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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

bool SafeFile::writeAll(int fd, const QByteArray& bytes, int* error) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

bool SafeFile::isOwnFileOrAbsent(const QString& path) {
    struct stat info {};
    if (::lstat(Paths::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(info.st_mode);
}

SafeFile::Written SafeFile::replace(const QString& path, const QByteArray& contents, int mode) {
    Written result;
    const QByteArray name = Paths::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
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
        result.movedAside = aside;
    }
    QByteArray temporary = name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // O_EXCL: never through a link
    if (fd < 0) {
        result.error = systemError(errno);
        return result;
    }
    int failure = 0;
    bool ok = writeAll(fd, contents, &failure);
    if (ok && ::fchmod(fd, mode_t(exists && S_ISREG(before.st_mode) ? before.st_mode & 07777
                                                                    : mode)) != 0) {
        failure = errno;
        ok = false;
    }
    if (ok && ::fsync(fd) != 0) {
        failure = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        failure = errno;
        ok = false;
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
