#pragma once

#include "WebError.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>

#include <memory>
#include <optional>

class Scanner;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Loads one web page at a time, with a time-out of its own, and hands the outcome to a
// subclass hook: didLoad (the page as text), didLoadData (bytes, when isBinary) or didFail.
// Every started load ends in exactly one hook call. Redirects are followed, never from
// https to http; nothing is read from or written to a cache; a body larger than
// MaxBodyBytes ends the load as a failure.
class WebReader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 MaxBodyBytes = 4 * 1024 * 1024;

    explicit WebReader(double timeout, QObject* parent = nullptr);
    ~WebReader() override;

    static quint32 byteCount();
    static void clearByteCount();
    static bool isPending(const WebReader* reader);

    void cancel();
    bool cancelled() const { return m_cancelled; }
    double timeout() const { return m_timeout; }

protected:
    // A request that always goes to the server.
    QNetworkRequest requestFor(const QString& address) const;
    // Starts the load; false when none could be started.
    bool startLoad(const QNetworkRequest& request);
    void setPending(bool pending);
    void setTimer();
    void clearTimer();
    std::optional<QString> salvageString() const;

    virtual bool isBinary() const { return false; }
    virtual void didLoad(Scanner& scanner);
    virtual void didLoadData(const QByteArray& data);
    virtual void didFail(const WebError& error);

private:
    void didReceiveResponse();
    void didReceiveData();
    void didFinishLoading();
    void didFailWithError(const WebError& error);
    void timeoutFired();
    void releaseLoad();

    std::unique_ptr<QTimer> m_timer;
    double m_timeout;
    std::optional<QByteArray> m_data;
    QNetworkReply* m_connection = nullptr; // a child of m_manager while a load runs
    bool m_cancelled = false;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};
