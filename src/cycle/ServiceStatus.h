#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>

namespace smsc::cycle {

// Observations in buckets, as a Prometheus histogram counts them.
class Histogram {
public:
    static constexpr std::array<double, 9> kBounds{0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 60};
    void observe(double seconds);
    // Prometheus text lines of the histogram named name.
    QByteArray exposition(const char* name, const char* help) const;

private:
    std::array<quint64, kBounds.size()> m_counts{}; // per bucket, not cumulative
    quint64 m_count = 0;
    double m_sum = 0;
};

// What the centre did since it started, for the operator (tray tooltip, headless summary) and for
// monitoring. Counted where the outcome is booked: a message counts once its booking committed.
struct ServiceStatus {
    enum class Outcome {
        None,
        Completed,
        StoreUnreachable,
        StoreError,
        StoppedSending,
        GatewayUnreachable,
        WaitingForTurn,
        NoAccount,
        BookingFailed,     // an outcome could not be booked: the cycle stopped sending
        GatewayNoAnswer,   // the gateway answered no request of the cycle within the wait
        JournalUnwritable, // no acceptance could be remembered: nothing was submitted
        AccountRefused,    // the gateway refused the account itself (user name, password, ...)
        ClaimTableMissing  // sharing the queue without the table SMSClaim: nothing can be sent
    };

    quint64 sent = 0;            // messages the gateway accepted, booked with Status 2
    quint64 failed = 0;          // refused with no retry left, booked with Status -1
    quint64 retrying = 0;        // refused and kept in the queue for another try
    quint64 received = 0;        // messages from mobile users stored
    quint64 databaseErrors = 0;  // the store could not be reached, read or written
    quint64 gatewayFailures = 0; // submissions that got no usable answer
    quint64 gatewayTimeouts = 0; // submissions written and left unanswered: possibly sent
    // The last submission could not reach the gateway at all; cleared by one that reaches it.
    bool gatewayUnreachable = false;
    quint64 inboundFailures = 0; // inbox fetches that stored nothing: no answer, too large, not stored
    QString lastInboundProblem;  // why the last inbox fetch stored nothing; empty when it was fine
    quint64 inboundWaiting = 0;  // fetched messages kept in the inbound journal, not stored yet
    quint64 bookingsAside = 0;   // acceptances the store refused to book for good, kept aside
    quint64 inboundAside = 0;    // fetched messages the store refused for good, put in a file aside
    // The gateway refused the account on the last submission; cleared once a message is accepted.
    QString accountRefused;
    QString accountProblem; // why the store's account cannot be used (missing row or fields); empty when it can
    QString waitingFor;     // while another centre holds the store: what holds it, as the waiting line says
    Histogram gatewaySeconds;    // one submission, redirections included
    Histogram cycleSeconds;      // one dispatch cycle inside the sending window
    bool running = false;
    QDateTime stoppedAt; // when the service was last stopped; invalid while it runs
    QString outsideSendingHours; // set while ticks fall outside the sending window: why none runs

    QDateTime lastCycle; // when the last dispatch cycle ended
    Outcome lastOutcome = Outcome::None;
    QDateTime lastSuccess; // when the last dispatch cycle that reached the store ended

    // Why the centre does not send as it should, in the summary's words; empty while it does:
    // the last cycle reached the store, found an account, booked what it sent and heard from the
    // gateway, the gateway is reachable and takes the account, and no booking is kept aside.
    QString problem() const;
    bool healthy() const { return problem().isEmpty(); }
};

QString OutcomeText(ServiceStatus::Outcome outcome);

// The state of a stopped service: "已停止（自" the time "）".
QString StoppedText(const QDateTime& since);

// One line: the counts and the last dispatch cycle with its outcome; first "已停止（自…）" while
// the service is stopped.
QString StatusSummary(const ServiceStatus& status);

// The Prometheus text format of everything above.
QByteArray MetricsText(const ServiceStatus& status);

} // namespace smsc::cycle
