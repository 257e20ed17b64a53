#pragma once

#include "gateway/HttpSubmitter.h"
#include "gateway/KeptConnections.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <map>
#include <memory>
#include <vector>

class QTcpSocket;
class QUrl;

namespace smsc::gateway {

// Submissions over HTTP/1.1 on Qt's sockets, in the calling thread. One object serves the whole
// process and keeps the connections the gateway leaves open, so requests share them. A submission
// is a small state machine driven by its socket's signals: Start returns at once and any number of
// submissions run side by side, each on a connection of its own.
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

    QtHttpSubmitter();
    explicit QtHttpSubmitter(Timeouts timeouts);
    ~QtHttpSubmitter() override;
    QtHttpSubmitter(const QtHttpSubmitter&) = delete;
    QtHttpSubmitter& operator=(const QtHttpSubmitter&) = delete;

    using HttpSubmitter::Start;
    quint64 Start(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done, BeforeWrite beforeWrite,
                  BodySink sink) override;
    void Abandon(quint64 id) override;
    // Also the longest silence once the request is written.
    void setWaitMs(int ms) override;
    int waitMs() const override { return m_timeouts.waitMs; }
    QString setCaFile(const QString& path) override;
    void setProxy(ProxyChoice choice) override { m_proxy = std::move(choice); }
    QString proxySaidFor(const QUrl& gateway) const override { return m_proxy.saidFor(gateway); }
    void dropIdle(int idleMs = 0) override;

    // Connections opened so far.
    int connectionsOpened() const { return m_opened; }
    // The shortest idle time after which the gateway at origin ("http://host:port") was seen, or
    // said (Keep-Alive: timeout=N), to close a kept connection; -1 while none is known. A kept
    // connection idle for half of it or more is not written on: the gateway may be closing it as
    // the request arrives, and a request it took and never answered is one of unknown fate.
    int idleCloseMs(const QString& origin) const;
    // Submissions started and not yet ended.
    int inFlight() const { return int(m_transfers.size()); }

private:
    class Transfer;
    std::unique_ptr<Transfer> makeTransfer(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done,
                                           BodySink sink, BeforeWrite beforeWrite);

    Timeouts m_timeouts;
    QList<QSslCertificate> m_trusted; // the system's CAs and GatewayCaFile's (empty: Qt's default)
    ProxyChoice m_proxy;
    KeptConnections m_kept;
    std::map<quint64, std::unique_ptr<Transfer>> m_transfers;
    // Transfers that ended, deleted when a later one ends outside any other's completion: never
    // from inside their own handlers, and without an event of their own to delete each.
    std::vector<std::unique_ptr<Transfer>> m_spent;
    int m_completing = 0;
    // Connections let go of during a completion, which may run inside one of their own signals
    // (an answer is completed as it is read): deleted with the transfers that ended.
    std::vector<std::unique_ptr<QTcpSocket>> m_doomed;
    void dispose(std::unique_ptr<QTcpSocket> socket);
    quint64 m_lastId = 0;
    int m_opened = 0;
};

} // namespace smsc::gateway
