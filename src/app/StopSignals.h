#pragma once

#include <atomic>
#include <thread>

namespace smsc::app {

// How long a stop may take before the process ends without waiting further (status 1, with a log
// line): a cycle stuck in a driver call must not hold a stop for ever. Until the settings are
// known, kStopGraceSeconds.
inline constexpr unsigned kStopGraceSeconds = 10;

// The grace a stop needs to let the exchange under way end as the settings allow: the gateway's
// wait, then the booking's database call, and a margin.
unsigned StopGraceSeconds(int gatewayWaitMs, int commandTimeoutSeconds);

// SIGTERM, SIGINT and SIGHUP for a process without a window, while an object lives. The first signal
// becomes a byte on stopRequests(), which the event loop reads and answers with an orderly stop; a
// second signal, or the grace period without the process ending, ends it at once with status 1
// and a line saying which. The handler itself only writes to sockets: a signal may land in the
// middle of a log line, and stdio is flushed by a thread of ours, never inside the handler, and
// only when no other thread holds it: a writer stuck on a pipe nobody reads must not hold the end
// of the process.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ok() const { return m_ok; }
    // The grace period of a stop asked for from now on.
    void setGrace(unsigned seconds) { m_graceSeconds = seconds; }
    // Readable once a stop has been asked for.
    int stopRequests() const;

private:
    void watch();

    bool m_ok = false;
    std::atomic<unsigned> m_graceSeconds{kStopGraceSeconds};
    std::thread m_watchdog;
};

} // namespace smsc::app
