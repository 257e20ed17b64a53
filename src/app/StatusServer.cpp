#include "app/StatusServer.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "cycle/ServiceStatus.h"
#include "service/SmsService.h"
#include "settings/Settings.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>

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
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
           "'unsafe-inline'; "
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

// The value of the request head's first header of that name (lower case), trimmed; empty when none.
QByteArray Header(const QByteArray& head, const QByteArray& name) {
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == name)
            return lines[i].mid(colon + 1).trimmed();
    }
    return {};
}

// Whether the Host a browser sent names this centre: an address (a page at an address is of that
// origin, never another site's), a loopback name, this machine's name, or a name the operator
// listed. A page of another site whose name was rebound to this machine sends its own name, and
// gets nothing. A client that sends no Host (HTTP/1.0, a script) is no browser.
bool HostAllowed(const QByteArray& hostHeader, const settings::ServiceSettings& settings) {
    if (hostHeader.isEmpty())
        return true;
    QString host = QString::fromLatin1(hostHeader).toLower();
    if (host.startsWith(QLatin1Char('[')))
        return true; // an IPv6 address
    host = host.section(QLatin1Char(':'), 0, 0);
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (!QHostAddress(host).isNull() || host == QLatin1String("localhost") ||
        host.endsWith(QLatin1String(".localhost")))
        return true;
    const QString machine = QSysInfo::machineHostName().toLower();
    return host == machine || host == machine.section(QLatin1Char('.'), 0, 0) ||
           settings.statusHosts.contains(host);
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
    const bool asked = m_service.isRunning() && settings.statusPort > 0;
    if (m_server) {
        // A Start with another address or port (or none) moves the socket; the same ones keep it,
        // also when it could not be had (tried again only when they change).
        if (!m_service.isRunning() ||
            (m_triedAddress == settings.statusAddress && m_triedPort == settings.statusPort))
            return;
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (!asked)
        return;
    m_server = new QTcpServer(this);
    m_triedAddress = settings.statusAddress;
    m_triedPort = settings.statusPort;
    const QHostAddress address(settings.statusAddress);
    if (address.isNull() || settings.statusPort > 65535 ||
        !m_server->listen(address, quint16(settings.statusPort))) {
        const QString why = address.isNull() ? QStringLiteral("不是IP地址") : m_server->errorString();
        m_service.logProblem(
            QStringLiteral("状态页无法在%1:%2上提供：%"
                           "3。短信中心照常运行；请改正StatusAddress或StatusPort后重新启动服务")
                .arg(settings.statusAddress)
                .arg(settings.statusPort)
                .arg(why),
            LogSink::Severity::Error);
        return; // the centre runs on without it
    }
    if (!IsLoopback(settings.statusAddress) && settings.statusToken.isEmpty())
        m_service.logProblem(
            QStringLiteral("状态页在%1上没有设置StatusToken：页面和status.json只对本机回答，其他地址得到403；"
                           "/metrics和/health照常")
                .arg(settings.statusAddress),
            LogSink::Severity::Warning);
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
                              : respond(head.left(end), socket->peerAddress().toString()));
        socket->disconnectFromHost();
    });
    timeout->start(kReadTimeoutMs);
}

QByteArray StatusServer::respond(const QByteArray& head, const QString& peer) const {
    const QList<QByteArray> requestLine = head.split('\n').first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return Text(400, "Bad Request", "bad request\n");
    const QByteArray path = requestLine[1].split('?').first();
    if (requestLine[0] == "POST" && path == "/acknowledge") {
        if (const QByteArray refused = acknowledgeRefusal(head); !refused.isEmpty())
            return refused;
        // The list as the page showed it: what was added since stays.
        const QUrlQuery query(QString::fromUtf8(requestLine[1].mid(path.size() + 1)));
        bool number = false;
        const qint64 mark = query.queryItemValue(QStringLiteral("mark")).toLongLong(&number);
        if (!number || mark < 0)
            return Text(400, "Bad Request",
                        "POST /acknowledge?mark=N: N is toCheck.mark of the list as it was shown "
                        "(/status.json)\n");
        return Text(200, "OK",
                    m_service.acknowledgeChecked(QStringLiteral("状态页的用户（%1）").arg(peer), mark).toUtf8() +
                        '\n');
    }
    if (requestLine[0] != "GET")
        return Text(400, "Bad Request", "only GET is served, and POST /acknowledge\n");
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
        return Private(
            "application/json; charset=utf-8",
            QJsonDocument(StatusJson(m_service, minutes, m_startedAt, now)).toJson(QJsonDocument::Compact));
    }
    if (path == "/metrics")
        return Reply(200, "OK", "text/plain; version=0.0.4; charset=utf-8", cycle::MetricsText(status));
    if (path == "/health") {
        // Answered to anyone who reaches the port: the kind of problem, never a reason the store
        // or the gateway gave (a store's reason may hold a whole row, number and text); those are
        // on the page, behind its token.
        const QString problem = status.problem(false);
        // Rows of unknown fate are told apart, not a failure of the centre: said under the ok.
        if (problem.isEmpty())
            return Text(200, "OK",
                        status.rowsToCheck() > 0
                            ? "ok\n" + cycle::UnknownFateProblem(status.rowsToCheck()).toUtf8() + '\n'
                            : QByteArray("ok\n"));
        // The bookings put aside by row and id: what the operator must look up or mend.
        QString body = MaskedNumbers(problem) + QLatin1Char('\n');
        for (const QString& row : status.bookingsAsideRows)
            body += QStringLiteral("已搁置：") + row.section(QStringLiteral("："), 0, 0) + QLatin1Char('\n');
        return Text(503, "Service Unavailable", body.toUtf8());
    }
    return Text(404, "Not Found", "not found: GET /, /status.json, /metrics or /health\n");
}

QByteArray StatusServer::refusal(const QByteArray& head) const {
    const settings::ServiceSettings& settings = m_service.settings();
    if (!HostAllowed(Header(head, "host"), settings))
        return Text(421, "Misdirected Request",
                    "the status page answers to addresses, localhost, this machine's name and the names of "
                    "StatusHosts only\n");
    // The socket's own address decides, not a setting changed since it was bound.
    const bool loopback = m_server && m_server->isListening() ? m_server->serverAddress().isLoopback()
                                                              : IsLoopback(settings.statusAddress);
    if (settings.statusToken.isEmpty())
        return loopback
                   ? QByteArray()
                   : Text(
                         403, "Forbidden",
                         "the status page needs StatusToken in the settings when it is served off a loopback "
                         "address\n");
    const QByteArray value = Header(head, "authorization");
    if (value.toLower().startsWith("basic ")) {
        const QByteArray pair = QByteArray::fromBase64(value.mid(6).trimmed());
        const qsizetype sep = pair.indexOf(':');
        if (sep >= 0 && SameSecret(pair.mid(sep + 1), settings.statusToken.toUtf8()))
            return {};
    }
    const QByteArray body =
        "the status page needs the token (HTTP Basic: any user name, StatusToken as the password)\n";
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"smscenter\", charset=\"UTF-8\"\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray StatusServer::acknowledgeRefusal(const QByteArray& head) const {
    if (m_service.settings().statusToken.isEmpty())
        return Text(
            403, "Forbidden",
            "acknowledging from the status page needs StatusToken in the settings; without it, use the "
            "window or smscenter --checked\n");
    if (const QByteArray refused = refusal(head); !refused.isEmpty())
        return refused;
    // A page of another site can send a form here with the browser's saved password, but neither
    // this header nor its own Origin as this centre's.
    const QByteArray origin = Header(head, "origin");
    const QByteArray host = Header(head, "host");
    if (Header(head, "x-requested-with") != "smscenter" ||
        (!origin.isEmpty() && origin != "http://" + host && origin != "https://" + host))
        return Text(403, "Forbidden", "a request from another site is refused\n");
    return {};
}

void StatusServer::sample() {
    const cycle::ServiceStatus& s = m_service.status();
    m_minutes.append({m_service.clock().now(), s.sent, s.failed});
    while (m_minutes.size() > 61)
        m_minutes.removeFirst();
}

} // namespace smsc::app
