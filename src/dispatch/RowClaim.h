#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>

namespace smsc {
class LogSink;
namespace store {
class DataSet;
class DbOperations;
} // namespace store
} // namespace smsc

namespace smsc::dispatch {

// Rows taken from a queue that other centres send from too (ShareQueue). Each row is locked in the
// store for this centre's session where the store has row locks, and claimed in table SMSClaim in
// this centre's name before it is submitted: the lock keeps other live centres off it, the claim
// outlives this centre's session, so a centre that dies after the gateway accepted a row does not
// hand that row to the others. A claim goes with the row's booking, or at the end of the pass for
// rows not submitted.
class RowClaim {
public:
    struct Centre {
        QString name;                                  // stable over restarts: host and settings file
        int timeoutMinutes = 10;                       // a gone centre's claim is taken over after this
        std::function<bool(const QString& name)> gone; // whether a centre's own lock is free
    };

    RowClaim(store::DbOperations& db, LogSink& log) : m_db(db), m_log(log) {}
    ~RowClaim() { release(); }
    RowClaim(const RowClaim&) = delete;
    RowClaim& operator=(const RowClaim&) = delete;

    void setCentre(Centre centre) { m_centre = std::move(centre); }

    // Locks at most `most` of the rows, in their order, that no other centre holds, reads again
    // which of them are still queued and not claimed by another centre (another centre may have
    // booked or claimed one meanwhile), and claims those: rows keeps only them. A claim of a centre
    // that is gone and older than the time-out is taken over, with a log line. False, with the
    // store's reason in error and rows left empty, when the store could not be asked.
    bool take(store::DataSet& rows, int most, const QDateTime& now, QString* error);
    // The row's booking failed: its lock and claim stay, so that no other centre submits it again
    // before this one has booked it.
    void keep(qint64 sysNo) { m_kept.insert(sysNo); }
    // Releases the locks and claims (all but the kept ones) and the connection it borrowed.
    void release();

private:
    store::DbOperations& m_db;
    LogSink& m_log;
    Centre m_centre;
    QList<qint64> m_locked;
    QList<qint64> m_claimed;
    QSet<qint64> m_kept;
    bool m_holding = false; // the session was borrowed for the claim, and goes back with its release
};

} // namespace smsc::dispatch
