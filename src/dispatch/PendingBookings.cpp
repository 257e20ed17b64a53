#include "dispatch/PendingBookings.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/ReplyInterpreter.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

namespace smsc::dispatch {

namespace {

QString SysNoList(const QList<qint64>& sysNos) {
    QStringList ids;
    for (qint64 sysNo : sysNos)
        ids << QString::number(sysNo);
    return ids.join(QLatin1Char(','));
}

} // namespace

bool RunBooking(store::DbOperations& db, const store::SqlBatch& batch, QString* error) {
    QString why;
    try {
        db.ExecuteSql(batch, why, true);
    } catch (const std::exception& e) {
        why += QString::fromUtf8(e.what());
        if (why.isEmpty())
            why = QStringLiteral("unknown error");
    }
    *error = why.simplified();
    return error->isEmpty();
}

store::SqlBatch AcceptanceBatch(const store::SqlDialect& sql, const cycle::JournalEntry& entry, bool shared) {
    const QString id = gateway::ShortenedMessageId(entry.messageId, sql.sendStatusLength());
    store::SqlBatch batch =
        entry.packed ? sql.packedAcceptanceBatch(entry.sysNos, id)
                     : sql.acceptanceBatch(entry.sysNos.value(0), id, entry.content, entry.signature);
    if (shared)
        batch.statements << sql.bookedClaimsStatement(entry.sysNos);
    return batch;
}

void PendingBookings::setStore(const QString& connectionString, bool shared) {
    m_storeKeys = cycle::Journal::StoreKeys(connectionString);
    m_shared = shared;
}

PendingBookings::Replay PendingBookings::bookAll(QString* error) {
    QList<cycle::JournalEntry> entries;
    try {
        entries = m_journal.pending(m_storeKeys, m_log);
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return Replay::Unreadable;
    }
    // Entries of a store this centre no longer books in stay for the day it does again.
    if (m_reportedForeign != m_storeKeys.value(0)) {
        m_reportedForeign = m_storeKeys.value(0);
        if (const int foreign = m_journal.foreignCount(m_storeKeys))
            m_log.logLine(
                QStringLiteral("发送结果日志%1中有%2条其他数据库的待补记结果，保留到连接该数据库时补记")
                    .arg(m_journal.path())
                    .arg(foreign));
    }
    const store::SqlDialect& sql = m_db.dialect();
    for (cycle::JournalEntry entry : entries) {
        // A booking that committed removed its rows from the queue; only rows still there are booked.
        store::DataSet queued;
        try {
            m_db.OpenDataSet(queued, sql.queuedAmongQuery(entry.sysNos), error);
        } catch (const std::exception&) {
            *error = m_db.lastConnectError();
        }
        if (!queued.isOpen())
            return Replay::Failed;
        QList<qint64> still;
        for (qint64 sysNo : entry.sysNos)
            for (int row = 0; row < queued.rowCount(); ++row)
                if (queued.value(row, QStringLiteral("SysNo")).toLongLong() == sysNo)
                    still << sysNo;
        const QString stamp = LogTimeStamp(m_clock.now());
        if (still.isEmpty()) {
            m_log.logLine(
                QStringLiteral("无需补记：SysNo %1已不在待发表中(%2)").arg(SysNoList(entry.sysNos), stamp));
        } else {
            entry.sysNos = still;
            if (!RunBooking(m_db, AcceptanceBatch(sql, entry, m_shared), error))
                return Replay::Failed;
            m_log.logLine(QStringLiteral("补记发送结果：SysNo %1，短信ID %2(%3)")
                              .arg(SysNoList(still), entry.messageId, stamp));
        }
        m_journal.done(entry.seq);
    }
    error->clear();
    return Replay::Done;
}

void PendingBookings::record(cycle::JournalEntry& entry) {
    entry.store = m_storeKeys.value(0);
    try {
        entry.seq = m_journal.add(entry, m_log);
    } catch (const std::exception& e) {
        // Booked all the same; only a failure of this booking could now cost a second sending.
        m_log.logLine(QString::fromUtf8(e.what()));
        entry.seq = 0;
    }
}

bool PendingBookings::book(const cycle::JournalEntry& entry, QString* error) {
    if (!RunBooking(m_db, AcceptanceBatch(m_db.dialect(), entry, m_shared), error)) {
        try {
            m_journal.sync();
        } catch (const std::exception& e) {
            m_log.logLine(QString::fromUtf8(e.what()));
        }
        return false;
    }
    if (entry.seq > 0)
        m_journal.done(entry.seq);
    return true;
}

} // namespace smsc::dispatch
