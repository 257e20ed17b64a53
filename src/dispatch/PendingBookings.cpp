#include "dispatch/PendingBookings.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/ReplyInterpreter.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <algorithm>

namespace smsc::dispatch {

QString SysNoList(const QList<qint64>& sysNos) {
    QStringList ids;
    for (qint64 sysNo : sysNos)
        ids << QString::number(sysNo);
    return ids.join(QLatin1Char(','));
}

QString UnknownFateMessage() {
    return QStringLiteral("短信中心未得到网关的回复，短信可能已经发出");
}

QString KilledWithRequestOut() {
    return QStringLiteral("短信中心在请求发出后、得到回复前停止");
}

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

store::SqlBatch AcceptanceBatch(const store::SqlDialect& dialect, const cycle::JournalEntry& entry,
                                bool sharedQueue, bool claims) {
    const store::SqlDialect& sql = sharedQueue ? dialect.sharedQueueDialect() : dialect;
    const QString id = gateway::ShortenedMessageId(entry.messageId, sql.sendStatusLength());
    store::SqlBatch batch =
        entry.packed ? sql.packedAcceptanceBatch(entry.sysNos, id)
                     : sql.acceptanceBatch(entry.sysNos.value(0), id, entry.content, entry.signature);
    if (claims)
        batch.statements << sql.bookedClaimsStatement(entry.sysNos);
    return batch;
}

void PendingBookings::setStore(const QString& connectionString, const QString& identity, bool sharedQueue,
                               bool claims) {
    m_storeKeys = cycle::Journal::StoreKeys(connectionString, identity);
    m_shared = sharedQueue;
    m_claims = claims;
}

PendingBookings::Replay PendingBookings::bookAll(QString* error) {
    QList<cycle::JournalEntry> entries;
    try {
        entries = m_journal.pending(m_storeKeys, m_log);
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return Replay::Unreadable;
    }
    reportForeign();
    // Entries put aside are tried again when the operator starts the service, and while it runs
    // after a back-off, so that a store that accepts again books them without a restart.
    const bool asked = std::exchange(m_retryAside, false);
    const bool retryAside = asked || (m_asideSince.isValid() && m_asideSince.hasExpired(m_asideRetryMs));
    if (asked)
        m_asideRetryMs = kFirstAsideRetryMs;
    m_unknownBooked = 0;
    m_asideRows.clear();
    m_asideCount = 0;
    m_asideDetails.clear();
    for (const cycle::JournalEntry& entry : entries) {
        if (entry.intent && entry.staged) {
            // Staged by this run and never issued (a pass that ended without dropping it): its
            // request was not written. An earlier run's are read as issued.
            m_journal.done(entry.seq);
            continue;
        }
        if (replay(entry, retryAside, error) == Replay::Failed)
            return Replay::Failed;
    }
    if (m_asideCount == 0) {
        m_asideSince.invalidate();
        m_asideRetryMs = kFirstAsideRetryMs;
    } else if (retryAside || !m_asideSince.isValid()) {
        if (retryAside && !asked)
            m_asideRetryMs = std::min(2 * m_asideRetryMs, kMaxAsideRetryMs);
        m_asideSince.start();
    }
    error->clear();
    return Replay::Done;
}

void PendingBookings::reportForeign() {
    // Entries of a store this centre no longer books in stay for the day it does again.
    if (m_reportedForeign == m_storeKeys.value(0))
        return;
    m_reportedForeign = m_storeKeys.value(0);
    if (const int foreign = m_journal.foreignCount(m_storeKeys))
        m_log.logLine(QStringLiteral("发送结果日志%1中有%2条其他数据库的待补记结果，保留到连接该数据库时补记")
                          .arg(m_journal.path())
                          .arg(foreign));
}

PendingBookings::Replay PendingBookings::replay(const cycle::JournalEntry& entry, bool retryAside,
                                                QString* error) {
    const bool aside = !entry.aside.isEmpty();
    if (aside && !retryAside) {
        // Only asked whether its rows are still queued: the operator may have booked them.
        QList<qint64> still;
        if (!stillQueued(entry.sysNos, &still, error))
            return Replay::Failed;
        if (still.isEmpty()) {
            m_log.logLine(QStringLiteral("已搁置的发送结果不再保留：SysNo %1已不在待发表中(%2)")
                              .arg(SysNoList(entry.sysNos), LogTimeStamp(m_clock.now())));
            m_journal.done(entry.seq);
        } else {
            keepAside(entry, entry.aside);
        }
        return Replay::Done;
    }
    if (aside)
        m_log.logLine(QStringLiteral("重试已搁置的发送结果：SysNo %1，短信ID %2(%3)")
                          .arg(SysNoList(entry.sysNos), entry.messageId, LogTimeStamp(m_clock.now())));
    bool storeAnswered = false;
    if (bookEntry(entry, error, &storeAnswered) == Replay::Done) {
        m_refusals.remove(entry.seq);
        return Replay::Done;
    }
    if (aside) {
        // Tried again and still refused: it stays aside, the others go on.
        m_log.logProblem(
            QStringLiteral("已搁置的发送结果仍无法记录：SysNo %1：%2").arg(SysNoList(entry.sysNos), *error),
            LogSink::Severity::Error);
        keepAside(entry, *error);
        return Replay::Done;
    }
    // A refusal by a store that answers, not a lost connection, counts towards putting it
    // aside; anything else stops the cycle as before.
    if (!storeAnswered || store::IsLostConnectionMessage(*error) || ++m_refusals[entry.seq] < kPutAsideAfter)
        return Replay::Failed;
    m_refusals.remove(entry.seq);
    putAside(entry, *error);
    keepAside(entry, *error);
    return Replay::Done;
}

void PendingBookings::keepAside(const cycle::JournalEntry& entry, const QString& reason) {
    for (qint64 sysNo : entry.sysNos)
        m_asideRows.insert(sysNo);
    ++m_asideCount;
    m_asideDetails
        << QStringLiteral("SysNo %1，短信ID %2：%3").arg(SysNoList(entry.sysNos), entry.messageId, reason);
}

PendingBookings::Replay PendingBookings::bookEntry(cycle::JournalEntry entry, QString* error,
                                                   bool* storeAnswered) {
    // A booking that committed removed its rows from the queue; only rows still there are booked.
    QList<qint64> still;
    QStringList cells;
    if (!stillQueued(entry.sysNos, &still, error, &cells))
        return Replay::Failed;
    *storeAnswered = true;
    const QString stamp = LogTimeStamp(m_clock.now());
    if (still.isEmpty() && entry.intent && listed(entry.sysNos)) {
        // Booked and listed by a run that ended before its log line: named now.
        m_log.logProblem(
            QStringLiteral("SysNo %1已作为失败移入SMSHis，不再重发：%2，请在网关的发送记录中核对(%3)")
                .arg(SysNoList(entry.sysNos), UnknownFateMessage(), stamp),
            LogSink::Severity::Warning);
    } else if (still.isEmpty()) {
        m_log.logLine(
            QStringLiteral("无需补记：SysNo %1已不在待发表中(%2)").arg(SysNoList(entry.sysNos), stamp));
    } else if (entry.intent) {
        // Written and never answered, or answered after the centre ended: the gateway may have
        // taken it, so it is not sent again; the operator is told before it is booked.
        // With the time its request went out, which the gateway's records go by.
        cycle::NoteToCheck(m_toCheck, m_log,
                           {still, MaskedNumbers(cells.join(QLatin1Char(','))),
                            entry.at.isValid() ? entry.at : m_clock.now(), m_centre, KilledWithRequestOut()});
        store::SqlBatch batch = m_db.dialect().noAnswerBatch(still, UnknownFateMessage());
        if (m_claims)
            batch.statements << m_db.dialect().bookedClaimsStatement(still);
        if (!RunBooking(m_db, batch, error))
            return Replay::Failed;
        m_unknownBooked += int(still.size());
        m_log.logProblem(
            QStringLiteral("SysNo %1已作为失败移入SMSHis，不再重发：%2，请在网关的发送记录中核对(%3)")
                .arg(SysNoList(still), UnknownFateMessage(), stamp),
            LogSink::Severity::Warning);
        m_log.flush();
    } else {
        entry.sysNos = still;
        if (!RunBooking(m_db, AcceptanceBatch(m_db.dialect(), entry, m_shared, m_claims), error))
            return Replay::Failed;
        m_log.logLine(QStringLiteral("补记发送结果：SysNo %1，短信ID %2(%3)")
                          .arg(SysNoList(still), entry.messageId, stamp));
    }
    m_journal.done(entry.seq);
    return Replay::Done;
}

bool PendingBookings::listed(const QList<qint64>& sysNos) {
    m_toCheck.refresh();
    const QList<cycle::CheckItem> items = m_toCheck.unchecked();
    return std::any_of(items.begin(), items.end(),
                       [&sysNos](const cycle::CheckItem& item) { return item.sysNos == sysNos; });
}

bool PendingBookings::stillQueued(const QList<qint64>& sysNos, QList<qint64>* still, QString* error,
                                  QStringList* cells) {
    store::DataSet queued;
    try {
        m_db.OpenDataSet(queued, m_db.dialect().queuedAmongQuery(sysNos), error);
    } catch (const std::exception&) {
        *error = m_db.lastConnectError();
    }
    if (!queued.isOpen())
        return false;
    QList<qint64> found;
    for (qint64 sysNo : sysNos)
        for (int row = 0; row < queued.rowCount(); ++row)
            if (queued.value(row, QStringLiteral("SysNo")).toLongLong() == sysNo) {
                found << sysNo;
                if (cells)
                    *cells << queued.text(row, QStringLiteral("CellNumber"));
            }
    *still = found;
    return true;
}

void PendingBookings::putAside(const cycle::JournalEntry& entry, const QString& reason) {
    try {
        m_journal.putAside(entry.seq, reason);
    } catch (const std::exception& e) {
        // Marked in memory all the same; a restart tries it again, which costs nothing.
        m_log.logLine(QString::fromUtf8(e.what()));
    }
    m_log.logProblem(
        QStringLiteral("发送结果无法记录，已搁置：SysNo %1，短信ID %2，数据库拒绝了%3次：%4。"
                       "该短信已经发出，不会再发；其余短信照常发送。稍后自动重试，修好数据库后也可"
                       "重新启动服务立即再记(%5)")
            .arg(SysNoList(entry.sysNos), entry.messageId)
            .arg(kPutAsideAfter)
            .arg(reason, LogTimeStamp(m_clock.now())),
        LogSink::Severity::Error);
}

bool PendingBookings::intentsLeft() {
    try {
        return !m_journal.issuedIntents(m_log).isEmpty();
    } catch (const std::exception&) {
        return false; // the first cycle says why the journal cannot be used
    }
}

int PendingBookings::listLeftIntents() {
    QList<cycle::JournalEntry> intents;
    try {
        intents = m_journal.issuedIntents(m_log);
    } catch (const std::exception&) {
        return 0; // the cycle says why the journal cannot be read
    }
    int rows = 0;
    for (const cycle::JournalEntry& intent : intents) {
        // Its numbers are the store's to give: the row is listed by SysNo until it is booked.
        cycle::NoteToCheck(m_toCheck, m_log,
                           {intent.sysNos, QString(), intent.at.isValid() ? intent.at : m_clock.now(), m_centre,
                            KilledWithRequestOut()});
        m_log.logProblem(QStringLiteral("SysNo %1的请求在短信中心停止时已发出、没有得到回复，结果不明，不再重发；"
                                        "数据库恢复后作为失败移入SMSHis，请在网关的发送记录中核对(%2)")
                             .arg(SysNoList(intent.sysNos), LogTimeStamp(m_clock.now())),
                         LogSink::Severity::Warning);
        rows += int(intent.sysNos.size());
    }
    return rows;
}

bool PendingBookings::intend(QList<cycle::JournalEntry>& entries, QString* error) {
    for (cycle::JournalEntry& entry : entries) {
        entry.store = cycle::Journal::EntryStore(m_storeKeys);
        entry.intent = true;
        entry.staged = true;
        entry.boot = cycle::Journal::CurrentBoot();
        entry.at = m_clock.now();
    }
    try {
        m_journal.add(entries, m_log);
        return true;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        for (cycle::JournalEntry& entry : entries)
            entry.seq = 0;
        return false;
    }
}

bool PendingBookings::syncIntents(QString* error) {
    try {
        m_journal.sync();
        return true;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
}

bool PendingBookings::issue(qint64 seq, QString* error) {
    try {
        m_journal.issue(seq);
        return true;
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
}

void PendingBookings::accepted(cycle::JournalEntry& entry) {
    entry.store = cycle::Journal::EntryStore(m_storeKeys);
    entry.intent = false;
    try {
        m_journal.replace(entry);
    } catch (const std::exception& e) {
        // The intent stays: should its booking fail too, the row is booked as of unknown fate,
        // which is still never a second sending.
        m_log.logLine(QString::fromUtf8(e.what()));
    }
}

void PendingBookings::settled(const QList<qint64>& seqs) {
    QList<qint64> some;
    for (qint64 seq : seqs)
        if (seq > 0)
            some << seq;
    m_journal.done(some);
}

void PendingBookings::bookingFailed() {
    try {
        m_journal.sync();
    } catch (const std::exception& e) {
        m_log.logLine(QString::fromUtf8(e.what()));
    }
}

} // namespace smsc::dispatch
