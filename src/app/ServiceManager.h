#pragma once

#include <QByteArray>
#include <chrono>

namespace smsc::app {

// The service manager's notification socket (systemd's sd_notify protocol, spoken without
// libsystemd): READY=1 once the centre runs, STATUS= with its state, WATCHDOG=1 from the event
// loop, STOPPING=1 at a stop. Does nothing when NOTIFY_SOCKET is not set.
class ServiceManager {
public:
    ServiceManager();
    bool active() const { return !m_socket.isEmpty(); }
    // Sends "KEY=value" lines, one datagram; false when it could not be sent.
    bool notify(const QByteArray& state) const;
    // How often WATCHDOG=1 is due: half the manager's WatchdogSec (WATCHDOG_USEC, when
    // WATCHDOG_PID is unset or names this process), or zero without a watchdog.
    std::chrono::milliseconds watchdogInterval() const { return m_watchdog; }

private:
    QByteArray m_socket; // the address; a leading '@' stands for the abstract namespace
    std::chrono::milliseconds m_watchdog{0};
};

} // namespace smsc::app
