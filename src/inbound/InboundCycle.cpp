#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "core/OffThread.h"
#include "cycle/ServiceStatus.h"
#include "gateway/GatewayDialect.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "inbound/InboxAnswerFile.h"
#include "inbound/InboxReplyReaders.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/GatewayAccount.h"
#include "store/SqlDialect.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <numeric>
#include <optional>
#include <unistd.h>
#include <utility>

namespace smsc::inbound {

namespace {

// Lines said by work off the program's thread, kept to be said on it afterwards.
class LogBuffer : public LogSink {
public:
    void logLine(const QString& line) override { m_lines.append({line, std::nullopt, std::nullopt}); }
    void logProblem(const QString& line, Severity severity) override {
        m_lines.append({line, std::nullopt, severity});
    }
    void logShownAs(const QString& line, const QString& shown) override {
        m_lines.append({line, shown, std::nullopt});
    }
    void clearLog() override {}
    int logLineCount() const override { return int(m_lines.size()); }
    void setStatus(const QString&) override {}
    void sayTo(LogSink& log) {
        for (const Line& l : std::as_const(m_lines)) {
            if (l.severity)
                log.logProblem(l.line, *l.severity);
            else if (l.shown)
                log.logShownAs(l.line, *l.shown);
            else
                log.logLine(l.line);
        }
        m_lines.clear();
    }

private:
    struct Line {
        QString line;
        std::optional<QString> shown;
        std::optional<Severity> severity;
    };
    QList<Line> m_lines;
};

} // namespace

void InboundCycle::run() {
    // When it ended, how long it took and how many messages it stored, however it ends.
    struct Record {
        cycle::ServiceStatus& status;
        const Clock& clock;
        QElapsedTimer took;
        quint64 received = status.received;
        ~Record() {
            status.lastInbound = clock.now();
            status.lastInboundSeconds = double(took.nsecsElapsed()) / 1e9;
            status.lastInboundReceived = status.received - received;
        }
    } record{m_context.status, m_context.clock, {}};
    record.took.start();
    const store::SqlDialect& sql = m_context.db.dialect();
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.inboundAccountQuery());
    } catch (const std::exception&) {
        return;
    }
    m_context.status.lastStoreReached = m_context.clock.now(); // the store answered, whatever it said
    if (!m_context.ADOCompany.isOpen()) {
        m_context.log.logProblem(QStringLiteral("数据库未打开(") + LogTimeStamp(m_context.clock.now()) +
                                     QLatin1Char(')'),
                                 LogSink::Severity::Error);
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
    if (!keepLeftAnswer(storeKeys) || !storeWaiting(storeKeys, !m_startedWaiting))
        return; // what the inbox holds waits there until the store takes what is kept already
    m_startedWaiting = true;

    fetch(account, storeKeys);
    storeWaiting(storeKeys, false);
}

void InboundCycle::fetch(const store::GatewayAccount& account, const QStringList& storeKeys) {
    const gateway::GatewayDialect dialect = gateway::DialectForSupplier(account.FollowID);
    const bool enterprise = dialect == gateway::GatewayDialect::EnterpriseGateway;
    const QByteArray request =
        enterprise
            ? gateway::BuildEnterpriseInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName,
                                                   account.CtryCity)
            : gateway::BuildDefaultInboxRequest(account.CtmrContMan, account.LoginCode, account.LoginName);
    // The inbox is not asked for what could not be kept: the journal must take it, and the
    // answer's file is on disk before the request goes out.
    QString why;
    if (!m_journal.writable(m_context.log, &why)) {
        failed(why + QStringLiteral("，暂不接收短信"), QStringLiteral("接收短信日志不可用"));
        return;
    }
    InboxAnswerFile answer(m_journal.path());
    try {
        answer.begin(cycle::Journal::EntryStore(storeKeys), enterprise,
                     m_context.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()) + QStringLiteral("，暂不接收短信"),
               QStringLiteral("收件箱回复无处保存"));
        return;
    }
    const gateway::BodySink sink{[&answer](qint64 announced) { answer.head(announced); },
                                 [&answer](const char* data, qsizetype size) { answer.take(data, size); },
                                 [&answer] { answer.end(); }};
    gateway::HttpExchange exchange = m_context.http.Exchange(request, kMaxInboxReplyBytes, sink);
    const bool whole = exchange.status == 200 || exchange.status == 206;
    if (whole) {
        // Syncing and reading back tens of megabytes takes a while: off the program's thread.
        QString syncError;
        bool synced = false;
        RunOffThread([&] {
            synced = answer.complete(&syncError);
            exchange.body = answer.body();
        });
        if (!synced)
            m_context.log.logProblem(QStringLiteral("收件箱回复未能写入磁盘上的%1（%2），回复照常保存(%3)")
                                         .arg(answer.path(), syncError, LogTimeStamp(m_context.clock.now())),
                                     LogSink::Severity::Warning);
    }
    if (!usable(exchange, account.CtmrContMan, answer.bodyBytes())) {
        if (answer.bodyBytes() > 0 && !exchange.tooLarge) // what arrived before the cut holds whole records
            keepAnswer(answer, CutAnswer{answer.bodyBytes(), exchange.announcedBytes}, answer.body(),
                       enterprise, cycle::Journal::EntryStore(storeKeys));
        else
            answer.remove();
        return;
    }
    if (const QString refusal = gateway::InboxAccountRefusal(dialect, exchange.body); !refusal.isEmpty()) {
        answer.remove();
        failed(QStringLiteral("接收短信失败：收件箱拒绝了短信账号：") + refusal,
               QStringLiteral("账号被拒绝"));
        return;
    }
    noteRecovery();
    keepAnswer(answer, std::nullopt, exchange.body, enterprise, cycle::Journal::EntryStore(storeKeys));
}

bool InboundCycle::keepLeftAnswer(const QStringList& storeKeys) {
    InboxAnswerFile answer(m_journal.path());
    std::optional<InboxAnswerFile::Left> left;
    try {
        left = answer.left();
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()), QStringLiteral("收件箱回复文件不可读"));
        return false;
    }
    if (!left)
        return true;
    if (left->store.isEmpty()) { // torn before its request went out
        answer.remove();
        return true;
    }
    if (!left->whole && !left->begun) {
        // The request went out and the centre ended before any answer: the gateway may have
        // handed replies out all the same.
        unconfirmed(
            QStringLiteral(
                "上次接收短信时程序在收件箱回复前中止（请求发出于%1），网关可能已交出短信：请向网关核对")
                .arg(left->at));
        answer.remove();
        return true;
    }
    // Kept for the store it was fetched from, which the journal tells apart from this one. One
    // whose last byte was in before the crash is read whole.
    const std::optional<CutAnswer> cut =
        left->allArrived ? std::nullopt : std::optional(CutAnswer{left->body.size(), left->announced});
    return keepAnswer(answer, cut, left->body, left->enterprise, left->store, true,
                      cycle::Journal::IsOfStore(left->store, storeKeys));
}

bool InboundCycle::keepAnswer(InboxAnswerFile& answer, const std::optional<CutAnswer>& cut,
                              const QByteArray& body, bool enterprise, const QString& entryStore, bool again,
                              bool ours) {
    // Every message of the answer goes to the journal, flushed, before any of it is stored, and
    // the answer's file goes only then. Reading and keeping tens of megabytes takes a while: done
    // off the program's thread, with what it says held back and said here afterwards, in order.
    QString addError, syncError;
    QList<QList<cycle::ReceivedMessage>> unkept; // parts the journal could not take
    QList<qint64> kept;
    qsizetype messages = 0;
    LogBuffer said;
    const InboxPart keep = [&](QList<cycle::ReceivedMessage>&& part) {
        messages += part.size();
        cycle::JournalEntry entry;
        entry.store = entryStore;
        entry.received = std::move(part);
        try {
            kept << m_journal.add(entry, said);
        } catch (const std::exception& e) {
            addError = QString::fromUtf8(e.what());
            unkept << entry.received;
        }
        return true;
    };
    try {
        RunOffThread([&] {
            if (cut && enterprise)
                ReadCutEnterpriseInbox(body, kInboxPartSize, keep);
            else if (cut)
                ReadCutDefaultInbox(body, said, kInboxPartSize, keep);
            else if (enterprise)
                ReadEnterpriseInbox(body, kInboxPartSize, keep);
            else
                ReadDefaultInbox(body, said, kInboxPartSize, keep);
            try {
                if (!kept.isEmpty())
                    m_journal.sync();
            } catch (const std::exception& e) {
                syncError = QString::fromUtf8(e.what());
            }
        });
    } catch (const std::exception& e) {
        // A reply that cannot be read whole stores nothing (the readers raise before the first
        // part): kept for the operator, not read again at every cycle.
        said.sayTo(m_context.log);
        const QString path = answer.keepUnreadable();
        throw Error(QString::fromUtf8(e.what()) + QStringLiteral("（收件箱回复已另存到%1）").arg(path));
    }
    said.sayTo(m_context.log);
    if (again) // kept once already, before a crash or a journal that failed: stored only where missing
        for (qint64 seq : std::as_const(kept))
            m_recheck.insert(seq);
    if (cut)
        unconfirmed(
            QStringLiteral("%1收件箱的回复只收到%2字节%3，其中%"
                           "4条完整的接收短信已记入接收短信日志，其余网关可能已交出：请向网关核对")
                .arg(again && !m_startedWaiting ? QStringLiteral("上次接收短信时程序中止：") : QString())
                .arg(cut->arrived)
                .arg(cut->announced >= 0 ? QStringLiteral("（共%1字节）").arg(cut->announced) : QString())
                .arg(messages));
    if (syncError.isEmpty() && unkept.isEmpty()) {
        answer.remove();
        return true;
    }
    // What the journal could not take is stored now, one by one where the store refuses some of
    // it. The answer's file stays while anything of it is on disk nowhere else: kept again at the
    // next cycle, stored only where the store lacks it.
    const quint64 receivedBefore = m_context.status.received;
    bool settled = ours; // another store's answer waits for the day the journal or that store is back
    for (qsizetype i = 0; i < unkept.size() && settled; ++i) {
        QList<cycle::ReceivedMessage> part = unkept[i];
        QString error;
        try {
            if (again) // stored once before, perhaps
                part = notYetStored(part);
            error = store(part);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        settled = error.isEmpty() ? (m_context.status.received += quint64(part.size()), true)
                                  : storeOneByOne(-1 - i, part, error);
    }
    const quint64 stored = m_context.status.received - receivedBefore;
    const bool done = settled && syncError.isEmpty();
    QString what;
    if (!addError.isEmpty())
        what = QStringLiteral("接收短信日志%1无法写入（%2），%3条接收短信未能记入，%4条已直接保存")
                   .arg(m_journal.path(), addError)
                   .arg(std::accumulate(unkept.begin(), unkept.end(), qsizetype(0),
                                        [](qsizetype n, const auto& part) { return n + part.size(); }))
                   .arg(stored);
    else
        what = QStringLiteral("接收短信日志%1无法写入磁盘（%2）").arg(m_journal.path(), syncError);
    m_context.log.logLine(
        what +
        (done ? QString() : QStringLiteral("；收件箱回复留在%1，下次接收时再保存").arg(answer.path())) +
        QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    if (done)
        answer.remove();
    return done;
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

bool InboundCycle::storeWaiting(const QStringList& storeKeys, bool afterRestart) {
    QList<cycle::JournalEntry> entries;
    try {
        entries = m_journal.pending(storeKeys, m_context.log);
    } catch (const std::exception& e) {
        // Without its journal the cycle could not keep what the store refuses: it fetches nothing.
        failed(QString::fromUtf8(e.what()), QStringLiteral("接收短信日志不可用"));
        return false;
    }
    bool stored = true;
    for (const cycle::JournalEntry& entry : entries) {
        m_context.breathe();
        QList<cycle::ReceivedMessage> messages = entry.received;
        QString error;
        try {
            // What waited since an earlier run may have been stored just before a crash.
            if (afterRestart || m_recheck.contains(entry.seq))
                messages = notYetStored(messages);
            error = store(messages);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        if (error.isEmpty()) {
            m_journal.done(entry.seq, &entry == &entries.constLast());
            m_recheck.remove(entry.seq);
            m_context.status.received += quint64(messages.size());
            continue;
        }
        // A commit whose answer was lost may have stored the part: from here on, what the store
        // holds is left out.
        m_recheck.insert(entry.seq);
        if (!storeOneByOne(entry.seq, messages, error)) {
            stored = false;
            break; // the store is out of reach, or refuses everything: the rest waits too
        }
    }
    countWaiting(storeKeys);
    if (!stored)
        refused(QStringLiteral("保存接收短信失败：") + m_lastRefusal.simplified());
    return stored;
}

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
        for (int attempt = 0; attempt < kMessageTries; ++attempt) {
            error = store({m});
            if (error.isEmpty() || store::IsLostConnectionMessage(error))
                break;
        }
        if (error.isEmpty()) {
            ++storedHere;
        } else if (store::IsLostConnectionMessage(error)) {
            m_lastRefusal = error;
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
    if (!putAside(refusedHere))
        return false; // kept in the journal: nothing is dropped
    m_wholeRefusals.remove(key);
    if (key > 0) {
        m_recheck.remove(key);
        m_journal.done(key);
    }
    return true;
}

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

QString AsidePath(const QString& journalPath) {
    const QFileInfo journal(journalPath);
    return journal.dir().filePath(journal.completeBaseName() + QStringLiteral(".inbound-aside"));
}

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

bool InboundCycle::usable(const gateway::HttpExchange& exchange, const QString& inbox, qint64 arrived) {
    if (exchange.tooLarge) {
        const QString size = exchange.announcedBytes > 0
                                 ? QStringLiteral("%1字节").arg(exchange.announcedBytes)
                                 : QStringLiteral("超过%1字节").arg(kMaxInboxReplyBytes);
        failed(
            QStringLiteral("接收短信回复过大(%1)，未能保存，上限为%2字节").arg(size).arg(kMaxInboxReplyBytes),
            QStringLiteral("回复过大，未能保存"));
        return false;
    }
    if (exchange.answered && !exchange.body.isEmpty())
        return true;
    if (arrived > 0)
        return false; // an answer cut short: said with what it held, by the caller
    if (exchange.timedOut && exchange.requestSent) {
        // The gateway may answer after the wait, handing out replies nobody takes.
        unconfirmed(QStringLiteral("接收短信的回复超时，网关可能已交出短信：请向网关核对"));
        return false;
    }
    if (exchange.requestSent && !exchange.answered) {
        // The request reached the inbox, which may have handed its replies out before the
        // connection ended.
        unconfirmed(QStringLiteral("收件箱收到请求后未回复就断开了连接(%1)，网关可能已交出短信：请向网关核对")
                        .arg(exchange.error.isEmpty() ? QStringLiteral("连接中断") : exchange.error));
        return false;
    }
    if (exchange.status == 502 || exchange.status == 503 || exchange.status == 504) {
        // A proxy's (or the gateway's front's) failure: what stood behind it may have answered.
        unconfirmed(QStringLiteral("收件箱回复HTTP %1，网关（或其前的代理）可能已交出短信：请向网关核对")
                        .arg(exchange.status));
        return false;
    }
    failed(QStringLiteral("接收短信失败：收件箱%1没有可用的回复(%2)")
               .arg(gateway::AddressForLog(inbox),
                    exchange.error.isEmpty() ? QStringLiteral("空回复") : exchange.error),
           QStringLiteral("收件箱无法连接"));
    return false;
}

void InboundCycle::noteRecovery() {
    if (!m_lastFailure.isEmpty())
        m_context.log.logLine(
            (m_unconfirmedSinceRecovery
                 ? QStringLiteral("接收短信已恢复；此前网关可能已交出而本中心未收到的短信仍须向网关核对(")
                 : QStringLiteral("接收短信已恢复(")) +
            LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    m_lastFailure.clear();
    m_unconfirmedSinceRecovery = false;
    m_context.status.lastInboundProblem.clear();
}

void InboundCycle::unconfirmed(const QString& why) {
    cycle::ServiceStatus& status = m_context.status;
    ++status.inboundFailures;
    ++status.inboundUnconfirmed;
    status.lastInboundUnconfirmed = m_context.clock.now();
    status.inboundUnconfirmedText = why;
    status.lastInboundProblem = QStringLiteral("网关可能已交出短信，请核对");
    // In the list the operator checks, until acknowledged: a restart does not forget it.
    const QString error = m_context.toCheck.add({{}, {}, m_context.clock.now(), m_context.centre, why});
    if (!error.isEmpty())
        m_context.log.logLine(error);
    status.toCheck = m_context.toCheck.unchecked();
    m_context.log.logProblem(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'),
                             LogSink::Severity::Warning);
    m_lastFailure = why;
    m_unconfirmedSinceRecovery = true;
}

void InboundCycle::failed(const QString& why, const QString& outcome) {
    ++m_context.status.inboundFailures;
    m_context.status.lastInboundProblem = outcome;
    // Once while the reason stays the same: an inbox down for a night is one line, not hundreds.
    if (why != m_lastFailure)
        m_context.log.logProblem(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                                     QLatin1Char(')'),
                                 LogSink::Severity::Error);
    m_lastFailure = why;
}

} // namespace smsc::inbound
