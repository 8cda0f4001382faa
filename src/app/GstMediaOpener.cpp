/*
 * Turns a song's file URL into a local path and has GstMediaObject preroll it. The constructor
 * initialises GStreamer and reads the sink description once, so later changes to the environment
 * do not reach an existing opener.
 */
#include "GstMediaOpener.h"

#include "GstMediaObject.h"

#include <QUrl>

#include <gst/gst.h>

#include <mutex>

GstMediaOpener::GstMediaOpener(int prerollSeconds)
    : m_prerollSeconds(prerollSeconds), m_sinkDescription(qgetenv("JUKEWARDEN_AUDIO_SINK")) {
    // Several openers may be created, even on different threads; GStreamer is still initialised
    // once, before any of them opens a file.
    static std::once_flag initialized;
    std::call_once(initialized, [] { gst_init(nullptr, nullptr); });
}

QString GstMediaOpener::localFile(const QUrl& url) {
    if (!url.isValid() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) != 0)
        return {};
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return {};
    const QString path = url.path(QUrl::FullyDecoded);
    return path.startsWith(QLatin1Char('/')) ? path : QString();
}

std::unique_ptr<MediaObject> GstMediaOpener::movieWithURL(const QUrl& url) {
    const QString file = localFile(url);
    if (file.isEmpty())
        return nullptr;
    return GstMediaObject::open(file, m_sinkDescription, m_prerollSeconds);
}
