/*
 * Sends state lines to the socket named by NOTIFY_SOCKET and works out the watchdog interval. The
 * constructor reads the environment once; notify() opens and closes a socket of its own for each
 * message.
 */
#include "app/ServiceManager.h"

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace smsc::app {

ServiceManager::ServiceManager() : m_socket(qgetenv("NOTIFY_SOCKET")) {
    if (m_socket.size() >= qsizetype(sizeof(sockaddr_un::sun_path)) ||
        (!m_socket.startsWith('/') && !m_socket.startsWith('@')))
        m_socket.clear(); // nothing this side can reach
    bool usecOk = false, pidOk = false;
    const qint64 usec = qEnvironmentVariable("WATCHDOG_USEC").toLongLong(&usecOk);
    const qint64 pid = qEnvironmentVariable("WATCHDOG_PID").toLongLong(&pidOk);
    // Half the period, in milliseconds: 30000000 microseconds give 15000. The floor of 1 keeps a
    // tiny period from becoming zero, which means no watchdog.
    if (usecOk && usec > 0 && (!pidOk || pid == ::getpid()))
        m_watchdog = std::chrono::milliseconds(std::max<qint64>(1, usec / 2000));
}

bool ServiceManager::notify(const QByteArray& state) const {
    if (!active())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_socket.constData(), size_t(m_socket.size()));
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Counts the name without a terminator, since in an abstract address every counted byte
    // belongs to the name, even a zero.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(m_socket.size()));
    const bool sent = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length) == state.size();
    ::close(fd);
    return sent;
}

} // namespace smsc::app
