#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// Finds the picture of a song's record, off the caller's thread: the picture in the file's
// tags (as GStreamer reads them), else cover.jpg, folder.jpg or front.jpg (or .png) beside the
// file. Found pictures are scaled once to Size and written as PNG into the cache folder, where
// desktop panels read them (MPRIS "mpris:artUrl"). Only the last request is answered.
class CoverLoader : public QObject {
    Q_OBJECT
public:
    static constexpr int Size = 512; // pixels, the longer side
    // Pictures larger than this in a file or a folder are not read (a hostile file cannot make
    // the jukebox decode a gigapixel image).
    static constexpr qint64 MaxBytes = 16 * 1024 * 1024;

    explicit CoverLoader(QString cacheFolder, QObject* parent = nullptr);
    ~CoverLoader() override;
    // Looks for the picture of this audio file; found follows, with a null image when there
    // is none. An empty file name answers at once with none.
    void find(const QString& audioFile);
    // The cache folder for covers: ~/.cache/Jukewarden/covers ($XDG_CACHE_HOME).
    static QString defaultCacheFolder();
    // The picture, read the same way on the calling thread, and scaled; null when none.
    static QImage read(const QString& audioFile);
    // How many pictures were decoded so far, by every loader (for tests and benchmarks).
    static int picturesDecoded();

signals:
    // cachedFile: the PNG written for it, empty when none or when it could not be written.
    void found(const QString& audioFile, const QImage& cover, const QString& cachedFile);

private:
    // As read, but gives up before decoding anything once wanted says no.
    static QImage readWhile(const QString& audioFile, const std::function<bool()>& wanted);

    QString m_cacheFolder;
    std::shared_ptr<std::atomic<quint64>>
        m_latest; // the last request's number, shared with workers
};
