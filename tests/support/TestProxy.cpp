/*
 * Passes HTTP requests and CONNECT tunnels from a client to the address it names, noting each
 * request line and login on the way. take() accepts connections, read() consumes the bytes a
 * client sends, and drop() closes the far side when the client leaves. The public settings are
 * looked at as requests and answers arrive, so a test can change them between requests.
 * TestProxyThread keeps such a proxy on a second thread and reaches it through blocking calls into
 * that thread.
 */
#include "support/TestProxy.h"

#include <QTcpSocket>
#include <QUrl>

namespace smsc::test {

struct TestProxy::Client {
    std::unique_ptr<QTcpSocket> socket;
    std::unique_ptr<QTcpSocket> upstream;
    // Bytes received and not yet handled; a header block cut short stays here until more arrives.
    QByteArray in;
    bool tunnel = false;
    // Bytes of the current request's body still to be passed on; 0 means that a header block comes
    // next.
    qint64 bodyLeft = 0;
};

TestProxy::TestProxy() {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] { take(); });
}

TestProxy::~TestProxy() = default;

QString TestProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void TestProxy::take() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        auto client = std::make_unique<Client>();
        // The socket is also a child of m_server. m_clients is declared after the server and so
        // destroyed before it, which deletes the socket once.
        client->socket.reset(socket);
        // The handlers may keep this pointer: the client lives on the heap, does not move when the
        // vector grows, and stays there until the proxy goes.
        Client* c = client.get();
        connect(socket, &QIODevice::readyRead, this, [this, c] { read(*c); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, c] { drop(*c); });
        m_clients.push_back(std::move(client));
    }
}

void TestProxy::drop(Client& client) {
    if (client.upstream)
        client.upstream->disconnectFromHost();
}

void TestProxy::read(Client& c) {
    c.in += c.socket->readAll();
    while (!c.in.isEmpty()) {
        if (c.tunnel || c.bodyLeft > 0) {
            // With 10 body bytes left and 14 in the buffer, 10 are passed on and 4 remain as the
            // start of the next request. A tunnel takes everything.
            const qint64 n = c.tunnel ? c.in.size() : std::min<qint64>(c.bodyLeft, c.in.size());
            c.upstream->write(c.in.left(n));
            c.in.remove(0, n);
            if (!c.tunnel)
                c.bodyLeft -= n;
            continue;
        }
        const qsizetype end = c.in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QList<QByteArray> lines = c.in.left(end).split('\n');
        c.in.remove(0, end + 4);
        for (QByteArray& line : lines)
            line = line.trimmed();
        const QList<QByteArray> request = lines.takeFirst().split(' ');
        if (request.size() != 3) {
            c.socket->abort();
            return;
        }
        QByteArray login;
        QList<QByteArray> headers;
        for (const QByteArray& line : lines) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            // The login is meant for the proxy, so it is noted and left out of the headers passed
            // on.
            if (name == "proxy-authorization")
                login = line.mid(line.indexOf(':') + 1).trimmed();
            else
                headers << line;
            if (name == "content-length")
                c.bodyLeft = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        // Noted before the refusal is decided, so refused requests count too.
        asked << QString::fromUtf8(request[0] + ' ' + request[1]);
        logins << login;
        const bool connectAsked = request[0] == "CONNECT";
        // A wrong login gives 407 whatever refuseWith says; with the right one, refuseWith still
        // applies.
        const int refusal = !wantedLogin.isEmpty() && login != wantedLogin ? 407 : refuseWith;
        if (refusal != 0) {
            const QByteArray page = "refused by the test proxy";
            c.socket->write("HTTP/1.1 " + QByteArray::number(refusal) + " Refused\r\n" +
                            (refusal == 407 ? "Proxy-Authenticate: Basic realm=\"test\"\r\n" : "") +
                            "Content-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page);
            c.in.clear();
            // Nothing of the refused request may be passed on: after a first request there is no
            // upstream yet to write its body to.
            c.bodyLeft = 0;
            c.socket->disconnectFromHost();
            return;
        }
        const QUrl target = connectAsked ? QUrl(QStringLiteral("//") + QString::fromUtf8(request[1]))
                                         : QUrl(QString::fromUtf8(request[1]));
        // Opened at the first request of a client connection and used again by the later ones.
        if (!c.upstream) {
            c.upstream = std::make_unique<QTcpSocket>();
            QTcpSocket* up = c.upstream.get();
            QTcpSocket* down = c.socket.get();
            connect(up, &QIODevice::readyRead, this, [this, up, down] {
                const QByteArray answer = up->readAll();
                if (answerAfterPassing == 0) {
                    down->write(answer);
                } else if (down->state() == QAbstractSocket::ConnectedState) {
                    // The state check lets this answer go out once: after disconnectFromHost() the
                    // later pieces of the gateway's answer are read and dropped.
                    down->write("HTTP/1.1 " + QByteArray::number(answerAfterPassing) +
                                " From The Front\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    down->disconnectFromHost();
                }
            });
            connect(up, &QAbstractSocket::disconnected, down, [down] { down->disconnectFromHost(); });
            up->connectToHost(target.host(), quint16(target.port(80)));
            if (!up->waitForConnected(2000)) {
                c.socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                c.socket->disconnectFromHost();
                return;
            }
        }
        // Bytes already received behind the CONNECT header stay in the buffer, and the next turn
        // of the loop sends them through the tunnel.
        if (connectAsked) {
            c.tunnel = true;
            c.bodyLeft = 0;
            c.socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
            continue;
        }
        QByteArray path = target.path(QUrl::FullyEncoded).toUtf8();
        if (target.hasQuery())
            path += '?' + target.query(QUrl::FullyEncoded).toUtf8();
        c.upstream->write(request[0] + ' ' + (path.isEmpty() ? "/" : path) + ' ' + request[2] + "\r\n" +
                          headers.join("\r\n") + "\r\n\r\n");
    }
}

TestProxyThread::TestProxyThread() {
    m_thread.start();
    m_there = new QObject;
    m_there->moveToThread(&m_thread);
    // Sockets belong to the thread that creates them, so the proxy is made on m_thread. The
    // blocking call also means that m_port is set before url() can be called.
    QMetaObject::invokeMethod(
        m_there,
        [this] {
            m_proxy = std::make_unique<TestProxy>();
            m_port = m_proxy->port();
        },
        Qt::BlockingQueuedConnection);
}

TestProxyThread::~TestProxyThread() {
    // The proxy has to be destroyed on its own thread while that thread's event loop still runs,
    // hence before quit().
    QMetaObject::invokeMethod(
        m_there,
        [this] {
            m_proxy.reset();
            m_there->deleteLater(); // as the thread ends
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Counts on the proxy's thread, so the list is not read while it grows. Calling this from that
// same thread would deadlock.
qsizetype TestProxyThread::askedCount() {
    qsizetype n = 0;
    QMetaObject::invokeMethod(
        m_there, [this, &n] { n = m_proxy->asked.size(); }, Qt::BlockingQueuedConnection);
    return n;
}

} // namespace smsc::test
