#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <functional>

namespace smsc::gateway {

// Reads one HTTP/1.x answer as its bytes arrive: the status line and headers, then a body framed
// by Content-Length, by chunks, or by the end of the connection. Interim 1xx answers are skipped.
// Knows nothing of sockets, so every framing case can be fed to it byte by byte.
class HttpResponseReader {
public:
    enum class State { Head, Body, Done, Failed };

    // A body longer than maxBody fails the answer (tooLong()), as soon as it is announced or
    // passed, so a runaway answer never takes more memory than that.
    explicit HttpResponseReader(qint64 maxBody) : m_maxBody(maxBody) {}

    // Takes the next bytes off the connection.
    State feed(const char* data, qsizetype size);
    // The connection ended: completes a body that runs to the end of the connection, anything
    // else unfinished fails.
    State finish();

    State state() const { return m_state; }
    // The status line arrived (the peer is an HTTP server, whatever it answered).
    bool answered() const { return m_status != 0; }
    int status() const { return m_status; }
    // The value of a header (the first one of that name), empty when absent.
    QByteArray header(const QByteArray& name) const;
    const QByteArray& body() const { return m_body; }
    // Body bytes go to sink as they are read, in place of body(); set before the first.
    void setBodySink(std::function<void(const char* data, qsizetype size)> sink) { m_sink = std::move(sink); }
    // Body bytes read so far.
    qint64 bodyBytes() const { return m_bodyBytes; }
    bool tooLong() const { return m_tooLong; }
    // The connection may carry another request: the answer is complete, framed by its length or
    // its chunks, nothing followed it, and neither side asked to close.
    bool reusable() const;

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    State fail() { return m_state = State::Failed; }
    bool parseHead(const QByteArray& head);
    // How the body of an answer of this status is framed, from its headers; false when that
    // cannot be told.
    bool readFraming(int status);
    // Appends body bytes within the limit; false when the limit is passed.
    bool takeBody(const char* data, qsizetype size);
    // Consumes chunked body bytes from m_pending.
    void readChunks();

    qint64 m_maxBody;
    State m_state = State::Head;
    QByteArray m_pending; // bytes of the head, or of chunk framing, not read yet
    int m_status = 0;
    bool m_http10 = false;
    bool m_close = false;
    bool m_extra = false; // bytes arrived after the answer was complete
    bool m_tooLong = false;
    QList<QPair<QByteArray, QByteArray>> m_headers; // names in lower case
    Framing m_framing = Framing::None;
    qint64 m_remaining = 0; // of the body (Length) or of the current chunk (Chunked)
    Chunk m_chunk = Chunk::Size;
    QByteArray m_body;
    qint64 m_bodyBytes = 0;
    std::function<void(const char*, qsizetype)> m_sink;
};

} // namespace smsc::gateway
