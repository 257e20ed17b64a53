#include "store/PostgresDialect.h"

namespace smsc::store {

namespace {

// "(k1, k2, SysNo)" of every row; its lock is on (k1, k2).
QStringList LockKeys(const QList<qint64>& sysNos, bool withSysNo) {
    QStringList keys;
    keys.reserve(sysNos.size());
    for (qint64 sysNo : sysNos) {
        const qint32 high = PostgresDialect::kLockSpace + qint32(sysNo >> 32);
        const qint32 low = qint32(quint32(quint64(sysNo) & 0xffffffffu));
        keys << (withSysNo ? QStringLiteral("(%1, %2, %3)").arg(high).arg(low).arg(sysNo)
                           : QStringLiteral("(%1, %2)").arg(high).arg(low));
    }
    return keys;
}

} // namespace

QString PostgresDialect::lockRowsQuery(const QList<qint64>& sysNos, int most) const {
    // The rows are tried in order and the LIMIT stops the trying, so no row past it is locked. A
    // lock this session holds already (a row kept after a failed booking) is not taken again:
    // advisory locks count, and one release would then leave it held.
    return QStringLiteral("SELECT id AS SysNo FROM (VALUES ") +
           LockKeys(sysNos, true).join(QStringLiteral(", ")) +
           QStringLiteral(") AS c(k1, k2, id) WHERE (EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = "
                          "'advisory' AND l.pid = pg_backend_pid() AND l.granted AND l.objsubid = 2 AND "
                          "l.classid = c.k1::oid AND l.objid = c.k2::oid) OR pg_try_advisory_lock(k1, k2)) "
                          "LIMIT ") +
           QString::number(most);
}

QString PostgresDialect::unlockRowsStatement(const QList<qint64>& sysNos) const {
    return QStringLiteral("SELECT pg_advisory_unlock(k1, k2) FROM (VALUES ") +
           LockKeys(sysNos, false).join(QStringLiteral(", ")) + QStringLiteral(") AS c(k1, k2)");
}

namespace {

// The sender lock's second key: the schema the statements work in, since a database may hold the
// tables of several stores, one per schema, and advisory locks belong to the whole database.
const QString kSchemaKey = QStringLiteral("('x' || substr(md5(current_schema()), 1, 8))::bit(32)::int");

// True when a session holds the advisory lock (k1, k2): this one only, or any.
QString AdvisoryLockHeld(qint32 k1, const QString& k2, bool thisSession) {
    return QStringLiteral(
               "EXISTS (SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND %3l.granted AND "
               "l.objsubid = 2 AND l.classid = %1::oid AND l.objid = (%2)::oid)")
        .arg(k1)
        .arg(k2, thisSession ? QStringLiteral("l.pid = pg_backend_pid() AND ") : QString());
}

// "taken" 1 when this session holds the advisory lock (k1, k2), taken now without waiting or held
// already (an advisory lock counts, so it is not taken twice).
QString SessionLockQuery(qint32 k1, const QString& k2) {
    return QStringLiteral("SELECT CASE WHEN %1 OR pg_try_advisory_lock(%2, %3) THEN 1 ELSE 0 END AS taken")
        .arg(AdvisoryLockHeld(k1, k2, true))
        .arg(k1)
        .arg(k2);
}

QString SessionUnlockStatement(qint32 k1, const QString& k2) {
    return QStringLiteral("SELECT pg_advisory_unlock(%1, %2)").arg(k1).arg(k2);
}

} // namespace

QString PostgresDialect::senderLockQuery() const {
    return SessionLockQuery(kSenderLock, kSchemaKey);
}

QString PostgresDialect::senderUnlockStatement() const {
    return SessionUnlockStatement(kSenderLock, kSchemaKey);
}

QString PostgresDialect::senderHolderQuery() const {
    return QStringLiteral(
               "SELECT CASE WHEN a.application_name LIKE 'smscenter % pid %' THEN substr(a.application_name, 11) "
               "ELSE coalesce(a.client_hostname, host(a.client_addr), 'local') || ' pid ' || a.pid END "
               "AS holder FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
               "'advisory' AND l.granted AND l.objsubid = 2 AND l.classid = %1::oid AND l.objid = (%2)::oid")
        .arg(kSenderLock)
        .arg(kSchemaKey);
}

QString PostgresDialect::inboundStoreLock() const {
    return QStringLiteral("SELECT pg_advisory_xact_lock(%1, %2)").arg(kInboundLock).arg(kSchemaKey);
}

QString PostgresDialect::centreLockQuery(qint32 centreKey) const {
    return SessionLockQuery(kCentreLock, QString::number(centreKey));
}

QString PostgresDialect::centreGoneQuery(qint32 centreKey) const {
    return QStringLiteral("SELECT CASE WHEN %1 THEN 0 ELSE 1 END AS gone")
        .arg(AdvisoryLockHeld(kCentreLock, QString::number(centreKey), false));
}

QString PostgresDialect::centreUnlockStatement(qint32 centreKey) const {
    return SessionUnlockStatement(kCentreLock, QString::number(centreKey));
}

QString PostgresDialect::claimNow(const QDateTime&) const {
    return QStringLiteral("localtimestamp(0)");
}

QString PostgresDialect::claimCutoff(int minutes, const QDateTime&) const {
    return QStringLiteral("localtimestamp - interval '%1 minutes'").arg(minutes);
}

QString PostgresDialect::elevenDigitCondition() const {
    return QStringLiteral("CellNumber ~ '^[0-9]{11}$'");
}

QString PostgresDialect::secondsSince(const QString& time, const QDateTime&) const {
    return QStringLiteral("floor(extract(epoch FROM localtimestamp - ") + time + QStringLiteral("))");
}

QString PostgresDialect::ageCondition(int ageHours, const QDateTime&) const {
    // The hour of CreateTime + H lies after the present hour exactly when CreateTime + H reaches the
    // next full hour. Written with the column alone on one side, the bound is computed once and an
    // index on CreateTime answers it: rows older than SMSHour, which stay in SMS for good, are
    // never read.
    return QStringLiteral(
               "CreateTime >= date_trunc('hour', localtimestamp) + interval '1 hour' - interval '%1 hours'")
        .arg(ageHours);
}

QString PostgresDialect::storeIdentityQuery() const {
    return QStringLiteral("SELECT system_identifier::text || '/' || current_database() || '/' || current_schema() "
                          "AS id FROM pg_control_system()");
}

} // namespace smsc::store
