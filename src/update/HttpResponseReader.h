#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

// Reads one HTTP/1.1 answer from the bytes a connection brings, within fixed bounds: the
// status line and headers together at most MaxHeadBytes in at most MaxHeaderLines lines, the
// body at most the bound it is given, and everything the connection brings for it (chunk
// framing and trailers too) at most MaxHeadBytes plus twice the body's bound. Whatever the
// sender does, the reader holds no more than that and ends, at the latest, when the bytes
// reach the bound. Interim answers (100 Continue) are skipped.
class HttpResponseReader {
public:
    static constexpr qsizetype MaxHeadBytes = 64 * 1024;
    static constexpr int MaxHeaderLines = 100;

    enum class State { Head, Body, Done, Failed };

    // headOnly: the answer has no body (to a CONNECT or a HEAD); it is done after its headers
    // and whatever follows them stays unread (leftover()).
    explicit HttpResponseReader(qint64 maxBodyBytes, bool headOnly = false);

    void feed(QByteArrayView bytes);
    // The connection ended: a body that runs until the end is whole, any other is not.
    void connectionClosed();

    State state() const { return m_state; }
    bool isDone() const { return m_state == State::Done; }
    bool hasFailed() const { return m_state == State::Failed; }
    // Why it failed: "Page too large", "Headers too large", "Malformed answer",
    // "Connection closed early".
    const QString& error() const { return m_error; }

    int status() const { return m_status; }
    // The first header of that name (case-insensitive), or null.
    QByteArray header(QByteArrayView name) const;
    const QByteArray& body() const { return m_body; }
    QByteArray takeBody() { return std::move(m_body); }
    // Bytes after a head-only answer: the start of what the tunnel carries.
    const QByteArray& leftover() const { return m_pending; }

private:
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkPart { Size, Data, DataEnd, Trailer };

    void readHead();
    bool headLine(QByteArrayView line);
    void startBody();
    void readBody();
    void readChunks();
    bool takeBody(qint64 count);
    // The next line in m_pending without its end, if a whole one is there; fails the reader
    // when a line grows past limit.
    bool nextLine(QByteArray* line, qsizetype limit);
    void fail(const QString& error);

    qint64 m_maxBody;
    bool m_headOnly;
    State m_state = State::Head;
    QString m_error;
    QByteArray m_pending; // bytes fed and not yet taken
    qint64 m_fed = 0;
    qsizetype m_headBytes = 0;
    int m_headLines = 0;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    Framing m_framing = Framing::UntilClose;
    ChunkPart m_chunkPart = ChunkPart::Size;
    qint64 m_remaining = 0; // of the body (Length) or of this chunk (Chunked)
    QByteArray m_body;
};
