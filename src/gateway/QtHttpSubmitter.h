#pragma once

#include "gateway/HttpSubmitter.h"

#include <QElapsedTimer>
#include <QString>
#include <memory>
#include <vector>

class QTcpSocket;
class QThread;
class QUrl;

namespace smsc::gateway {

// HttpSubmit over HTTP/1.1 on Qt's sockets, in the calling thread. One object serves the whole
// process and keeps the connections the gateway leaves open, so a cycle's requests share them.
// The wait keeps handling the program's events, so timers, windows and even another submission go
// on meanwhile; a connection carries one submission at a time, so a nested one takes another.
//
// A request goes once. It is sent again, on a fresh connection, only when a kept connection turns
// out closed before any byte of it was written; once written, a failure is a failure.
class QtHttpSubmitter : public HttpSubmitter {
public:
    struct Timeouts {
        int connectMs = 3000; // until the request has been sent
        int receiveMs = 5000; // without a byte arriving
        int waitMs = 5000;    // the whole submission, counted once from its start
    };

    // Redirections followed within one submission.
    static constexpr int kMaxRedirects = 10;
    // Unused connections kept per gateway address, and for how long at most.
    static constexpr int kMaxIdlePerHost = 4;
    static constexpr int kMaxIdleMs = 60000;

    QtHttpSubmitter();
    explicit QtHttpSubmitter(Timeouts timeouts);
    ~QtHttpSubmitter() override;
    QtHttpSubmitter(const QtHttpSubmitter&) = delete;
    QtHttpSubmitter& operator=(const QtHttpSubmitter&) = delete;

    using HttpSubmitter::Exchange;
    HttpExchange Exchange(const QByteArray& request, qint64 maxReplyBytes) override;
    // Also the longest silence once the request is written.
    void setWaitMs(int ms) override;
    int waitMs() const override { return m_timeouts.waitMs; }
    void dropIdle() override;

    // Connections opened so far.
    int connectionsOpened() const { return m_opened; }

private:
    struct Hop;
    struct Idle {
        std::unique_ptr<QTcpSocket> socket;
        QString origin; // scheme, host and port
        QThread* thread = nullptr;
        QElapsedTimer since;
    };

    Hop transfer(const QUrl& url, const QByteArray& form, int waitMs, qint64 maxReplyBytes);
    // A kept connection to origin that is still open, or null.
    std::unique_ptr<QTcpSocket> takeIdle(const QString& origin);
    void keepIdle(std::unique_ptr<QTcpSocket> socket, const QString& origin);

    Timeouts m_timeouts;
    std::vector<Idle> m_idle;
    int m_opened = 0;
};

} // namespace smsc::gateway
