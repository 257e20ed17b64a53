#pragma once

#include "store/PortableSqlDialect.h"

namespace smsc::store {

// SQLite keeps date-times as local-time text "YYYY-MM-DD HH:MM:SS"; it has no server clock, so the
// age window is measured against the program's clock.
class SqliteDialect : public PortableSqlDialect {
public:
    QString name() const override { return QStringLiteral("SQLite"); }

protected:
    QString elevenDigitCondition() const override;
    QString ageCondition(int ageHours, const QDateTime& now) const override;
    QString secondsSince(const QString& time, const QDateTime& now) const override;
};

} // namespace smsc::store
