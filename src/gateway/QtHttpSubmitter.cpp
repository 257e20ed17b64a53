#include "gateway/QtHttpSubmitter.h"

#include "gateway/HttpResponseReader.h"

#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <optional>
#include <poll.h>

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

// A kept connection the peer has not closed meanwhile: nothing has arrived on it, not even the end
// of the connection, which the event loop may not have seen yet.
bool StillOpen(QTcpSocket& socket) {
    if (socket.state() != QAbstractSocket::ConnectedState)
        return false;
    // What a buffered (secure) socket read ahead; an unbuffered one keeps nothing of its own.
    if (!socket.openMode().testFlag(QIODevice::Unbuffered) && socket.bytesAvailable() > 0)
        return false;
    pollfd watch{int(socket.socketDescriptor()), POLLIN | POLLRDHUP, 0};
    return watch.fd >= 0 && ::poll(&watch, 1, 0) == 0;
}

// Why a secure connection could not be made, in words that name the fix; Qt's own words after it.
QString TlsFailureText(const QList<QSslError>& errors, const QString& qtReason) {
    const auto has = [&errors](std::initializer_list<QSslError::SslError> kinds) {
        return std::any_of(errors.cbegin(), errors.cend(), [&kinds](const QSslError& e) {
            return std::find(kinds.begin(), kinds.end(), e.error()) != kinds.end();
        });
    };
    QString cause;
    if (has({QSslError::CertificateExpired, QSslError::CertificateNotYetValid}))
        cause = QStringLiteral("网关的证书已过期或尚未生效（请网关更换证书，并检查本机时间）");
    else if (has({QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
                  QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
                  QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted,
                  QSslError::InvalidCaCertificate, QSslError::CertificateRejected}))
        cause = QStringLiteral(
            "网关的证书不受信任（签发它的CA不在信任列表中：私有CA请在设置GatewayCaFile中指定其证书文件）");
    else if (has({QSslError::HostNameMismatch}))
        cause = QStringLiteral("网关的证书不是为该地址签发的（证书上的名称与短信网关地址的主机名不符）");
    else if (errors.isEmpty())
        cause = QStringLiteral("与网关的TLS握手被拒绝（双方没有共同支持的协议版本或加密方式？）");
    else
        cause = QStringLiteral("网关的证书未通过验证");
    return cause + QStringLiteral("：") + qtReason;
}

// A proxy that did not take the request on to the gateway: what it answered, and the fix.
QString ProxyRefusalText(const ProxyServer& proxy, int status, const QByteArray& reason) {
    // The proxy's own words, a line of them at most.
    const QString answer =
        QString::number(status) + QLatin1Char(' ') + QString::fromLatin1(reason.left(120)).simplified();
    // 407, or 401 as some proxies (tinyproxy) answer a wrong login.
    if (status == 407 || status == 401)
        return QStringLiteral("代理服务器%1要求登录（%2）：请在GatewayProxy中写明用户名和密码"
                              "（http://用户名:密码@主机:端口），或检查它们")
            .arg(proxy.shown(), answer);
    return QStringLiteral("代理服务器%1没有连到网关，它回答：%2").arg(proxy.shown(), answer);
}

// Closes a kept connection from this side, which says nothing of the gateway's idle time-out.
void Close(QTcpSocket& socket) {
    QObject::disconnect(&socket, &QAbstractSocket::disconnected, nullptr, nullptr);
    socket.abort();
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

// One submission: its hops (redirections), and on each hop at most two attempts, the second only
// on a fresh connection when a kept one turned out closed before any byte of the request left.
// Everything happens in the handlers of its socket's signals and its two timers; whatever ends
// an attempt is settled in a queued call, never inside the socket's own signal.
class QtHttpSubmitter::Transfer : public QObject {
public:
    Transfer(QtHttpSubmitter& owner, QUrl url, QByteArray form, qint64 maxReplyBytes, ExchangeDone done,
             BodySink sink, BeforeWrite beforeWrite)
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
    ~Transfer() override {
        if (m_socket) {
            QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
            m_socket->abort();
            m_owner.dispose(std::move(m_socket));
        }
    }

    void begin() {
        m_started.start();
        startHop();
    }
    // The submission ended without a request (a bad address): said from the event loop all the same.
    void fail(const QString& error) {
        m_result.error = error;
        QMetaObject::invokeMethod(
            this, [this] { complete(); }, Qt::QueuedConnection);
    }

private:
    bool settled() const {
        return m_reader.state() == HttpResponseReader::State::Done ||
               m_reader.state() == HttpResponseReader::State::Failed;
    }
    qint64 left() const { return m_owner.m_timeouts.waitMs - m_started.elapsed(); }

    void startHop() {
        m_proxy = m_owner.m_proxy.forUrl(m_url);
        m_origin = OriginOf(m_url);
        if (m_proxy)
            m_origin += QLatin1String(" via ") + m_proxy->shown();
        m_request = RequestText(m_url, m_form, m_proxy && !IsSecure(m_url) ? &*m_proxy : nullptr);
        m_attempt = 0;
        startAttempt();
    }

    void startAttempt() {
        m_idleMs = -1;
        m_idleSince.invalidate();
        m_socket = m_attempt == 0 ? m_owner.takeIdle(m_origin, &m_idleSince) : nullptr;
        m_reused = m_socket != nullptr;
        m_taken.start();
        if (!m_reused) {
            if (IsSecure(m_url) && !QSslSocket::supportsSsl()) {
                m_result.error = QStringLiteral("no TLS support");
                QMetaObject::invokeMethod(
                    this, [this] { complete(); }, Qt::QueuedConnection);
                return;
            }
            m_socket = IsSecure(m_url) ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
            // A secure socket's answer is read as it comes, never more than this ahead of the reader.
            m_socket->setReadBufferSize(64 * 1024);
            ++m_owner.m_opened;
        }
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

        QTcpSocket* socket = m_socket.get();
        connect(socket, &QIODevice::readyRead, this, [this] { drain(false); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] { gone(); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { gone(); });
        const QString host = m_proxy ? m_proxy->host : m_url.host();
        const quint16 port = m_proxy ? m_proxy->port : quint16(PortOf(m_url));
        if (m_reused) {
            send();
        } else if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
            // Verified always (Qt's default for a client): the peer's chain against the trusted
            // CAs, its name against the address's host, its dates against the clock.
            if (!m_owner.m_trusted.isEmpty()) {
                QSslConfiguration config = secure->sslConfiguration();
                config.setCaCertificates(m_owner.m_trusted);
                secure->setSslConfiguration(config);
            }
            m_sslErrors.clear();
            connect(secure, &QSslSocket::sslErrors, this,
                    [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
            connect(secure, &QSslSocket::encrypted, this, [this] { send(); });
            if (m_proxy) {
                // Through the proxy's tunnel, the certificate still verified against the gateway's name.
                secure->setPeerVerifyName(m_url.host());
                connect(secure, &QAbstractSocket::connected, this, [this] { askTunnel(); });
                secure->connectToHost(host, port);
            } else {
                secure->connectToHostEncrypted(host, port);
            }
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

    // The connection is ready: the request goes once the caller lets it.
    void send() {
        if (!std::exchange(m_ready, true) && !m_reused)
            m_owner.gatewayAlive(m_origin);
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

    // The caller's answer; the attempt under way may have ended meanwhile, or be another one.
    void opened(bool write) {
        m_gate = write ? Gate::Open : Gate::Closed;
        if (std::exchange(m_readyToWrite, false) && !m_over)
            send();
    }

    void write() {
        if (m_reused) {
            // Kept waiting for the caller meanwhile: a kept connection now too near the gateway's
            // idle time-out, or closed, is not written on; the request goes on a fresh one.
            // Polled again only when it was taken long enough ago for a close to have come in.
            m_idleMs = m_idleSince.elapsed();
            const bool open = m_taken.nsecsElapsed() < 1000000 || StillOpen(*m_socket);
            if (!open)
                m_owner.closeSeen(m_origin, m_idleMs);
            if (!open || !m_owner.reusable(m_origin, m_idleMs)) {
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

    // A tunnel through the proxy to the secure gateway: its TLS handshake starts once the proxy
    // said yes.
    void askTunnel() {
        m_tunnel = Tunnel::Asked;
        const QByteArray gateway = HostText(m_url) + ':' + QByteArray::number(PortOf(m_url));
        QByteArray ask = "CONNECT " + gateway + " HTTP/1.1\r\nHost: " + gateway + "\r\n";
        if (!m_proxy->authorization.isEmpty())
            ask += "Proxy-Authorization: " + m_proxy->authorization + "\r\n";
        m_socket->write(ask + "\r\n");
    }

    // The proxy's answer to CONNECT: nothing follows it until the handshake starts.
    void tunnelAnswered() {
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

    // Reads what arrived; an unbuffered socket learns here that the peer ended the connection.
    // A megabyte at most a round while the connection lasts: the rest says it is there again once
    // the program's other events had their turn, so a large answer never stands the window still.
    void drain(bool all) {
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

    // A streamed answer's body: only that of the answer that counts (a 200), never a redirection's.
    void stream(const char* data, qsizetype size) {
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

    // A streamed body read to its end is said so at once: whatever ends the program next, the sink
    // knows that it holds all of it.
    void bodyEnded() {
        if (m_bodyBegun && m_sink.ends && m_reader.state() == HttpResponseReader::State::Done &&
            !std::exchange(m_bodyEndSaid, true))
            m_sink.ends();
    }

    // The answer is whole, and its connection goes back to the kept ones as it is.
    bool keepsConnection() const {
        const int status = m_reader.status();
        return m_reader.state() == HttpResponseReader::State::Done && m_reader.reusable() && !m_ended &&
               (status < 300 || status >= 400) && m_socket->state() == QAbstractSocket::ConnectedState;
    }

    void gone() {
        drain(true);
        if (!m_ended)
            end();
    }

    // The connection ended: a body that runs to its end is complete only if the peer closed it.
    void end() {
        m_ended = true;
        if (!settled() && m_written && m_socket->error() == QAbstractSocket::RemoteHostClosedError)
            m_reader.finish();
        bodyEnded();
        over();
    }

    void over() {
        if (m_over)
            return;
        m_over = true;
        QMetaObject::invokeMethod(
            this, [this] { attemptEnded(); }, Qt::QueuedConnection);
    }

    void attemptEnded() {
        m_waitLimit.stop();
        m_progressLimit.stop();
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        if (!m_reused && !m_ready) // refused, reset or silent: the closes seen before tell nothing
            m_owner.gatewayGone(m_origin);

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
        if (m_proxy && !IsSecure(m_url) && m_reader.state() == HttpResponseReader::State::Done &&
            m_reader.status() == 407) {
            // The proxy wants a login: it took the request no further.
            hop.answered = false;
            hop.requestSent = false;
            hop.error = ProxyRefusalText(*m_proxy, 407, "Proxy Authentication Required");
        } else if (m_reader.state() == HttpResponseReader::State::Done) {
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
                m_owner.keepIdle(std::move(m_socket), m_origin, KeepAliveMs(m_reader.header("keep-alive")));
            else
                m_socket.reset();
            hopEnded(hop, redirectTo);
            return;
        }
        // A kept connection that ended under a request without answering it: the gateway closed it
        // for its idle time, at most as long as this one had waited.
        if (m_reused && m_ended && !m_reader.answered() && m_idleMs >= 0)
            m_owner.closeSeen(m_origin, m_idleMs);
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

    // What one hop brought: the submission's answer, or the next hop's address. The answer's
    // fields are the last hop's; answered and sent hold for any of them.
    void hopEnded(const HttpExchange& hop, const QUrl& redirectTo) {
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

    // The last thing this object does: its owner may delete it in done.
    void complete() {
        if (ExchangeDone done = std::exchange(m_done, nullptr))
            done(m_result);
    }

    QtHttpSubmitter& m_owner;
    QUrl m_url;
    QByteArray m_form;
    qint64 m_maxReplyBytes;
    ExchangeDone m_done;
    BodySink m_sink; // where a 200 answer's body goes, when it takes bytes, in place of the result
    // Its ready gate asked once when the first connection is ready (Ask), then its answer awaited
    // (Waiting) and kept for the attempts and hops that follow; its writing asked once, right
    // before the first byte.
    BeforeWrite m_beforeWrite;
    enum class Gate { Ask, Waiting, Open, Closed } m_gate;
    bool m_readyToWrite = false; // this attempt's connection is ready and waits for the answer
    bool m_bodyBegun = false;    // some of it went there
    bool m_bodyEndSaid = false;
    QElapsedTimer m_started;
    QTimer m_waitLimit;     // the whole submission
    QTimer m_progressLimit; // until the request is written: the connect limit; then the longest silence
    int m_hops = 0;
    QString m_origin;
    QByteArray m_request;
    int m_attempt = 0;
    std::unique_ptr<QTcpSocket> m_socket;
    bool m_reused = false;
    QElapsedTimer m_idleSince;          // since when the kept connection of this attempt was idle
    QElapsedTimer m_taken;              // since this attempt's connection was taken (and found open)
    QList<QSslError> m_sslErrors;       // what the verification of a secure connection found
    std::optional<ProxyServer> m_proxy; // what this hop goes through
    // A secure gateway's tunnel through the proxy: asked for (CONNECT), then open.
    enum class Tunnel { None, Asked, Open } m_tunnel = Tunnel::None;
    QByteArray m_tunnelAnswer;
    QString m_proxyRefusal; // the proxy said no, or something that is no answer
    qint64 m_idleMs = -1;   // how long it had been when the request was written on it
    HttpResponseReader m_reader;
    bool m_written = false;    // the request was handed to the connection
    bool m_nothingSent = true; // not a byte of it left this side
    bool m_ready = false;      // this attempt's connection was ready for the request
    bool m_ended = false;      // the connection ended or failed
    bool m_over = false;       // this attempt has ended: an answer, the end of the connection, or a limit
    HttpExchange m_result;
};

QtHttpSubmitter::QtHttpSubmitter() = default;
QtHttpSubmitter::QtHttpSubmitter(Timeouts timeouts) : m_timeouts(timeouts) {}
QtHttpSubmitter::~QtHttpSubmitter() {
    m_completing = 0;
    m_transfers.clear();
    m_spent.clear();
    m_doomed.clear();
    for (Idle& idle : m_idle)
        Close(*idle.socket);
}

QString QtHttpSubmitter::setCaFile(const QString& path) {
    m_trusted.clear();
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取GatewayCaFile设置的CA证书文件%1：%2，只信任系统的CA")
            .arg(path, file.errorString());
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        return QStringLiteral("GatewayCaFile设置的文件%1中没有PEM格式的证书，只信任系统的CA").arg(path);
    m_trusted = QSslConfiguration::systemCaCertificates() + certificates;
    return {};
}

void QtHttpSubmitter::dispose(std::unique_ptr<QTcpSocket> socket) {
    if (m_completing > 0)
        m_doomed.push_back(std::move(socket));
}

int QtHttpSubmitter::idleCloseMs(const QString& origin) const {
    const auto it = m_idleCloseMs.find(origin);
    return it == m_idleCloseMs.end() ? -1 : int(std::min<qint64>(it->second, INT_MAX));
}

void QtHttpSubmitter::learnIdleClose(const QString& origin, qint64 idleMs) {
    const auto it = m_idleCloseMs.find(origin);
    if (it == m_idleCloseMs.end() || idleMs < it->second)
        m_idleCloseMs[origin] = std::max<qint64>(0, idleMs);
}

void QtHttpSubmitter::closeSeen(const QString& origin, qint64 idleMs) {
    const auto it = m_closesSeen.find(origin);
    if (it == m_closesSeen.end() || idleMs < it->second)
        m_closesSeen[origin] = std::max<qint64>(0, idleMs);
}

void QtHttpSubmitter::gatewayAlive(const QString& origin) {
    if (const auto it = m_closesSeen.find(origin); it != m_closesSeen.end()) {
        learnIdleClose(origin, it->second);
        m_closesSeen.erase(it);
    }
}

void QtHttpSubmitter::gatewayGone(const QString& origin) {
    m_closesSeen.erase(origin);
}

bool QtHttpSubmitter::reusable(const QString& origin, qint64 idleMs) const {
    // Half the gateway's idle time-out: a fresh connection costs one handshake, a request the
    // gateway takes as it closes costs a message of unknown fate.
    const int closesAfter = idleCloseMs(origin);
    return idleMs < kMaxIdleMs && (closesAfter < 0 || 2 * idleMs < closesAfter);
}

std::unique_ptr<QTcpSocket> QtHttpSubmitter::takeIdle(const QString& origin, QElapsedTimer* since) {
    // The most recently used first: the one least likely to have been closed by the peer.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (it->origin != origin || it->thread != QThread::currentThread())
            continue;
        std::unique_ptr<QTcpSocket> socket = std::move(it->socket);
        const QElapsedTimer idleSince = it->since;
        m_idle.erase(std::next(it).base());
        QObject::disconnect(socket.get(), &QAbstractSocket::disconnected, nullptr, nullptr); // ours now
        const bool open = StillOpen(*socket);
        if (!open)
            closeSeen(origin, idleSince.elapsed());
        else if (const int closesAfter = idleCloseMs(origin);
                 closesAfter >= 0 && idleSince.elapsed() > 2 * closesAfter + kUnlearnMarginMs)
            // Open long after the gateway was thought to close it: what was learned was wrong (a
            // restart of the gateway between two requests reads as its idle close). Learned anew.
            m_idleCloseMs.erase(origin);
        if (open && reusable(origin, idleSince.elapsed())) {
            *since = idleSince;
            return socket;
        }
        socket->abort();
        dispose(std::move(socket));
        return takeIdle(origin, since); // that one is gone; try the next
    }
    return nullptr;
}

void QtHttpSubmitter::keepIdle(std::unique_ptr<QTcpSocket> socket, const QString& origin,
                               qint64 keepAliveMs) {
    if (keepAliveMs >= 0)
        learnIdleClose(origin, keepAliveMs);
    int kept = 0;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        const bool sameHost = it->origin == origin;
        if (it->since.hasExpired(kMaxIdleMs) || (sameHost && ++kept >= kMaxIdlePerHost)) {
            Close(*it->socket);
            dispose(std::move(it->socket));
            it = m_idle.erase(it);
        } else {
            ++it;
        }
    }
    Idle idle{std::move(socket), origin, QThread::currentThread(), {}};
    idle.since.start();
    // The gateway closing it while it waits says how long the gateway keeps an idle connection.
    QObject::connect(idle.socket.get(), &QAbstractSocket::disconnected, idle.socket.get(),
                     [this, origin, since = idle.since] { closeSeen(origin, since.elapsed()); });
    m_idle.push_back(std::move(idle));
}

std::unique_ptr<QtHttpSubmitter::Transfer> QtHttpSubmitter::makeTransfer(const QByteArray& request,
                                                                         qint64 maxReplyBytes,
                                                                         ExchangeDone done, BodySink sink,
                                                                         BeforeWrite beforeWrite) {
    const qsizetype question = request.indexOf('?');
    QByteArray address = question < 0 ? request : request.left(question);
    QByteArray form = question < 0 ? QByteArray() : request.mid(question + 1);
    if (!address.contains("://"))
        address.prepend("http://");
    QUrl url(QString::fromUtf8(address), QUrl::TolerantMode);
    auto transfer = std::make_unique<Transfer>(*this, url, std::move(form), maxReplyBytes, std::move(done),
                                               std::move(sink), std::move(beforeWrite));
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 && !IsSecure(url)))
        transfer->fail(QStringLiteral("not an http or https address"));
    else
        transfer->begin();
    return transfer;
}

quint64 QtHttpSubmitter::Start(const QByteArray& request, qint64 maxReplyBytes, ExchangeDone done,
                               BeforeWrite beforeWrite, BodySink sink) {
    const quint64 id = ++m_lastId;
    m_transfers[id] = makeTransfer(
        request, maxReplyBytes,
        [this, id, done = std::move(done)](const HttpExchange& e) {
            auto it = m_transfers.find(id);
            if (it != m_transfers.end()) {
                if (m_completing == 0) { // their handlers all returned long ago
                    m_spent.clear();
                    m_doomed.clear();
                }
                m_spent.push_back(std::move(it->second));
                m_transfers.erase(it);
            }
            struct Completing {
                int& depth;
                explicit Completing(int& d) : depth(++d) {}
                ~Completing() { --depth; }
            } completing(m_completing);
            if (done)
                done(e);
        },
        std::move(sink), std::move(beforeWrite));
    return id;
}

void QtHttpSubmitter::Abandon(quint64 id) {
    // Gone at once, with its socket and whatever it had queued for itself: never from inside one of
    // its own handlers, so nothing of it runs again, not even after this submitter is gone.
    m_transfers.erase(id);
}

void QtHttpSubmitter::setWaitMs(int ms) {
    m_timeouts.waitMs = std::max(1, ms);
    m_timeouts.receiveMs = m_timeouts.waitMs; // a slow gateway may stay silent for the whole wait
}

void QtHttpSubmitter::dropIdle(int idleMs) {
    const auto drop = [idleMs](const Idle& idle) {
        return idle.thread == QThread::currentThread() && (idleMs <= 0 || idle.since.hasExpired(idleMs));
    };
    for (Idle& idle : m_idle)
        if (drop(idle)) {
            Close(*idle.socket);
            dispose(std::move(idle.socket));
        }
    std::erase_if(m_idle, [](const Idle& idle) { return !idle.socket; });
}

} // namespace smsc::gateway
