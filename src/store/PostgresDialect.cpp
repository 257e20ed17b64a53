#include "store/PostgresDialect.h"

namespace smsc::store {

QString PostgresDialect::elevenDigitCondition() const {
    return QStringLiteral("CellNumber ~ '^[0-9]{11}$'");
}

QString PostgresDialect::ageCondition(int ageHours, const QDateTime&) const {
    return QStringLiteral(
               "date_trunc('hour', CreateTime + interval '%1 hours') > date_trunc('hour', localtimestamp)")
        .arg(ageHours);
}

} // namespace smsc::store
