#include "WebReader.h"

#include "util/Check.h"
#include "util/Scanner.h"
#include "util/Utf8.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>

namespace {
QSet<const WebReader*>& pendingReaders() {
    static QSet<const WebReader*> readers;
    return readers;
}
quint32 theByteCount = 0;
} // namespace

WebReader::WebReader(double timeout, QObject* parent)
    : QObject(parent), m_timeout(timeout), m_manager(std::make_unique<QNetworkAccessManager>()) {
    m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

WebReader::~WebReader() {
    clearTimer();
    pendingReaders().remove(this);
    releaseLoad();
}

quint32 WebReader::byteCount() {
    return theByteCount;
}
void WebReader::clearByteCount() {
    theByteCount = 0;
}
bool WebReader::isPending(const WebReader* reader) {
    return pendingReaders().contains(reader);
}

QNetworkRequest WebReader::requestFor(const QString& address) const {
    JW_ASSERT(!address.isNull());
    QNetworkRequest request{QUrl(address)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return request;
}

bool WebReader::startLoad(const QNetworkRequest& request) {
    releaseLoad();
    const QUrl url = request.url();
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    m_connection = m_manager->get(request);
    if (!m_connection)
        return false;
    // Qt's own buffer for this reply holds no more than a page may be: a body that comes faster
    // than this thread takes it waits in the network, not in memory.
    m_connection->setReadBufferSize(MaxBodyBytes);
    connect(m_connection, &QNetworkReply::metaDataChanged, this, &WebReader::didReceiveResponse);
    connect(m_connection, &QNetworkReply::readyRead, this, &WebReader::didReceiveData);
    connect(m_connection, &QNetworkReply::finished, this, &WebReader::didFinishLoading);
    setPending(true);
    setTimer();
    return true;
}

void WebReader::setPending(bool pending) {
    if (pending) {
        JW_ASSERT(!pendingReaders().contains(this));
        pendingReaders().insert(this);
    } else {
        JW_ASSERT(pendingReaders().contains(this));
        pendingReaders().remove(this);
    }
}

void WebReader::setTimer() {
    if (m_timer)
        return;
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setInterval(int(qBound(0.0, m_timeout * 1000.0, 2147483647.0)));
    connect(m_timer.get(), &QTimer::timeout, this, &WebReader::timeoutFired);
    m_timer->start();
}

void WebReader::clearTimer() {
    m_timer.reset();
}

void WebReader::cancel() {
    m_cancelled = true;
    if (m_connection) {
        // A cancelled load reports nothing more; the time-out still ends it.
        disconnect(m_connection, nullptr, this, nullptr);
        m_connection->abort();
    }
}

void WebReader::releaseLoad() {
    if (!m_connection)
        return;
    disconnect(m_connection, nullptr, this, nullptr);
    m_connection->abort();
    // The reply may be inside one of its own signals: let it go when that has returned.
    m_connection->deleteLater();
    m_connection = nullptr;
}

void WebReader::didReceiveResponse() {
    if (!m_data)
        m_data.emplace();
    m_data->clear(); // what came before this response is dropped
}

void WebReader::didReceiveData() {
    if (!m_data)
        m_data.emplace(); // the headers' notice may come after the first bytes
    const QByteArray bytes = m_connection->readAll();
    if (m_data->size() + bytes.size() > MaxBodyBytes) {
        didFailWithError(WebError(QStringLiteral("Page too large")));
        return;
    }
    m_data->append(bytes);
}

std::optional<QString> WebReader::salvageString() const {
    const QByteArray& bytes = *m_data;
    theByteCount += quint32(bytes.size());
    const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
    if (isValidUtf8(view))
        return QString::fromUtf8(bytes);
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return QString::fromLatin1(bytes);
    return std::nullopt;
}

void WebReader::didFinishLoading() {
    QNetworkReply* reply = m_connection;
    if (!reply)
        return;
    // A server's error page is a page like any other; only a load that got no answer fails.
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (reply->error() != QNetworkReply::NoError && !answered) {
        didFailWithError(WebError(reply->errorString(), int(reply->error())));
        return;
    }
    if (reply->bytesAvailable() > 0)
        didReceiveData();
    if (!m_connection)
        return; // the last bytes made it too large
    if (!m_data)
        m_data.emplace();
    clearTimer();
    setPending(false);
    releaseLoad();
    if (isBinary()) {
        didLoadData(*m_data);
        return;
    }
    const std::optional<QString> text = salvageString();
    const QByteArray bytes = std::move(*m_data);
    m_data.reset();
    if (text) {
        // The scanner reads the body's bytes, which are valid UTF-8 (or ASCII) here.
        Scanner scanner(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        didLoad(scanner);
    } else {
        didFail(WebError(QStringLiteral("Unexpected Encoding")));
    }
}

void WebReader::didFailWithError(const WebError& error) {
    clearTimer();
    setPending(false);
    releaseLoad();
    m_data.reset();
    didFail(error);
}

void WebReader::timeoutFired() {
    if (!m_connection)
        return;
    didFailWithError(WebError(QStringLiteral("timeout")));
}

void WebReader::didLoad(Scanner&) {
    JW_ASSERT(0);
}
void WebReader::didLoadData(const QByteArray&) {
    JW_ASSERT(0);
}
void WebReader::didFail(const WebError&) {
    JW_ASSERT(0);
}
