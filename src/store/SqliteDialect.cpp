#include "store/SqliteDialect.h"

namespace smsc::store {

QString SqliteDialect::elevenDigitCondition() const {
    // GLOB is case-sensitive and anchored at both ends: exactly eleven digits.
    return QStringLiteral("CellNumber GLOB ") + SqlLiteral(QString::fromLatin1(kElevenDigitPattern));
}

QString SqliteDialect::ageCondition(int ageHours, const QDateTime& now) const {
    // Both sides truncated to the clock hour, which is what counting hour boundaries amounts to.
    const QString modifier = QStringLiteral("%1%2 hours").arg(ageHours < 0 ? "" : "+").arg(ageHours);
    return QStringLiteral("strftime('%Y-%m-%d %H:00:00', CreateTime, ") + SqlLiteral(modifier) +
           QStringLiteral(") > ") + SqlLiteral(now.toString(QStringLiteral("yyyy-MM-dd HH:00:00")));
}

} // namespace smsc::store
