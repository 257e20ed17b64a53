#pragma once

#include <QString>
#include <functional>

namespace smsc {
class Clock;
class LogSink;
namespace gateway {
class HttpSubmitter;
}
namespace store {
class DataSet;
class DbOperations;
} // namespace store
} // namespace smsc

namespace smsc::cycle {

struct ServiceStatus;
class CheckList;

// What the two cycles work with, handed in by the service so tests can stand in for the clock while
// everything else stays real.
struct CycleContext {
    store::DbOperations& db;
    // The account dataset the cycles and the test dialog share; each reader takes what it needs
    // from it right after opening it.
    store::DataSet& ADOCompany;
    gateway::HttpSubmitter& http;
    LogSink& log;
    const Clock& clock;
    // False once the service was stopped: the cycle ends after the row it is booking.
    std::function<bool()> keepGoing;
    // Counts of what was booked, and the last dispatch cycle's outcome.
    ServiceStatus& status;
    // What the operator must check with the gateway: written down before such rows are booked.
    CheckList& toCheck;
    // This centre, as the list names it.
    QString centre;
};

// What a cycle says of an error that was not one of its own kinds (not a std::exception).
inline QString UnrecognisedErrorText() {
    return QStringLiteral("周期中出现了无法识别的错误，本周期结束");
}

} // namespace smsc::cycle
