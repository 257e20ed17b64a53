#pragma once

#include <QByteArray>

namespace smsc::gateway {

// Submits one request text ("address?form") to the gateway and gives back the answer body, or
// empty bytes when no usable answer came. Never raises for a failed transfer.
class HttpSubmitter {
public:
    virtual ~HttpSubmitter() = default;
    virtual QByteArray HttpSubmit(const QByteArray& request) = 0;
};

} // namespace smsc::gateway
