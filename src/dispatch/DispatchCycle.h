#pragma once

#include "cycle/CycleContext.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/BookingJournal.h"
#include "dispatch/QueueLockFile.h"
#include "dispatch/RowClaim.h"
#include "store/DataSet.h"
#include "store/GatewayAccount.h"
#include "store/SqlText.h"

#include <QString>
#include <memory>

namespace smsc::settings {
struct ServiceSettings;
}

namespace smsc::dispatch {

// One run of the dispatch cycle after its timer was disarmed: the account, the queue, one request
// per row, the bookkeeping of each outcome, and the packed pass. It never re-arms anything; the
// service does that.
class DispatchCycle {
public:
    DispatchCycle(cycle::CycleContext context, const settings::ServiceSettings& settings,
                  BookingJournal& journal)
        : m_context(std::move(context)), m_settings(settings), m_journal(journal), m_claim(m_context.db) {}

    // Sharing the queue, a centre reads this many times its row limit, so that it finds rows that
    // the centres before it left.
    static constexpr int kShareReadAhead = 4;

    // Errors that the cycle does not turn into log lines or refusals leave as exceptions. The
    // outcome goes to the context's status either way.
    void run();

private:
    void runCycle();
    // Counts a booked refusal of the row as failed for good or kept for another try.
    void countRefusal(const store::DataSet& rows, int row);
    // Books what the journal holds for this store; false when something is still pending, and the
    // cycle then sends nothing.
    bool bookPending();
    // Writes an accepted submission to the journal, numbering the entry; 0 when it could not be
    // written (logged).
    qint64 journal(JournalEntry& entry);
    // Books a journaled submission and drops its entry once the booking committed.
    bool bookAccepted(const JournalEntry& entry);
    // False when the pass stopped sending for the rest of the cycle: a booking failed, or the
    // gateway could not be reached.
    bool singlePass();
    // Runs a bookkeeping batch; false, with the reason kept for the log, when it did not commit.
    bool book(const store::SqlBatch& batch);
    // Logs why the cycle sends nothing more, and the reason of a failed booking once while it
    // stays the same; returns false.
    bool stopSending(const QString& why);
    void packedPass();
    // The row limit and the age limit, each its default when the setting is not a whole number.
    int rowLimit();
    int ageHours();
    void warnOnce(QString& last, const QString& warning);
    // Sharing an SQLite store: takes this centre's turn, or says once that another centre has it.
    // False: nothing is sent this cycle.
    bool takeStoreTurn();
    // Sharing the queue of a store with row locks: how many rows to read, and the rows taken for
    // this centre (false: nothing is sent, the reason logged once).
    bool sharesRows() const;
    int rowsToRead(int limit) const;
    bool claimRows(int limit);
    // Logs a query's error once for as long as it stays the same; a query that ran forgets it.
    void noteQuery(QString& last, const QString& what, const QString& error);

    cycle::CycleContext m_context;
    const settings::ServiceSettings& m_settings;
    BookingJournal& m_journal;
    store::GatewayAccount m_account; // this cycle's own snapshot of the account row
    store::DataSet m_ADOQuery;
    // A setting that is not a whole number is reported once, not at every cycle.
    QString m_lastRowLimitWarning;
    QString m_lastAgeWarning;
    // Why the store could not be reached or read, logged once while it stays the same.
    QString m_lastConnectFailure;
    QString m_lastAccountError;
    QString m_lastQueueError;
    QString m_lastPackedError;
    QString m_bookingError; // why this cycle's last booking failed
    cycle::ServiceStatus::Outcome m_outcome = cycle::ServiceStatus::Outcome::None;
    QString m_lastBookingError;
    RowClaim m_claim;
    QString m_lastClaimError;
    std::unique_ptr<QueueLockFile> m_storeLock;
    bool m_waitingForTurn = false;
    QString m_lastTurnError;
};

} // namespace smsc::dispatch
