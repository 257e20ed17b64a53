#pragma once

#include "gateway/GatewayProxy.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>

namespace smsc::gateway {

// What one submission brought back: the answer body (empty when no usable answer came) and
// whether the gateway answered at all. An HTTP answer of any status counts as answered; a refused
// or unreachable connection, or no answer within the wait, does not.
struct HttpExchange {
    QByteArray body;
    bool answered = false;
    // Some of the request left this side: the gateway may have acted on it even without an answer.
    // False when it could not be reached at all (refused, no route, name unknown, bad address).
    bool requestSent = false;
    // Why no answer came: the socket's own words, or the end of the wait.
    QString error;
    // The answer's body was longer than the submission took: no answer, its transfer cut off.
    bool tooLarge = false;
    // What the answer announced as its length (Content-Length), -1 when it did not.
    qint64 announcedBytes = -1;
    // An answer began (its status line came) and did not end whole: the connection ended or
    // failed under it, or the wait ran out. Whatever it was going to say is unknown.
    bool cut = false;
    // The HTTP status of the last answer, 0 when none came.
    int status = 0;
    // A 429 or 503 answer's Retry-After in seconds, -1 when it gave none (or a date).
    int retryAfterSeconds = -1;
    // No answer because the wait ran out, not because the connection ended.
    bool timedOut = false;
    // The caller withheld the request when its connection was ready (BeforeWrite): nothing left.
    bool withheld = false;
};

using ExchangeDone = std::function<void(const HttpExchange&)>;

// What a submission asks of its caller before its request goes.
struct BeforeWrite {
    // Asked once, when its first connection is ready (opened, or a kept one taken, and a TLS
    // handshake done). The submission waits until `go` is called, at once or later from the event
    // loop: true lets the request be written, false ends the submission with nothing sent
    // (HttpExchange::withheld).
    std::function<void(std::function<void(bool write)> go)> ready;
    // Asked once, right before the first byte goes on the connection it is written to: after
    // `ready` let it, and after a kept connection found closed meanwhile was traded for a fresh
    // one that is ready too. False: nothing is written (withheld).
    std::function<bool()> writing;
};

// Where the body of an answer of status 200 goes as its bytes arrive, in place of
// HttpExchange::body: `begins` once its head is in (with the length it announced, -1 when none),
// then `takes` each piece of the body, in order, and `ends` as soon as the last one is in (the
// announced length, or a chunked answer's last chunk), before the submission reports its end.
struct BodySink {
    std::function<void(qint64 announced)> begins;
    std::function<void(const char* data, qsizetype size)> takes;
    std::function<void()> ends;
};

// Submits one request text ("address?form") to the gateway. Never raises for a failed transfer.
class HttpSubmitter {
public:
    // The longest answer a submission takes unless it says otherwise: a send reply is a code and
    // an id, so a longer one is a runaway gateway.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;

    virtual ~HttpSubmitter() = default;
    // Starts a submission and returns at once with its number; done runs once, from the event
    // loop, when the submission has ended (never from inside Start). Submissions started this way
    // run side by side, each on a connection of its own. A body longer than maxReplyBytes is no
    // answer; its transfer is cut off as soon as it passes that, so memory stays with what the
    // caller allows.
    // beforeWrite, when given, is asked before the request is written. sink, when it takes bytes,
    // gets the answer's body as it arrives in place of HttpExchange::body; such an answer whose
    // body began to arrive within the wait is read to its end as long as its bytes keep coming: a
    // large answer the gateway has handed out is not cut off by the clock.
    virtual quint64 Start(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done,
                          BeforeWrite beforeWrite, BodySink sink) = 0;
    quint64 Start(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done,
                  BeforeWrite beforeWrite = {}) {
        return Start(request, maxReplyBytes, std::move(done), std::move(beforeWrite), BodySink());
    }
    quint64 Start(const QByteArray& request, ExchangeDone done, BeforeWrite beforeWrite = {}) {
        return Start(request, kMaxReplyBytes, std::move(done), std::move(beforeWrite), BodySink());
    }
    // Ends a started submission at once: its connection is closed and done is never called.
    virtual void Abandon(quint64 id) = 0;
    // The longest a submission waits for its answer, from its start.
    virtual void setWaitMs(int ms) = 0;
    // CA certificates (a PEM file) trusted for HTTPS besides the system's; empty: the system's
    // alone. Certificates are always verified. Empty, or why the file cannot be used (the system's
    // are trusted alone then).
    virtual QString setCaFile(const QString& path) = 0;
    // The proxy each gateway address goes through (none by default).
    virtual void setProxy(ProxyChoice choice) { (void)choice; }
    // What the log says of the proxy a gateway address goes through (ProxyChoice::saidFor).
    virtual QString proxySaidFor(const QUrl& gateway) const {
        (void)gateway;
        return {};
    }
    virtual int waitMs() const = 0;
    // Closes the connections kept open between requests that have been idle for longer than
    // idleMs (all of them at 0): the next request opens a fresh one.
    virtual void dropIdle(int idleMs = 0) { (void)idleMs; }
};

} // namespace smsc::gateway
