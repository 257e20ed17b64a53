#pragma once

#include "dispatch/QueueLockFile.h"
#include "dispatch/RowClaim.h"

#include <QString>
#include <memory>

namespace smsc {
class Clock;
class LogSink;
namespace store {
class DataSet;
class DbOperations;
} // namespace store
} // namespace smsc

namespace smsc::dispatch {

// Several centres sending from one store (ShareQueue). On an SQLite store the centre holding the
// lock file beside it sends and the others wait for their turn; on a store with row locks each
// centre takes the rows it is about to submit.
class QueueSharing {
public:
    // Sharing the queue, a centre reads this many times its row limit, so that it finds rows that
    // the centres before it left.
    static constexpr int kReadAhead = 4;

    QueueSharing(store::DbOperations& db, LogSink& log, const Clock& clock)
        : m_db(db), m_log(log), m_clock(clock), m_claim(db) {}

    enum class Turn { Go, Wait, Failed };
    // On an SQLite store, this centre's turn: Go when it holds the lock file (saying so when it
    // waited before), Wait when another centre has it (said once), Failed with the reason in
    // failure. Other stores always Go.
    Turn takeTurn(const QString& connectionString, QString* failure);

    // Whether the rows themselves are locked: the queue is shared and the store has row locks.
    bool locksRows(bool shareQueue) const;
    // How many rows a cycle reads for a row limit.
    int rowsToRead(bool shareQueue, int limit) const;
    // Keeps of rows at most `limit` that this centre could lock and are still queued; false, with
    // the store's reason, when the store could not be asked (rows is then empty).
    bool claim(store::DataSet& rows, int limit, QString* error) { return m_claim.take(rows, limit, error); }
    // A row whose booking failed stays locked for this centre's session.
    void keep(qint64 sysNo) { m_claim.keep(sysNo); }
    void releaseRows() { m_claim.release(); }
    // The rows and the turn.
    void release();

private:
    store::DbOperations& m_db;
    LogSink& m_log;
    const Clock& m_clock;
    RowClaim m_claim;
    std::unique_ptr<QueueLockFile> m_storeLock;
    bool m_waiting = false;
};

} // namespace smsc::dispatch
