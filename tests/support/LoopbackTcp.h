#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace smsc::test {

// The states of a TCP connection as /proc/net/tcp codes them.
inline constexpr char kEstablished[] = "01"; // open both ways; one the peer closed is in CLOSE_WAIT
inline constexpr char kSynSent[] = "02";     // in its handshake

// Connections of this machine towards the loopback port that are in that state.
inline int ConnectionsTo(int port, const char* state) {
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray remote = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int n = 0;
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[2].endsWith(remote) && f[3] == state)
            ++n;
    }
    return n;
}

} // namespace smsc::test
