#pragma once

#include <QHostAddress>
#include <QMap>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// A real HTTP server on 127.0.0.1 for the update check's tests. Each path answers with the
// raw bytes given for it (status line, headers and body); a path given no answer gets none
// at all, the connection just stays open.
class HttpTestServer : public QObject {
    Q_OBJECT
public:
    HttpTestServer() {
        connect(&m_server, &QTcpServer::newConnection, this, &HttpTestServer::accept);
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on 127.0.0.1");
    }

    static QByteArray response(int status, const QByteArray& body,
                               const QByteArray& extraHeaders = {}) {
        return "HTTP/1.1 " + QByteArray::number(status) +
               " Whatever\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }
    void answer(const QByteArray& path, const QByteArray& raw) { m_answers[path] = raw; }
    // This path answers 200 with a chunked body that never ends, as fast as it is taken.
    void streamEndlessly(const QByteArray& path, bool oneChunk = false) {
        m_endless.insert(path, oneChunk);
    }
    // This path (or, for a proxy's tests, this absolute address or CONNECT target) answers
    // 200 and then header lines that never end.
    void sendEndlessHeaders(const QByteArray& path) { m_endlessHeaders.insert(path); }
    // Bytes written by endless streams so far.
    qint64 streamed() const { return m_streamed; }
    void silence(const QByteArray& path) { m_answers.remove(path); }
    QString url(const QByteArray& path) const {
        return QString("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QString(path));
    }
    int requests() const { return m_requests; }

private:
    void accept() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                QByteArray& request = m_buffers[socket];
                request += socket->readAll();
                if (!request.contains("\r\n\r\n"))
                    return;
                ++m_requests;
                const QByteArray path = request.split(' ').value(1);
                request.clear();
                if (m_endlessHeaders.contains(path)) {
                    socket->write("HTTP/1.1 200 OK\r\n");
                    pumpInto(socket, [] { return "X-Filler: " + QByteArray(1000, 'y') + "\r\n"; });
                    return;
                }
                if (m_endless.contains(path)) {
                    // One chunk that announces itself as endless, or endless small chunks.
                    const bool oneChunk = m_endless.value(path);
                    socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                    if (oneChunk)
                        socket->write("7fffffffffffffff\r\n");
                    // At most 64 KiB a millisecond (a fast LAN): Qt's HTTP thread keeps
                    // reading one chunk for as long as the socket has bytes, so a sender
                    // faster than that loop would test Qt's loop, not the reader's cap.
                    auto* pump = new QTimer(socket);
                    connect(pump, &QTimer::timeout, socket, [this, socket, oneChunk] {
                        const QByteArray chunk(64 * 1024, 'x');
                        if (socket->bytesToWrite() >= 1024 * 1024 ||
                            socket->state() != QAbstractSocket::ConnectedState)
                            return;
                        socket->write(oneChunk ? chunk
                                               : QByteArray::number(chunk.size(), 16) + "\r\n" +
                                                     chunk + "\r\n");
                        m_streamed += chunk.size();
                    });
                    pump->start(1);
                    return;
                }
                if (!m_answers.contains(path))
                    return; // never answers
                socket->write(m_answers[path]);
                socket->disconnectFromHost();
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Writes what make() gives as fast as it is taken, at most 64 KiB a millisecond.
    template <typename Make> void pumpInto(QTcpSocket* socket, Make make) {
        auto* pump = new QTimer(socket);
        connect(pump, &QTimer::timeout, socket, [this, socket, make] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            for (int i = 0; i < 64 && socket->bytesToWrite() < 1024 * 1024; ++i) {
                const QByteArray bytes = make();
                socket->write(bytes);
                m_streamed += bytes.size();
            }
        });
        pump->start(1);
    }

    QTcpServer m_server;
    QSet<QByteArray> m_endlessHeaders;
    QMap<QByteArray, QByteArray> m_answers;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QMap<QByteArray, bool> m_endless; // a path to whether it is one endless chunk
    qint64 m_streamed = 0;
    int m_requests = 0;
};
