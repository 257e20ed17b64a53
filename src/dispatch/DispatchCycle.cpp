#include "dispatch/DispatchCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "settings/Settings.h"
#include "store/ConnectionString.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <QElapsedTimer>

namespace smsc::dispatch {

using gateway::GatewayDialect;
using gateway::SendOutcome;
using Outcome = cycle::ServiceStatus::Outcome;

namespace {

const QString kSysNo = QStringLiteral("SysNo");
const QString kCellNumber = QStringLiteral("CellNumber");
const QString kSmsContent = QStringLiteral("SMSContent");
const QString kToCom = QStringLiteral("ToCom");
const QString kRetryCount = QStringLiteral("RetryCount");

qint64 ToComOf(const store::DataSet& rows, int row) {
    return rows.isNull(row, kToCom) ? 0 : rows.value(row, kToCom).toLongLong();
}

QString BookingFailedMessage() {
    return QStringLiteral("记录发送结果失败，本轮停止发送");
}

// The refusal booked for a request that was written and left unanswered: the gateway may well
// have taken it, which the network's failure text would hide.
QString NoAnswerMessage(int waitMs) {
    return QStringLiteral("网关在%1秒内没有回复，短信可能已经发出").arg(QString::number(waitMs / 1000.0));
}

cycle::JournalEntry AcceptedEntry(bool packed, const QList<qint64>& sysNos, const QString& messageId,
                                  const QString& content = QString(), const QString& signature = QString()) {
    cycle::JournalEntry entry;
    entry.packed = packed;
    entry.sysNos = sysNos;
    entry.messageId = messageId;
    entry.content = content;
    entry.signature = signature;
    return entry;
}

} // namespace

DispatchCycle::Submission DispatchCycle::submit(GatewayDialect dialect, const QByteArray& request) {
    cycle::ServiceStatus& status = m_context.status;
    QElapsedTimer took;
    took.start();
    const gateway::HttpExchange exchange = m_context.http.Exchange(request);
    const double seconds = double(took.nsecsElapsed()) / 1e9;
    status.gatewaySeconds.observe(seconds);
    if (exchange.answered) {
        status.lastGatewayAnswer = m_context.clock.now();
        status.gatewayAnswers.observe(status.lastGatewayAnswer, seconds);
    }
    Submission result;
    if (!exchange.answered || exchange.body.isEmpty())
        ++status.gatewayFailures;
    if (!exchange.answered && !exchange.requestSent) {
        result.unreachable = true;
        result.error = exchange.error;
        return result;
    }
    gatewayReached();
    m_answered = m_answered || exchange.answered;
    if (!exchange.answered) {
        ++status.gatewayTimeouts;
        result.timedOut = true;
        result.outcome = SendOutcome{NoAnswerMessage(m_context.http.waitMs()), QString()};
        return result;
    }
    try {
        result.outcome = gateway::FitToColumn(gateway::InterpretSendReply(dialect, exchange.body),
                                              m_context.db.dialect().sendStatusLength());
    } catch (const std::exception&) {
        result.outcome = SendOutcome{gateway::SubmitFailedMessage(), QString()};
    }
    return result;
}

bool DispatchCycle::gatewayUnreachable(const QString& error) {
    m_outcome = cycle::ServiceStatus::Outcome::GatewayUnreachable;
    m_context.log.setStatus(OutcomeText(m_outcome));
    if (!m_context.status.gatewayUnreachable)
        m_context.log.logLine(
            QStringLiteral("短信网关无法连接：%1：%2，短信留在队列中，不计重试次数(%3)")
                .arg(gateway::AddressForLog(m_account.QQ), error, LogTimeStamp(m_context.clock.now())));
    m_context.status.gatewayUnreachable = true;
    return false;
}

void DispatchCycle::gatewayReached() {
    if (m_context.status.gatewayUnreachable)
        m_context.log.logLine(QStringLiteral("短信网关已恢复连接(") + LogTimeStamp(m_context.clock.now()) +
                              QLatin1Char(')'));
    m_context.status.gatewayUnreachable = false;
}

void DispatchCycle::noteLongId(const QString& messageId) {
    const int limit = m_context.db.dialect().sendStatusLength();
    if (limit > 0 && messageId.size() > limit)
        m_context.log.logLine(
            QStringLiteral("短信ID长%1个字符，超过发送状态栏的%2个字符，记录时截短；完整的短信ID：%3")
                .arg(messageId.size())
                .arg(limit)
                .arg(messageId));
}

bool DispatchCycle::bookPending() {
    QString error;
    const PendingBookings::Replay replay = m_pending.bookAll(&error);
    m_context.status.bookingsAside = quint64(m_pending.asideCount());
    switch (replay) {
    case PendingBookings::Replay::Done:
        m_lastJournalError.clear();
        return true;
    case PendingBookings::Replay::Unreadable:
        warnOnce(m_lastJournalError, error);
        return stopSending(QStringLiteral("发送结果日志无法读取，本轮停止发送"), Outcome::JournalUnwritable);
    case PendingBookings::Replay::Failed:
        break;
    }
    return stopSending(QStringLiteral("补记发送结果失败，本轮停止发送"), Outcome::BookingFailed, error);
}

void DispatchCycle::storeUnreachable(const QString& why) {
    m_outcome = Outcome::StoreUnreachable;
    ++m_context.status.databaseErrors;
    m_context.log.logLine(QStringLiteral("数据库连接失败！重新打开软件试试呢！"));
    warnOnce(m_lastConnectFailure, QStringLiteral("数据库连接失败原因：") + why);
}

bool DispatchCycle::journalWritable() {
    // No request goes out unless its acceptance can be remembered.
    QString why;
    if (m_pending.journalWritable(&why)) {
        if (m_journalUnwritable)
            m_context.log.logLine(QStringLiteral("发送结果日志已可写入(") + LogTimeStamp(m_context.clock.now()) +
                                  QLatin1Char(')'));
        m_journalUnwritable = false;
        return true;
    }
    m_outcome = Outcome::JournalUnwritable;
    if (!m_journalUnwritable)
        m_context.log.logLine(why + QStringLiteral("，发送结果无处记录，暂停发送(") +
                              LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    m_journalUnwritable = true;
    return false;
}

void DispatchCycle::warnOnce(QString& last, const QString& warning) {
    if (warning != last)
        m_context.log.logLine(warning);
    last = warning;
}

void DispatchCycle::noteQuery(QString& last, const QString& what, const QString& error) {
    if (error.isEmpty()) {
        last.clear();
        return;
    }
    m_outcome = cycle::ServiceStatus::Outcome::StoreError;
    ++m_context.status.databaseErrors;
    warnOnce(last, what + error);
}

bool DispatchCycle::usableAccount() {
    QString problem;
    if (m_context.ADOCompany.isEmpty()) {
        problem = QStringLiteral("cCtrSplr中没有comMode为120的行");
    } else {
        m_account = store::GatewayAccount::fromDataSet(m_context.ADOCompany);
        const std::pair<const QString*, const char*> required[] = {
            {&m_account.QQ, "QQ(发送地址)"},           {&m_account.LoginCode, "LoginCode(用户名)"},
            {&m_account.LoginName, "LoginName(密码)"}, {&m_account.CtryCity, "CtryCity(产品编号)"},
            {&m_account.userCode, "userCode(签名)"},
        };
        QStringList missing;
        for (const auto& [value, column] : required)
            if (value->isEmpty())
                missing << QString::fromUtf8(column);
        if (!missing.isEmpty())
            problem = QStringLiteral("cCtrSplr中comMode为120的行缺少") + missing.join(QStringLiteral("、"));
    }
    m_context.status.accountProblem = problem;
    m_context.status.gatewayAddress = m_account.QQ.isEmpty() ? QString() : gateway::AddressForLog(m_account.QQ);
    if (problem.isEmpty()) {
        if (!m_lastAccountProblem.isEmpty())
            m_context.log.logLine(QStringLiteral("已找到可用的短信账号(") +
                                  LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
        m_lastAccountProblem.clear();
        return true;
    }
    // Once while it lasts: a centre without an account sends nothing, and must say so.
    m_outcome = cycle::ServiceStatus::Outcome::NoAccount;
    warnOnce(m_lastAccountProblem, QStringLiteral("没有可用的短信账号：") + problem);
    return false;
}

int DispatchCycle::rowLimit() {
    int value = 0;
    if (settings::ParseWholeNumber(m_settings.smsNum, &value) && value > 0) {
        m_lastRowLimitWarning.clear();
        return value;
    }
    warnOnce(m_lastRowLimitWarning, QStringLiteral("每次提取条数设置无效(%1)，改用默认值%2")
                                        .arg(m_settings.smsNum, settings::defaults::kSmsNum));
    return QString::fromLatin1(settings::defaults::kSmsNum).toInt();
}

int DispatchCycle::ageHours() {
    int value = 0;
    const bool number = settings::ParseWholeNumber(m_settings.smsHour, &value);
    if (number && value > 0 && value <= settings::ServiceSettings::kMaxAgeHours) {
        m_lastAgeWarning.clear();
        return value;
    }
    if (number && value > 0) {
        warnOnce(m_lastAgeWarning, QStringLiteral("每次提取小时数%1超出数据库日期可计算的范围，改用%2")
                                       .arg(value)
                                       .arg(settings::ServiceSettings::kMaxAgeHours));
        return settings::ServiceSettings::kMaxAgeHours;
    }
    warnOnce(m_lastAgeWarning, QStringLiteral("每次提取小时数设置无效(%1)，改用默认值%2")
                                   .arg(m_settings.smsHour, settings::defaults::kSmsHour));
    return QString::fromLatin1(settings::defaults::kSmsHour).toInt();
}

void DispatchCycle::run() {
    // The outcome is written down however the cycle ends, an escaping error included.
    struct Record {
        DispatchCycle& cycle;
        QElapsedTimer took;
        quint64 sent = cycle.m_context.status.sent;
        quint64 refused = cycle.m_context.status.failed + cycle.m_context.status.retrying;
        ~Record() {
            cycle::ServiceStatus& status = cycle.m_context.status;
            status.lastCycleSeconds = double(took.nsecsElapsed()) / 1e9;
            status.cycleSeconds.observe(status.lastCycleSeconds);
            status.lastCycle = cycle.m_context.clock.now();
            status.lastOutcome = cycle.m_outcome;
            status.lastCycleSent = status.sent - sent;
            status.lastCycleFailed = status.failed + status.retrying - refused;
            status.claimsHeld = cycle.m_sharing.claimsHeld();
            status.claimsTakenOver = cycle.m_sharing.claimsTakenOver();
            if (status.healthy())
                status.lastSuccess = status.lastCycle;
        }
    } record{*this, {}};
    record.took.start();
    // A Start during the cycle (a nested event loop runs in the gateway's wait) replaces the
    // service's settings; the cycle goes on with those it started with.
    m_settings = m_serviceSettings;
    m_outcome = cycle::ServiceStatus::Outcome::Completed;
    m_answered = false;
    m_tookTurn = false;
    m_fullBatch = false;
    runCycle();
    // Counted when this centre had its turn and read the store; unknown while another one sends
    // or the store fails (whose reason the cycle has said already).
    if (m_tookTurn && m_outcome != Outcome::StoreError && m_outcome != Outcome::StoreUnreachable)
        queueFigures();
    else
        m_context.status.queue.known = false;
    if (m_outcome == cycle::ServiceStatus::Outcome::Completed)
        m_lastBookingError.clear(); // the store books again: its next refusal is news
}

void DispatchCycle::queueFigures() {
    store::DataSet figures;
    QString error;
    try {
        m_context.db.OpenDataSet(figures,
                                 m_context.db.dialect().queueFiguresQuery(ageHours(), m_context.clock.now()),
                                 &error);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    cycle::QueueFigures& queue = m_context.status.queue;
    queue.known = error.isEmpty() && figures.isOpen() && figures.rowCount() == 1;
    // Said once; the cycle's own outcome stands: it has read and booked what it could.
    if (error.isEmpty())
        m_lastFiguresError.clear();
    else
        warnOnce(m_lastFiguresError, QStringLiteral("读取队列数量失败：") + error);
    if (!queue.known)
        return;
    queue.waiting = figures.value(0, QStringLiteral("QueueRows")).toLongLong();
    queue.due = figures.value(0, QStringLiteral("DueRows")).toLongLong();
    queue.oldestDueSeconds = std::max<qint64>(0, figures.value(0, QStringLiteral("OldestDueSeconds")).toLongLong());
    queue.at = m_context.clock.now();
}

bool DispatchCycle::claimsInUse(const QString& connectionString) {
    if (m_settings.shareQueue)
        return true; // sharing cannot do without them; a missing table is said where a claim fails
    if (m_claimTableOf == connectionString)
        return true;
    store::DataSet probe;
    QString error;
    try {
        m_context.db.OpenDataSet(probe, m_context.db.dialect().claimTableProbe(), &error);
    } catch (const std::exception&) {
        return false;
    }
    if (probe.isOpen()) {
        m_claimTableOf = connectionString;
        m_lastClaimTableWarning.clear();
        return true;
    }
    if (error.contains(QLatin1String("smsclaim"), Qt::CaseInsensitive))
        warnOnce(m_lastClaimTableWarning,
                 QStringLiteral("数据库中没有SMSClaim表：短信发送前无法登记，交给另一个短信中心发送时，"
                                "未记录结果的短信可能重发；请用schema/中的文件补建"));
    return false;
}

bool DispatchCycle::claimRows(int limit) {
    if (!m_claims || !m_ADOQuery.isOpen())
        return true;
    QString error;
    const bool taken = m_sharing.claim(m_ADOQuery, limit, &error);
    const bool noTable = !taken && error.contains(QLatin1String("smsclaim"), Qt::CaseInsensitive);
    noteQuery(m_lastClaimError,
              noTable ? QStringLiteral("共享队列所需的表SMSClaim无法使用(请用schema/中的文件建立)：")
                      : QStringLiteral("锁定待发短信失败："),
              taken ? QString() : error.simplified());
    m_claimTableMissing = noTable;
    if (noTable) {
        m_outcome = Outcome::ClaimTableMissing;
        m_context.log.setStatus(OutcomeText(Outcome::ClaimTableMissing));
    }
    return taken;
}

const store::SqlDialect& DispatchCycle::bookings() const {
    const store::SqlDialect& sql = m_context.db.dialect();
    return m_settings.shareQueue ? sql.sharedQueueDialect() : sql;
}

store::SqlBatch DispatchCycle::refusal(store::SqlBatch batch, const QList<qint64>& sysNos) const {
    if (m_claims)
        batch.statements << m_context.db.dialect().bookedClaimsStatement(sysNos);
    return batch;
}

void DispatchCycle::runCycle() {
    LogSink& log = m_context.log;
    log.setStatus(QStringLiteral("空闲"));
    // Every cycle starts on fresh gateway connections: the gateway's idle limit is unknown, and
    // one it closes just as a request crosses it costs that row a retry.
    m_context.http.dropIdle();
    // Whatever way the cycle ends, its turn on a shared SQLite store and its row locks go.
    struct Release {
        QueueSharing& sharing;
        ~Release() { sharing.release(); }
    } release{m_sharing};
    const QString connectionString = m_context.db.connectionString();
    m_sharing.useStore(connectionString, m_settings.shareQueue);
    if (const QString missing = store::MissingStoreFile(connectionString); !missing.isEmpty()) {
        // An unmounted share, a moved file: the store is out of reach (a connection opened before
        // may still read the file that was there).
        storeUnreachable(missing);
        return;
    }

    // The account query comes first: it is what meets an outage, so that an outage reads the same
    // whatever else the cycle has to do. Outcomes accepted earlier are booked before anything is
    // sent, with or without an account.
    const store::SqlDialect& sql = m_context.db.dialect();
    QString queryError;
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.accountQuery(), &queryError);
    } catch (const std::exception& e) {
        QString why = m_context.db.lastConnectError();
        storeUnreachable(why.isEmpty() ? QString::fromUtf8(e.what()) : why);
        return;
    }
    if (!m_lastConnectFailure.isEmpty()) {
        log.logLine(QStringLiteral("数据库连接已恢复(") + LogTimeStamp(m_context.clock.now()) +
                    QLatin1Char(')'));
        m_lastConnectFailure.clear();
    }
    noteQuery(m_lastAccountError, QStringLiteral("读取短信账号失败："), queryError);
    // The journal's entries are found by what the store says it is: without that, nothing is
    // booked or sent, for an entry of this store could be taken for another's.
    QString identity;
    if (!m_context.db.storeIdentity(&identity)) {
        m_outcome = Outcome::StoreError;
        ++m_context.status.databaseErrors;
        warnOnce(m_lastIdentityError, QStringLiteral("无法确认所连接的数据库，本轮不发送"));
        return;
    }
    m_lastIdentityError.clear();
    m_claims = claimsInUse(connectionString);
    m_pending.setStore(connectionString, identity, m_settings.shareQueue, m_claims);
    // This centre's journal is booked before it takes its turn: that needs no sender lock (the
    // rows are claimed in its name), and a centre that takes the queue over must find none of
    // them queued.
    if (!bookPending())
        return;
    m_sharing.claimsBooked(); // a kept claim goes with its booking

    QString failure;
    switch (m_sharing.takeTurn(connectionString, m_settings.shareQueue, m_settings.claimTimeoutMinutes,
                               &failure)) {
    case QueueSharing::Turn::Go:
        m_tookTurn = true;
        m_lastTurnError.clear();
        m_context.status.waitingFor.clear();
        break;
    case QueueSharing::Turn::Wait:
        m_context.status.waitingFor = m_sharing.waitingFor();
        // Waiting for a turn that cannot send either: the table is what the operator must see.
        m_outcome = m_claimTableMissing && m_settings.shareQueue ? Outcome::ClaimTableMissing
                                                                 : Outcome::WaitingForTurn;
        log.setStatus(OutcomeText(m_outcome));
        return;
    case QueueSharing::Turn::Unreachable:
        storeUnreachable(failure);
        return;
    case QueueSharing::Turn::Failed:
        m_outcome = cycle::ServiceStatus::Outcome::StoreError;
        warnOnce(m_lastTurnError, failure);
        return;
    }
    if (!m_context.ADOCompany.isOpen() || !usableAccount() || !journalWritable())
        return;

    const int limit = rowLimit();
    const int age = ageHours();
    const int toRead = m_sharing.rowsToRead(m_settings.shareQueue, limit);
    try {
        m_context.db.OpenDataSet(m_ADOQuery,
                                 sql.queueQuery(toRead + int(m_pending.asideRows().size()), age,
                                                m_settings.smsPack, m_context.clock.now()),
                                 &queryError);
    } catch (const std::exception&) {
        return;
    }
    noteQuery(m_lastQueueError, QStringLiteral("读取待发短信失败："), queryError);
    leaveAsideRows(toRead);
    m_fullBatch = m_ADOQuery.isOpen() && m_ADOQuery.rowCount() >= toRead;
    if (!claimRows(limit))
        return;
    const bool goOn = singlePass();
    m_sharing.releaseRows();
    if (goOn && m_settings.smsPack && m_context.keepGoing())
        packedPass();
}

bool DispatchCycle::singlePass() {
    if (!m_ADOQuery.isOpen() || m_ADOQuery.isEmpty() || !m_context.ADOCompany.isOpen() ||
        m_context.ADOCompany.isEmpty())
        return true;
    LogSink& log = m_context.log;
    const store::SqlDialect& sql = m_context.db.dialect();
    const store::DataSet& rows = m_ADOQuery;
    const GatewayDialect dialect = gateway::DialectForSupplier(m_account.FollowID);
    log.setStatus(QStringLiteral("开始发送短信"));

    for (int row = 0; row < rows.rowCount(); ++row) {
        m_context.pause(m_settings.sendPauseMs);
        if (!m_context.keepGoing())
            break; // stopped: the rows not yet submitted stay queued as they are
        if (!m_sharing.stillSender())
            return stopSending(QStringLiteral("数据库的发送锁已随连接失去，本轮停止发送"));
        log.setStatus(QStringLiteral("正在发送..."));
        // The row's one reading of the time of day, for both of its log lines.
        const QDateTime now = m_context.clock.now();
        const QString stamp = LogTimeStamp(now);
        const qint64 sysNo = rows.value(row, kSysNo).toLongLong();
        const QString cell = rows.text(row, kCellNumber);
        const QString content = rows.text(row, kSmsContent);
        const qint64 toCom = ToComOf(rows, row);
        const QString productId = toCom > 0 ? QString::number(toCom) : m_account.CtryCity;

        const QByteArray request =
            dialect == GatewayDialect::EnterpriseGateway
                ? gateway::BuildEnterpriseSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                                      m_account.CtryCity, cell, content, m_account.userCode)
                : gateway::BuildDefaultSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                                   productId, cell, content, m_account.userCode, &log, now);
        const Submission submission = submit(dialect, request);
        if (submission.unreachable) {
            // Nothing left this side: nothing to book. What became of the row follows its request
            // line, so that each cycle of an outage does not read as the same row sent again.
            log.logLine(cell + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                        QStringLiteral(")未能提交：短信网关无法连接，短信留在队列中，不计重试次数"));
            return gatewayUnreachable(submission.error);
        }
        const SendOutcome& outcome = submission.outcome;
        QString error;
        if (!outcome.accepted()) {
            log.setStatus(QStringLiteral("发送失败..."));
            log.logLine(cell + QLatin1Char('(') + stamp + QStringLiteral(")提交失败") + productId +
                        QStringLiteral("：") + outcome.message + QStringLiteral(",内容：") + content);
        }
        if (outcome.accountRefused)
            return accountRefused(outcome.message);
        if (outcome.accepted()) {
            accountAccepted();
            cycle::JournalEntry accepted =
                AcceptedEntry(false, {sysNo}, outcome.messageId, content, m_account.userCode);
            m_pending.record(accepted); // the acceptance is written down before anything else happens
            log.logLine(cell + QLatin1Char('(') + stamp + QStringLiteral(")提交成功") + productId +
                        QStringLiteral("：") + content);
            noteLongId(outcome.messageId);
            log.setStatus(QStringLiteral("发送成功..."));
            if (!m_pending.book(accepted, &error)) {
                m_sharing.keep(sysNo);
                return stopSending(BookingFailedMessage(), Outcome::BookingFailed, error);
            }
            ++m_context.status.sent;
        } else {
            const store::SqlBatch batch = submission.timedOut ? sql.noAnswerBatch({sysNo}, outcome.message)
                                                              : bookings().refusalBatch(sysNo, outcome.message);
            if (!RunBooking(m_context.db, refusal(batch, {sysNo}), &error)) {
                m_sharing.keep(sysNo);
                return stopSending(BookingFailedMessage(), Outcome::BookingFailed, error);
            }
            if (submission.timedOut)
                return unanswered({sysNo});
            countRefusal(rows, row);
        }
    }
    return true;
}

bool DispatchCycle::stopSending(const QString& why, Outcome outcome, const QString& storeError) {
    m_outcome = outcome;
    m_context.log.logLine(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    if (!storeError.isEmpty()) {
        ++m_context.status.databaseErrors;
        warnOnce(m_lastBookingError, QStringLiteral("记录发送结果失败原因：") + storeError);
    }
    return false;
}

void DispatchCycle::packedPass() {
    LogSink& log = m_context.log;
    const store::SqlDialect& sql = m_context.db.dialect();
    QString queryError;
    const int limit = rowLimit();
    const int toRead = m_sharing.rowsToRead(m_settings.shareQueue, limit);
    try {
        m_context.db.OpenDataSet(m_ADOQuery,
                                 sql.packedQuery(toRead + int(m_pending.asideRows().size()), ageHours(),
                                                 m_context.clock.now()),
                                 &queryError);
    } catch (const std::exception&) {
        return;
    }
    noteQuery(m_lastPackedError, QStringLiteral("读取群发短信失败："), queryError);
    leaveAsideRows(toRead);
    m_fullBatch = m_fullBatch || (m_ADOQuery.isOpen() && m_ADOQuery.rowCount() >= toRead);
    if (!claimRows(limit))
        return;
    if (!m_ADOQuery.isOpen() || m_ADOQuery.isEmpty() || !m_context.ADOCompany.isOpen() ||
        m_context.ADOCompany.isEmpty())
        return;
    log.setStatus(QStringLiteral("正在发送..."));

    const store::DataSet& rows = m_ADOQuery;
    const QString productId = QString::number(ToComOf(rows, 0));
    const QString firstText = rows.text(0, kSmsContent);
    QList<qint64> ids;
    QStringList numbers;
    QString groupText;
    for (int row = 0; row < rows.rowCount(); ++row) {
        m_context.pause(m_settings.sendPauseMs);
        if (row > 0 && rows.text(row, kSmsContent) != firstText)
            break; // the rest wait for later cycles
        ids << rows.value(row, kSysNo).toLongLong();
        numbers << rows.text(row, kCellNumber);
        if (row == 0)
            groupText = firstText.contains(QChar(0x3011)) ? firstText : firstText + m_account.userCode;
    }
    if (!m_context.keepGoing())
        return; // stopped while the group was being collected: nothing was submitted
    if (!m_sharing.stillSender()) {
        stopSending(QStringLiteral("数据库的发送锁已随连接失去，本轮停止发送"));
        return;
    }
    const QString numberList = numbers.join(QLatin1Char(','));

    const GatewayDialect dialect = gateway::DialectForSupplier(m_account.FollowID);
    const QByteArray request =
        dialect == GatewayDialect::EnterpriseGateway
            ? gateway::BuildEnterpriseSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                                  m_account.CtryCity, numberList, groupText, QString())
            : gateway::BuildDefaultSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                               productId, numberList, groupText, m_account.userCode, nullptr,
                                               QDateTime());
    const Submission submission = submit(dialect, request);
    if (submission.unreachable) {
        gatewayUnreachable(submission.error);
        return;
    }
    const SendOutcome& outcome = submission.outcome;
    cycle::JournalEntry accepted = AcceptedEntry(true, ids, outcome.messageId);
    if (outcome.accepted()) {
        m_pending.record(accepted);
        accountAccepted();
    }

    const QString line = numberList + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                         QLatin1Char(')') +
                         (outcome.accepted() ? QStringLiteral("提交成功") : QStringLiteral("提交失败")) +
                         productId + QStringLiteral("：") + groupText;
    log.setStatus(outcome.accepted() ? QStringLiteral("发送成功...") : QStringLiteral("发送失败..."));
    log.logLine(line);
    if (outcome.accountRefused) {
        accountRefused(outcome.message);
        return;
    }
    if (outcome.accepted())
        noteLongId(outcome.messageId);
    QString error;
    const store::SqlBatch refused = submission.timedOut ? sql.noAnswerBatch(ids, outcome.message)
                                                        : bookings().packedRefusalBatch(ids, outcome.message);
    const bool booked = outcome.accepted() ? m_pending.book(accepted, &error)
                                           : RunBooking(m_context.db, refusal(refused, ids), &error);
    if (!booked) {
        for (qint64 sysNo : ids)
            m_sharing.keep(sysNo);
        stopSending(BookingFailedMessage(), Outcome::BookingFailed, error);
    } else if (outcome.accepted()) {
        m_context.status.sent += quint64(ids.size());
    } else if (submission.timedOut) {
        unanswered(ids);
    } else {
        for (int row = 0; row < ids.size(); ++row)
            countRefusal(rows, row);
    }
}

bool DispatchCycle::accountRefused(const QString& message) {
    // Every other row would meet the same refusal: none is booked, none spends a retry.
    if (m_context.status.accountRefused != message)
        m_context.log.logLine(QStringLiteral("短信网关拒绝了短信账号：%1。短信留在队列中，不计重试次数；"
                                             "请检查cCtrSplr中comMode为120的账号(%2)")
                                  .arg(message, LogTimeStamp(m_context.clock.now())));
    m_context.status.accountRefused = message;
    return stopSending(QStringLiteral("短信账号被网关拒绝，本轮停止发送"), Outcome::AccountRefused);
}

void DispatchCycle::accountAccepted() {
    if (m_context.status.accountRefused.isEmpty())
        return;
    m_context.log.logLine(QStringLiteral("短信网关已接受短信账号(") + LogTimeStamp(m_context.clock.now()) +
                          QLatin1Char(')'));
    m_context.status.accountRefused.clear();
}

bool DispatchCycle::unanswered(const QList<qint64>& sysNos) {
    m_context.status.failed += quint64(sysNos.size());
    m_context.log.logLine(
        QStringLiteral("SysNo %1已作为失败移入SMSHis，不再重发：网关没有回复，短信可能已经发出，请在网关的发送记录中核对")
            .arg(SysNoList(sysNos)));
    // Health follows a gateway that answered nothing in the whole cycle, not one late answer.
    return stopSending(QStringLiteral("短信网关没有回复，本轮停止发送"),
                       m_answered ? Outcome::StoppedSending : Outcome::GatewayNoAnswer);
}

void DispatchCycle::leaveAsideRows(int most) {
    const QSet<qint64>& aside = m_pending.asideRows();
    if (aside.isEmpty() || !m_ADOQuery.isOpen())
        return;
    int kept = 0;
    m_ADOQuery.keepRows([&](int row) {
        return !aside.contains(m_ADOQuery.value(row, kSysNo).toLongLong()) && kept++ < most;
    });
}

void DispatchCycle::countRefusal(const store::DataSet& rows, int row) {
    // The refusal took one retry: none left means the row moved to the history as failed.
    const bool lastTry = !rows.isNull(row, kRetryCount) && rows.value(row, kRetryCount).toLongLong() <= 0;
    ++(lastTry ? m_context.status.failed : m_context.status.retrying);
}

} // namespace smsc::dispatch
