#pragma once

#include <QByteArray>

namespace smsc::gateway {

// What one submission brought back: the answer body (empty when no usable answer came) and
// whether the gateway answered at all. An HTTP answer of any status counts as answered; a refused
// or unreachable connection, or no answer within the wait, does not.
struct HttpExchange {
    QByteArray body;
    bool answered = false;
};

// Submits one request text ("address?form") to the gateway. Never raises for a failed transfer.
class HttpSubmitter {
public:
    virtual ~HttpSubmitter() = default;
    virtual HttpExchange Exchange(const QByteArray& request) = 0;
    // The answer body, or empty bytes when no usable answer came.
    QByteArray HttpSubmit(const QByteArray& request) { return Exchange(request).body; }
};

} // namespace smsc::gateway
