#include "Paths.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

#include <QDir>

#include <pwd.h>

QString Paths::expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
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
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return S_ISREG(info.st_mode);
}
