#include "dispatch/QueueSharing.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <algorithm>
#include <climits>

namespace smsc::dispatch {

QueueSharing::Turn QueueSharing::takeTurn(const QString& connectionString, bool shareQueue,
                                          QString* failure) {
    if (connectionString != m_store)
        leaveStore();
    m_store = connectionString;
    store::ConnectionSpec spec;
    try {
        spec = store::ParseConnectionString(connectionString);
    } catch (const std::exception&) {
        return Turn::Go; // the store cannot be opened either, which the cycle reports
    }
    m_turnPerCycle = shareQueue && spec.backend == store::Backend::Sqlite;
    if (spec.backend == store::Backend::Sqlite)
        return takeLockFile(spec.target, failure);
    return shareQueue ? Turn::Go : takeSenderLock(failure);
}

QueueSharing::Turn QueueSharing::taken() {
    if (m_waiting)
        m_log.logLine(QStringLiteral("轮到本短信中心发送(") + LogTimeStamp(m_clock.now()) + QLatin1Char(')'));
    m_waiting = false;
    return Turn::Go;
}

QueueSharing::Turn QueueSharing::waiting(const QString& where) {
    if (!m_waiting)
        m_log.logLine(QStringLiteral("另一个短信中心正在发送，本中心等待(%1)").arg(where));
    m_waiting = true;
    m_log.setStatus(QStringLiteral("另一个短信中心正在发送"));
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
    try {
        m_db.hold(); // the lock lives with this session, which the cycles then use for everything
    } catch (const std::exception&) {
        return Turn::Go; // the store cannot be reached: the cycle says so and sends nothing
    }
    store::DataSet lock;
    QString error;
    m_db.OpenDataSet(lock, sql.senderLockQuery(), &error);
    if (lock.isOpen() && !lock.isEmpty() && lock.value(0, QStringLiteral("taken")).toInt() == 1) {
        m_holdsSender = true;
        return taken();
    }
    m_holdsSender = false;
    m_db.releaseHeld();
    if (!lock.isOpen()) {
        *failure = QStringLiteral("无法取得数据库的发送锁：%1，本轮不发送").arg(error);
        return Turn::Failed;
    }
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

bool QueueSharing::stillSender() const {
    return !m_holdsSender || m_db.holding();
}

void QueueSharing::leaveStore() {
    m_claim.release();
    if (m_holdsSender && m_db.holding()) {
        QString ignored;
        try {
            m_db.ExecuteSql(store::SqlBatch{{m_db.dialect().senderUnlockStatement()}}, ignored);
        } catch (const std::exception&) {
            // Released with the session at the latest.
        }
    }
    if (m_holdsSender)
        m_db.releaseHeld();
    m_holdsSender = false;
    if (m_storeLock)
        m_storeLock->release();
    m_waiting = false;
}

bool QueueSharing::locksRows(bool shareQueue) const {
    return shareQueue && m_db.dialect().locksRows();
}

int QueueSharing::rowsToRead(bool shareQueue, int limit) const {
    return locksRows(shareQueue) ? int(std::min<qint64>(qint64(limit) * kReadAhead, INT_MAX)) : limit;
}

void QueueSharing::release() {
    m_claim.release();
    if (m_turnPerCycle && m_storeLock)
        m_storeLock->release();
}

} // namespace smsc::dispatch
