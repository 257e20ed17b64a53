// One submission: its hops, its attempts, the proxy's tunnel, the TLS handshake and the reading
// of the answer, driven by its socket's signals and its two timers.
#include "gateway/HttpTransfer.h"

#include "gateway/GatewayFailureTexts.h"
#include "gateway/KeptConnections.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

namespace smsc::gateway {

namespace {

bool IsSecure(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int PortOf(const QUrl& url) {
    return url.port(IsSecure(url) ? 443 : 80);
}

QString OriginOf(const QUrl& url) {
    return url.scheme().toLower() + QLatin1String("://") + url.host(QUrl::FullyEncoded).toLower() +
           QLatin1Char(':') + QString::number(PortOf(url));
}

QByteArray HostText(const QUrl& url) {
    const QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    return host.contains(':') ? '[' + host + ']' : host;
}

// The request; through a proxy (a plain gateway's) in absolute form, with the proxy's login.
QByteArray RequestText(const QUrl& url, const QByteArray& form, const ProxyServer* proxy) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = HostText(url);
    if (url.port() >= 0 && url.port() != (IsSecure(url) ? 443 : 80))
        host += ':' + QByteArray::number(url.port());
    if (proxy)
        target = url.scheme().toLower().toUtf8() + "://" + host + target;

    QByteArray text;
    text.reserve(256 + form.size());
    text += (form.isEmpty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: " + host +
            "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/5.0\r\n";
    if (proxy && !proxy->authorization.isEmpty())
        text += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    if (!form.isEmpty())
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                QByteArray::number(form.size()) + "\r\n";
    text += "\r\n" + form;
    return text;
}

// The time-out of a Keep-Alive header ("timeout=5, max=100"), in ms; -1 when it gives none.
qint64 KeepAliveMs(const QByteArray& header) {
    for (const QByteArray& part : header.split(',')) {
        const QByteArray p = part.trimmed();
        if (p.size() > 8 && p.left(8).toLower() == "timeout=") {
            bool number = false;
            const qint64 seconds = p.mid(8).trimmed().toLongLong(&number);
            if (number && seconds >= 0 && seconds < 24 * 3600)
                return seconds * 1000;
        }
    }
    return -1;
}

} // namespace

bool IsHttpAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 || IsSecure(url));
}

QtHttpSubmitter::Transfer::Transfer(QtHttpSubmitter& owner, QUrl url, QByteArray form, qint64 maxReplyBytes, ExchangeDone done, BodySink sink, BeforeWrite beforeWrite)
    : m_owner(owner), m_url(std::move(url)), m_form(std::move(form)), m_maxReplyBytes(maxReplyBytes),
        m_done(std::move(done)), m_sink(std::move(sink)), m_beforeWrite(std::move(beforeWrite)),
        m_gate(m_beforeWrite.ready ? Gate::Ask : Gate::Open), m_reader(maxReplyBytes) {
    m_waitLimit.setSingleShot(true);
    m_progressLimit.setSingleShot(true);
    connect(&m_waitLimit, &QTimer::timeout, this, [this] {
        if (!m_bodyBegun) // a streamed body under way goes on while its bytes keep coming
            over();
    });
    connect(&m_progressLimit, &QTimer::timeout, this, [this] { over(); });
}

QtHttpSubmitter::Transfer::~Transfer() {
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        m_socket->abort();
        m_owner.dispose(std::move(m_socket));
    }
}

void QtHttpSubmitter::Transfer::begin() {
    m_started.start();
    startHop();
}

void QtHttpSubmitter::Transfer::fail(const QString& error) {
    m_result.error = error;
    QMetaObject::invokeMethod(
        this, [this] { complete(); }, Qt::QueuedConnection);
}

bool QtHttpSubmitter::Transfer::settled() const {
    return m_reader.state() == HttpResponseReader::State::Done ||
           m_reader.state() == HttpResponseReader::State::Failed;
}

void QtHttpSubmitter::Transfer::startHop() {
    m_proxy = m_owner.m_proxy.forUrl(m_url);
    m_origin = OriginOf(m_url);
    if (m_proxy)
        m_origin += QLatin1String(" via ") + m_proxy->shown();
    m_request = RequestText(m_url, m_form, m_proxy && !IsSecure(m_url) ? &*m_proxy : nullptr);
    m_attempt = 0;
    startAttempt();
}

void QtHttpSubmitter::Transfer::startAttempt() {
    if (!takeConnection())
        return;
    resetAttempt();
    QTcpSocket* socket = m_socket.get();
    connect(socket, &QIODevice::readyRead, this, [this] { drain(false); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this] { gone(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { gone(); });
    const QString host = m_proxy ? m_proxy->host : m_url.host();
    const quint16 port = m_proxy ? m_proxy->port : quint16(PortOf(m_url));
    if (m_reused) {
        send();
    } else if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
        connectSecure(*secure, host, port);
    } else {
        connect(socket, &QAbstractSocket::connected, this, [this] { send(); });
        // Unbuffered: written and read straight through, without Qt's buffers and the socket
        // notifier switching on and off for every request.
        socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    if (!m_written)
        m_progressLimit.start(m_owner.m_timeouts.connectMs);
    if (left() <= 0 || settled() || m_ended)
        over();
    else
        m_waitLimit.start(int(left()));
}

bool QtHttpSubmitter::Transfer::takeConnection() {
    m_idleMs = -1;
    m_idleSince.invalidate();
    m_socket = m_attempt == 0 ? m_owner.m_kept.take(m_origin, &m_idleSince) : nullptr;
    m_reused = m_socket != nullptr;
    m_taken.start();
    if (m_reused)
        return true;
    if (IsSecure(m_url) && !QSslSocket::supportsSsl()) {
        m_result.error = QStringLiteral("no TLS support");
        QMetaObject::invokeMethod(
            this, [this] { complete(); }, Qt::QueuedConnection);
        return false;
    }
    m_socket = IsSecure(m_url) ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    // A secure socket's answer is read as it comes, never more than this ahead of the reader.
    m_socket->setReadBufferSize(64 * 1024);
    ++m_owner.m_opened;
    return true;
}

void QtHttpSubmitter::Transfer::resetAttempt() {
    m_reader = HttpResponseReader(m_maxReplyBytes);
    if (m_sink.takes)
        m_reader.setBodySink([this](const char* data, qsizetype size) { stream(data, size); });
    m_written = false;
    m_nothingSent = true;
    m_ready = false;
    m_ended = false;
    m_over = false;
    m_readyToWrite = false;
    m_tunnel = Tunnel::None;
    m_tunnelAnswer.clear();
    m_proxyRefusal.clear();
}

void QtHttpSubmitter::Transfer::connectSecure(QSslSocket& secure, const QString& host, quint16 port) {
    // Verified always (Qt's default for a client): the peer's chain against the trusted CAs, its
    // name against the address's host, its dates against the clock.
    if (!m_owner.m_trusted.isEmpty()) {
        QSslConfiguration config = secure.sslConfiguration();
        config.setCaCertificates(m_owner.m_trusted);
        secure.setSslConfiguration(config);
    }
    m_sslErrors.clear();
    connect(&secure, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
    connect(&secure, &QSslSocket::encrypted, this, [this] { send(); });
    if (m_proxy) {
        // Through the proxy's tunnel, the certificate still verified against the gateway's name.
        secure.setPeerVerifyName(m_url.host());
        connect(&secure, &QAbstractSocket::connected, this, [this] { askTunnel(); });
        secure.connectToHost(host, port);
    } else {
        secure.connectToHostEncrypted(host, port);
    }
}

void QtHttpSubmitter::Transfer::send() {
    if (!std::exchange(m_ready, true) && !m_reused)
        m_owner.m_kept.gatewayAlive(m_origin);
    if (m_gate == Gate::Ask) {
        m_gate = Gate::Waiting;
        QPointer<Transfer> self(this);
        std::exchange(m_beforeWrite.ready, nullptr)([self](bool write) {
            if (self)
                self->opened(write);
        });
    }
    if (m_gate == Gate::Waiting) {
        m_readyToWrite = true;
        return;
    }
    if (m_gate == Gate::Closed) {
        over();
        return;
    }
    write();
}

void QtHttpSubmitter::Transfer::opened(bool write) {
    m_gate = write ? Gate::Open : Gate::Closed;
    if (std::exchange(m_readyToWrite, false) && !m_over)
        send();
}

void QtHttpSubmitter::Transfer::write() {
    if (m_reused) {
        // Kept waiting for the caller meanwhile: a kept connection now too near the gateway's
        // idle time-out, or closed, is not written on; the request goes on a fresh one.
        // Polled again only when it was taken long enough ago for a close to have come in.
        m_idleMs = m_idleSince.elapsed();
        const bool open = m_taken.nsecsElapsed() < 1000000 || StillOpen(*m_socket);
        if (!open)
            m_owner.m_kept.closeSeen(m_origin, m_idleMs);
        if (!open || !m_owner.m_kept.reusable(m_origin, m_idleMs)) {
            QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
            Close(*m_socket);
            m_owner.dispose(std::move(m_socket));
            m_attempt = 1;
            startAttempt();
            return;
        }
    }
    // The caller's last word, on the connection the request is written to.
    if (const auto writing = std::exchange(m_beforeWrite.writing, nullptr); writing && !writing()) {
        m_gate = Gate::Closed;
        over();
        return;
    }
    if (!m_reused) // a request goes out whole at once, not held back for the last one's acknowledgement
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // An unbuffered socket writes at once and says -1 when the connection took nothing; a
    // buffered one only queues, so whatever happens next, the request may have left.
    m_nothingSent = m_socket->write(m_request) < 0;
    m_socket->flush();
    m_written = true;
    m_progressLimit.start(m_owner.m_timeouts.receiveMs);
}

void QtHttpSubmitter::Transfer::askTunnel() {
    m_tunnel = Tunnel::Asked;
    const QByteArray gateway = HostText(m_url) + ':' + QByteArray::number(PortOf(m_url));
    QByteArray ask = "CONNECT " + gateway + " HTTP/1.1\r\nHost: " + gateway + "\r\n";
    if (!m_proxy->authorization.isEmpty())
        ask += "Proxy-Authorization: " + m_proxy->authorization + "\r\n";
    m_socket->write(ask + "\r\n");
}

void QtHttpSubmitter::Transfer::tunnelAnswered() {
    m_tunnelAnswer += m_socket->readAll();
    const qsizetype headEnd = m_tunnelAnswer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (m_tunnelAnswer.size() > 16 * 1024) {
            m_proxyRefusal = QStringLiteral("代理服务器%1的回答无法理解").arg(m_proxy->shown());
            over();
        }
        return;
    }
    const QList<QByteArray> statusLine = m_tunnelAnswer.left(m_tunnelAnswer.indexOf("\r\n")).split(' ');
    const int status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
    if (status >= 200 && status < 300) {
        m_tunnel = Tunnel::Open;
        static_cast<QSslSocket*>(m_socket.get())->startClientEncryption();
        return;
    }
    m_proxyRefusal = ProxyRefusalText(*m_proxy, status, statusLine.mid(2).join(' '));
    over();
}

void QtHttpSubmitter::Transfer::drain(bool all) {
    if (m_over)
        return;
    if (m_tunnel == Tunnel::Asked) {
        tunnelAnswered();
        return;
    }
    char buffer[16 * 1024];
    qint64 n = 0;
    for (int round = 0;
         !settled() && (all || round < 64) && (n = m_socket->read(buffer, sizeof buffer)) > 0; ++round)
        m_reader.feed(buffer, n);
    bodyEnded();
    if (n < 0 || m_socket->state() == QAbstractSocket::UnconnectedState) {
        end();
    } else if (settled() && keepsConnection()) {
        // A whole answer on a connection that is kept: completed here, without a turn of the
        // event loop of its own. Nothing of this socket is deleted meanwhile (see dispose).
        m_over = true;
        attemptEnded();
    } else if (settled()) {
        over();
    } else if (m_written)
        m_progressLimit.start(m_owner.m_timeouts.receiveMs);
}

void QtHttpSubmitter::Transfer::stream(const char* data, qsizetype size) {
    const int status = m_reader.status();
    if (status != 200 && status != 206)
        return;
    if (!m_bodyBegun) {
        m_bodyBegun = true;
        bool announced = false;
        const qint64 length = m_reader.header("content-length").trimmed().toLongLong(&announced);
        if (m_sink.begins)
            m_sink.begins(announced ? length : -1);
    }
    m_sink.takes(data, size);
}

void QtHttpSubmitter::Transfer::bodyEnded() {
    if (m_bodyBegun && m_sink.ends && m_reader.state() == HttpResponseReader::State::Done &&
        !std::exchange(m_bodyEndSaid, true))
        m_sink.ends();
}

bool QtHttpSubmitter::Transfer::keepsConnection() const {
    const int status = m_reader.status();
    return m_reader.state() == HttpResponseReader::State::Done && m_reader.reusable() && !m_ended &&
           (status < 300 || status >= 400) && m_socket->state() == QAbstractSocket::ConnectedState;
}

void QtHttpSubmitter::Transfer::gone() {
    drain(true);
    if (!m_ended)
        end();
}

void QtHttpSubmitter::Transfer::end() {
    m_ended = true;
    if (!settled() && m_written && m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        m_reader.finish();
    bodyEnded();
    over();
}

void QtHttpSubmitter::Transfer::over() {
    if (m_over)
        return;
    m_over = true;
    QMetaObject::invokeMethod(
        this, [this] { attemptEnded(); }, Qt::QueuedConnection);
}

void QtHttpSubmitter::Transfer::attemptEnded() {
    m_waitLimit.stop();
    m_progressLimit.stop();
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    if (!m_reused && !m_ready) // refused, reset or silent: the closes seen before tell nothing
        m_owner.m_kept.gatewayGone(m_origin);
    HttpExchange hop = attemptResult();
    if (m_proxy && !IsSecure(m_url) && m_reader.state() == HttpResponseReader::State::Done &&
        m_reader.status() == 407) {
        // The proxy wants a login: it took the request no further.
        hop.answered = false;
        hop.requestSent = false;
        hop.error = ProxyRefusalText(*m_proxy, 407, "Proxy Authentication Required");
    } else if (m_reader.state() == HttpResponseReader::State::Done) {
        return answerRead(hop);
    }
    // A kept connection that ended under a request without answering it: the gateway closed it
    // for its idle time, at most as long as this one had waited.
    if (m_reused && m_ended && !m_reader.answered() && m_idleMs >= 0)
        m_owner.m_kept.closeSeen(m_origin, m_idleMs);
    m_socket->abort();
    m_socket.reset();
    // No byte of the request left this side: a kept connection that was closed meanwhile.
    if (m_attempt == 0 && m_reused && m_nothingSent && !m_reader.answered() && !hop.withheld &&
        left() > 0) {
        m_attempt = 1;
        startAttempt();
        return;
    }
    hopEnded(hop, QUrl());
}

HttpExchange QtHttpSubmitter::Transfer::attemptResult() const {
    HttpExchange hop;
    hop.answered = m_reader.answered();
    hop.requestSent = m_written && !m_nothingSent;
    hop.withheld = m_gate == Gate::Closed && !m_written;
    hop.tooLarge = m_reader.tooLong();
    hop.cut = m_reader.answered() && m_reader.state() != HttpResponseReader::State::Done && !hop.tooLarge;
    bool announced = false;
    const qint64 length = m_reader.header("content-length").trimmed().toLongLong(&announced);
    hop.announcedBytes = announced ? length : -1;
    // Through a proxy, a failure before the request reached the gateway is the proxy's.
    const bool atProxy = m_proxy && !m_written && (!IsSecure(m_url) || m_tunnel != Tunnel::Open);
    if (!m_proxyRefusal.isEmpty()) {
        hop.error = m_proxyRefusal;
    } else if (m_ended && m_socket->error() == QAbstractSocket::SslHandshakeFailedError) {
        hop.error = TlsFailureText(m_sslErrors, m_socket->errorString());
    } else if (m_ended && atProxy && m_socket->error() != QAbstractSocket::UnknownSocketError) {
        hop.error =
            QStringLiteral("无法连接代理服务器%1：%2").arg(m_proxy->shown(), m_socket->errorString());
    } else if (m_ended && m_socket->error() != QAbstractSocket::UnknownSocketError) {
        hop.error = m_socket->errorString();
    } else if (hop.withheld) {
        hop.error = QStringLiteral("withheld before it was written");
    } else if (!settled()) {
        hop.timedOut = true;
        hop.error =
            m_bodyBegun ? QStringLiteral("the answer stopped after %1 bytes").arg(m_reader.bodyBytes())
            : m_written ? QStringLiteral("no answer within %1 ms").arg(m_owner.m_timeouts.waitMs)
                        : QStringLiteral("no connection within %1 ms").arg(m_owner.m_timeouts.connectMs);
    }
    return hop;
}

void QtHttpSubmitter::Transfer::answerRead(HttpExchange& hop) {
    hop.status = m_reader.status();
    QUrl redirectTo;
    const QByteArray location = m_reader.header("location");
    if (hop.status >= 300 && hop.status < 400 && !location.isEmpty())
        redirectTo = m_url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
    else if (hop.status == 200 || hop.status == 206)
        hop.body = m_reader.body();
    if (hop.status == 429 || hop.status == 503) {
        bool number = false;
        const int seconds = m_reader.header("retry-after").trimmed().toInt(&number);
        hop.retryAfterSeconds = number && seconds >= 0 ? seconds : -1;
    }
    if (m_reader.reusable() && !m_ended && m_socket->state() == QAbstractSocket::ConnectedState)
        m_owner.m_kept.keep(std::move(m_socket), m_origin, KeepAliveMs(m_reader.header("keep-alive")));
    else
        m_socket.reset();
    hopEnded(hop, redirectTo);
}

void QtHttpSubmitter::Transfer::hopEnded(const HttpExchange& hop, const QUrl& redirectTo) {
    const bool answered = m_result.answered || hop.answered;
    const bool sent = m_result.requestSent || hop.requestSent;
    m_result = hop;
    m_result.answered = answered;
    m_result.requestSent = sent;
    m_result.withheld = hop.withheld && !sent;
    if (!redirectTo.isValid()) {
        complete();
        return;
    }
    // Never from a secure address to a plain one, and not for ever.
    const bool lessSafe = IsSecure(m_url) && !IsSecure(redirectTo);
    if (lessSafe || ++m_hops > kMaxRedirects || left() <= 0) {
        complete();
        return;
    }
    // As browsers do: 303, and 301 or 302 after a POST, go on as a GET; 307 and 308 keep the
    // method and the form.
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && !m_form.isEmpty()))
        m_form.clear();
    m_url = redirectTo;
    startHop();
}

void QtHttpSubmitter::Transfer::complete() {
    if (ExchangeDone done = std::exchange(m_done, nullptr))
        done(m_result);
}

} // namespace smsc::gateway
