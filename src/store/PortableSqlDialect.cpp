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

QString PortableSqlDialect::selectWaiting(int rowLimit, int ageHours, const QDateTime& now,
                                          const QString& toComCondition, const QString& order) const {
    return QStringLiteral("SELECT * FROM SMS WHERE ") + ageCondition(ageHours, now) +
           QStringLiteral(" AND Status = 0") + toComCondition + QStringLiteral(" AND ") +
           elevenDigitCondition() + QStringLiteral(" ORDER BY ") + order + QStringLiteral(" LIMIT ") +
           QString::number(rowLimit);
}

QString PortableSqlDialect::queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime& now) const {
    return selectWaiting(rowLimit, ageHours, now,
                         packing ? QStringLiteral(" AND (coalesce(ToCom, 0) = 0 OR ToCom = 181818)")
                                 : QString(),
                         QStringLiteral("SysNo"));
}

QString PortableSqlDialect::packedQuery(int rowLimit, int ageHours, const QDateTime& now) const {
    return selectWaiting(rowLimit, ageHours, now, QStringLiteral(" AND coalesce(ToCom, 0) > 400000"),
                         QStringLiteral("SysNo, SMSContent"));
}

SqlBatch PortableSqlDialect::acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                                             const QString& signature) const {
    const QString id = QString::number(sysNo);
    const QString sign = content.contains(QChar(0x3011))
                             ? QString()
                             : QStringLiteral(", SMSContent = SMSContent || ") + SqlLiteral(signature);
    return {{QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo = ") + id,
             QStringLiteral("UPDATE SMSHis SET Status = 2, SendStatus = ") + SqlLiteral(messageId) + sign +
                 QStringLiteral(" WHERE SysNo = ") + id,
             QStringLiteral("DELETE FROM SMS WHERE SysNo = ") + id}};
}

SqlBatch PortableSqlDialect::refusalBatch(qint64 sysNo, const QString& message) const {
    const QString id = QString::number(sysNo);
    return {{QStringLiteral("UPDATE SMS SET RetryCount = RetryCount - 1, Status = 0, SendStatus = ") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo = ") + id,
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE RetryCount < 0"),
             QStringLiteral("UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 AND SysNo >= ") + id,
             QStringLiteral("DELETE FROM SMS WHERE RetryCount < 0")}};
}

SqlBatch PortableSqlDialect::packedAcceptanceBatch(const QList<qint64>& sysNos,
                                                   const QString& messageId) const {
    const QString ids = idList(sysNos);
    return {
        {QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo IN (") + ids + QStringLiteral(")"),
         QStringLiteral("UPDATE SMSHis SET Status = 2, SendStatus = ") + SqlLiteral(messageId) +
             QStringLiteral(" WHERE SysNo IN (") + ids + QStringLiteral(")"),
         QStringLiteral("DELETE FROM SMS WHERE SysNo IN (") + ids + QStringLiteral(")")}};
}

SqlBatch PortableSqlDialect::packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const {
    const QString ids = idList(sysNos);
    return {{QStringLiteral("UPDATE SMS SET RetryCount = RetryCount - 1, Status = 0, SendStatus = ") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo IN (") + ids + QStringLiteral(")"),
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WHERE RetryCount < 0"),
             QStringLiteral("UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 AND Status <> -1"),
             QStringLiteral("DELETE FROM SMS WHERE RetryCount < 0")}};
}

} // namespace smsc::store
