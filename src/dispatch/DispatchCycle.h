#pragma once

#include "cycle/CycleContext.h"
#include "cycle/Journal.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/GatewayPace.h"
#include "dispatch/PendingBookings.h"
#include "dispatch/QueueSharing.h"
#include "dispatch/SubmissionWindow.h"
#include "gateway/ReplyInterpreter.h"
#include "settings/Settings.h"
#include "store/DataSet.h"
#include "store/GatewayAccount.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

namespace smsc::dispatch {

// One run of the dispatch cycle after its timer was disarmed: the account, the queue, the requests
// of its rows (side by side, up to MaxInFlight), the bookkeeping of each outcome as it is answered,
// and the packed pass. It runs on completions: start returns once the requests are out, and the
// callback says when the cycle has ended. It never re-arms anything; the service does that.
class DispatchCycle {
public:
    // What escaped the cycle (an error it does not turn into log lines or refusals), empty when
    // nothing did.
    using Finished = std::function<void(const QString& escaped)>;

    // centreName names this centre to the others sharing its store's queue.
    DispatchCycle(cycle::CycleContext context, const settings::ServiceSettings& settings,
                  cycle::Journal& journal, const QString& centreName)
        : m_context(std::move(context)), m_serviceSettings(settings),
          m_pending(journal, m_context.db, m_context.log, m_context.clock, m_context.toCheck,
                    m_context.centre),
          m_sharing(m_context.db, m_context.log, m_context.clock, centreName),
          m_window(m_context.http, m_pace) {
        m_delay.setSingleShot(true);
        // The packed pass's pause over the rows it visited is over: its group goes out.
        QObject::connect(&m_delay, &QTimer::timeout, [this] { sendUnits([this] { finish(); }); });
    }

    // Starts a cycle; finished runs once it has ended (perhaps before start returns). The outcome
    // goes to the context's status either way.
    void start(Finished finished);
    // The service started: the intents a centre that ended with requests out left in the journal
    // are booked as of unknown fate and listed now, before the first cycle and whatever the
    // sending hours (that is store work, not sending); with the store out of reach they are listed
    // from the journal at once and booked by the first cycle that reaches it. False, with nothing
    // started, when the journal holds none; else finished runs once that is done, as a cycle's.
    bool bookLeftIntents(Finished finished);
    bool busy() const { return bool(m_finished); }
    // What is left of a wait of minutes the gateway asked for (0: none): no cycle sends before.
    qint64 gatewayWaitLeftMs() const {
        return m_context.status.gatewayWaitUntil.isValid() ? m_pace.backoffLeftMs() : 0;
    }
    // The service stopped: no new request starts; those out are answered and booked.
    void stop();
    // The service stopped: the store's sender lock and lock file go, for another centre to take.
    void leaveStore() { m_sharing.leaveStore(); }
    // The last cycle read as many rows as it may and sent some: more may be due at once.
    bool moreDue() const {
        return m_fullBatch && m_outcome == cycle::ServiceStatus::Outcome::Completed &&
               m_context.status.lastCycleSent > 0;
    }
    // The service started (perhaps on another gateway, or after the operator spoke with it):
    // bookings put aside are tried once more at the next cycle, and the gateway's pace is found
    // afresh.
    void serviceStarted() {
        m_pending.retryAside();
        m_pace = GatewayPace();
        m_onlyTooFastSince = QDateTime();
        m_paceSaid.invalidate();
        m_context.status.pacePerSecond = 0;
        m_context.status.onlyTooFastSeconds = 0;
        m_context.status.gatewayWaitUntil = QDateTime();
        m_proxySaid.clear(); // said again after a start
    }
    // The log was emptied: a recovery line must follow a failure line the operator can still read,
    // so what was said about the store and the account is forgotten.
    void newLog() {
        m_lastConnectFailure.clear();
        m_lastAccountProblem.clear();
    }

private:
    // One request of a pass: a row, or a packed group.
    struct Unit {
        bool packed = false;
        QList<qint64> sysNos;
        QList<bool> lastTry; // per row: a refusal leaves it no retry
        QString cells;       // the number, or the packed group's numbers joined by ","
        QString content;     // the queued text; for a packed group the group text
        QString productId;
        QDateTime startedAt; // the time its request line gives
        qint64 intentSeq = 0;
    };
    // An answer to book: kept until the answers of its turn are booked together.
    struct Answer {
        int unit = 0;
        bool accepted = false;
        bool timedOut = false; // written and not answered: of unknown fate
        QString message;       // a refusal's reason
        store::SqlBatch batch;
    };
    // What became of one submission.
    struct Submission {
        gateway::SendOutcome outcome;
        bool unreachable = false; // not a byte of the request reached the gateway: nothing to book
        bool timedOut = false;    // written and not answered: booked as a refusal that may have been sent
        bool tooFast = false;     // the gateway asked the centre to slow down: nothing to book
        QString error;            // the socket's reason when unreachable
    };

    // --- the cycle (DispatchCycle.cpp): read and claim, and the end ---
    // What every run does first: its end, its settings and its figures at the start.
    void begin(Finished finished);
    // The steps before the passes, in order; false when nothing is to be sent this cycle (the
    // reason was said). The store is reached and this centre's journal booked; the queue's turn is
    // taken; the queue is read and its rows claimed.
    bool prepare();
    bool reachStore(const QString& connectionString);
    bool takeTurn(const QString& connectionString);
    bool readQueue();
    void finish();
    // The rows read leave out those of bookings put aside (sent already), at most `most` kept.
    void leaveAsideRows(int most);
    // Books what the journal holds for this store; false when something is still pending, and the
    // cycle then sends nothing.
    bool bookPending();
    // The store cannot be reached: the outage's lines (the reason once while it lasts), counted.
    void storeUnreachable(const QString& why);
    // The booking journal can take an intent; said once while it cannot, and nothing is sent.
    bool journalWritable();
    void journalFailed(const QString& why);
    // The account row is there with every column sending needs; said once while it is not.
    bool usableAccount();
    // The proxy of the variables the gateway's requests go through, or that they go direct: said
    // once its address is known, and again when what is said changes.
    void sayProxy();
    // The row limit and the age limit, each its default when the setting is not a whole number.
    int rowLimit();
    int ageHours();
    void warnOnce(QString& last, const QString& warning);
    // The queue's figures for the status page, one query at the end of this centre's turn,
    void queueFigures();
    // and when the turn begins and as answers are booked, if the last ones are older than a while.
    void queueFiguresNowAndThen();
    // Whether rows are claimed before they are submitted: always sharing the queue, otherwise
    // where the store has the table SMSClaim (said once where it has not).
    bool claimsInUse(const QString& connectionString);
    // The rows read, claimed for this centre (sharing the queue, and locked where the store has
    // row locks); false: nothing is sent, the reason logged once.
    bool claimRows(int limit);
    // Logs a query's error once for as long as it stays the same; a query that ran forgets it.
    void noteQuery(QString& last, const QString& what, const QString& error);

    // --- the passes (SendPasses.cpp): the rows as requests through the window ---
    void singlePass();
    void packedPass();
    // The pass's units go out through the window; then `after` runs.
    void sendUnits(std::function<void()> after);
    std::optional<SubmissionWindow::Request> nextRequest();
    // Intents of requests about to be written, with those of the next ones to go: one flush for
    // as many requests as this. A power cut may leave these unwritten ones as of unknown fate.
    static constexpr int kIntentsAhead = 16;
    bool writeIntents(const QList<int>& units);
    void answered(int unit, const gateway::HttpExchange& exchange, double seconds);
    // No new request of this pass starts.
    void stopPass();
    // The units not started are forgotten, and the intents staged for them dropped.
    void dropTodo();

    // --- the outcomes (Outcomes.cpp): what an answer means and how it is booked ---
    Submission interpret(const gateway::HttpExchange& exchange, double seconds);
    // The unit's lines, and its booking as the answer says.
    void book(int unit, const Submission& submission);
    void bookAcceptance(int unit, const QString& messageId);
    void bookRefusal(int unit, const Submission& submission);
    // Books the answers kept so far in one transaction (each alone when that is refused), their
    // journal entries settled with one write.
    void settleAnswers();
    void answerBooked(const Answer& answer);
    void answerNotBooked(const Answer& answer, const QString& error);
    // The gateway asked for less: the pace is lowered and the unit goes again; seconds: how long
    // its request took. Nothing but that for kTooFastForGoodSeconds ends the cycle.
    void tooFast(int unit, int retryAfterSeconds, double seconds);
    static constexpr int kTooFastForGoodSeconds = 120;
    // The gateway's wait (Retry-After, or "too fast" for good by the time it ends) lasts minutes:
    // the cycle ends now, said with until when, and the cycles meanwhile send nothing.
    void gatewayWait(qint64 waitMs);
    // While that wait lasts: true, the cycle sends nothing (its outcome stays the wait's).
    bool gatewayWaiting();
    // The gateway could not be reached: said once per outage, with its address and the reason.
    void gatewayUnreachable(const QString& error);
    void gatewayReached();
    // Logs the whole id of an acceptance whose id the store keeps shortened.
    void noteLongId(const QString& messageId);
    // Logs why the cycle sends nothing more, and the store's reason of a failed booking once while
    // it stays the same; the cycle's outcome becomes the one given.
    void stopSending(const QString& why,
                     cycle::ServiceStatus::Outcome outcome = cycle::ServiceStatus::Outcome::StoppedSending,
                     const QString& storeError = QString());
    // The gateway refused the account itself: said once while the refusal stays the same, nothing
    // booked, the cycle sends nothing more.
    void accountRefused(const QString& message);
    // A message was accepted: a refusal of the account is over.
    void accountAccepted();
    // Rows whose request was written and not answered were booked as failed for good: said with
    // what to check; the cycle sends nothing more.
    void unanswered(const QList<qint64>& sysNos, const QString& message);
    // The statements that book outcomes: sharing the queue, those that touch only this centre's rows.
    const store::SqlDialect& bookings() const;
    // A refusal's batch; with claims, the rows' claims go with the booking.
    store::SqlBatch refusal(store::SqlBatch batch, const QList<qint64>& sysNos) const;
    // The window's figures for the status page.
    void windowFigures();

    cycle::CycleContext m_context;
    const settings::ServiceSettings& m_serviceSettings; // the service's, which a Start replaces
    settings::ServiceSettings m_settings;               // this cycle's own copy, taken as it starts
    PendingBookings m_pending;
    QueueSharing m_sharing;
    GatewayPace m_pace;
    SubmissionWindow m_window;
    QTimer m_delay;                  // the packed pass's pause over the rows it visited
    store::GatewayAccount m_account; // this cycle's own snapshot of the account row
    store::DataSet m_ADOQuery;

    // This cycle: its end, its figures at the start, and the pass under way.
    Finished m_finished;
    QString m_escaped;
    QElapsedTimer m_took;
    QElapsedTimer m_queueCounted; // when the queue's figures were last read
    quint64 m_sentBefore = 0;
    quint64 m_refusedBefore = 0;
    QList<Unit> m_units;
    std::deque<int> m_todo;   // units not started yet, the next first
    QList<Answer> m_toBook;   // answered, to be booked with the others of their turn
    bool m_passGoesOn = true; // false once the pass stopped sending
    bool m_stopSaid = false;  // why the cycle stopped sending was said

    // A setting that is not a whole number is reported once, not at every cycle.
    QString m_lastRowLimitWarning;
    QString m_lastAgeWarning;
    // Why the store could not be reached or read, logged once while it stays the same.
    QString m_lastConnectFailure;
    QString m_lastAccountError;
    QString m_lastAccountProblem;
    QString m_lastQueueError;
    QString m_lastPackedError;
    QString m_lastJournalError;
    QString m_lastFiguresError;
    bool m_tookTurn = false;  // this cycle had the queue to itself (or its share of it)
    bool m_fullBatch = false; // a query of this cycle read as many rows as the row limit allows
    cycle::ServiceStatus::Outcome m_outcome = cycle::ServiceStatus::Outcome::None;
    bool m_answered = false;      // the gateway answered a request of this cycle
    QDateTime m_onlyTooFastSince; // the gateway has answered nothing but "too fast" since (invalid: it did)
    QElapsedTimer m_paceSaid;     // when a lowered pace was last said
    bool m_journalUnwritable = false;
    bool m_claimTableMissing = false; // sharing the queue: SMSClaim could not be used at the last claim
    QString m_lastBookingError;
    QString m_lastClaimError;
    QString m_lastTurnError;
    QString m_lastIdentityError;
    bool m_claims = false;  // this cycle claims the rows it submits
    QString m_claimTableOf; // the connection string whose store was found to have SMSClaim
    QString m_lastClaimTableWarning;
    QString m_proxySaid; // what was last said of the proxy
};

} // namespace smsc::dispatch
