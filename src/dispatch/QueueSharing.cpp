#include "dispatch/QueueSharing.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "store/ConnectionString.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <algorithm>
#include <climits>

namespace smsc::dispatch {

QueueSharing::Turn QueueSharing::takeTurn(const QString& connectionString, QString* failure) {
    store::ConnectionSpec spec;
    try {
        spec = store::ParseConnectionString(connectionString);
    } catch (const std::exception&) {
        return Turn::Go; // the store cannot be opened either, which the cycle reports
    }
    if (spec.backend != store::Backend::Sqlite)
        return Turn::Go;
    const QString path = QueueLockFile::PathFor(spec.target);
    if (!m_storeLock || m_storeLock->path() != path)
        m_storeLock = std::make_unique<QueueLockFile>(path);
    QString error;
    switch (m_storeLock->tryTake(&error)) {
    case QueueLockFile::Turn::Taken:
        if (m_waiting)
            m_log.logLine(QStringLiteral("轮到本短信中心发送(") + LogTimeStamp(m_clock.now()) +
                          QLatin1Char(')'));
        m_waiting = false;
        return Turn::Go;
    case QueueLockFile::Turn::Busy:
        if (!m_waiting)
            m_log.logLine(QStringLiteral("另一个短信中心正在发送，本中心等待(锁文件%1)").arg(path));
        m_waiting = true;
        return Turn::Wait;
    case QueueLockFile::Turn::Failed:
        break;
    }
    *failure = QStringLiteral("无法使用队列锁文件%1：%2，本轮不发送").arg(path, error);
    return Turn::Failed;
}

bool QueueSharing::locksRows(bool shareQueue) const {
    return shareQueue && m_db.dialect().locksRows();
}

int QueueSharing::rowsToRead(bool shareQueue, int limit) const {
    return locksRows(shareQueue) ? int(std::min<qint64>(qint64(limit) * kReadAhead, INT_MAX)) : limit;
}

void QueueSharing::release() {
    m_claim.release();
    if (m_storeLock)
        m_storeLock->release();
}

} // namespace smsc::dispatch
