#include "WebReader.h"

#include "util/Utf8.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <optional>

namespace {
// The body as text: UTF-8, or else ASCII; none for anything else.
std::optional<QString> textOf(const QByteArray& bytes) {
    if (isValidUtf8(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
        return QString::fromUtf8(bytes);
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::nullopt;
    }
    return QString::fromLatin1(bytes);
}
} // namespace

WebReader::WebReader(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_timeout(timeout), m_manager(std::make_unique<QNetworkAccessManager>()) {
    m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

WebReader::~WebReader() {
    releaseLoad();
}

bool WebReader::load(const QString& address) {
    releaseLoad();
    const QUrl url(address);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    // Always from the server.
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    m_connection = m_manager->get(request);
    if (!m_connection)
        return false;
    // Qt's own buffer for this reply holds no more than a page may be: a body that comes faster
    // than this thread takes it waits in the network, not in memory. (Within one chunk of a
    // chunked body, Qt's HTTP thread reads for as long as the socket has bytes; only a sender
    // faster than memory, on this machine's loopback, outruns that.)
    m_connection->setReadBufferSize(MaxBodyBytes);
    connect(m_connection, &QNetworkReply::metaDataChanged, this, &WebReader::responseStarted);
    connect(m_connection, &QNetworkReply::readyRead, this, &WebReader::bytesArrived);
    connect(m_connection, &QNetworkReply::finished, this, &WebReader::replyFinished);
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setInterval(m_timeout);
    connect(m_timer.get(), &QTimer::timeout, this,
            [this] { fail(WebError(QStringLiteral("timeout"))); });
    m_timer->start();
    return true;
}

void WebReader::cancel() {
    releaseLoad();
}

void WebReader::releaseLoad() {
    m_timer.reset();
    m_data.reset();
    if (!m_connection)
        return;
    disconnect(m_connection, nullptr, this, nullptr);
    m_connection->abort();
    // The reply may be inside one of its own signals: let it go when that has returned.
    m_connection->deleteLater();
    m_connection = nullptr;
}

void WebReader::responseStarted() {
    m_data.emplace(); // what came before this response (a redirect's body) is dropped
}

void WebReader::bytesArrived() {
    if (!m_data)
        m_data.emplace(); // the headers' notice may come after the first bytes
    const QByteArray bytes = m_connection->readAll();
    if (m_data->size() + bytes.size() > MaxBodyBytes) {
        fail(WebError(QStringLiteral("Page too large")));
        return;
    }
    m_data->append(bytes);
}

void WebReader::replyFinished() {
    QNetworkReply* reply = m_connection;
    // A server's error page is a page like any other; only a load that got no answer fails.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (reply->error() != QNetworkReply::NoError && !answered) {
        fail(WebError(reply->errorString(), int(reply->error())));
        return;
    }
    if (reply->bytesAvailable() > 0)
        bytesArrived();
    if (!m_connection)
        return; // the last bytes made it too large
    const QByteArray bytes = m_data ? std::move(*m_data) : QByteArray();
    releaseLoad();
    if (const std::optional<QString> page = textOf(bytes))
        emit finished(*page);
    else
        emit failed(WebError(QStringLiteral("Unexpected Encoding")));
}

void WebReader::fail(const WebError& error) {
    releaseLoad();
    emit failed(error);
}
