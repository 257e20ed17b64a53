#pragma once

#include <QDateTime>
#include <QHash>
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

// Rows a centre is about to submit, claimed in table SMSClaim in its name before their requests are
// written: the claim outlives the centre's session and the centre itself, so a centre that stops,
// dies or loses its session after the gateway accepted a row does not hand that row to the next
// sender. Sharing the queue (ShareQueue) each row is also locked for this centre's session where
// the store has row locks, which keeps other live centres off it. A claim goes with the row's
// booking, or at the end of the pass for rows not submitted.
class RowClaim {
public:
    struct Centre {
        QString name; // stable over restarts: host and settings file
        // A centre's claims are taken over once it has been seen gone this long without a break.
        int timeoutMinutes = 10;
        std::function<bool(const QString& name)> gone; // whether a centre's own lock is free
        bool lockRows = true;                          // sharing the queue: lock the rows as well
    };

    RowClaim(store::DbOperations& db, LogSink& log) : m_db(db), m_log(log) {}
    ~RowClaim() { release(); }
    RowClaim(const RowClaim&) = delete;
    RowClaim& operator=(const RowClaim&) = delete;

    void setCentre(Centre centre) { m_centre = std::move(centre); }

    // Locks at most `most` of the rows, in their order, that no other centre holds, reads again
    // which of them are still queued and not claimed by another centre (another centre may have
    // booked or claimed one meanwhile), and claims those: rows keeps only them. A claim of a centre
    // seen gone, and never alive since, for the time-out, counted from the first pass that saw it
    // gone (not from the claim's age: a store's outage frees a live centre's lock too), is taken
    // over, with a log line; passes that do not meet its claims leave the count running. False, with the
    // store's reason in error and rows left empty, when the store could not be asked.
    bool take(store::DataSet& rows, int most, const QDateTime& now, QString* error);
    // The row's booking failed: its lock and claim stay, so that no other centre submits it again
    // before this one has booked it.
    void keep(qint64 sysNo) { m_kept.insert(sysNo); }
    // Releases the locks and claims (all but the kept ones) and the connection it borrowed.
    void release();
    // Rows claimed now: those of the pass under way, or those kept at its end until their
    // bookings are made (booked()).
    quint64 held() const { return m_claimed.isEmpty() ? m_keptAtRelease : quint64(m_claimed.size()); }
    void booked() { m_keptAtRelease = 0; }
    // Claims of centres gone for the time-out that this centre took over.
    quint64 takenOver() const { return m_takenOver; }

private:
    // Of the rows tried, those unclaimed, claimed by this centre, or by one gone for the time-out;
    // most of them at most.
    QList<qint64> choose(const QList<qint64>& tried, const store::DataSet& claims, int most,
                         const QDateTime& now);
    // Whether a row claimed by another centre is taken over (said when it is): that centre seen
    // gone, without a break, for the time-out. gone: who was asked this pass.
    bool mayTakeOver(qint64 sysNo, const QString& centre, QHash<QString, bool>& gone, const QDateTime& now);
    store::DbOperations& m_db;
    LogSink& m_log;
    Centre m_centre;
    QList<qint64> m_locked;
    QList<qint64> m_claimed;
    QSet<qint64> m_kept;
    QHash<QString, QDateTime> m_goneSince; // other centres seen gone, and not alive, since then
    QHash<QString, QDateTime> m_lastMet;   // when a pass last met a claim of each other centre
    quint64 m_keptAtRelease = 0;
    quint64 m_takenOver = 0;
    bool m_holding = false; // the session was borrowed for the claim, and goes back with its release
};

} // namespace smsc::dispatch
