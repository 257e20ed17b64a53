#pragma once

#include "store/SqlText.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace smsc::store {

enum class Backend;

// Every statement the system issues comes from one of these, chosen by the store's engine. All
// dialects select and change exactly the same rows; only the SQL differs.
class SqlDialect {
public:
    virtual ~SqlDialect() = default;

    virtual QString name() const = 0;

    // The most characters SendStatus holds (the message id or the refusal text); 0 for no limit.
    virtual int sendStatusLength() const { return 0; }

    // The gateway account row (comMode 120): the dispatch cycle's, the inbound cycle's and the
    // test dialog's readings.
    virtual QString accountQuery() const = 0;
    virtual QString inboundAccountQuery() const = 0;
    virtual QString testAccountQuery() const = 0;

    // Waiting rows for single sending: at most rowLimit, CreateTime + ageHours in a later clock hour
    // than now, Status 0, eleven-digit CellNumber, ordered by SysNo. With packing on, only rows whose
    // ToCom is NULL, 0 or 181818. `now` is the program's clock, used by engines whose statements
    // cannot ask a server clock.
    virtual QString queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime& now) const = 0;
    // Waiting rows with ToCom above 400000, ordered by SysNo then SMSContent.
    virtual QString packedQuery(int rowLimit, int ageHours, const QDateTime& now) const = 0;
    // One row for the status page, read through the index the queries above use: QueueRows (rows
    // with Status 0 younger than the age limit, whatever their number), DueRows (of those, the
    // rows the two queries above would read between them, without their limit) and
    // OldestDueSeconds (how long the oldest of those has waited since CreateTime; NULL when none
    // is due). Rows past the age limit stay in SMS for good and are not counted: that would read
    // them all at every cycle.
    virtual QString queueFiguresQuery(int ageHours, const QDateTime& now) const = 0;
    // One row whose TopSysNo is the highest SysNo of SMS (NULL when it is empty): what a centre
    // that waits for new rows asks again and again, answered by the key's index alone.
    virtual QString newestRowQuery() const { return QStringLiteral("SELECT max(SysNo) AS TopSysNo FROM SMS"); }

    // Single sending: copy the row to SMSHis as sent (Status 2, the message id, and the signature
    // appended when the text holds no "】"), then remove it from SMS.
    virtual SqlBatch acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                                     const QString& signature) const = 0;
    // Single sending: one retry fewer and the failure text; rows below zero retries move to SMSHis
    // and are marked -1 there when their SysNo is not below this row's.
    virtual SqlBatch refusalBatch(qint64 sysNo, const QString& message) const = 0;
    // Packed sending: the same for a whole group, the text left as queued.
    virtual SqlBatch packedAcceptanceBatch(const QList<qint64>& sysNos, const QString& messageId) const = 0;
    virtual SqlBatch packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const = 0;

    // A request written and left unanswered, single or packed: the rows move to SMSHis as failed
    // (Status -1, no retry left) with the text, whatever retries they had, for the gateway may
    // have taken it and another submission could deliver it twice. Only these rows are touched.
    SqlBatch noAnswerBatch(const QList<qint64>& sysNos, const QString& message) const;

    // Which of these rows are still queued: a booking that committed has removed them.
    QString queuedAmongQuery(const QList<qint64>& sysNos) const;

    // Centres sharing one queue (ShareQueue): a SELECT that locks for this session, in the given
    // order, at most `most` of the rows that no other session holds, without waiting, and returns
    // the SysNo of each row it locked. Empty when the engine has no such locks (SQLite, where a
    // lock file beside the store serves instead).
    virtual QString lockRowsQuery(const QList<qint64>& sysNos, int most) const;
    virtual bool locksRows() const { return false; }
    // Releases this session's locks on these rows; empty when lockRowsQuery is.
    virtual QString unlockRowsStatement(const QList<qint64>& sysNos) const;

    // One sender per store (a queue not shared): a SELECT of one row whose column "taken" is 1 when
    // this session holds the store's sender lock (taken now without waiting, or held already) and 0
    // when another session has it; the statement that gives it back; a SELECT whose "holder" names
    // the session holding it, where the store can tell. Empty when the engine has no such locks
    // (SQLite, where the lock file beside the store serves).
    virtual QString senderLockQuery() const { return {}; }
    virtual QString senderUnlockStatement() const { return {}; }
    virtual QString senderHolderQuery() const { return {}; }

    // Claims of centres sharing the queue (table SMSClaim), so that a row a centre took stays its
    // own after its session is gone. Of these rows, those still queued, each with the centre that
    // claims it (NULL: none) and whether the claim is older than the given minutes (Old 1 or 0).
    QString claimsAmongQuery(const QList<qint64>& sysNos, int minutes, const QDateTime& now) const;
    // These rows claimed for the centre, replacing older claims.
    QStringList claimStatements(const QList<qint64>& sysNos, const QString& centre,
                                const QDateTime& now) const;
    // The centre's claims of these rows given up, with its claims of rows no longer queued.
    QString unclaimStatement(const QList<qint64>& sysNos, const QString& centre) const;
    // A SELECT that runs where the table SMSClaim exists, and returns nothing.
    QString claimTableProbe() const { return QStringLiteral("SELECT SysNo FROM SMSClaim WHERE SysNo = -1"); }
    // Added to a booking: the booked rows' claims go with them.
    QString bookedClaimsStatement(const QList<qint64>& sysNos) const;
    // A centre's own session lock, held while it runs, by which others tell that it is alive:
    // a SELECT whose "taken" is 1 when this session holds it (now or already); a SELECT whose
    // "gone" is 1 when no session holds the centre's lock. Empty when the engine has no such locks
    // (SQLite: a lock file per centre beside the store).
    virtual QString centreLockQuery(qint32 /*centreKey*/) const { return {}; }
    virtual QString centreGoneQuery(qint32 /*centreKey*/) const { return {}; }
    virtual QString centreUnlockStatement(qint32 /*centreKey*/) const { return {}; }

    // One received message of each gateway dialect, to be added to an inbound batch.
    virtual QString enterpriseInboundInsert(const QString& fromMobile, const QString& content,
                                            const QString& id, const QString& recTime) const;
    virtual QString defaultInboundInsert(const QString& cellNumber, const QString& content,
                                         const QString& fromCom, const QString& messageId,
                                         const QString& handleTime) const;

    // The received messages among these gateway ids that SMSRecv holds: cellnumber, MessageID and
    // HandleTime of each.
    QString receivedAmongQuery(const QStringList& messageIds) const;
    // The same, read once no storing of received messages is under way: the commit of one whose
    // answer was lost with its connection may still be under way at the server, and would add what
    // a look made sooner finds missing. The lock statement first where the engine has one.
    QString receivedAmongOnceStoredQuery(const QStringList& messageIds) const;
    // A statement that takes a lock held until its transaction ends, the first of every batch that
    // stores received messages; empty where a commit cannot outlast its client (SQLite, in the
    // program's own process) and on SQL Server, which has none yet.
    virtual QString inboundStoreLock() const { return {}; }

    // A SELECT of one row whose column "id" names the store as the server knows it, the same however
    // the store is reached (another host name, a failover address); empty where the program tells
    // the store itself (SQLite: the file).
    virtual QString storeIdentityQuery() const { return {}; }

    // The dialect whose bookings a centre sharing the queue (ShareQueue) runs: the same one where
    // the bookings touch only the rows they name already.
    virtual const SqlDialect& sharedQueueDialect() const { return *this; }

    // What ExecuteSql runs, in order, inside the connection's transaction.
    virtual QStringList batchCommands(const SqlBatch& batch) const = 0;

    static const SqlDialect& forBackend(Backend backend);

protected:
    static QString idList(const QList<qint64>& sysNos);
    // The present and a time some minutes before it, as the claims' statements write them: the
    // server's clock where the engine has one to ask, else the program's.
    virtual QString claimNow(const QDateTime& now) const;
    virtual QString claimCutoff(int minutes, const QDateTime& now) const;
};

// The eleven character classes of the mobile number filter.
inline constexpr const char* kElevenDigitPattern = "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]";

} // namespace smsc::store
