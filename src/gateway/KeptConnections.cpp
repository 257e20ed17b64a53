#include "gateway/KeptConnections.h"

#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <climits>
#include <poll.h>

namespace smsc::gateway {

bool StillOpen(QTcpSocket& socket) {
    if (socket.state() != QAbstractSocket::ConnectedState)
        return false;
    // What a buffered (secure) socket read ahead; an unbuffered one keeps nothing of its own.
    if (!socket.openMode().testFlag(QIODevice::Unbuffered) && socket.bytesAvailable() > 0)
        return false;
    pollfd watch{int(socket.socketDescriptor()), POLLIN | POLLRDHUP, 0};
    return watch.fd >= 0 && ::poll(&watch, 1, 0) == 0;
}

void Close(QTcpSocket& socket) {
    QObject::disconnect(&socket, &QAbstractSocket::disconnected, nullptr, nullptr);
    socket.abort();
}

KeptConnections::KeptConnections(std::function<void(std::unique_ptr<QTcpSocket>)> dispose)
    : m_dispose(std::move(dispose)) {}

KeptConnections::~KeptConnections() {
    for (Idle& idle : m_idle)
        Close(*idle.socket);
}

int KeptConnections::idleCloseMs(const QString& origin) const {
    const auto it = m_idleCloseMs.find(origin);
    return it == m_idleCloseMs.end() ? -1 : int(std::min<qint64>(it->second, INT_MAX));
}

void KeptConnections::learn(const QString& origin, qint64 idleMs) {
    const auto it = m_idleCloseMs.find(origin);
    if (it == m_idleCloseMs.end() || idleMs < it->second)
        m_idleCloseMs[origin] = std::max<qint64>(0, idleMs);
}

void KeptConnections::closeSeen(const QString& origin, qint64 idleMs) {
    const auto it = m_closesSeen.find(origin);
    if (it == m_closesSeen.end() || idleMs < it->second)
        m_closesSeen[origin] = std::max<qint64>(0, idleMs);
}

void KeptConnections::gatewayAlive(const QString& origin) {
    if (const auto it = m_closesSeen.find(origin); it != m_closesSeen.end()) {
        learn(origin, it->second);
        m_closesSeen.erase(it);
    }
}

void KeptConnections::gatewayGone(const QString& origin) {
    m_closesSeen.erase(origin);
}

bool KeptConnections::reusable(const QString& origin, qint64 idleMs) const {
    // Half the gateway's idle time-out: a fresh connection costs one handshake, a request the
    // gateway takes as it closes costs a message of unknown fate.
    const int closesAfter = idleCloseMs(origin);
    return idleMs < kMaxIdleMs && (closesAfter < 0 || 2 * idleMs < closesAfter);
}

void KeptConnections::unlearnIfWrong(const QString& origin, qint64 idleMs) {
    // Open long after the gateway was thought to close it: what was learned was wrong (a restart
    // of the gateway between two requests reads as its idle close). Learned anew.
    if (const int closesAfter = idleCloseMs(origin);
        closesAfter >= 0 && idleMs > 2 * qint64(closesAfter) + kUnlearnMarginMs)
        m_idleCloseMs.erase(origin);
}

std::unique_ptr<QTcpSocket> KeptConnections::take(const QString& origin, QElapsedTimer* since) {
    // The most recently used first: the one least likely to have been closed by the peer.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (it->origin != origin || it->thread != QThread::currentThread())
            continue;
        std::unique_ptr<QTcpSocket> socket = std::move(it->socket);
        const QElapsedTimer idleSince = it->since;
        m_idle.erase(std::next(it).base());
        QObject::disconnect(socket.get(), &QAbstractSocket::disconnected, nullptr, nullptr); // ours now
        const bool open = StillOpen(*socket);
        if (open)
            unlearnIfWrong(origin, idleSince.elapsed());
        else
            closeSeen(origin, idleSince.elapsed());
        if (open && reusable(origin, idleSince.elapsed())) {
            *since = idleSince;
            return socket;
        }
        socket->abort();
        m_dispose(std::move(socket));
        return take(origin, since); // that one is gone; try the next
    }
    return nullptr;
}

void KeptConnections::keep(std::unique_ptr<QTcpSocket> socket, const QString& origin, qint64 keepAliveMs) {
    if (keepAliveMs >= 0)
        learn(origin, keepAliveMs);
    int kept = 0;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        const bool sameHost = it->origin == origin;
        if (it->since.hasExpired(kMaxIdleMs) || (sameHost && ++kept >= kMaxIdlePerHost)) {
            Close(*it->socket);
            m_dispose(std::move(it->socket));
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

void KeptConnections::drop(int idleMs) {
    const auto dropped = [idleMs](const Idle& idle) {
        return idle.thread == QThread::currentThread() && (idleMs <= 0 || idle.since.hasExpired(idleMs));
    };
    for (Idle& idle : m_idle)
        if (dropped(idle)) {
            Close(*idle.socket);
            m_dispose(std::move(idle.socket));
        }
    std::erase_if(m_idle, [](const Idle& idle) { return !idle.socket; });
}

} // namespace smsc::gateway
