#pragma once

#include <functional>

namespace smsc {
class Clock;
class LogSink;
namespace gateway {
class HttpSubmitter;
}
namespace store {
class DbOperations;
}
} // namespace smsc

namespace smsc::dispatch {

// What a cycle works with, handed in by the service so tests can stand in for the clock and the
// pause while everything else stays real.
struct CycleContext {
    store::DbOperations& db;
    gateway::HttpSubmitter& http;
    LogSink& log;
    const Clock& clock;
    // Waits the given milliseconds with the event loop running.
    std::function<void(int ms)> pause;
    // False once the service was stopped: the cycle ends after the row it is booking.
    std::function<bool()> keepGoing;
};

} // namespace smsc::dispatch
