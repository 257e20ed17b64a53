/*
 * Decides before a cycle whether this centre may send from the store. takeTurn settles the store
 * in use, then the centre's own lock, then the store-wide one: lock files on SQLite, elsewhere
 * locks bound to one held database session, with no store-wide lock when such a queue is shared.
 * Rows are claimed through m_claim, whose question whether another centre is gone comes back to
 * centreGone. release ends what a cycle held, while leaveStore gives up everything once the store
 * or the sharing mode changes.
 */
#include "dispatch/QueueSharing.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <algorithm>
#include <climits>

namespace smsc::dispatch {

// The first four digest bytes, read big-endian, so the same name gives the same key in each
// process and on each machine; the locks find each other only by that. Bytes ff ff ff fe give -2.
qint32 QueueSharing::CentreKey(const QString& centreName) {
    const QByteArray digest = QCryptographicHash::hash(centreName.toUtf8(), QCryptographicHash::Md5);
    return qint32(qFromBigEndian<quint32>(digest.constData()));
}

void QueueSharing::useStore(const QString& connectionString, bool shareQueue) {
    if (connectionString != m_store || shareQueue != m_shared)
        leaveStore(); // on the session held for the store left, before anything asks the new one
    m_store = connectionString;
    m_shared = shareQueue;
    if (!m_db.holding())
        return;
    // The held session is tested before the cycle trusts it: one lost (an outage, a killed
    // session) took this centre's locks with it, and they are taken again on a fresh session.
    const QString lockQuery = m_holdsSender ? m_db.dialect().senderLockQuery()
                                            : m_db.dialect().centreLockQuery(CentreKey(m_centreName));
    // The rows are not looked at: the query only makes a dead session show itself, after which
    // holding() is false. Both flags fall together because both locks live on that one session.
    store::DataSet alive;
    try {
        m_db.OpenDataSet(alive, lockQuery);
    } catch (const std::exception&) {
    }
    if (!m_db.holding())
        m_holdsSender = m_holdsCentre = false;
}

QueueSharing::Turn QueueSharing::takeTurn(const QString& connectionString, bool shareQueue,
                                          int claimTimeoutMinutes, QString* failure) {
    useStore(connectionString, shareQueue);
    store::ConnectionSpec spec;
    try {
        spec = store::ParseConnectionString(connectionString);
    } catch (const std::exception&) {
        return Turn::Go; // the store cannot be opened either, which the cycle reports
    }
    const bool sqlite = spec.backend == store::Backend::Sqlite;
    // Only a shared SQLite queue passes from centre to centre by cycle. Otherwise release() leaves
    // the store's lock file taken, and it is kept until leaveStore.
    m_turnPerCycle = shareQueue && sqlite;
    m_storePath = sqlite ? spec.target : QString();
    // Every centre holds a lock of its own while it runs, by which the others tell that its claims
    // are still its own; then the store's sender lock, or on SQLite the turn.
    m_claim.setCentre({m_centreName, claimTimeoutMinutes,
                       [this](const QString& name) { return centreGone(name); }, shareQueue});
    // The centre's own lock comes first: without it others could take this centre for gone, so a
    // failure here ends the attempt before the store-wide lock is tried.
    const Turn own = takeCentreLock(spec, failure);
    if (own != Turn::Go)
        return own;
    if (sqlite)
        return takeLockFile(spec.target, failure);
    return shareQueue ? Turn::Go : takeSenderLock(failure);
}

QueueSharing::Turn QueueSharing::takeCentreLock(const store::ConnectionSpec& spec, QString* failure) {
    const qint32 key = CentreKey(m_centreName);
    if (spec.backend == store::Backend::Sqlite) {
        const QString path = QueueLockFile::PathFor(spec.target, key);
        // A changed path gets a new object; replacing the old one closes its descriptor and so
        // frees the old lock.
        if (!m_centreLock || m_centreLock->path() != path)
            m_centreLock = std::make_unique<QueueLockFile>(path);
        QString error;
        switch (m_centreLock->tryTake(&error)) {
        case QueueLockFile::Turn::Taken:
            return Turn::Go;
        case QueueLockFile::Turn::Busy:
            error = QStringLiteral("本中心的名字%1已由另一个运行中的短信中心使用").arg(m_centreName);
            break;
        case QueueLockFile::Turn::Failed:
            break;
        }
        *failure = QStringLiteral("无法使用队列锁文件%1：%2，本轮不发送").arg(path, error);
        return Turn::Failed;
    }
    if (m_db.dialect().centreLockQuery(key).isEmpty())
        return Turn::Go;
    QString error;
    switch (sessionLock(m_db.dialect().centreLockQuery(key), &m_holdsCentre, &error)) {
    case Lock::Held:
        return Turn::Go;
    case Lock::Busy:
        *failure =
            QStringLiteral("本中心的名字%1已由另一个运行中的短信中心使用，本轮不发送").arg(m_centreName);
        return Turn::Failed;
    case Lock::Unreachable:
        *failure = error;
        return Turn::Unreachable;
    case Lock::Failed:
        break;
    }
    *failure = QStringLiteral("无法取得本中心的数据库锁：%1，本轮不发送").arg(error);
    return Turn::Failed;
}

// Asks for a lock on the held session, opening one if needed, and sets holds only when the query
// answers taken = 1. If a session held from before turns out lost, the flags are cleared and the
// second pass asks again on a new one; a second loss ends as Failed. Unreachable means that no
// session could be had at all.
QueueSharing::Lock QueueSharing::sessionLock(const QString& query, bool* holds, QString* error) {
    *holds = false;
    // A held session is tested before it is trusted: the query answers for a lock held already
    // too. One found lost took its locks with it (an outage, a killed session), and they are taken
    // again at once on a fresh session, before anything is sent.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool wasHolding = m_db.holding();
        try {
            m_db.hold(); // the lock lives with this session, which the cycles then use for everything
        } catch (const std::exception& e) {
            *error =
                m_db.lastConnectError().isEmpty() ? QString::fromUtf8(e.what()) : m_db.lastConnectError();
            return Lock::Unreachable;
        }
        store::DataSet lock;
        try {
            m_db.OpenDataSet(lock, query, error);
        } catch (const std::exception& e) {
            *error = QString::fromUtf8(e.what());
        }
        if (lock.isOpen() && !lock.isEmpty() && lock.value(0, QStringLiteral("taken")).toInt() == 1) {
            *holds = true;
            return Lock::Held;
        }
        if (wasHolding && !m_db.holding()) {
            m_holdsSender = m_holdsCentre = false;
            continue;
        }
        // A busy sender lock must not cost the centre its own lock: while either flag is set, the
        // session stays held.
        if (!m_holdsSender && !m_holdsCentre)
            m_db.releaseHeld(); // nothing else lives on it
        // A query that opened but did not say 1, even with no rows, means another holder; one that
        // did not open is an error.
        return lock.isOpen() ? Lock::Busy : Lock::Failed;
    }
    return Lock::Failed;
}

void QueueSharing::sessionUnlock(const QString& statement) {
    if (!m_db.holding())
        return; // released with the lost session
    QString ignored;
    try {
        m_db.ExecuteSql(store::SqlBatch{{statement}}, ignored);
    } catch (const std::exception&) {
        // Released with the session at the latest.
    }
}

// Tests a centre by trying its lock. On SQLite the file is taken without writing a holder, so its
// text stays as it was, and the local object's destructor frees it on return. Busy, an error or an
// empty answer all count as not gone, which is the careful reading: the centre may still be
// running. An exception from the database query goes on to the caller.
bool QueueSharing::centreGone(const QString& name) {
    const qint32 key = CentreKey(name);
    if (!m_storePath.isEmpty()) {
        QueueLockFile theirs(QueueLockFile::PathFor(m_storePath, key));
        QString error;
        return theirs.tryTake(&error, false) == QueueLockFile::Turn::Taken; // released again at once
    }
    store::DataSet gone;
    m_db.OpenDataSet(gone, m_db.dialect().centreGoneQuery(key));
    return gone.isOpen() && !gone.isEmpty() && gone.value(0, QStringLiteral("gone")).toInt() == 1;
}

bool QueueSharing::claim(store::DataSet& rows, int limit, QString* error) {
    return m_claim.take(rows, limit, m_clock.now(), error);
}

QueueSharing::Turn QueueSharing::taken() {
    if (m_waiting)
        m_log.logLine(QStringLiteral("轮到本短信中心发送(") + LogTimeStamp(m_clock.now()) + QLatin1Char(')'));
    m_waiting = false;
    m_waitingFor.clear();
    return Turn::Go;
}

// Logged only when the waiting begins, though the place is updated each time: three busy cycles
// followed by a turn give two log lines, one here and one in taken().
QueueSharing::Turn QueueSharing::waiting(const QString& where) {
    if (!m_waiting)
        m_log.logLine(QStringLiteral("另一个短信中心正在发送，本中心等待(%1)").arg(where));
    m_waiting = true;
    m_waitingFor = where;
    return Turn::Wait;
}

QueueSharing::Turn QueueSharing::takeLockFile(const QString& storePath, QString* failure) {
    const QString path = QueueLockFile::PathFor(storePath);
    if (!m_storeLock || m_storeLock->path() != path)
        m_storeLock = std::make_unique<QueueLockFile>(path);
    QString error;
    switch (m_storeLock->tryTake(&error)) {
    case QueueLockFile::Turn::Taken:
        return taken();
    case QueueLockFile::Turn::Busy: {
        const QString holder = m_storeLock->holder();
        return waiting(holder.isEmpty() ? QStringLiteral("锁文件%1").arg(path)
                                        : QStringLiteral("锁文件%1，%2").arg(path, holder));
    }
    case QueueLockFile::Turn::Failed:
        break;
    }
    *failure = QStringLiteral("无法使用队列锁文件%1：%2，本轮不发送").arg(path, error);
    return Turn::Failed;
}

QueueSharing::Turn QueueSharing::takeSenderLock(QString* failure) {
    const store::SqlDialect& sql = m_db.dialect();
    if (sql.senderLockQuery().isEmpty())
        return Turn::Go;
    QString error;
    switch (sessionLock(sql.senderLockQuery(), &m_holdsSender, &error)) {
    case Lock::Held:
        return taken();
    case Lock::Failed:
        *failure = QStringLiteral("无法取得数据库的发送锁：%1，本轮不发送").arg(error);
        return Turn::Failed;
    case Lock::Unreachable:
        *failure = error;
        return Turn::Unreachable;
    case Lock::Busy:
        break;
    }
    // The holder is asked for only to word the message; without a name the result is still Wait.
    QString holder;
    if (!sql.senderHolderQuery().isEmpty()) {
        store::DataSet who;
        m_db.OpenDataSet(who, sql.senderHolderQuery());
        if (who.isOpen() && !who.isEmpty())
            holder = who.text(0, QStringLiteral("holder"));
    }
    return waiting(holder.isEmpty() ? QStringLiteral("数据库的发送锁")
                                    : QStringLiteral("数据库的发送锁，") + holder);
}

// True as well when no sender lock is held, as on SQLite or with a shared queue; it turns false
// only when the session that carried the lock is lost.
bool QueueSharing::stillSender() const {
    return !m_holdsSender || m_db.holding();
}

// The order matters: claims go first, while the centre's lock still stands behind them, then the
// locks are undone on their session, and only then is the session let go. Clearing the flags
// earlier would skip the unlocking.
void QueueSharing::leaveStore() {
    m_claim.release();
    if (m_holdsSender)
        sessionUnlock(m_db.dialect().senderUnlockStatement());
    if (m_holdsCentre)
        sessionUnlock(m_db.dialect().centreUnlockStatement(CentreKey(m_centreName)));
    if (m_holdsSender || m_holdsCentre)
        m_db.releaseHeld();
    m_holdsSender = m_holdsCentre = false;
    if (m_storeLock)
        m_storeLock->release();
    if (m_centreLock)
        m_centreLock->release();
    m_waiting = false;
}

// A shared queue is read kReadAhead times as deep as the limit. The product is formed in 64 bits
// and capped at INT_MAX, so a large limit cannot overflow int.
int QueueSharing::rowsToRead(bool shareQueue, int limit) const {
    return shareQueue ? int(std::min<qint64>(qint64(limit) * kReadAhead, INT_MAX)) : limit;
}

// The centre's own lock and any session locks stay, since the centre is still running between
// cycles and others judge it by that lock.
void QueueSharing::release() {
    m_claim.release();
    if (m_turnPerCycle && m_storeLock)
        m_storeLock->release();
}

} // namespace smsc::dispatch
