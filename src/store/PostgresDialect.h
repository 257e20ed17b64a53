#pragma once

#include "store/PortableSqlDialect.h"

namespace smsc::store {

// PostgreSQL measures the age window on the server's local time, as SQL Server does with getDate().
class PostgresDialect : public PortableSqlDialect {
public:
    QString name() const override { return QStringLiteral("PostgreSQL"); }
    // Session-level advisory locks, keyed (kLockSpace + the high half of SysNo, its low half).
    QString lockRowsQuery(const QList<qint64>& sysNos, int most) const override;
    QString unlockRowsStatement(const QList<qint64>& sysNos) const override;
    bool locksRows() const override { return true; }
    QString senderLockQuery() const override;
    QString senderUnlockStatement() const override;
    QString senderHolderQuery() const override;
    QString centreLockQuery(qint32 centreKey) const override;
    QString centreGoneQuery(qint32 centreKey) const override;
    QString centreUnlockStatement(qint32 centreKey) const override;
    // Takes (kInboundLock, the schema's key) until the transaction ends. A look at what is stored
    // runs as one text after it: the server runs its statements in one transaction, each with a
    // snapshot of its own taken when it begins, so the SELECT sees what the storing it waited for
    // committed.
    QString inboundStoreLock() const override;
    // The cluster's system identifier, the database and the schema the session writes to.
    QString storeIdentityQuery() const override;

    // The first key of every row lock: "SMSC", so the locks of other applications never meet ours.
    static constexpr qint32 kLockSpace = 0x534D5343;
    // The store's sender lock: (kSenderLock, 0), below every row's key.
    static constexpr qint32 kSenderLock = kLockSpace - 1;
    // A centre's own lock while it runs: (kCentreLock, its key).
    static constexpr qint32 kCentreLock = kLockSpace - 2;
    // Held by whatever stores received messages, or looks at what is stored: (kInboundLock, schema).
    static constexpr qint32 kInboundLock = kLockSpace - 3;

protected:
    QString claimNow(const QDateTime& now) const override;
    QString claimCutoff(int minutes, const QDateTime& now) const override;

protected:
    QString elevenDigitCondition() const override;
    QString ageCondition(int ageHours, const QDateTime& now) const override;
    QString secondsSince(const QString& time, const QDateTime& now) const override;
};

} // namespace smsc::store
