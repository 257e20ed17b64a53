/*
 * Builds the SQL text for reading accounts, picking queued messages and recording their outcome;
 * it runs nothing itself. Both queue queries share one SELECT builder, and subclasses supply the
 * age and eleven-digit conditions. The batches follow one pattern: update rows in SMS, copy them
 * to SMSHis, delete them from SMS. The order matters, because the copy must carry the update and
 * the delete removes its source.
 */
#include "store/PortableSqlDialect.h"

namespace smsc::store {

QString PortableSqlDialect::accountQuery() const {
    return QStringLiteral("SELECT QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, userCode FROM "
                          "cCtrSplr WHERE comMode = 120");
}

QString PortableSqlDialect::inboundAccountQuery() const {
    return accountQuery();
}

QString PortableSqlDialect::testAccountQuery() const {
    return QStringLiteral(
        "SELECT QQ, LoginCode, LoginName, CtryCity, userCode FROM cCtrSplr WHERE comMode = 120");
}

// toComCondition is joined straight after the Status test, so it must bring its own leading AND;
// an empty one adds no restriction. Both callers order by SysNo first, so the row limit keeps the
// lowest numbers.
QString PortableSqlDialect::selectWaiting(int rowLimit, int ageHours, const QDateTime& now,
                                          const QString& toComCondition, const QString& order) const {
    return QStringLiteral("SELECT * FROM SMS WHERE ") + ageCondition(ageHours, now) +
           QStringLiteral(" AND Status = 0") + toComCondition + QStringLiteral(" AND ") +
           elevenDigitCondition() + QStringLiteral(" ORDER BY ") + order + QStringLiteral(" LIMIT ") +
           QString::number(rowLimit);
}

QString PortableSqlDialect::queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime& now) const {
    // With packing on, rows marked 181818 are still taken here. That number lies below the 400000
    // bound of packedQuery(), so no row matches both queries.
    return selectWaiting(rowLimit, ageHours, now,
                         packing ? QStringLiteral(" AND (coalesce(ToCom, 0) = 0 OR ToCom = 181818)")
                                 : QString(),
                         QStringLiteral("SysNo"));
}

QString PortableSqlDialect::packedQuery(int rowLimit, int ageHours, const QDateTime& now) const {
    return selectWaiting(rowLimit, ageHours, now, QStringLiteral(" AND coalesce(ToCom, 0) > 400000"),
                         QStringLiteral("SysNo, SMSContent"));
}

QString PortableSqlDialect::queueFiguresQuery(int ageHours, const QDateTime& now) const {
    const QString eleven = elevenDigitCondition();
    // A sum over no rows is NULL, hence the coalesce to 0. The CASE without ELSE yields NULL for
    // other numbers, which min skips. With three rows waiting, one of them with a ten-digit
    // number, QueueRows is 3 and DueRows is 2.
    return QStringLiteral("SELECT count(*) AS QueueRows, coalesce(sum(CASE WHEN ") + eleven +
           QStringLiteral(" THEN 1 ELSE 0 END), 0) AS DueRows, ") +
           secondsSince(QStringLiteral("min(CASE WHEN ") + eleven + QStringLiteral(" THEN CreateTime END)"), now) +
           QStringLiteral(" AS OldestDueSeconds FROM SMS WHERE ") + ageCondition(ageHours, now) +
           QStringLiteral(" AND Status = 0");
}

// The outcome is written on the queued row first and the row then copied whole: a history row is
// written once, with its outcome, and no statement touches SMSHis afterwards, so a SysNo that the
// store hands out again can never rewrite an older history row. The transaction hides the
// intermediate state; SELECT * lets further columns travel with the row.
SqlBatch PortableSqlDialect::acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                                             const QString& signature) const {
    const QString where = QStringLiteral(" WHERE SysNo = ") + QString::number(sysNo);
    // Content that already contains the closing bracket U+3011 is left alone; otherwise the
    // signature is appended in the same UPDATE, so the history copy includes it.
    const QString sign = content.contains(QChar(0x3011))
                             ? QString()
                             : QStringLiteral(", SMSContent = SMSContent || ") + SqlLiteral(signature);
    return {
        {QStringLiteral("UPDATE SMS SET Status = 2, SendStatus = ") + SqlLiteral(messageId) + sign + where,
         QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS") + where,
         QStringLiteral("DELETE FROM SMS") + where}};
}

// A row with RetryCount 1 drops to 0 and stays queued with Status 0; refused again, it drops to
// -1, gets Status -1 and moves to SMSHis. The copy and the delete select by RetryCount alone, not
// by this SysNo.
SqlBatch PortableSqlDialect::refusalBatch(qint64 sysNo, const QString& message) const {
    const QString id = QString::number(sysNo);
    return {{QStringLiteral("UPDATE SMS SET RetryCount = RetryCount - 1, Status = 0, SendStatus = ") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo = ") + id,
             QStringLiteral("UPDATE SMS SET Status = -1 WHERE RetryCount < 0 AND SysNo >= ") + id,
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE RetryCount < 0"),
             QStringLiteral("DELETE FROM SMS WHERE RetryCount < 0")}};
}

// One messageId is written to all the listed rows, and unlike acceptanceBatch() no signature is
// added.
SqlBatch PortableSqlDialect::packedAcceptanceBatch(const QList<qint64>& sysNos,
                                                   const QString& messageId) const {
    const QString where = QStringLiteral(" WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')');
    return {{QStringLiteral("UPDATE SMS SET Status = 2, SendStatus = ") + SqlLiteral(messageId) + where,
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS") + where,
             QStringLiteral("DELETE FROM SMS") + where}};
}

// Each listed row is judged by its own count: of two rows at 2 and 0, the first stays queued at 1
// and the second goes to history at -1.
SqlBatch PortableSqlDialect::packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const {
    return {{QStringLiteral("UPDATE SMS SET RetryCount = RetryCount - 1, Status = 0, SendStatus = ") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo IN (") + idList(sysNos) +
                 QLatin1Char(')'),
             QStringLiteral("UPDATE SMS SET Status = -1 WHERE RetryCount < 0"),
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE RetryCount < 0"),
             QStringLiteral("DELETE FROM SMS WHERE RetryCount < 0")}};
}

} // namespace smsc::store
