#pragma once

#include "app/StatusPage.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

class QTcpServer;
class QTcpSocket;

namespace smsc::service {
class SmsService;
}

namespace smsc::app {

// GET /metrics (Prometheus text) and GET /health (200 while the service runs and its last cycle
// reached the store, 503 otherwise) on the settings' StatusAddress and StatusPort, served from the
// event loop; and for people, GET / (a page) and GET /status.json (its data): on a loopback
// address to anyone, elsewhere only with StatusToken (HTTP Basic, the token as the password), and
// only to a Host that names this centre (421 otherwise). POST /acknowledge: the operator has checked
// with the gateway what the list of rows of unknown fate and inbox answers holds; it needs
// StatusToken, and a header (X-Requested-With) that a page of another site cannot send without a
// preflight nobody answers, and an Origin, when one is sent, of this centre. Listens once the service
// has started with a port set, and moves when a Start brings another address or port. Any other
// request gets 400 or 404 and the connection is closed; nothing a client sends can stop the centre.
class StatusServer : public QObject {
    Q_OBJECT
public:
    explicit StatusServer(service::SmsService& service, QObject* parent = nullptr);
    ~StatusServer() override;

    // The port listened on; 0 when not listening.
    int port() const;

    // The reply to one request head (request line and headers), status line to body; peer: who
    // sent it, as an acknowledgement names them.
    QByteArray respond(const QByteArray& head, const QString& peer = QString()) const;

    static constexpr int kMaxHeadBytes = 8192;
    static constexpr int kReadTimeoutMs = 5000;
    // Connections open at once; a new one beyond them closes the oldest that has not sent its
    // request yet, so idle clients can neither take every file descriptor nor keep a scrape out.
    static constexpr int kMaxConnections = 16;

private:
    void listenIfAsked();
    void serve(QTcpSocket* socket);
    // Why a request for the page or its data is refused (its whole reply); empty when it may have it.
    QByteArray refusal(const QByteArray& head) const;
    // The same for an acknowledgement, which changes what the centre says.
    QByteArray acknowledgeRefusal(const QByteArray& head) const;
    void sample();

    service::SmsService& m_service;
    QTcpServer* m_server = nullptr;
    QString m_triedAddress; // what m_server was asked to listen on
    int m_triedPort = 0;
    QList<QPointer<QTcpSocket>> m_open; // oldest first
    QDateTime m_startedAt;
    QList<MinuteSample> m_minutes; // the totals minute by minute, the last hour
    QTimer m_sampler;
};

} // namespace smsc::app
