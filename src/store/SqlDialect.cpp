/*
 * Builds the SQL texts that the engines share and picks the dialect object for a store. Nothing
 * here touches a database: the methods return text for the caller to run. Strings go in through
 * SqlLiteral and row numbers are printed from integers. Where engines differ, the shared texts
 * call virtual methods (claimNow, claimCutoff, inboundStoreLock), so a dialect can change the
 * clock or the lock without rewriting the statement around it.
 */
#include "store/SqlDialect.h"

#include "store/ConnectionString.h"
#include "store/PostgresDialect.h"
#include "store/SqliteDialect.h"
#include "store/TSqlDialect.h"

namespace smsc::store {

QString SqlDialect::enterpriseInboundInsert(const QString& fromMobile, const QString& content,
                                            const QString& id, const QString& recTime) const {
    // FromCom is not named, so the column takes its default, or NULL; the other insert fills it.
    return QStringLiteral(" INSERT INTO SMSRecv(cellnumber,smscontent, MessageID, HandleTime) ") +
           QStringLiteral(" values(") + SqlLiteral(fromMobile) + QLatin1Char(',') + SqlLiteral(content) +
           QLatin1Char(',') + SqlLiteral(id) + QLatin1Char(',') + SqlLiteral(recTime) + QLatin1Char(')');
}

QString SqlDialect::defaultInboundInsert(const QString& cellNumber, const QString& content,
                                         const QString& fromCom, const QString& messageId,
                                         const QString& handleTime) const {
    return QStringLiteral(" INSERT INTO SMSRecv(cellnumber,smscontent, FromCom, MessageID, HandleTime) ") +
           QStringLiteral(" values(") + SqlLiteral(cellNumber) + QLatin1Char(',') + SqlLiteral(content) +
           QLatin1Char(',') + SqlLiteral(fromCom) + QLatin1Char(',') + SqlLiteral(messageId) +
           QLatin1Char(',') + SqlLiteral(handleTime) + QLatin1Char(')');
}

// Rows 7, 8 and 12 give "7,8,12". An empty list gives an empty text, and PostgreSQL and SQL Server
// reject "IN ()", so callers pass at least one row.
QString SqlDialect::idList(const QList<qint64>& sysNos) {
    QStringList ids;
    ids.reserve(sysNos.size());
    for (qint64 id : sysNos)
        ids << QString::number(id);
    return ids.join(QLatin1Char(','));
}

SqlBatch SqlDialect::noAnswerBatch(const QList<qint64>& sysNos, const QString& message) const {
    const QString where = QStringLiteral(" WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')');
    // The order matters: the outcome is written on the queued row first, so the copy carries it,
    // and the delete comes last. SELECT * matches columns by position, so SMSHis must keep the
    // column order of SMS.
    return {{QStringLiteral("UPDATE SMS SET RetryCount = -1, Status = -1, SendStatus = ") +
                 SqlLiteral(message) + where,
             QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS") + where,
             QStringLiteral("DELETE FROM SMS") + where}};
}

QString SqlDialect::queuedAmongQuery(const QList<qint64>& sysNos) const {
    return QStringLiteral("SELECT SysNo, CellNumber FROM SMS WHERE SysNo IN (") + idList(sysNos) +
           QLatin1Char(')');
}

QString SqlDialect::receivedAmongQuery(const QStringList& messageIds) const {
    QStringList literals;
    literals.reserve(messageIds.size());
    for (const QString& id : messageIds)
        literals << SqlLiteral(id);
    return QStringLiteral("SELECT cellnumber, MessageID, HandleTime FROM SMSRecv WHERE MessageID IN (") +
           literals.join(QLatin1Char(',')) + QLatin1Char(')');
}

QString SqlDialect::receivedAmongOnceStoredQuery(const QStringList& messageIds) const {
    const QString lock = inboundStoreLock();
    return lock.isEmpty() ? receivedAmongQuery(messageIds)
                          : lock + QStringLiteral(";\n") + receivedAmongQuery(messageIds);
}

QString SqlDialect::claimNow(const QDateTime& now) const {
    return SqlLiteral(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

// With minutes 10 and now 12:05:00 the cutoff is 11:55:00. The product is taken in 64 bits, so a
// large setting cannot overflow int.
QString SqlDialect::claimCutoff(int minutes, const QDateTime& now) const {
    return claimNow(now.addSecs(-qint64(minutes) * 60));
}

QString SqlDialect::claimsAmongQuery(const QList<qint64>& sysNos, int minutes, const QDateTime& now) const {
    // A row without a claim has a NULL ClaimedAt; the comparison is then not true, so Old is 0 and
    // Centre is NULL. Rows that have left SMS return nothing.
    return QStringLiteral("SELECT s.SysNo AS SysNo, c.Centre AS Centre, CASE WHEN c.ClaimedAt < ") +
           claimCutoff(minutes, now) +
           QStringLiteral(" THEN 1 ELSE 0 END AS Old FROM SMS s LEFT JOIN SMSClaim c ON c.SysNo = s.SysNo "
                          "WHERE s.SysNo IN (") +
           idList(sysNos) + QLatin1Char(')');
}

QStringList SqlDialect::claimStatements(const QList<qint64>& sysNos, const QString& centre,
                                        const QDateTime& now) const {
    QStringList values;
    values.reserve(sysNos.size());
    const QString tail =
        QLatin1Char(',') + SqlLiteral(centre) + QLatin1Char(',') + claimNow(now) + QLatin1Char(')');
    for (qint64 sysNo : sysNos)
        values << QLatin1Char('(') + QString::number(sysNo) + tail;
    // The delete goes first and ignores the centre, so another centre's claim on these rows is
    // replaced too. Callers must settle beforehand whether it may be taken over.
    return {bookedClaimsStatement(sysNos),
            QStringLiteral("INSERT INTO SMSClaim (SysNo, Centre, ClaimedAt) VALUES ") +
                values.join(QLatin1Char(','))};
}

QString SqlDialect::unclaimStatement(const QList<qint64>& sysNos, const QString& centre) const {
    // With no rows given, "0" keeps the IN list valid, and the second condition still clears the
    // centre's claims on rows gone from SMS.
    return QStringLiteral("DELETE FROM SMSClaim WHERE Centre = ") + SqlLiteral(centre) +
           QStringLiteral(" AND (SysNo IN (") + (sysNos.isEmpty() ? QStringLiteral("0") : idList(sysNos)) +
           QStringLiteral(") OR SysNo NOT IN (SELECT SysNo FROM SMS))");
}

QString SqlDialect::bookedClaimsStatement(const QList<qint64>& sysNos) const {
    return QStringLiteral("DELETE FROM SMSClaim WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')');
}

QString SqlDialect::lockRowsQuery(const QList<qint64>&, int) const {
    return {};
}

QString SqlDialect::unlockRowsStatement(const QList<qint64>&) const {
    return {};
}

const SqlDialect& SqlDialect::forBackend(Backend backend) {
    // Built once, on first use, and kept until the program ends, so callers may hold the
    // reference.
    static const TSqlDialect tsql;
    static const SqliteDialect sqlite;
    static const PostgresDialect postgres;
    switch (backend) {
    case Backend::Odbc:
        return tsql;
    case Backend::Postgres:
        return postgres;
    case Backend::Sqlite:
        break;
    }
    return sqlite;
}

} // namespace smsc::store
