/*
 * Builds the Transact-SQL texts for reading the queue, booking results and taking locks; nothing
 * is run here. Queue queries share one head for the age window and one number filter. A booking is
 * an SqlBatch that moves rows from SMS to SMSHis, and batchCommands() wraps it into a single
 * transaction. The locks belong to the session, so the same connection must take and release them.
 * When several centres share a queue, sharedQueueDialect() supplies bookings that touch only the
 * named rows.
 */
#include "store/TSqlDialect.h"

namespace smsc::store {

namespace {

// datediff counts the hour boundaries crossed, not full hours. With ageHours 2, a row created at
// 10:50 is shifted to 12:50: at 11:59 the difference is -1 and it is selected, at 12:00 it is 0
// and the row drops out. The text ends inside the WHERE clause, so callers append only AND
// conditions and the order. NOLOCK avoids waiting for writers but can show uncommitted rows.
QString AgeAndStatusHead(int rowLimit, int ageHours) {
    return QStringLiteral("Select top ") + QString::number(rowLimit) +
           QStringLiteral(" * from SMS WITH(NOLOCK) ") +
           QStringLiteral(" WHERE (datediff(Hour, dateadd(Hour, ") + QString::number(ageHours) +
           QStringLiteral(", CreateTime), getDate()) < 0) ");
}

// The same pattern constant serves LIKE here and GLOB in SqliteDialect, so a change to it must
// suit both.
QString CellNumberFilter() {
    return QStringLiteral("  AND (CellNumber LIKE ") + SqlLiteral(QString::fromLatin1(kElevenDigitPattern)) +
           QStringLiteral(")");
}

} // namespace

QString TSqlDialect::accountQuery() const {
    return QStringLiteral("Select QQ, CtmrContMan, LoginCode, LoginName, FollowID,  CtryCity, userCode from "
                          "cCtrSplr WITH(NOLOCK) "
                          "where comMode =120 ");
}

// Selects the same columns and row as accountQuery(); the texts differ only in the capital of
// From.
QString TSqlDialect::inboundAccountQuery() const {
    return QStringLiteral("Select QQ, CtmrContMan, LoginCode, LoginName, FollowID,  CtryCity, userCode From "
                          "cCtrSplr WITH(NOLOCK) "
                          "where comMode =120 ");
}

// Without NOLOCK, unlike the two queries above, so it can wait for a writer of the account row.
QString TSqlDialect::testAccountQuery() const {
    return QStringLiteral(
        "Select QQ, LoginCode, LoginName, CtryCity, userCode from cCtrSplr where comMode =120 ");
}

// With packing on, only rows with ToCom null, 0 or 181818 are taken. All of these are below the
// 400000 limit of packedQuery(), so no row matches both queries. With packing off, ToCom plays no
// part.
QString TSqlDialect::queueQuery(int rowLimit, int ageHours, bool packing, const QDateTime&) const {
    return AgeAndStatusHead(rowLimit, ageHours) + QStringLiteral("  AND Status=0 ") +
           (packing ? QStringLiteral(" AND (isnull(ToCom,0) =0 or ToCom =181818) ") : QString()) +
           CellNumberFilter() + QStringLiteral(" ORDER BY SysNo ");
}

QString TSqlDialect::packedQuery(int rowLimit, int ageHours, const QDateTime&) const {
    return AgeAndStatusHead(rowLimit, ageHours) +
           QStringLiteral("  AND isnull(ToCom,0) >400000 AND Status=0 ") + CellNumberFilter() +
           QStringLiteral(" ORDER BY SysNo, SMSContent ");
}

// QueueRows counts every waiting row in the age window, DueRows only those whose number fits the
// pattern. A sum over no rows is NULL, hence the isnull. The case inside min has no else, so other
// rows give NULL and are skipped; with no due row OldestDueSeconds is NULL, not 0.
QString TSqlDialect::queueFiguresQuery(int ageHours, const QDateTime&) const {
    const QString eleven = QStringLiteral("CellNumber LIKE ") +
                           SqlLiteral(QString::fromLatin1(kElevenDigitPattern));
    return QStringLiteral("Select count(*) AS QueueRows, isnull(sum(case when ") + eleven +
           QStringLiteral(" then 1 else 0 end), 0) AS DueRows, datediff(Second, min(case when ") + eleven +
           QStringLiteral(" then CreateTime end), getDate()) AS OldestDueSeconds from SMS WITH(NOLOCK) "
                          " WHERE (datediff(Hour, dateadd(Hour, ") +
           QString::number(ageHours) + QStringLiteral(", CreateTime), getDate()) < 0)   AND Status=0 ");
}

SqlBatch TSqlDialect::acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                                      const QString& signature) const {
    const QString id = QString::number(sysNo);
    // Content that already holds the closing bracket U+3011 counts as signed and gets no second
    // signature.
    const QString sign = content.contains(QChar(0x3011))
                             ? QString()
                             : QStringLiteral("   , SMSContent = SMSContent + ") + SqlLiteral(signature);
    // The order matters: the row is copied, the copy gets its result and signature, and only then
    // is the original deleted. SELECT * matches columns by position, so SMS and SMSHis must keep
    // the same column order.
    return {{QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo =") + id,
             QStringLiteral(" UPDATE SMSHis SET Status =2, SendStatus =") + SqlLiteral(messageId) + sign +
                 QStringLiteral(" WHERE SysNo =") + id,
             QStringLiteral(" DELETE SMS WHERE SysNo =") + id}};
}

SqlBatch TSqlDialect::refusalBatch(qint64 sysNo, const QString& message) const {
    const QString id = QString::number(sysNo);
    // The first statement lowers RetryCount and the others act on the new value. From 1 it falls
    // to 0 and the row stays queued with Status 0; from 0 it falls to -1 and the row moves to
    // SMSHis. The copy and the delete go by RetryCount alone, so they also take other rows that
    // have run out.
    return {{QStringLiteral(" UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus =") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo =") + id,
             QStringLiteral(" INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 "),
             QStringLiteral(" UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 and SysNo >=") + id,
             QStringLiteral(" DELETE SMS WHERE RetryCount < 0 ")}};
}

SqlBatch TSqlDialect::packedAcceptanceBatch(const QList<qint64>& sysNos, const QString& messageId) const {
    const QString ids = idList(sysNos);
    return {{QStringLiteral("INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo IN (") + ids +
                 QStringLiteral(")"),
             QStringLiteral(" UPDATE SMSHis SET Status =2, SendStatus =") + SqlLiteral(messageId) +
                 QStringLiteral(" WHERE SysNo IN (") + ids + QStringLiteral(")"),
             QStringLiteral(" DELETE SMS WHERE SysNo IN (") + ids + QStringLiteral(")")}};
}

SqlBatch TSqlDialect::packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const {
    const QString ids = idList(sysNos);
    // Works as refusalBatch() does for a list of rows, except that the history update passes over
    // rows already marked -1.
    return {{QStringLiteral(" UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus =") +
                 SqlLiteral(message) + QStringLiteral(" WHERE SysNo IN (") + ids + QStringLiteral(")"),
             QStringLiteral(" INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 "),
             QStringLiteral(" UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 AND Status <> -1"),
             QStringLiteral(" DELETE SMS WHERE RetryCount < 0 ")}};
}

// Tries the rows in the order given and stops once it holds "most" of them. With most 2 and the
// first of four rows held elsewhere, the second and third are locked and the fourth is not tried.
// A zero timeout makes a busy row fail at once instead of waiting. A lock this session already has
// is counted without being taken again, because each sp_getapplock needs a release of its own.
QString TSqlDialect::lockRowsQuery(const QList<qint64>& sysNos, int most) const {
    // NOCOUNT keeps the row counts of the inserts out of the results, leaving the final SELECT as
    // the one result. An empty list gives an empty result.
    QString text = QStringLiteral("SET NOCOUNT ON DECLARE @locked TABLE (SysNo bigint) DECLARE @result int");
    for (qint64 sysNo : sysNos)
        text += QStringLiteral(
                    "\rIF (SELECT COUNT(*) FROM @locked) < %1 BEGIN IF APPLOCK_MODE('public', "
                    "'smscenter.SMS.%2', 'Session') = 'Exclusive' SET @result = 0 ELSE EXEC @result = "
                    "sp_getapplock @Resource = 'smscenter.SMS.%2', @LockMode = 'Exclusive', @LockOwner = "
                    "'Session', @LockTimeout = 0 IF @result >= 0 INSERT INTO @locked VALUES (%2) END")
                    .arg(most)
                    .arg(sysNo);
    return text + QStringLiteral("\rSELECT SysNo FROM @locked");
}

// One release for each number, and an empty text for an empty list. Pass only rows this session
// has locked: releasing a lock it does not hold is an error in SQL Server.
QString TSqlDialect::unlockRowsStatement(const QList<qint64>& sysNos) const {
    QStringList releases;
    for (qint64 sysNo : sysNos)
        releases << QStringLiteral(
                        "EXEC sp_releaseapplock @Resource = 'smscenter.SMS.%1', @LockOwner = 'Session'")
                        .arg(sysNo);
    return releases.join(QLatin1Char('\r'));
}

// Gives one row with taken 1 or 0. sp_getapplock returns a negative value when the lock is
// refused, and asking again while holding it gives 1 without a second lock. As the session owns
// it, it outlasts a commit and ends with the connection.
QString TSqlDialect::senderLockQuery() const {
    return QStringLiteral(
        "SET NOCOUNT ON DECLARE @result int IF APPLOCK_MODE('public', 'smscenter.sender', 'Session') = "
        "'Exclusive' "
        "SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = 'smscenter.sender', @LockMode = "
        "'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 SELECT CASE WHEN @result >= 0 THEN 1 ELSE 0 "
        "END "
        "AS taken");
}

QString TSqlDialect::senderUnlockStatement() const {
    return QStringLiteral("EXEC sp_releaseapplock @Resource = 'smscenter.sender', @LockOwner = 'Session'");
}

// The same steps as senderLockQuery(), on a lock named after the centre; the single arg() fills
// both places of %1.
QString TSqlDialect::centreLockQuery(qint32 centreKey) const {
    return QStringLiteral("SET NOCOUNT ON DECLARE @result int IF APPLOCK_MODE('public', "
                          "'smscenter.centre.%1', 'Session') = "
                          "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
                          "'smscenter.centre.%1', "
                          "@LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 SELECT CASE "
                          "WHEN @result >= 0 "
                          "THEN 1 ELSE 0 END AS taken")
        .arg(centreKey);
}

// Tests whether the lock could be had without taking it: 1 means that no other session holds it.
QString TSqlDialect::centreGoneQuery(qint32 centreKey) const {
    return QStringLiteral(
               "SELECT APPLOCK_TEST('public', 'smscenter.centre.%1', 'Exclusive', 'Session') AS gone")
        .arg(centreKey);
}

QString TSqlDialect::centreUnlockStatement(qint32 centreKey) const {
    return QStringLiteral("EXEC sp_releaseapplock @Resource = 'smscenter.centre.%1', @LockOwner = 'Session'")
        .arg(centreKey);
}

QString TSqlDialect::claimNow(const QDateTime&) const {
    return QStringLiteral("getdate()");
}

// Uses the server's clock like claimNow(), so centres whose own clocks differ still agree. For 5
// minutes the text is DATEADD(minute, -5, getdate()). The minutes must not be negative: two minus
// signs in a row would start a T-SQL comment.
QString TSqlDialect::claimCutoff(int minutes, const QDateTime&) const {
    return QStringLiteral("DATEADD(minute, -%1, getdate())").arg(minutes);
}

QStringList TSqlDialect::batchCommands(const SqlBatch& batch) const {
    // XACT_ABORT makes a run-time error roll back the whole batch. Without it, a failed copy into
    // SMSHis could be followed by the delete, and the row would be lost.
    return {QStringLiteral("SET XACT_ABORT ON\r BEGIN TRAN \r") + batch.joined() +
            QStringLiteral(" COMMIT TRAN ")};
}

QString TSqlDialect::storeIdentityQuery() const {
    // @@SERVERNAME can be NULL, which would turn the whole sum into NULL; with the ISNULL the
    // result is then a slash and the database name.
    return QStringLiteral("SELECT ISNULL(CAST(@@SERVERNAME AS nvarchar(128)), N'') + N'/' + DB_NAME() AS id");
}

const SqlDialect& TSqlDialect::sharedQueueDialect() const {
    // One instance for the whole program, created on first use, so the returned reference stays
    // valid.
    static const TSqlSharedQueueDialect shared;
    return shared;
}

namespace {

// The condition must begin with a blank, as it is appended straight to the table name or the last
// value. Since the result is written first, the copy in SMSHis already carries Status 2.
SqlBatch OwnRowsAcceptance(const QString& where, const QString& messageId, const QString& sign) {
    return {{QStringLiteral("UPDATE SMS SET Status =2, SendStatus =") + SqlLiteral(messageId) + sign + where,
             QStringLiteral(" INSERT INTO SMSHis SELECT * FROM SMS") + where,
             QStringLiteral(" DELETE SMS") + where}};
}

SqlBatch OwnRowsRefusal(const QString& where, const QString& message) {
    // Evaluated after the decrement, so it matches only the named rows that have just used their
    // last retry; the others stay queued with Status 0.
    const QString spent = where + QStringLiteral(" AND RetryCount < 0");
    return {{QStringLiteral("UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus =") +
                 SqlLiteral(message) + where,
             QStringLiteral(" UPDATE SMS SET Status = -1") + spent,
             QStringLiteral(" INSERT INTO SMSHis SELECT * FROM SMS") + spent,
             QStringLiteral(" DELETE SMS") + spent}};
}

} // namespace

SqlBatch TSqlSharedQueueDialect::acceptanceBatch(qint64 sysNo, const QString& messageId, const QString& content,
                                                 const QString& signature) const {
    const QString sign = content.contains(QChar(0x3011))
                             ? QString()
                             : QStringLiteral(", SMSContent = SMSContent + ") + SqlLiteral(signature);
    return OwnRowsAcceptance(QStringLiteral(" WHERE SysNo =") + QString::number(sysNo), messageId, sign);
}

SqlBatch TSqlSharedQueueDialect::refusalBatch(qint64 sysNo, const QString& message) const {
    return OwnRowsRefusal(QStringLiteral(" WHERE SysNo =") + QString::number(sysNo), message);
}

SqlBatch TSqlSharedQueueDialect::packedAcceptanceBatch(const QList<qint64>& sysNos,
                                                       const QString& messageId) const {
    // The empty sign means that packed rows are booked without a signature, as in the classic
    // batch.
    return OwnRowsAcceptance(QStringLiteral(" WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')'), messageId,
                             QString());
}

SqlBatch TSqlSharedQueueDialect::packedRefusalBatch(const QList<qint64>& sysNos, const QString& message) const {
    return OwnRowsRefusal(QStringLiteral(" WHERE SysNo IN (") + idList(sysNos) + QLatin1Char(')'), message);
}

} // namespace smsc::store
