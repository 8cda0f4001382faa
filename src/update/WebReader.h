#pragma once

#include "HttpResponseReader.h"
#include "WebError.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QSslSocket;
class QTimer;

// Loads one web page at a time, with a time-out of its own: every load started ends in exactly
// one finished (the page as text) or failed, unless cancelled. The answer is read by our own
// bounded reader (HttpResponseReader), through the system's HTTP proxy when there is one
// (https through a CONNECT tunnel), so that neither a server nor a proxy can make it hold
// more than the bounds say, headers included. Redirects are followed, never from https to
// http; nothing is read from or written to a cache; a body larger than MaxBodyBytes ends the
// load as a failure ("Page too large"), as does a body that is neither UTF-8 nor ASCII
// ("Unexpected Encoding").
class WebReader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 MaxBodyBytes = 4 * 1024 * 1024;
    static constexpr int MaxRedirects = 10;

    explicit WebReader(std::chrono::milliseconds timeout, QObject* parent = nullptr);
    ~WebReader() override;

    // Starts loading the page at an http or https address, dropping a load under way; false,
    // and nothing follows, when none could be started.
    bool load(const QString& address);
    // Drops the load under way: nothing more is reported of it.
    void cancel();
    bool isLoading() const { return m_socket != nullptr; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

signals:
    void finished(const QString& page);
    void failed(const WebError& error);

private:
    struct Proxy {
        QString host;
        quint16 port = 0;
        QByteArray authorization; // the Proxy-Authorization value, if any
    };

    void connectTo(const QUrl& url);
    void connected();
    void sendRequest();
    void bytesArrived();
    void connectionEnded();
    void answerRead();
    void fail(const WebError& error);
    void releaseConnection();
    void releaseLoad();

    std::chrono::milliseconds m_timeout;
    std::unique_ptr<QTimer> m_timer;
    QUrl m_url;
    int m_redirects = 0;
    std::optional<Proxy> m_proxy;
    bool m_tunnelling = false; // waiting for the proxy's answer to CONNECT
    std::optional<HttpResponseReader> m_answer;
    QSslSocket* m_socket = nullptr; // ours while a load runs; deleted later
};
