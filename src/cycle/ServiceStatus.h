#pragma once

#include "cycle/CheckList.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>

namespace smsc::cycle {

// Observations in buckets, as a Prometheus histogram counts them.
class Histogram {
public:
    static constexpr std::array<double, 9> kBounds{0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 60};
    void observe(double seconds);
    quint64 count() const { return m_count; }
    // Prometheus text lines of the histogram named name.
    QByteArray exposition(const char* name, const char* help) const;

private:
    std::array<quint64, kBounds.size()> m_counts{}; // per bucket, not cumulative
    quint64 m_count = 0;
    double m_sum = 0;
};

// Answer times of the gateway over the last hour, a minute at a time: how many, their sum and the
// longest of each minute, so that an hour of any traffic costs sixty slots.
class RecentAnswerTimes {
public:
    void observe(const QDateTime& at, double seconds);
    struct Summary {
        quint64 count = 0;
        double meanSeconds = 0;
        double maxSeconds = 0;
    };
    // The answers of the hour before `now`.
    Summary lastHour(const QDateTime& now) const;

private:
    struct Minute {
        qint64 minute = -1; // minutes since the epoch; -1: unused
        quint64 count = 0;
        double sum = 0;
        double max = 0;
    };
    std::array<Minute, 60> m_minutes{};
};

// The queue as one query of the dispatch cycle found it: the rows waiting (Status 0, younger than
// the age limit), those the cycle would read (due now), and how long the oldest of those has waited.
struct QueueFigures {
    bool known = false; // asked at the end of this centre's last turn; false while another sends
    qint64 waiting = 0;
    qint64 due = 0;
    qint64 oldestDueSeconds = 0; // 0 when none is due
    QDateTime at;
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
        ClaimTableMissing, // sharing the queue without the table SMSClaim: nothing can be sent
        GatewayTooFast     // the gateway answered nothing but "too fast" for minutes (a spent quota)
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
    quint64 inboundFailures = 0;   // inbox fetches that stored nothing: no answer, too large, not stored
    QString lastInboundProblem;    // why the last inbox fetch stored nothing; empty when it was fine
    quint64 inboundWaiting = 0;    // fetched messages kept in the inbound journal, not stored yet
    quint64 bookingsAside = 0;     // acceptances the store refused to book for good, kept aside
    QStringList bookingsAsideRows; // each of them: "SysNo n，短信ID id：the store's reason"
    quint64 inboundAside = 0;      // fetched messages the store refused for good, put in a file aside
    // Inbox answers that may have handed out replies the centre did not take (one that came after
    // the wait, one cut short or ended without an answer, a gateway's 502 to 504, one a crash
    // interrupted): how many since the start, the last one's time and words.
    quint64 inboundUnconfirmed = 0;
    QDateTime lastInboundUnconfirmed;
    QString inboundUnconfirmedText;
    // Rows booked as of unknown fate since the start: their request may have left and no answer
    // came back (the centre ended with it out, no answer in the wait, the connection ended).
    quint64 unknownFate = 0;
    // What the operator has yet to check with the gateway (those rows, and those inbox answers),
    // from every run of this centre until acknowledged; and the last acknowledgement.
    QList<CheckItem> toCheck;
    CheckedBy lastChecked;
    int rowsToCheck() const { return RowsIn(toCheck); }
    int inboxToCheck() const { return InboxAnswersIn(toCheck); }
    // The gateway refused the account on the last submission; cleared once a message is accepted.
    QString accountRefused;
    QString
        accountProblem; // why the store's account cannot be used (missing row or fields); empty when it can
    QString waitingFor; // while another centre holds the store: what holds it, as the waiting line says
    Histogram gatewaySeconds; // one submission, redirections included
    Histogram cycleSeconds;   // one dispatch cycle inside the sending window
    bool running = false;
    QDateTime stoppedAt;         // when the service was last stopped; invalid while it runs
    QString outsideSendingHours; // set while ticks fall outside the sending window: why none runs

    QDateTime lastCycle; // when the last dispatch cycle ended
    double lastCycleSeconds = 0;
    quint64 lastCycleSent = 0;   // accepted and booked in the last dispatch cycle
    quint64 lastCycleFailed = 0; // refusals booked in the last dispatch cycle (failed or kept to retry)
    // The dispatch cycle under way: since when (invalid while none runs), and the counts as they
    // stood at its start, so that what it sent and refused so far shows while it runs.
    QDateTime cycleSince;
    quint64 cycleSentBefore = 0;
    quint64 cycleRefusedBefore = 0;
    QDateTime lastInbound;       // when the last inbound cycle ended
    double lastInboundSeconds = 0;
    quint64 lastInboundReceived = 0;
    QueueFigures queue;
    QString gatewayAddress;      // the account's send address, without user information or query
    QDateTime lastGatewayAnswer; // when the gateway last answered a submission
    RecentAnswerTimes gatewayAnswers;
    // Requests to the gateway side by side: the window in use, how many are out now, the cap per
    // second (0: none), and how many started a second over the last minute.
    int maxInFlight = 1;
    int inFlight = 0;
    int maxPerSecond = 0;
    double requestsPerSecond = 0;
    // The gateway said "too fast": how often; the most requests a second the centre starts now
    // (found from those answers, or MaxPerSecond; 0: no limit); until when it holds back as the
    // gateway's Retry-After asked; and for how long nothing but "too fast" came (0: not so).
    quint64 tooFast = 0;
    double pacePerSecond = 0;
    QDateTime backoffUntil;
    qint64 onlyTooFastSeconds = 0;
    // The gateway asked for a wait of minutes (a Retry-After of two minutes or more, or "too fast"
    // that would last that long): no cycle sends before this; invalid while it did not.
    QDateTime gatewayWaitUntil;
    quint64 claimsHeld = 0;      // rows this centre claims: those of a pass, and of bookings not made
    quint64 claimsTakenOver = 0; // claims of centres gone for the time-out that this centre took
    Outcome lastOutcome = Outcome::None;
    QDateTime lastSuccess; // when the last dispatch cycle that reached the store ended
    // When a cycle (dispatch or inbound, inside the sending hours or not) last read the store,
    // whatever the gateway did: what the store's own alert watches.
    QDateTime lastStoreReached;

    // Why the centre does not send as it should, in the summary's words; empty while it does:
    // the last cycle reached the store, found an account, booked what it sent and heard from the
    // gateway, the gateway is reachable and takes the account, and no booking is kept aside.
    // reasons: with what the gateway said (an account refusal's text); without, the kind alone.
    QString problem(bool reasons = true) const;
    bool healthy() const { return problem().isEmpty(); }
};

QString OutcomeText(ServiceStatus::Outcome outcome);

// The centre's problem while rows of unknown fate, or inbox answers, wait to be checked.
QString UnknownFateProblem(int rows);
QString InboxToCheckProblem();
// The centre's problem while the gateway asked it to hold back until then.
QString GatewayWaitText(const QDateTime& until);

// The last cycle's place while the first one runs.
QString FirstCycleText();

// The state of a stopped service: "已停止（自" the time "）".
QString StoppedText(const QDateTime& since);

// One line: the counts and the last dispatch cycle with its outcome; first "已停止（自…）" while
// the service is stopped.
QString StatusSummary(const ServiceStatus& status);

// The Prometheus text format of the status's figures (cycle/StatusFigures.h).
QByteArray MetricsText(const ServiceStatus& status);

} // namespace smsc::cycle
