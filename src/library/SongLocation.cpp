#include "SongLocation.h"

#include <QByteArray>
#include <QUrl>

QString SongLocation::localFile(const QString& location) {
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return {};
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return {};
    // Each name decoded on its own: an escape that decodes to "/" would cross into another
    // folder, and one that decodes to NUL would cut the path short, so neither names a file.
    const QByteArray encoded = url.path(QUrl::FullyEncoded).toUtf8();
    if (!encoded.startsWith('/'))
        return {};
    QByteArray path;
    for (const QByteArray& name : encoded.split('/')) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(name);
        if (decoded.contains('/') || decoded.contains('\0'))
            return {};
        if (!path.isEmpty() || !decoded.isEmpty())
            path += '/' + decoded;
    }
    return QString::fromUtf8(path);
}
