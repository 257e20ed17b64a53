#pragma once

#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTcpSocket;
class QThread;

namespace smsc::gateway {

// A kept connection the peer has not closed meanwhile: nothing has arrived on it, not even the end
// of the connection, which the event loop may not have seen yet.
bool StillOpen(QTcpSocket& socket);
// Closes a kept connection from this side, which says nothing of the gateway's idle time-out.
void Close(QTcpSocket& socket);

// The connections a gateway left open between requests, by origin ("http://host:port", and the
// proxy's when through one), and what was learned of how long the gateway keeps one idle.
class KeptConnections {
public:
    // Unused connections kept per origin (as many as requests may be in flight at once), and for
    // how long at most.
    static constexpr int kMaxIdlePerHost = 64;
    static constexpr int kMaxIdleMs = 60000;
    // A kept connection found open this much past twice the idle close learned unlearns it: well
    // beyond what a late close on a busy machine explains.
    static constexpr int kUnlearnMarginMs = 100;

    // dispose: where a connection let go of goes (it may be inside one of its own signals).
    explicit KeptConnections(std::function<void(std::unique_ptr<QTcpSocket>)> dispose);
    ~KeptConnections();
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    // A kept connection to origin that is still open and not near the gateway's idle time-out, or
    // null; since: since when it was idle.
    std::unique_ptr<QTcpSocket> take(const QString& origin, QElapsedTimer* since);
    // keepAliveMs: what the answer's Keep-Alive header announced, -1 when nothing.
    void keep(std::unique_ptr<QTcpSocket> socket, const QString& origin, qint64 keepAliveMs);
    // Closes those of this thread idle for longer than idleMs (all of them at 0).
    void drop(int idleMs);

    // Whether a kept connection idle this long may be written on.
    bool reusable(const QString& origin, qint64 idleMs) const;
    // See QtHttpSubmitter::idleCloseMs.
    int idleCloseMs(const QString& origin) const;
    // A connection of origin was closed after it was idle this long: the gateway's idle close, or
    // the gateway going away (an outage closes every connection). Learned only once a fresh
    // connection to origin was ready after it (gatewayAlive); forgotten when one could not be
    // made (gatewayGone).
    void closeSeen(const QString& origin, qint64 idleMs);
    void gatewayAlive(const QString& origin);
    void gatewayGone(const QString& origin);

private:
    struct Idle {
        std::unique_ptr<QTcpSocket> socket;
        QString origin;
        QThread* thread = nullptr;
        QElapsedTimer since;
    };
    // The gateway closes a connection of origin after it was idle this long, or said it would.
    void learn(const QString& origin, qint64 idleMs);
    // The kept connection is open: whether it shows that what was learned was wrong.
    void unlearnIfWrong(const QString& origin, qint64 idleMs);

    std::function<void(std::unique_ptr<QTcpSocket>)> m_dispose;
    std::vector<Idle> m_idle;
    std::map<QString, qint64> m_idleCloseMs; // by origin, see idleCloseMs
    std::map<QString, qint64> m_closesSeen;  // by origin, the shortest idle time of a close not learned yet
};

} // namespace smsc::gateway
