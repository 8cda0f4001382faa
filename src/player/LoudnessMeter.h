#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// Measures how loud songs are (ReplayGain's track gain, through GStreamer's rganalysis), in the
// background, one song at a time, faster than real time and at a low priority, and keeps what
// it found in a cache file keyed by path, size and modification time, so a song is measured
// once until its file changes. The files themselves are only read.
//
// A song asked for is measured, or its cached gain checked against the file as it is now; only
// then does gainOf answer for it. A file that is not audio, not a regular file, or takes longer
// than the bound has no gain (and is not tried again until it changes). A cache file that is
// not ours, or is damaged, is not trusted: it is made anew.
class LoudnessMeter : public QObject {
    Q_OBJECT
public:
    explicit LoudnessMeter(QString cacheFile,
                           std::chrono::milliseconds bound = std::chrono::minutes(2),
                           QObject* parent = nullptr);
    ~LoudnessMeter() override;

    // The cache in the user's cache folder.
    static QString defaultCacheFile();

    // Measures the song unless it is known already; returns at once.
    void measure(const QString& file);
    // The gain that brings the song to the reference loudness, in dB, once measured or found in
    // the cache for the file as it is now. From any thread.
    std::optional<double> gainOf(const QByteArray& path) const;

signals:
    // A song asked for is known: measured, found in the cache, or given up on (no gain).
    void measured(const QString& file, bool found, double gainDb);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
