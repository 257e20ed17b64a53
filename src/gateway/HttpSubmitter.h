#pragma once

#include <QByteArray>
#include <QString>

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
};

// Submits one request text ("address?form") to the gateway. Never raises for a failed transfer.
class HttpSubmitter {
public:
    // The longest answer a submission takes unless it says otherwise: a send reply is a code and
    // an id, so a longer one is a runaway gateway.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;

    virtual ~HttpSubmitter() = default;
    // A body longer than maxReplyBytes is no answer; its transfer is cut off as soon as it passes
    // that, so memory stays with what the caller allows.
    virtual HttpExchange Exchange(const QByteArray& request, qint64 maxReplyBytes) = 0;
    HttpExchange Exchange(const QByteArray& request) { return Exchange(request, kMaxReplyBytes); }
    // The longest a submission waits for its answer, from its start.
    virtual void setWaitMs(int ms) = 0;
    virtual int waitMs() const = 0;
    // Closes the connections kept open between requests: the next request opens a fresh one.
    virtual void dropIdle() {}
    // The answer body, or empty bytes when no usable answer came.
    QByteArray HttpSubmit(const QByteArray& request) { return Exchange(request).body; }
};

} // namespace smsc::gateway
