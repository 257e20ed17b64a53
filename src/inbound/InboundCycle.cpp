#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/GatewayDialect.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "inbound/InboxReplyReaders.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/GatewayAccount.h"
#include "store/SqlDialect.h"

#include <QSet>

namespace smsc::inbound {

void InboundCycle::run() {
    const store::SqlDialect& sql = m_context.db.dialect();
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.inboundAccountQuery());
    } catch (const std::exception&) {
        return;
    }
    if (!m_context.ADOCompany.isOpen()) {
        m_context.log.logLine(QStringLiteral("数据库未打开(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
        return;
    }
    if (m_context.ADOCompany.isEmpty())
        return;
    const store::GatewayAccount account = store::GatewayAccount::fromDataSet(m_context.ADOCompany);
    if (account.CtmrContMan.isEmpty() || account.LoginCode.isEmpty() || account.LoginName.isEmpty())
        return;

    QString identity;
    if (!m_context.db.storeIdentity(&identity)) {
        failed(QStringLiteral("接收短信失败：无法确认所连接的数据库"), QStringLiteral("无法确认数据库"));
        return;
    }
    const QStringList storeKeys = cycle::Journal::StoreKeys(m_context.db.connectionString(), identity);
    reportForeign(storeKeys);
    if (!storeWaiting(storeKeys))
        return; // what the inbox holds waits there until the store takes what is kept already

    const gateway::GatewayDialect dialect = gateway::DialectForSupplier(account.FollowID);
    const bool enterprise = dialect == gateway::GatewayDialect::EnterpriseGateway;
    const QByteArray request =
        enterprise
            ? gateway::BuildEnterpriseInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName,
                                                   account.CtryCity)
            : gateway::BuildDefaultInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName);
    const gateway::HttpExchange exchange = m_context.http.Exchange(request, kMaxInboxReplyBytes);
    if (!usable(exchange, account.CtmrContMan))
        return;
    if (const QString refusal = gateway::InboxAccountRefusal(dialect, exchange.body); !refusal.isEmpty()) {
        failed(QStringLiteral("接收短信失败：收件箱拒绝了短信账号：") + refusal, QStringLiteral("账号被拒绝"));
        return;
    }
    noteRecovery();

    // Stored a part at a time, each part one transaction: the memory a large answer takes stays
    // with the answer, and what was stored stays stored should a later part fail. Once the store
    // refused a part, the parts after it go to the journal only.
    QString error;
    QString journalError;
    qsizetype lost = 0;
    const InboxPart save = [&](QList<cycle::ReceivedMessage>&& part) {
        cycle::JournalEntry entry;
        entry.store = storeKeys.first();
        entry.received = std::move(part);
        qint64 seq = 0;
        try {
            seq = m_journal.add(entry, m_context.log);
        } catch (const std::exception& e) {
            journalError = QString::fromUtf8(e.what());
        }
        if (error.isEmpty())
            error = store(entry.received);
        if (error.isEmpty()) {
            if (seq != 0)
                m_journal.done(seq);
            m_context.status.received += quint64(entry.received.size());
        } else if (seq == 0) {
            lost += entry.received.size();
        }
        return true;
    };
    if (enterprise)
        ReadEnterpriseInbox(exchange.body, kInboxPartSize, save);
    else
        ReadDefaultInbox(exchange.body, m_context.log, kInboxPartSize, save);
    if (error.isEmpty())
        return;
    try {
        m_journal.sync();
    } catch (const std::exception& e) {
        journalError = QString::fromUtf8(e.what());
    }
    countWaiting(storeKeys);
    QString why = QStringLiteral("保存接收短信失败：") + error.simplified();
    if (lost > 0)
        why += QStringLiteral("；%1条未能记入接收短信日志，已丢失(%2)").arg(lost).arg(journalError);
    refused(why);
}

void InboundCycle::reportForeign(const QStringList& storeKeys) {
    // Messages kept for a store this centre no longer uses stay for the day it does again.
    if (m_reportedForeign == storeKeys.value(0))
        return;
    try {
        m_journal.pending(storeKeys, m_context.log); // read before it is counted
    } catch (const std::exception&) {
        return; // said by storeWaiting
    }
    m_reportedForeign = storeKeys.value(0);
    quint64 foreign = 0;
    for (const cycle::JournalEntry& entry : m_journal.foreignEntries(storeKeys))
        foreign += quint64(entry.received.size());
    if (foreign > 0)
        m_context.log.logLine(
            QStringLiteral("接收短信日志%1中有%2条其他数据库的待保存短信，保留到连接该数据库时保存")
                .arg(m_journal.path())
                .arg(foreign));
}

bool InboundCycle::storeWaiting(const QStringList& storeKeys) {
    QList<cycle::JournalEntry> entries;
    try {
        entries = m_journal.pending(storeKeys, m_context.log);
    } catch (const std::exception& e) {
        // Without its journal the cycle could not keep what the store refuses: it fetches nothing.
        failed(QString::fromUtf8(e.what()), QStringLiteral("接收短信日志不可用"));
        return false;
    }
    for (const cycle::JournalEntry& entry : entries) {
        QString error;
        try {
            const QList<cycle::ReceivedMessage> missing = notYetStored(entry.received);
            error = store(missing);
            if (error.isEmpty()) {
                m_journal.done(entry.seq);
                m_context.status.received += quint64(missing.size());
                continue;
            }
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        countWaiting(storeKeys);
        refused(QStringLiteral("保存接收短信失败：") + error.simplified());
        return false;
    }
    countWaiting(storeKeys);
    return true;
}

QList<cycle::ReceivedMessage> InboundCycle::notYetStored(const QList<cycle::ReceivedMessage>& messages) {
    QStringList ids;
    for (const cycle::ReceivedMessage& m : messages)
        ids << m.messageId;
    ids.removeDuplicates();
    store::DataSet held;
    QString error;
    m_context.db.OpenDataSet(held, m_context.db.dialect().receivedAmongQuery(ids), &error);
    if (!held.isOpen())
        throw Error(error.isEmpty() ? QStringLiteral("数据库未打开") : error);
    const auto key = [](const QString& cell, const QString& id, const QString& time) {
        return cell + QChar(0x1F) + id + QChar(0x1F) + time;
    };
    QSet<QString> stored;
    for (int row = 0; row < held.rowCount(); ++row)
        stored.insert(key(held.text(row, QStringLiteral("cellnumber")),
                          held.text(row, QStringLiteral("MessageID")),
                          held.text(row, QStringLiteral("HandleTime"))));
    QList<cycle::ReceivedMessage> missing;
    for (const cycle::ReceivedMessage& m : messages)
        if (!stored.contains(key(m.cellNumber, m.messageId, m.handleTime)))
            missing << m;
    return missing;
}

QString InboundCycle::store(const QList<cycle::ReceivedMessage>& messages) {
    if (messages.isEmpty())
        return {};
    QString error;
    try {
        m_context.db.ExecuteSql(InboundInserts(messages, m_context.db.dialect()), error, true);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
    }
    return error;
}

void InboundCycle::countWaiting(const QStringList& storeKeys) {
    quint64 waiting = 0;
    try {
        for (const cycle::JournalEntry& entry : m_journal.pending(storeKeys, m_context.log))
            waiting += quint64(entry.received.size());
    } catch (const std::exception&) {
    }
    m_context.status.inboundWaiting = waiting;
}

void InboundCycle::refused(const QString& why) {
    ++m_context.status.databaseErrors;
    failed(why, m_context.status.inboundWaiting > 0
                    ? QStringLiteral("保存失败，%1条等待补存").arg(m_context.status.inboundWaiting)
                    : QStringLiteral("保存失败"));
}

bool InboundCycle::usable(const gateway::HttpExchange& exchange, const QString& inbox) {
    if (exchange.tooLarge) {
        const QString size = exchange.announcedBytes > 0
                                 ? QStringLiteral("%1字节").arg(exchange.announcedBytes)
                                 : QStringLiteral("超过%1字节").arg(kMaxInboxReplyBytes);
        failed(
            QStringLiteral("接收短信回复过大(%1)，未能保存，上限为%2字节").arg(size).arg(kMaxInboxReplyBytes),
            QStringLiteral("回复过大，未能保存"));
        return false;
    }
    if (!exchange.answered || exchange.body.isEmpty()) {
        failed(QStringLiteral("接收短信失败：收件箱%1没有可用的回复(%2)")
                   .arg(gateway::AddressForLog(inbox),
                        exchange.error.isEmpty() ? QStringLiteral("空回复") : exchange.error),
               QStringLiteral("收件箱无法连接"));
        return false;
    }
    return true;
}

void InboundCycle::noteRecovery() {
    if (!m_lastFailure.isEmpty())
        m_context.log.logLine(QStringLiteral("接收短信已恢复(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_lastFailure.clear();
    m_context.status.lastInboundProblem.clear();
}

void InboundCycle::failed(const QString& why, const QString& outcome) {
    ++m_context.status.inboundFailures;
    m_context.status.lastInboundProblem = outcome;
    // Once while the reason stays the same: an inbox down for a night is one line, not hundreds.
    if (why != m_lastFailure)
        m_context.log.logLine(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_lastFailure = why;
}

} // namespace smsc::inbound
