#pragma once

// One submission of QtHttpSubmitter: its private part, for QtHttpSubmitter.cpp and HttpTransfer.cpp.
#include "gateway/GatewayProxy.h"
#include "gateway/HttpResponseReader.h"
#include "gateway/QtHttpSubmitter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

class QSslSocket;
class QTcpSocket;

namespace smsc::gateway {

// An http:// or https:// address with a host: one a submission can go to.
bool IsHttpAddress(const QUrl& url);

// One submission: its hops (redirections), and on each hop at most two attempts, the second only
// on a fresh connection when a kept one turned out closed before any byte of the request left.
// Everything happens in the handlers of its socket's signals and its two timers; whatever ends
// an attempt is settled in a queued call, never inside the socket's own signal.
class QtHttpSubmitter::Transfer : public QObject {
public:
    Transfer(QtHttpSubmitter& owner, QUrl url, QByteArray form, qint64 maxReplyBytes, ExchangeDone done, BodySink sink, BeforeWrite beforeWrite);
    ~Transfer() override;

    void begin();
    // The submission ended without a request (a bad address): said from the event loop all the same.
    void fail(const QString& error);

private:
    bool settled() const;
    qint64 left() const { return m_owner.m_timeouts.waitMs - m_started.elapsed(); }

    void startHop();

    void startAttempt();
    // A kept connection, or a fresh one (counted); false when none can be made (the submission
    // ends from the event loop).
    bool takeConnection();
    // What an attempt starts with: a new reader, nothing written, no tunnel.
    void resetAttempt();
    void connectSecure(QSslSocket& secure, const QString& host, quint16 port);

    // The connection is ready: the request goes once the caller lets it.
    void send();

    // The caller's answer; the attempt under way may have ended meanwhile, or be another one.
    void opened(bool write);

    void write();

    // A tunnel through the proxy to the secure gateway: its TLS handshake starts once the proxy
    // said yes.
    void askTunnel();

    // The proxy's answer to CONNECT: nothing follows it until the handshake starts.
    void tunnelAnswered();

    // Reads what arrived; an unbuffered socket learns here that the peer ended the connection.
    // A megabyte at most a round while the connection lasts: the rest says it is there again once
    // the program's other events had their turn, so a large answer never stands the window still.
    void drain(bool all);

    // A streamed answer's body: only that of the answer that counts (a 200), never a redirection's.
    void stream(const char* data, qsizetype size);

    // A streamed body read to its end is said so at once: whatever ends the program next, the sink
    // knows that it holds all of it.
    void bodyEnded();

    // The answer is whole, and its connection goes back to the kept ones as it is.
    bool keepsConnection() const;

    void gone();

    // The connection ended: a body that runs to its end is complete only if the peer closed it.
    void end();

    void over();

    void attemptEnded();
    // What the attempt brought, as far as its connection and its reader tell.
    HttpExchange attemptResult() const;
    // A whole answer: its body, or where it redirects; its connection kept when it may be.
    void answerRead(HttpExchange& hop);

    // What one hop brought: the submission's answer, or the next hop's address. The answer's
    // fields are the last hop's; answered and sent hold for any of them.
    void hopEnded(const HttpExchange& hop, const QUrl& redirectTo);

    // The last thing this object does: its owner may delete it in done.
    void complete();

    QtHttpSubmitter& m_owner;
    QUrl m_url;
    QByteArray m_form;
    qint64 m_maxReplyBytes;
    ExchangeDone m_done;
    BodySink m_sink; // where a 200 answer's body goes, when it takes bytes, in place of the result
    // Its ready gate asked once when the first connection is ready (Ask), then its answer awaited
    // (Waiting) and kept for the attempts and hops that follow; its writing asked once, right
    // before the first byte.
    BeforeWrite m_beforeWrite;
    enum class Gate { Ask, Waiting, Open, Closed } m_gate;
    bool m_readyToWrite = false; // this attempt's connection is ready and waits for the answer
    bool m_bodyBegun = false;    // some of it went there
    bool m_bodyEndSaid = false;
    QElapsedTimer m_started;
    QTimer m_waitLimit;     // the whole submission
    QTimer m_progressLimit; // until the request is written: the connect limit; then the longest silence
    int m_hops = 0;
    QString m_origin;
    QByteArray m_request;
    int m_attempt = 0;
    std::unique_ptr<QTcpSocket> m_socket;
    bool m_reused = false;
    QElapsedTimer m_idleSince;          // since when the kept connection of this attempt was idle
    QElapsedTimer m_taken;              // since this attempt's connection was taken (and found open)
    QList<QSslError> m_sslErrors;       // what the verification of a secure connection found
    std::optional<ProxyServer> m_proxy; // what this hop goes through
    // A secure gateway's tunnel through the proxy: asked for (CONNECT), then open.
    enum class Tunnel { None, Asked, Open } m_tunnel = Tunnel::None;
    QByteArray m_tunnelAnswer;
    QString m_proxyRefusal; // the proxy said no, or something that is no answer
    qint64 m_idleMs = -1;   // how long it had been when the request was written on it
    HttpResponseReader m_reader;
    bool m_written = false;    // the request was handed to the connection
    bool m_nothingSent = true; // not a byte of it left this side
    bool m_ready = false;      // this attempt's connection was ready for the request
    bool m_ended = false;      // the connection ended or failed
    bool m_over = false;       // this attempt has ended: an answer, the end of the connection, or a limit
    HttpExchange m_result;
};

} // namespace smsc::gateway
