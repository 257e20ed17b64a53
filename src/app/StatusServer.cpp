#include "app/StatusServer.h"

#include "core/Clock.h"
#include "cycle/ServiceStatus.h"
#include "service/SmsService.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace smsc::app {

namespace {

QByteArray Reply(int status, const char* reason, const QByteArray& type, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray Text(int status, const char* reason, const QByteArray& body) {
    return Reply(status, reason, "text/plain; charset=utf-8", body);
}

// The page and its data: never cached, never framed, nothing from elsewhere.
QByteArray Private(const QByteArray& type, const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
           "connect-src 'self'\r\nConnection: close\r\n\r\n" +
           body;
}

bool IsLoopback(const QString& address) {
    const QHostAddress host(address);
    return !host.isNull() && host.isLoopback();
}

// Compares without stopping at the first difference.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i % std::max<qsizetype>(1, b.size())]);
    return differ == 0 && !b.isEmpty();
}

} // namespace

StatusServer::StatusServer(service::SmsService& service, QObject* parent)
    : QObject(parent), m_service(service), m_startedAt(service.clock().now()) {
    connect(&m_service, &service::SmsService::statusChanged, this, &StatusServer::listenIfAsked);
    sample();
    m_sampler.setInterval(60000);
    connect(&m_sampler, &QTimer::timeout, this, &StatusServer::sample);
    m_sampler.start();
    listenIfAsked(); // the service may be running already
}

StatusServer::~StatusServer() = default;

int StatusServer::port() const {
    return m_server && m_server->isListening() ? m_server->serverPort() : 0;
}

void StatusServer::listenIfAsked() {
    const settings::ServiceSettings& settings = m_service.settings();
    if (m_server || !m_service.isRunning() || settings.statusPort <= 0)
        return;
    m_server = new QTcpServer(this);
    const QHostAddress address(settings.statusAddress);
    if (address.isNull() || settings.statusPort > 65535 ||
        !m_server->listen(address, quint16(settings.statusPort))) {
        const QString why = address.isNull() ? QStringLiteral("not an address") : m_server->errorString();
        std::fprintf(stderr, "smscenter: cannot serve the status on %s:%d: %s\n",
                     settings.statusAddress.toLocal8Bit().constData(), settings.statusPort,
                     why.toLocal8Bit().constData());
        return; // the centre runs on without it; the server is not tried again until a restart
    }
    if (!IsLoopback(settings.statusAddress) && settings.statusToken.isEmpty())
        std::fprintf(stderr,
                     "smscenter: the status page (GET /, /status.json) answers 403 on %s: it shows phone numbers "
                     "and the log, so off a loopback address it needs StatusToken\n",
                     settings.statusAddress.toLocal8Bit().constData());
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            m_open.removeIf([](const QPointer<QTcpSocket>& open) { return open.isNull(); });
            if (m_open.size() >= kMaxConnections) {
                auto idle = std::find_if(m_open.begin(), m_open.end(), [](const QPointer<QTcpSocket>& open) {
                    return !open->property("answered").toBool();
                });
                QTcpSocket* closing = idle != m_open.end() ? idle->data() : socket;
                m_open.removeAll(closing);
                closing->abort();
                closing->deleteLater();
                if (closing == socket)
                    continue;
            }
            m_open.append(socket);
            serve(socket);
        }
    });
}

void StatusServer::serve(QTcpSocket* socket) {
    // A client that sends nothing, or too much, is cut off; each socket goes when it is done.
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, &QTcpSocket::abort);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        QByteArray head = socket->property("head").toByteArray() + socket->readAll();
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0 && head.size() <= kMaxHeadBytes) {
            socket->setProperty("head", head);
            return;
        }
        socket->setProperty("answered", true);
        socket->write(end < 0 ? Text(400, "Bad Request", "request head too long\n")
                              : respond(head.left(end)));
        socket->disconnectFromHost();
    });
    timeout->start(kReadTimeoutMs);
}

QByteArray StatusServer::respond(const QByteArray& head) const {
    const QList<QByteArray> requestLine = head.split('\n').first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return Text(400, "Bad Request", "bad request\n");
    if (requestLine[0] != "GET")
        return Text(400, "Bad Request", "only GET is served\n");
    const QByteArray path = requestLine[1].split('?').first();
    const cycle::ServiceStatus& status = m_service.status();
    if (path == "/" || path == "/status.json") {
        if (const QByteArray refused = refusal(head); !refused.isEmpty())
            return refused;
        if (path == "/")
            return Private("text/html; charset=utf-8", StatusPageHtml());
        // The minute under way is the chart's last bar.
        const QDateTime now = m_service.clock().now();
        QList<MinuteSample> minutes = m_minutes;
        minutes.append({now, m_service.status().sent, m_service.status().failed});
        return Private("application/json; charset=utf-8",
                       QJsonDocument(StatusJson(m_service, minutes, m_startedAt, now)).toJson(QJsonDocument::Compact));
    }
    if (path == "/metrics")
        return Reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8", cycle::MetricsText(status));
    if (path == "/health") {
        const QString problem = status.problem();
        return problem.isEmpty() ? Text(200, "OK", "ok\n")
                                 : Text(503, "Service Unavailable", problem.toUtf8() + '\n');
    }
    return Text(404, "Not Found", "not found: GET /, /status.json, /metrics or /health\n");
}

QByteArray StatusServer::refusal(const QByteArray& head) const {
    const settings::ServiceSettings& settings = m_service.settings();
    if (settings.statusToken.isEmpty())
        return IsLoopback(settings.statusAddress)
                   ? QByteArray()
                   : Text(403, "Forbidden",
                          "the status page needs StatusToken in the settings when it is served off a loopback "
                          "address\n");
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "authorization")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!value.toLower().startsWith("basic "))
            break;
        const QByteArray pair = QByteArray::fromBase64(value.mid(6).trimmed());
        const qsizetype sep = pair.indexOf(':');
        if (sep >= 0 && SameSecret(pair.mid(sep + 1), settings.statusToken.toUtf8()))
            return {};
        break;
    }
    const QByteArray body = "the status page needs the token (HTTP Basic: any user name, StatusToken as the password)\n";
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"smscenter\", charset=\"UTF-8\"\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void StatusServer::sample() {
    const cycle::ServiceStatus& s = m_service.status();
    m_minutes.append({m_service.clock().now(), s.sent, s.failed});
    while (m_minutes.size() > 61)
        m_minutes.removeFirst();
}

} // namespace smsc::app
