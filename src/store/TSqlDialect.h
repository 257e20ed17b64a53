#pragma once

#include "store/SqlDialect.h"

namespace smsc::store {

// Transact-SQL for Microsoft SQL Server: the statements as the store has always received them,
// byte for byte.
class TSqlDialect : public SqlDialect {
public:
    QString name() const override { return QStringLiteral("T-SQL"); }
    int sendStatusLength() const override { return 255; } // nvarchar(255) in the schema
    QString accountQuery() const override;
    QString inboundAccountQuery() const override;
    QString testAccountQuery() const override;
    QString queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime& now) const override;
    QString packedQuery(int rowLimit, int ageHours, const QDateTime& now) const override;
    QString queueFiguresQuery(int ageHours, const QDateTime& now) const override;
    // Never waits behind a business program's open insert.
    QString newestRowQuery() const override {
        return QStringLiteral("Select max(SysNo) AS TopSysNo from SMS WITH(NOLOCK)");
    }
    SqlBatch acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                             const QString& signature) const override;
    SqlBatch refusalBatch(qint64 sysNo, const QString& message) const override;
    SqlBatch packedAcceptanceBatch(const QList<qint64>& sysNos, const QString& messageId) const override;
    SqlBatch packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const override;
    // Application locks owned by the session, named "smscenter.SMS.<SysNo>".
    QString lockRowsQuery(const QList<qint64>& sysNos, int most) const override;
    QString unlockRowsStatement(const QList<qint64>& sysNos) const override;
    bool locksRows() const override { return true; }
    QString senderLockQuery() const override;
    QString senderUnlockStatement() const override;
    QString centreLockQuery(qint32 centreKey) const override;
    QString centreGoneQuery(qint32 centreKey) const override;
    QString centreUnlockStatement(qint32 centreKey) const override;
    // The server's name and the database.
    QString storeIdentityQuery() const override;
    // One text: the batch inside SET XACT_ABORT ON / BEGIN TRAN / COMMIT TRAN.
    QStringList batchCommands(const SqlBatch& batch) const override;

    const SqlDialect& sharedQueueDialect() const override;

protected:
    QString claimNow(const QDateTime& now) const override;
    QString claimCutoff(int minutes, const QDateTime& now) const override;
};

// The bookings of a centre sharing the queue with others (ShareQueue): each statement reads and
// moves only the rows this centre holds, without NOLOCK (the classic statements copy every row
// whose retries ran out, another centre's uncommitted one included), and the outcome is written
// on the queued row before it is copied, so SMSHis is never updated by SysNo.
class TSqlSharedQueueDialect : public TSqlDialect {
public:
    SqlBatch acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                             const QString& signature) const override;
    SqlBatch refusalBatch(qint64 sysNo, const QString& message) const override;
    SqlBatch packedAcceptanceBatch(const QList<qint64>& sysNos, const QString& messageId) const override;
    SqlBatch packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const override;
    const SqlDialect& sharedQueueDialect() const override { return *this; }
};

} // namespace smsc::store
