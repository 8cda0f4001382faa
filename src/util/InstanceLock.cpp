/*
 * Keeps a second process off the same settings file by holding an exclusive flock on a file named
 * after it. take gets that name from fileFor, checks the folder, then opens, checks and locks the
 * file. The open descriptor is the lock: take stores it in m_fd only on success, and the
 * destructor closes it.
 */
#include "InstanceLock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

InstanceLock::~InstanceLock() {
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock; the file stays, harmless, for the next start
}

QString InstanceLock::fileFor(const QString& settingsFile) {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty())
        folder = QStringLiteral("/tmp/jukewarden-%1").arg(::getuid());
    // Hashing the absolute path gives a relative and an absolute spelling of one file the same
    // 16-digit key.
    const QByteArray key =
        QCryptographicHash::hash(QFileInfo(settingsFile).absoluteFilePath().toUtf8(),
                                 QCryptographicHash::Sha1)
            .toHex()
            .left(16);
    return folder + QStringLiteral("/jukewarden-%1.lock").arg(QString::fromLatin1(key));
}

InstanceLock::Result InstanceLock::take(const QString& settingsFile, QString* why) {
    const QString file = fileFor(settingsFile);
    const QByteArray name = QFile::encodeName(file);
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    // A folder of our own under /tmp: made private, and refused when someone else made it.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return Result::Failed;
    }
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is refused too, also when mkdir
    // reported EEXIST.
    if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        if (why)
            *why =
                QStringLiteral("%1 is not a folder of this user's").arg(QFile::decodeName(folder));
        return Result::Failed;
    }
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold
    // the lock after this process ends.
    const int fd =
        ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return Result::Failed;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (why)
            *why = QStringLiteral("%1 is not a regular file").arg(file);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno, which decides between HeldElsewhere and
        // Failed; HeldElsewhere leaves *why untouched.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Result::HeldElsewhere;
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(error));
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Taken;
}
