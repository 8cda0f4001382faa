#pragma once

#include "WebError.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Loads one web page at a time, with a time-out of its own: every load started ends in exactly
// one finished (the page as text) or failed, unless cancelled. Redirects are followed, never
// from https to http; nothing is read from or written to a cache; a body larger than
// MaxBodyBytes ends the load as a failure ("Page too large"), as does a body that is neither
// UTF-8 nor ASCII ("Unexpected Encoding").
class WebReader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 MaxBodyBytes = 4 * 1024 * 1024;

    explicit WebReader(std::chrono::milliseconds timeout, QObject* parent = nullptr);
    ~WebReader() override;

    // Starts loading the page at an http or https address, dropping a load under way; false,
    // and nothing follows, when none could be started.
    bool load(const QString& address);
    // Drops the load under way: nothing more is reported of it.
    void cancel();
    bool isLoading() const { return m_connection != nullptr; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

signals:
    void finished(const QString& page);
    void failed(const WebError& error);

private:
    void responseStarted();
    void bytesArrived();
    void replyFinished();
    void fail(const WebError& error);
    void releaseLoad();

    std::chrono::milliseconds m_timeout;
    std::unique_ptr<QTimer> m_timer;
    std::optional<QByteArray> m_data;
    QNetworkReply* m_connection = nullptr; // a child of m_manager while a load runs
    std::unique_ptr<QNetworkAccessManager> m_manager;
};
