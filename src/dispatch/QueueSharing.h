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
struct ConnectionSpec;
} // namespace store
} // namespace smsc

namespace smsc::dispatch {

// Several centres on one store. Without ShareQueue the store has one sender: the centre holding
// its sender lock (a session lock of the store's, or the lock file beside an SQLite store) for as
// long as it runs; the others wait and take over when it ends. With ShareQueue, on an SQLite store
// the centres take the lock file in turns, cycle by cycle; on a store with row locks each centre
// takes the rows it is about to submit. Either way every centre holds a lock of its own while it
// runs, and claims the rows it submits (RowClaim), so that the next sender leaves the rows of an
// acceptance not yet booked to the centre whose journal holds it.
class QueueSharing {
public:
    // Sharing the queue, a centre reads this many times its row limit, so that it finds rows that
    // the centres before it left.
    static constexpr int kReadAhead = 4;

    // centreName names this centre in the claims of a shared queue: the same over restarts.
    QueueSharing(store::DbOperations& db, LogSink& log, const Clock& clock, QString centreName)
        : m_db(db), m_log(log), m_clock(clock), m_claim(db, log), m_centreName(std::move(centreName)) {}
    ~QueueSharing() { leaveStore(); }

    // A centre's key for its own lock, the same for the same name in every process.
    static qint32 CentreKey(const QString& centreName);

    // The store a cycle is about to use: a store left (another connection string, or sharing
    // switched) is given up first, its locks and held session with it.
    void useStore(const QString& connectionString, bool shareQueue);

    enum class Turn { Go, Wait, Failed, Unreachable };
    // This centre's turn to send from the store: Go when it holds what it needs (saying so when it
    // waited before), Wait when another centre has it (said once, with who holds it where the store
    // can tell), Failed with the reason in failure, Unreachable with the reason when no session
    // can be had. A store with row locks shared by ShareQueue always Goes; its rows are claimed
    // one by one.
    Turn takeTurn(const QString& connectionString, bool shareQueue, int claimTimeoutMinutes,
                  QString* failure);
    // While this centre waits for its turn: what holds the store (the lock and the centre named
    // in the waiting line); empty otherwise.
    const QString& waitingFor() const { return m_waitingFor; }
    // False once the session that held the store's sender lock was lost: another centre may have
    // taken over, so this one must not submit any more in this cycle.
    bool stillSender() const;
    // Gives the store up: the sender lock, the lock file, the held session (the service stopped, or
    // another store was chosen).
    void leaveStore();

    // How many rows a cycle reads for a row limit.
    int rowsToRead(bool shareQueue, int limit) const;
    // Keeps of rows at most `limit` that this centre could lock and claim and are still queued;
    // false, with the store's reason, when the store could not be asked (rows is then empty).
    bool claim(store::DataSet& rows, int limit, QString* error);
    // A row whose booking failed stays locked for this centre's session.
    void keep(qint64 sysNo) { m_claim.keep(sysNo); }
    void releaseRows() { m_claim.release(); }
    // What the claims stand at (RowClaim::held, booked and takenOver).
    quint64 claimsHeld() const { return m_claim.held(); }
    void claimsBooked() { m_claim.booked(); }
    quint64 claimsTakenOver() const { return m_claim.takenOver(); }
    // At the end of a cycle: the rows, and a turn taken for this cycle only.
    void release();

private:
    enum class Lock { Held, Busy, Failed, Unreachable };
    // A session lock of the store's (the query's "taken"), on the session this centre then holds
    // for as long as it has the lock; a lock it holds already counts, once the query has found its
    // session alive. Unreachable, with the reason, when no session can be had.
    Lock sessionLock(const QString& query, bool* holds, QString* error);
    void sessionUnlock(const QString& statement);
    Turn takeLockFile(const QString& storePath, QString* failure);
    Turn takeSenderLock(QString* failure);
    // Sharing the queue: this centre's own lock, by which the others tell it is alive.
    Turn takeCentreLock(const store::ConnectionSpec& spec, QString* failure);
    bool centreGone(const QString& name);
    Turn waiting(const QString& where);
    Turn taken();

    store::DbOperations& m_db;
    LogSink& m_log;
    const Clock& m_clock;
    RowClaim m_claim;
    std::unique_ptr<QueueLockFile> m_storeLock;
    std::unique_ptr<QueueLockFile> m_centreLock; // SQLite: the centre's own lock file
    QString m_centreName;
    QString m_storePath;         // SQLite: the store's file
    bool m_holdsCentre = false;  // the held session holds this centre's own lock
    QString m_store;             // the connection string the turn was taken on
    bool m_shared = false;       // the turn was taken sharing the queue
    bool m_turnPerCycle = false; // ShareQueue on SQLite: the lock file goes at the end of each cycle
    bool m_holdsSender = false;  // the held session holds the store's sender lock
    bool m_waiting = false;
    QString m_waitingFor; // while waiting: what holds the store, in the waiting line's words
};

} // namespace smsc::dispatch
