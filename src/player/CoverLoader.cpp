#include "CoverLoader.h"
#include "AudioProcess.h"

#include "util/Paths.h"
#include "util/Release.h"
#include "util/SafeFile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <functional>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

namespace {
std::atomic<int> decoded{0};

QImage scaled(const QImage& image) {
    if (image.isNull() ||
        (image.width() <= CoverLoader::Size && image.height() <= CoverLoader::Size))
        return image;
    return image.scaled(CoverLoader::Size, CoverLoader::Size, Qt::KeepAspectRatio,
                        Qt::SmoothTransformation);
}

// The first picture in the file's tags; none once it is no longer wanted.
QImage embedded(const QString& audioFile, const std::function<bool()>& wanted) {
    prepareAudioProcess();
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(5 * GST_SECOND, &error);
    if (!discoverer) {
        g_clear_error(&error);
        return {};
    }
    const QByteArray uri = QUrl::fromLocalFile(audioFile).toEncoded();
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
    g_clear_error(&error);
    QImage image;
    if (info) {
        if (const GstTagList* tags = gst_discoverer_info_get_tags(info)) {
            for (const char* tag : {GST_TAG_IMAGE, GST_TAG_PREVIEW_IMAGE}) {
                GstSample* sample = nullptr;
                if (!image.isNull() || !gst_tag_list_get_sample(tags, tag, &sample))
                    continue;
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                GstMapInfo map;
                if (buffer && gst_buffer_get_size(buffer) <= gsize(CoverLoader::MaxBytes) &&
                    wanted() && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                    ++decoded;
                    image.loadFromData(map.data, int(map.size));
                    gst_buffer_unmap(buffer, &map);
                }
                gst_sample_unref(sample);
            }
        }
        gst_discoverer_info_unref(info);
    }
    g_object_unref(discoverer);
    return image;
}

QImage besideTheFile(const QString& audioFile, const std::function<bool()>& stillWanted) {
    const QDir folder = QFileInfo(audioFile).absoluteDir();
    // Names compared without regard to case, as owners' folders spell them every way.
    const QStringList names = folder.entryList(QDir::Files | QDir::Readable);
    for (const char* wanted : {"cover", "folder", "front"}) {
        for (const char* type : {"jpg", "jpeg", "png"}) {
            const QString name =
                QStringLiteral("%1.%2").arg(QLatin1String(wanted), QLatin1String(type));
            for (const QString& candidate : names) {
                if (candidate.compare(name, Qt::CaseInsensitive) != 0)
                    continue;
                const QFileInfo file(folder.filePath(candidate));
                if (!file.isFile() || file.size() > CoverLoader::MaxBytes)
                    continue;
                if (!stillWanted())
                    return {};
                ++decoded;
                QImage image(file.filePath());
                if (!image.isNull())
                    return image;
            }
        }
    }
    return {};
}
} // namespace

CoverLoader::CoverLoader(QString cacheFolder, QObject* parent)
    : QObject(parent), m_cacheFolder(std::move(cacheFolder)),
      m_latest(std::make_shared<std::atomic<quint64>>(0)) {}

CoverLoader::~CoverLoader() = default;

int CoverLoader::picturesDecoded() {
    return decoded;
}

QString CoverLoader::defaultCacheFolder() {
    return Paths::cacheFolder() + QStringLiteral("/covers");
}

QImage CoverLoader::read(const QString& audioFile) {
    return readWhile(audioFile, [] { return true; });
}

QImage CoverLoader::readWhile(const QString& audioFile, const std::function<bool()>& wanted) {
    if (audioFile.isEmpty() || !QFileInfo(audioFile).isFile())
        return {};
    QImage image = embedded(audioFile, wanted);
    if (image.isNull())
        image = besideTheFile(audioFile, wanted);
    return scaled(image);
}

void CoverLoader::find(const QString& audioFile) {
    const quint64 number = ++*m_latest;
    if (audioFile.isEmpty()) {
        emit found(audioFile, {}, {});
        return;
    }
    // Read where a share that hangs holds a thread of our own I/O pool, never one that the
    // window's painting or its search needs.
    Executor::mayHang([audioFile, number, latest = m_latest, folder = m_cacheFolder,
                       loader = QPointer<CoverLoader>(this)] {
        // A newer cover wanted meanwhile: this one is never shown, so never decoded either.
        const auto wanted = [&] { return number == *latest; };
        if (!wanted())
            return;
        QImage cover = readWhile(audioFile, wanted);
        // A large picture's tags and pixels were freed here, on a thread of their own: their
        // memory goes back to the system, not to this thread's heap for the rest of the party.
        returnFreedMemory();
        QString cached;
        if (!cover.isNull()) {
            // Named by the file, so a song's cover is written once however often it plays.
            const QByteArray key =
                QCryptographicHash::hash(audioFile.toUtf8(), QCryptographicHash::Sha1).toHex();
            cached =
                folder + QStringLiteral("/") + QString::fromLatin1(key) + QStringLiteral(".png");
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (!cover.save(&buffer, "PNG") ||
                !SafeFile::replace(cached, png, 0644).ok) // never through a link left there
                cached.clear();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [loader, latest, number, audioFile, cover, cached] {
                if (loader && number == *latest)
                    emit loader->found(audioFile, cover, cached);
            },
            Qt::QueuedConnection);
    });
}
