#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSet>
#include <unistd.h>
#include <utility>

namespace smsc::inbound {

store::SqlBatch InboundInserts(const QList<cycle::ReceivedMessage>& messages,
                               const store::SqlDialect& dialect) {
    store::SqlBatch batch{{}, true};
    batch.statements.reserve(messages.size() + 1);
    if (const QString lock = dialect.inboundStoreLock(); !lock.isEmpty())
        batch.statements << lock;
    for (const cycle::ReceivedMessage& m : messages)
        batch.statements << (m.hasFromCom ? dialect.defaultInboundInsert(m.cellNumber, m.content, m.fromCom,
                                                                         m.messageId, m.handleTime)
                                          : dialect.enterpriseInboundInsert(m.cellNumber, m.content,
                                                                            m.messageId, m.handleTime));
    return batch;
}

// Runs in full once for each change of the first store key. If the journal cannot be read, the key
// is not remembered, so the next call tries again.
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

// The entries are read once and shared by all the queued steps, so the indexes storeFrom passes
// along stay valid while the journal shrinks. `then` gets false when the journal cannot be read or
// an entry has to wait.
void InboundCycle::storeWaiting(const QStringList& storeKeys, bool afterRestart, Next then) {
    auto waiting = std::make_shared<Waiting>();
    waiting->storeKeys = storeKeys;
    waiting->afterRestart = afterRestart;
    try {
        waiting->entries = m_journal.pending(storeKeys, m_context.log);
    } catch (const std::exception& e) {
        // Without its journal the cycle could not keep what the store refuses: it fetches nothing.
        failed(QString::fromUtf8(e.what()), QStringLiteral("接收短信日志不可用"));
        return then(false);
    }
    storeFrom(waiting, 0, std::move(then));
}

void InboundCycle::storeFrom(const std::shared_ptr<const Waiting>& waiting, qsizetype from, Next then) {
    bool stored = true;
    if (from < waiting->entries.size()) {
        const cycle::JournalEntry& entry = waiting->entries[from];
        const bool last = from + 1 == waiting->entries.size();
        // A copy, because the recheck may shorten it, and only what is inserted now counts as
        // received: of 50 messages with 20 already stored, 30 are added.
        QList<cycle::ReceivedMessage> messages = entry.received;
        QString error;
        try {
            // What waited since an earlier run may have been stored just before a crash.
            if (waiting->afterRestart || m_recheck.contains(entry.seq))
                messages = notYetStored(messages);
            error = store(messages);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        // Also reached when the recheck left no message: store() returns no error for an empty
        // list, and the entry is finished without an insert.
        if (error.isEmpty()) {
            m_journal.done(entry.seq, last);
            m_recheck.remove(entry.seq);
            m_context.status.received += quint64(messages.size());
        } else {
            // A commit whose answer was lost may have stored the part: from here on, what the
            // store holds is left out. The store out of reach, or refusing everything: the rest
            // waits too.
            m_recheck.insert(entry.seq);
            stored = storeOneByOne(entry.seq, messages, error);
        }
        if (stored && !last) {
            // The next part once the program's events have run: a backlog of many parts never
            // stands the window still.
            QMetaObject::invokeMethod(
                &m_here,
                [this, waiting, from, then = std::move(then)] {
                    step([&] { storeFrom(waiting, from + 1, then); });
                },
                Qt::QueuedConnection);
            // `then` has been moved into the queued call; going on would call an empty function
            // and report the end too early.
            return;
        }
    }
    // Counted before refused(), which words its status by inboundWaiting.
    countWaiting(waiting->storeKeys);
    if (!stored)
        refused(QStringLiteral("保存接收短信失败：") + m_lastRefusal.simplified());
    then(stored);
}

// Returns true when the entry needs no further work, each message being stored or put aside; false
// leaves it in the journal, with the reason in m_lastRefusal.
bool InboundCycle::storeOneByOne(qint64 key, const QList<cycle::ReceivedMessage>& messages,
                                 const QString& partError) {
    m_lastRefusal = partError;
    if (store::IsLostConnectionMessage(partError) || !storeAnswers())
        return false;
    // The part was refused while the store answers: its messages one by one, a few tries each.
    // Those it holds already stay out: a commit whose answer was lost may have stored them all.
    QList<cycle::ReceivedMessage> missing;
    try {
        missing = notYetStored(messages);
    } catch (const std::exception& e) {
        m_lastRefusal = QString::fromUtf8(e.what());
        return false;
    }
    QList<AsideMessage> refusedHere;
    qsizetype storedHere = 0;
    for (const cycle::ReceivedMessage& m : std::as_const(missing)) {
        QString error;
        // Only a refusal is tried again. A lost connection ends the tries at once, since it says
        // nothing about the message itself.
        for (int attempt = 0; attempt < kMessageTries; ++attempt) {
            error = store({m});
            if (error.isEmpty() || store::IsLostConnectionMessage(error))
                break;
        }
        if (error.isEmpty()) {
            ++storedHere;
        } else if (store::IsLostConnectionMessage(error)) {
            m_lastRefusal = error;
            // What was stored before the connection went is counted now. The entry stays in the
            // journal and in m_recheck, so the next pass leaves those messages out and does not
            // count them twice.
            m_context.status.received += quint64(storedHere);
            return false;
        } else {
            refusedHere << AsideMessage{m, error.simplified()};
        }
    }
    m_context.status.received += quint64(storedHere);
    // A store that took none of them is refusing everything, not these messages: they wait, and
    // are put aside only when that has lasted for a few cycles.
    if (storedHere == 0 && !refusedHere.isEmpty() && ++m_wholeRefusals[key] < kMessageTries) {
        m_lastRefusal = partError;
        return false;
    }
    // The aside file comes before the journal's done(): a crash between the two can repeat a
    // message in the file, but not lose it.
    if (!putAside(refusedHere))
        return false; // kept in the journal: nothing is dropped
    m_wholeRefusals.remove(key);
    if (key > 0) {
        m_recheck.remove(key);
        m_journal.done(key);
    }
    return true;
}

// Only whether the query opens matters, not its rows. It tells a store that refuses certain
// inserts from one that cannot be used at all.
bool InboundCycle::storeAnswers() {
    store::DataSet probe;
    try {
        m_context.db.OpenDataSet(probe, m_context.db.dialect().receivedAmongQuery({QString()}));
    } catch (const std::exception&) {
        return false;
    }
    return probe.isOpen();
}

bool InboundCycle::putAside(const QList<AsideMessage>& messages) {
    if (messages.isEmpty())
        return true;
    const QString path = AsidePath(m_journal.path());
    QByteArray lines;
    const QString at = m_context.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    for (const AsideMessage& a : messages)
        lines += AsideLine(a.message, a.reason, at);
    QFile file(path);
    // flush() hands Qt's buffer to the system and fsync() has it put on disk. Both must succeed,
    // because the caller drops the journal entry on the strength of this result.
    const bool written = file.open(QIODevice::Append | QIODevice::WriteOnly) &&
                         file.write(lines) == lines.size() && file.flush() && ::fsync(file.handle()) == 0;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written) {
        m_lastRefusal = QStringLiteral("无法写入%1：%2，%3条无法保存的接收短信留在接收短信日志中")
                            .arg(path, file.errorString())
                            .arg(messages.size());
        return false;
    }
    m_context.status.inboundAside += quint64(messages.size());
    m_context.log.logProblem(QStringLiteral("%1条接收短信数据库无法保存，已另存到%2，原因：%3(%4)")
                                 .arg(messages.size())
                                 .arg(path, messages.first().reason, LogTimeStamp(m_context.clock.now())),
                             LogSink::Severity::Error);
    m_context.status.lastInboundProblem = QStringLiteral("%1条无法保存，已另存").arg(messages.size());
    return true;
}

// Only the last suffix is replaced: /data/sms.v2.inbound-journal gives /data/sms.v2.inbound-aside.
QString AsidePath(const QString& journalPath) {
    const QFileInfo journal(journalPath);
    return journal.dir().filePath(journal.completeBaseName() + QStringLiteral(".inbound-aside"));
}

// Compact JSON escapes line breaks inside the texts, so a message of several lines still takes one
// line of the file. FromCom and record are absent when the message has none, so a reader must not
// count on them.
QByteArray AsideLine(const cycle::ReceivedMessage& m, const QString& reason, const QString& at) {
    QJsonObject o{{QStringLiteral("at"), at},
                  {QStringLiteral("reason"), reason},
                  {QStringLiteral("cellnumber"), m.cellNumber},
                  {QStringLiteral("smscontent"), m.content},
                  {QStringLiteral("MessageID"), m.messageId},
                  {QStringLiteral("HandleTime"), m.handleTime}};
    if (m.hasFromCom)
        o.insert(QStringLiteral("FromCom"), m.fromCom);
    if (!m.record.isEmpty())
        o.insert(QStringLiteral("record"), m.record);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QList<cycle::ReceivedMessage> InboundCycle::notYetStored(const QList<cycle::ReceivedMessage>& messages) {
    QStringList ids;
    for (const cycle::ReceivedMessage& m : messages)
        ids << m.messageId;
    ids.removeDuplicates();
    store::DataSet held;
    QString error;
    m_context.db.OpenDataSet(held, m_context.db.dialect().receivedAmongOnceStoredQuery(ids), &error);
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

// Turns the database's exceptions into error text, so callers have one kind of failure to handle.
QString InboundCycle::store(const QList<cycle::ReceivedMessage>& messages) {
    if (messages.isEmpty())
        return {};
    QString error;
    try {
        m_context.db.ExecuteSql(InboundInserts(messages, m_context.db.dialect()), error, true);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        // An exception without text would otherwise read as success, and the journal entry would
        // be dropped.
        if (error.isEmpty())
            error = QStringLiteral("unknown error");
    }
    return error;
}

// Recounts messages, not entries, from the journal itself; the status shows 0 when the journal
// cannot be read.
void InboundCycle::countWaiting(const QStringList& storeKeys) {
    quint64 waiting = 0;
    try {
        for (const cycle::JournalEntry& entry : m_journal.pending(storeKeys, m_context.log))
            waiting += quint64(entry.received.size());
    } catch (const std::exception&) {
    }
    m_context.status.inboundWaiting = waiting;
}

// Expects countWaiting to have run: with 12 messages waiting the short status names the 12, with
// none it only says that saving failed.
void InboundCycle::refused(const QString& why) {
    ++m_context.status.databaseErrors;
    failed(why, m_context.status.inboundWaiting > 0
                    ? QStringLiteral("保存失败，%1条等待补存").arg(m_context.status.inboundWaiting)
                    : QStringLiteral("保存失败"));
}

} // namespace smsc::inbound
