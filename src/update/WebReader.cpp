#include "WebReader.h"

#include "util/Utf8.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTimer>

#include <optional>

namespace {
// Unread bytes Qt may hold for us: more waits in the network, not in memory.
constexpr qint64 SocketBufferBytes = 64 * 1024;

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

bool isWebAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

quint16 portOf(const QUrl& url) {
    return quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

// "host:port" as a request names it, a literal IPv6 address in brackets.
QByteArray authorityOf(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    return host + ':' + QByteArray::number(portOf(url));
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
} // namespace

WebReader::WebReader(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), m_timeout(timeout) {}

WebReader::~WebReader() {
    releaseLoad();
}

bool WebReader::load(const QString& address) {
    releaseLoad();
    const QUrl url(address);
    if (!isWebAddress(url))
        return false;
    m_redirects = 0;
    m_timer = std::make_unique<QTimer>();
    m_timer->setSingleShot(true);
    m_timer->setInterval(m_timeout);
    connect(m_timer.get(), &QTimer::timeout, this,
            [this] { fail(WebError(QStringLiteral("timeout"))); });
    m_timer->start();
    connectTo(url);
    return true;
}

void WebReader::cancel() {
    releaseLoad();
}

void WebReader::connectTo(const QUrl& url) {
    releaseConnection();
    m_url = url;
    m_proxy.reset();
    m_socket = new QSslSocket();
    m_socket->setReadBufferSize(SocketBufferBytes);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    // The system's proxy, as every other program here uses it (http_proxy, https_proxy,
    // no_proxy). An HTTP proxy is spoken to by us, so that its answers are bounded too; a
    // SOCKS proxy answers in a few fixed bytes and is left to the socket.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    const QNetworkProxy proxy = proxies.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    if (proxy.type() == QNetworkProxy::HttpProxy ||
        proxy.type() == QNetworkProxy::HttpCachingProxy) {
        Proxy through{proxy.hostName(), proxy.port(), {}};
        if (!proxy.user().isEmpty())
            through.authorization =
                "Basic " + (proxy.user() + ':' + proxy.password()).toUtf8().toBase64();
        m_proxy = through;
    } else if (proxy.type() == QNetworkProxy::Socks5Proxy) {
        m_socket->setProxy(proxy);
    }
    connect(m_socket, &QSslSocket::connected, this, &WebReader::connected);
    connect(m_socket, &QSslSocket::encrypted, this, &WebReader::sendRequest);
    connect(m_socket, &QSslSocket::readyRead, this, &WebReader::bytesArrived);
    connect(m_socket, &QSslSocket::disconnected, this, &WebReader::connectionEnded);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError)
            return; // the end of the answer, or of nothing: the disconnection tells which
        fail(WebError(m_socket->errorString(), int(e)));
    });
    const bool secure = url.scheme() == QLatin1String("https");
    if (secure && !QSslSocket::supportsSsl()) {
        // Told after load() returned, like every other failure.
        QTimer::singleShot(0, m_socket, [this] {
            fail(WebError(QStringLiteral("TLS is not available on this machine")));
        });
        return;
    }
    if (m_proxy) {
        m_tunnelling = secure;
        m_socket->connectToHost(m_proxy->host, m_proxy->port);
    } else if (secure) {
        m_socket->connectToHostEncrypted(url.host(), portOf(url));
    } else {
        m_socket->connectToHost(url.host(), portOf(url));
    }
}

// The connection stands, not yet encrypted.
void WebReader::connected() {
    if (m_tunnelling) {
        QByteArray connectRequest =
            "CONNECT " + authorityOf(m_url) + " HTTP/1.1\r\nHost: " + authorityOf(m_url) + "\r\n";
        if (!m_proxy->authorization.isEmpty())
            connectRequest += "Proxy-Authorization: " + m_proxy->authorization + "\r\n";
        m_answer.emplace(0, /*headOnly=*/true);
        m_socket->write(connectRequest + "\r\n");
        return;
    }
    if (m_url.scheme() == QLatin1String("http"))
        sendRequest();
}

void WebReader::sendRequest() {
    const bool viaProxy = m_proxy && m_url.scheme() == QLatin1String("http");
    QByteArray target;
    if (viaProxy) {
        target = m_url.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    } else {
        target = m_url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (m_url.hasQuery())
            target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
    }
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + authorityOf(m_url) +
                         "\r\nAccept: */*\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    if (viaProxy && !m_proxy->authorization.isEmpty())
        request += "Proxy-Authorization: " + m_proxy->authorization + "\r\n";
    m_answer.emplace(MaxBodyBytes);
    m_socket->write(request + "\r\n");
}

void WebReader::bytesArrived() {
    if (!m_socket || !m_answer)
        return;
    m_answer->feed(m_socket->readAll());
    answerRead();
}

void WebReader::connectionEnded() {
    if (!m_socket)
        return;
    if (!m_answer) {
        fail(WebError(QStringLiteral("Connection closed"), int(m_socket->error())));
        return;
    }
    if (m_socket->bytesAvailable() > 0)
        m_answer->feed(m_socket->readAll());
    m_answer->connectionClosed();
    answerRead();
}

// Acts on the answer once it is whole or has failed.
void WebReader::answerRead() {
    if (!m_answer || m_answer->state() == HttpResponseReader::State::Head ||
        m_answer->state() == HttpResponseReader::State::Body)
        return;
    if (m_answer->hasFailed()) {
        fail(WebError(m_answer->error()));
        return;
    }
    if (m_tunnelling) {
        if (m_answer->status() != 200 || !m_answer->leftover().isEmpty()) {
            fail(WebError(
                QStringLiteral("The proxy refused the connection (%1)").arg(m_answer->status())));
            return;
        }
        m_tunnelling = false;
        m_answer.reset();
        m_socket->setPeerVerifyName(m_url.host());
        m_socket->startClientEncryption();
        return;
    }
    const int status = m_answer->status();
    const QByteArray location = m_answer->header("Location");
    if (isRedirect(status) && !location.isEmpty()) {
        const QUrl next = m_url.resolved(QUrl::fromEncoded(location));
        if (!isWebAddress(next)) {
            fail(WebError(QStringLiteral("Redirect to an address that is not a web page")));
            return;
        }
        if (m_url.scheme() == QLatin1String("https") && next.scheme() == QLatin1String("http")) {
            fail(WebError(QStringLiteral("Insecure redirect")));
            return;
        }
        if (++m_redirects > MaxRedirects) {
            fail(WebError(QStringLiteral("Too many redirects")));
            return;
        }
        connectTo(next);
        return;
    }
    // A server's error page is a page like any other; only a load that got no answer fails.
    const QByteArray bytes = m_answer->takeBody();
    releaseLoad();
    if (const std::optional<QString> page = textOf(bytes))
        emit finished(*page);
    else
        emit failed(WebError(QStringLiteral("Unexpected Encoding")));
}

void WebReader::releaseConnection() {
    m_answer.reset();
    m_tunnelling = false;
    if (!m_socket)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    // The socket may be inside one of its own signals: let it go when that has returned.
    m_socket->deleteLater();
    m_socket = nullptr;
}

void WebReader::releaseLoad() {
    m_timer.reset();
    releaseConnection();
}

void WebReader::fail(const WebError& error) {
    releaseLoad();
    emit failed(error);
}
