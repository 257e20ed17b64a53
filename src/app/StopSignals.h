#pragma once

#include <thread>

namespace smsc::app {

// How long a stop may take before the process ends without waiting further (status 1, with a log
// line): a cycle stuck in a driver call must not hold a stop for ever.
inline constexpr unsigned kStopGraceSeconds = 10;

// SIGTERM and SIGINT for a process without a window, while an object lives. The first signal
// becomes a byte on stopRequests(), which the event loop reads and answers with an orderly stop; a
// second signal, or kStopGraceSeconds without the process ending, ends it at once with status 1
// and a line saying which. The handler itself only writes to sockets: a signal may land in the
// middle of a log line, and stdio is flushed by a thread of ours, never inside the handler.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ok() const { return m_ok; }
    // Readable once a stop has been asked for.
    int stopRequests() const;

private:
    void watch();

    bool m_ok = false;
    std::thread m_watchdog;
};

} // namespace smsc::app
