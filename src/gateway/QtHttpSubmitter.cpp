#include "gateway/QtHttpSubmitter.h"

#include "gateway/HttpResponseReader.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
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

QByteArray RequestText(const QUrl& url, const QByteArray& form) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() >= 0 && url.port() != (IsSecure(url) ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    QByteArray text;
    text.reserve(256 + form.size());
    text += (form.isEmpty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: " + host +
            "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/5.0\r\n";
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

} // namespace

// One hop of a submission: its exchange, its status, and where a redirection points.
struct QtHttpSubmitter::Hop {
    HttpExchange exchange;
    QUrl redirectTo;
    int status = 0;
};

QtHttpSubmitter::QtHttpSubmitter() = default;
QtHttpSubmitter::QtHttpSubmitter(Timeouts timeouts) : m_timeouts(timeouts) {}
QtHttpSubmitter::~QtHttpSubmitter() = default;

std::unique_ptr<QTcpSocket> QtHttpSubmitter::takeIdle(const QString& origin) {
    // The most recently used first: the one least likely to have been closed by the peer.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (it->origin != origin || it->thread != QThread::currentThread())
            continue;
        std::unique_ptr<QTcpSocket> socket = std::move(it->socket);
        const bool fresh = !it->since.hasExpired(kMaxIdleMs);
        m_idle.erase(std::next(it).base());
        if (fresh && StillOpen(*socket))
            return socket;
        socket->abort();
        return takeIdle(origin); // that one is gone; try the next
    }
    return nullptr;
}

void QtHttpSubmitter::keepIdle(std::unique_ptr<QTcpSocket> socket, const QString& origin) {
    int kept = 0;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        const bool sameHost = it->origin == origin;
        if (it->since.hasExpired(kMaxIdleMs) || (sameHost && ++kept >= kMaxIdlePerHost)) {
            it->socket->abort();
            it = m_idle.erase(it);
        } else {
            ++it;
        }
    }
    Idle idle{std::move(socket), origin, QThread::currentThread(), {}};
    idle.since.start();
    m_idle.push_back(std::move(idle));
}

QtHttpSubmitter::Hop QtHttpSubmitter::transfer(const QUrl& url, const QByteArray& form, int waitMs,
                                               qint64 maxReplyBytes) {
    Hop hop;
    const QString origin = OriginOf(url);
    const QByteArray request = RequestText(url, form);
    QElapsedTimer started;
    started.start();

    // At most twice: the second time only on a fresh connection, when a kept one was found closed
    // before any of the request reached it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<QTcpSocket> socket = attempt == 0 ? takeIdle(origin) : nullptr;
        const bool reused = socket != nullptr;
        if (!reused) {
            if (IsSecure(url) && !QSslSocket::supportsSsl())
                return hop;
            socket = IsSecure(url) ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
            // A secure socket's answer is read as it comes, never more than this ahead of the reader.
            socket->setReadBufferSize(64 * 1024);
            ++m_opened;
        }

        HttpResponseReader reader(maxReplyBytes);
        bool written = false;    // the request was handed to the connection
        bool nothingSent = true; // not a byte of it left this side
        bool ended = false;      // the connection ended or failed
        bool over = false;       // the wait ends: an answer, the end of the connection, or a limit
        QObject guard;           // ends every connection below when this attempt is over
        QTimer waitLimit;
        waitLimit.setSingleShot(true);
        QObject::connect(&waitLimit, &QTimer::timeout, &guard, [&over] { over = true; });
        // Until the request is written: the connect limit; afterwards: the longest silence.
        QTimer progressLimit;
        progressLimit.setSingleShot(true);
        QObject::connect(&progressLimit, &QTimer::timeout, &guard, [&over] { over = true; });

        const auto settled = [&reader] {
            return reader.state() == HttpResponseReader::State::Done ||
                   reader.state() == HttpResponseReader::State::Failed;
        };
        // The connection ended: a body that runs to its end is complete only if the peer closed it.
        const auto end = [&] {
            ended = true;
            if (!settled() && written && socket->error() == QAbstractSocket::RemoteHostClosedError)
                reader.finish();
            over = true;
        };
        // Reads what arrived; an unbuffered socket learns here that the peer ended the connection.
        // A megabyte at most a round while the connection lasts: the rest says it is there again
        // once the program's other events had their turn, so a large answer never stands the
        // window still.
        const auto drain = [&](bool all) {
            char buffer[16 * 1024];
            qint64 n = 0;
            for (int round = 0; !settled() && (all || round < 64) && (n = socket->read(buffer, sizeof buffer)) > 0;
                 ++round)
                reader.feed(buffer, n);
            if (n < 0 || socket->state() == QAbstractSocket::UnconnectedState)
                end();
            else if (settled())
                over = true;
            else if (written)
                progressLimit.start(m_timeouts.receiveMs);
        };
        const auto send = [&] {
            if (!reused) // a request goes out whole at once, not held back for the last one's acknowledgement
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // An unbuffered socket writes at once and says -1 when the connection took nothing; a
            // buffered one only queues, so whatever happens next, the request may have left.
            nothingSent = socket->write(request) < 0;
            socket->flush();
            written = true;
            progressLimit.start(m_timeouts.receiveMs);
        };
        QObject::connect(socket.get(), &QIODevice::readyRead, &guard, [&drain] { drain(false); });
        const auto gone = [&] {
            drain(true);
            if (!ended)
                end();
        };
        QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &guard, gone);
        QObject::connect(socket.get(), &QAbstractSocket::disconnected, &guard, gone);

        if (reused) {
            send();
        } else if (auto* secure = qobject_cast<QSslSocket*>(socket.get())) {
            QObject::connect(secure, &QSslSocket::encrypted, &guard, send);
            secure->connectToHostEncrypted(url.host(), quint16(PortOf(url)));
        } else {
            QObject::connect(socket.get(), &QAbstractSocket::connected, &guard, send);
            // Unbuffered: written and read straight through, without Qt's buffers and the socket
            // notifier switching on and off for every request.
            socket->connectToHost(url.host(), quint16(PortOf(url)),
                                  QIODevice::ReadWrite | QIODevice::Unbuffered);
        }
        if (!written)
            progressLimit.start(m_timeouts.connectMs);
        const qint64 left = waitMs - started.elapsed();
        if (!settled() && !ended && left > 0) {
            waitLimit.start(int(left));
            // The events of the whole program go on meanwhile, a window's and a nested submission's
            // included; each round returns once something was handled.
            while (!over)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QObject::disconnect(socket.get(), nullptr, &guard, nullptr);

        hop.exchange.answered = reader.answered();
        hop.exchange.requestSent = written && !nothingSent;
        hop.exchange.tooLarge = reader.tooLong();
        bool announced = false;
        const qint64 length = reader.header("content-length").trimmed().toLongLong(&announced);
        hop.exchange.announcedBytes = announced ? length : -1;
        if (ended && socket->error() != QAbstractSocket::UnknownSocketError)
            hop.exchange.error = socket->errorString();
        else if (!settled())
            hop.exchange.error = written
                                     ? QStringLiteral("no answer within %1 ms").arg(m_timeouts.waitMs)
                                     : QStringLiteral("no connection within %1 ms").arg(m_timeouts.connectMs);
        if (reader.state() == HttpResponseReader::State::Done) {
            hop.status = reader.status();
            const QByteArray location = reader.header("location");
            if (hop.status >= 300 && hop.status < 400 && !location.isEmpty())
                hop.redirectTo = url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
            else if (hop.status == 200 || hop.status == 206)
                hop.exchange.body = reader.body();
            if (reader.reusable() && !ended && socket->state() == QAbstractSocket::ConnectedState)
                keepIdle(std::move(socket), origin);
            return hop;
        }
        socket->abort();
        // No byte of the request left this side: a kept connection that was closed meanwhile.
        if (!(reused && nothingSent && !reader.answered() && started.elapsed() < waitMs))
            return hop;
    }
    return hop;
}

HttpExchange QtHttpSubmitter::Exchange(const QByteArray& request, qint64 maxReplyBytes) {
    HttpExchange result;
    try {
        const qsizetype question = request.indexOf('?');
        QByteArray address = question < 0 ? request : request.left(question);
        QByteArray form = question < 0 ? QByteArray() : request.mid(question + 1);
        if (!address.contains("://"))
            address.prepend("http://");
        QUrl url(QString::fromUtf8(address), QUrl::TolerantMode);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 && !IsSecure(url))) {
            result.error = QStringLiteral("not an http or https address");
            return result;
        }

        QElapsedTimer started;
        started.start();
        for (int hops = 0;; ++hops) {
            Hop hop = transfer(url, form, m_timeouts.waitMs - int(started.elapsed()), maxReplyBytes);
            result.answered = result.answered || hop.exchange.answered;
            result.requestSent = result.requestSent || hop.exchange.requestSent;
            result.error = hop.exchange.error;
            result.tooLarge = hop.exchange.tooLarge;
            result.announcedBytes = hop.exchange.announcedBytes;
            if (!hop.redirectTo.isValid()) {
                result.body = hop.exchange.body;
                return result;
            }
            // Never from a secure address to a plain one, and not for ever.
            const bool lessSafe = IsSecure(url) && !IsSecure(hop.redirectTo);
            if (lessSafe || hops >= kMaxRedirects || started.elapsed() >= m_timeouts.waitMs)
                return result;
            // As browsers do: 303, and 301 or 302 after a POST, go on as a GET; 307 and 308 keep the
            // method and the form.
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && !form.isEmpty()))
                form.clear();
            url = hop.redirectTo;
        }
    } catch (...) {
        result.body.clear();
    }
    return result;
}

void QtHttpSubmitter::setWaitMs(int ms) {
    m_timeouts.waitMs = std::max(1, ms);
    m_timeouts.receiveMs = m_timeouts.waitMs; // a slow gateway may stay silent for the whole wait
}

void QtHttpSubmitter::dropIdle() {
    for (Idle& idle : m_idle)
        if (idle.thread == QThread::currentThread())
            idle.socket->abort();
    std::erase_if(m_idle, [](const Idle& idle) { return idle.thread == QThread::currentThread(); });
}

} // namespace smsc::gateway
