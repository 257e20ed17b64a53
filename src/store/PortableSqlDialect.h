#pragma once

#include "store/SqlDialect.h"

namespace smsc::store {

// The statements in the SQL that SQLite and PostgreSQL share (LIMIT, coalesce, ||, DELETE FROM),
// each run on its own inside the connection's transaction. The engines differ only in how they
// test eleven digits and the age window.
class PortableSqlDialect : public SqlDialect {
public:
    QString accountQuery() const override;
    QString inboundAccountQuery() const override;
    QString testAccountQuery() const override;
    QString queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime& now) const override;
    QString packedQuery(int rowLimit, int ageHours, const QDateTime& now) const override;
    QString queueFiguresQuery(int ageHours, const QDateTime& now) const override;
    SqlBatch acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                             const QString& signature) const override;
    SqlBatch refusalBatch(qint64 sysNo, const QString& message) const override;
    SqlBatch packedAcceptanceBatch(const QList<qint64>& sysNos, const QString& messageId) const override;
    SqlBatch packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const override;
    QStringList batchCommands(const SqlBatch& batch) const override { return batch.statements; }

protected:
    // A condition true when CellNumber is exactly eleven digits 0-9.
    virtual QString elevenDigitCondition() const = 0;
    // A condition true when CreateTime + ageHours lies in a later clock hour than the present.
    virtual QString ageCondition(int ageHours, const QDateTime& now) const = 0;
    // The whole seconds from the time `time` (an expression) to the present.
    virtual QString secondsSince(const QString& time, const QDateTime& now) const = 0;

private:
    QString selectWaiting(int rowLimit, int ageHours, const QDateTime& now, const QString& toComCondition,
                          const QString& order) const;
};

} // namespace smsc::store
