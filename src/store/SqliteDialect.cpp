#include "store/SqliteDialect.h"

#include <QDateTime>

namespace smsc::store {

QString SqliteDialect::elevenDigitCondition() const {
    // GLOB is case-sensitive and anchored at both ends: exactly eleven digits.
    return QStringLiteral("CellNumber GLOB ") + SqlLiteral(QString::fromLatin1(kElevenDigitPattern));
}

QString SqliteDialect::secondsSince(const QString& time, const QDateTime& now) const {
    // The program's clock, as the age condition uses it: SQLite's own "now" is UTC.
    return QStringLiteral("CAST(round((julianday(") +
           SqlLiteral(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))) + QStringLiteral(") - julianday(") +
           time + QStringLiteral(")) * 86400) AS INTEGER)");
}

QString SqliteDialect::ageCondition(int ageHours, const QDateTime& now) const {
    // Both sides truncated to the clock hour, which is what counting hour boundaries amounts to.
    const QString modifier = QStringLiteral("%1%2 hours").arg(ageHours < 0 ? "" : "+").arg(ageHours);
    const QString exact = QStringLiteral("strftime('%Y-%m-%d %H:00:00', CreateTime, ") +
                          SqlLiteral(modifier) + QStringLiteral(") > ") +
                          SqlLiteral(now.toString(QStringLiteral("yyyy-MM-dd HH:00:00")));
    // Before it, a range on the text of CreateTime that an index answers, so that rows older than
    // SMSHour (which stay in SMS for good) are not read: the first selectable time is the next full
    // hour less H hours. A day lower still, so that a time the business program wrote in another
    // form than "yyyy-MM-dd HH:mm:ss" (a "T", no seconds, a bare date) is never cut off by the
    // text comparison; the exact condition decides.
    QDateTime hour = now;
    hour.setTime(QTime(now.time().hour(), 0));
    const QDateTime bound = hour.addSecs(3600 - qint64(ageHours) * 3600).addDays(-1);
    if (bound.date().year() < 1000 || bound.date().year() > 9999)
        return exact; // a text of another length would not compare in order
    // likelihood() changes nothing of the result: it tells the planner, which has no statistics of
    // the values, that the range is narrow (the rows of the last few days among years of them), so
    // that it reads the index rather than walk the whole table in SysNo order.
    return QStringLiteral("likelihood(CreateTime >= ") +
           SqlLiteral(bound.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))) +
           QStringLiteral(", 0.001) AND ") + exact;
}

} // namespace smsc::store
