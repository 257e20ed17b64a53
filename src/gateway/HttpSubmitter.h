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
};

// Submits one request text ("address?form") to the gateway. Never raises for a failed transfer.
class HttpSubmitter {
public:
    virtual ~HttpSubmitter() = default;
    virtual HttpExchange Exchange(const QByteArray& request) = 0;
    // The longest a submission waits for its answer, from its start.
    virtual void setWaitMs(int ms) = 0;
    virtual int waitMs() const = 0;
    // Closes the connections kept open between requests: the next request opens a fresh one.
    virtual void dropIdle() {}
    // The answer body, or empty bytes when no usable answer came.
    QByteArray HttpSubmit(const QByteArray& request) { return Exchange(request).body; }
};

} // namespace smsc::gateway
