#pragma once

#include <QList>
#include <QSet>
#include <QString>

namespace smsc::store {
class DataSet;
class DbOperations;
} // namespace smsc::store

namespace smsc::dispatch {

// Rows taken from a queue that other centres send from too (ShareQueue): each is locked in the
// store for this centre's session before it is submitted, so no other centre submits it as well,
// and released once the pass is over. The session's connection stays borrowed meanwhile.
class RowClaim {
public:
    explicit RowClaim(store::DbOperations& db) : m_db(db) {}
    ~RowClaim() { release(); }
    RowClaim(const RowClaim&) = delete;
    RowClaim& operator=(const RowClaim&) = delete;

    // Locks at most `most` of the rows, in their order, that no other centre holds, then reads
    // again which of them are still queued (another centre may have booked one between the
    // reading and the lock): rows keeps only those. False, with the store's reason in error and
    // rows left empty, when the store could not be asked.
    bool take(store::DataSet& rows, int most, QString* error);
    // The row's booking failed: its lock stays with the session, so that no other centre submits
    // it again before this one has booked it.
    void keep(qint64 sysNo) { m_kept.insert(sysNo); }
    // Releases the locks (all but the kept ones) and the connection it borrowed.
    void release();

private:
    store::DbOperations& m_db;
    QList<qint64> m_locked;
    QSet<qint64> m_kept;
    bool m_holding = false; // the session was borrowed for the claim, and goes back with its release
};

} // namespace smsc::dispatch
