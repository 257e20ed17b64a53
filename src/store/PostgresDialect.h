#pragma once

#include "store/PortableSqlDialect.h"

namespace smsc::store {

// PostgreSQL measures the age window on the server's local time, as SQL Server does with getDate().
class PostgresDialect : public PortableSqlDialect {
public:
    QString name() const override { return QStringLiteral("PostgreSQL"); }

protected:
    QString elevenDigitCondition() const override;
    QString ageCondition(int ageHours, const QDateTime& now) const override;
};

} // namespace smsc::store
