#pragma once

#include "MediaOpener.h"

#include <QByteArray>

// Opens local song files on GStreamer. The audio goes to autoaudiosink, or to the bin that
// JUKEWARDEN_AUDIO_SINK describes ("fakesink sync=true", "wavenc ! filesink location=x.wav").
class GstMediaOpener : public MediaOpener {
public:
    // prerollSeconds bounds how long opening may block.
    explicit GstMediaOpener(int prerollSeconds = 5);
    std::unique_ptr<MediaObject> open(const QUrl& url) override;

    // The local file a song's URL names ("file://localhost/..." included), or empty for
    // anything that is not a local file.
    static QString localFile(const QUrl& url);

private:
    int m_prerollSeconds;
    QByteArray m_sinkDescription;
};
