#pragma once

#include "gateway/HttpSubmitter.h"

namespace smsc::gateway {

// HttpSubmit on QNetworkAccessManager. The wait runs a nested event loop, so timers, windows and
// even another submission go on meanwhile; each submission has its own client and its own reply.
class QtHttpSubmitter : public HttpSubmitter {
public:
    struct Timeouts {
        int connectMs = 3000; // until the request has been sent
        int receiveMs = 5000; // without a byte arriving
        int waitMs = 5000;    // the whole submission, counted once from its start
    };

    // The longest answer taken: a longer one is no reply, and its transfer is cut off as soon as
    // it passes this, so a runaway gateway cannot exhaust memory.
    static constexpr qint64 kMaxReplyBytes = 1024 * 1024;
    // Redirections followed within one submission.
    static constexpr int kMaxRedirects = 10;

    QtHttpSubmitter() = default;
    explicit QtHttpSubmitter(Timeouts timeouts) : m_timeouts(timeouts) {}

    HttpExchange Exchange(const QByteArray& request) override;

private:
    Timeouts m_timeouts;
};

} // namespace smsc::gateway
