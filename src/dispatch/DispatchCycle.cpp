#include "dispatch/DispatchCycle.h"

#include "core/Clock.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/RequestBuilders.h"
#include "settings/Settings.h"
#include "store/ConnectionString.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

namespace smsc::dispatch {

using Outcome = cycle::ServiceStatus::Outcome;

namespace {
// Kept connections idle for longer than this are not trusted with a request.
constexpr int kKeepIdleMs = 1000;
// The queue's figures are read again at most this often while cycles run (and at each end).
constexpr int kQueueCountMs = 10000;
const QString kSysNo = QStringLiteral("SysNo");
} // namespace

void DispatchCycle::start(Finished finished) {
    begin(std::move(finished));
    try {
        if (prepare()) {
            singlePass();
            return;
        }
    } catch (const std::exception& e) {
        m_escaped = QString::fromUtf8(e.what());
    } catch (...) {
        m_escaped = cycle::UnrecognisedErrorText();
    }
    finish();
}

bool DispatchCycle::bookLeftIntents(Finished finished) {
    if (!m_pending.intentsLeft())
        return false;
    begin(std::move(finished));
    const QString connectionString = m_context.db.connectionString();
    bool booked = false;
    try {
        m_sharing.useStore(connectionString, m_settings.shareQueue);
        booked = reachStore(connectionString);
    } catch (const std::exception& e) {
        m_escaped = QString::fromUtf8(e.what());
    }
    if (!booked) {
        m_pending.listLeftIntents();
        m_context.status.toCheck = m_context.toCheck.unchecked();
    }
    finish();
    return true;
}

void DispatchCycle::begin(Finished finished) {
    m_finished = std::move(finished);
    m_escaped.clear();
    m_took.start();
    m_sentBefore = m_context.status.sent;
    m_refusedBefore = m_context.status.failed + m_context.status.retrying;
    m_context.status.cycleSince = m_context.clock.now();
    m_context.status.cycleSentBefore = m_sentBefore;
    m_context.status.cycleRefusedBefore = m_refusedBefore;
    // A Start during the cycle replaces the service's settings; the cycle goes on with those it
    // started with.
    m_settings = m_serviceSettings;
    m_pace.configure(m_settings.sendPauseMs, m_settings.maxPerSecond);
    m_outcome = Outcome::Completed;
    m_answered = false;
    m_tookTurn = false;
    m_fullBatch = false;
    m_passGoesOn = true;
    m_stopSaid = false;
}

void DispatchCycle::stop() {
    if (!busy())
        return;
    if (m_delay.isActive()) {
        // The packed pass was still counting its pause: nothing of it went out.
        m_delay.stop();
        m_units.clear();
        m_todo.clear();
        finish();
        return;
    }
    stopPass();
}

void DispatchCycle::finish() {
    if (!m_finished)
        return; // ended already
    // Whatever way the cycle ends, its turn on a shared SQLite store and its row locks go; the
    // queue is counted when this centre had its turn and read the store (unknown while another
    // one sends or the store fails, whose reason the cycle has said already).
    try {
        if (m_tookTurn && m_outcome != Outcome::StoreError && m_outcome != Outcome::StoreUnreachable)
            queueFigures();
        else
            m_context.status.queue.known = false;
    } catch (const std::exception& e) {
        if (m_escaped.isEmpty())
            m_escaped = QString::fromUtf8(e.what());
    }
    m_sharing.release();
    m_units.clear();
    m_todo.clear();
    cycle::ServiceStatus& status = m_context.status;
    status.lastCycleSeconds = double(m_took.nsecsElapsed()) / 1e9;
    status.cycleSeconds.observe(status.lastCycleSeconds);
    status.lastCycle = m_context.clock.now();
    status.cycleSince = QDateTime();
    status.lastOutcome = m_outcome;
    status.lastCycleSent = status.sent - m_sentBefore;
    status.lastCycleFailed = status.failed + status.retrying - m_refusedBefore;
    status.claimsHeld = m_sharing.claimsHeld();
    status.claimsTakenOver = m_sharing.claimsTakenOver();
    windowFigures();
    if (status.healthy())
        status.lastSuccess = status.lastCycle;
    if (m_outcome == Outcome::Completed)
        m_lastBookingError.clear(); // the store books again: its next refusal is news
    if (Finished finished = std::exchange(m_finished, nullptr))
        finished(m_escaped);
}

bool DispatchCycle::prepare() {
    m_context.log.setStatus(QStringLiteral("空闲"));
    // Connections kept from a while ago go: the gateway's idle limit is unknown, and one it closes
    // just as a request crosses it costs that row its answer. Those of a steady flow stay.
    m_context.http.dropIdle(kKeepIdleMs);
    const QString connectionString = m_context.db.connectionString();
    m_sharing.useStore(connectionString, m_settings.shareQueue);
    if (!(reachStore(connectionString) && takeTurn(connectionString) && m_context.ADOCompany.isOpen() &&
          usableAccount() && journalWritable() && !gatewayWaiting() && readQueue()))
        return false;
    sayProxy();
    // A long cycle (a backlog, a slow gateway) shows the queue it works on, not the last one's.
    queueFiguresNowAndThen();
    return true;
}

void DispatchCycle::sayProxy() {
    QString address = m_account.QQ.section(QLatin1Char('?'), 0, 0).trimmed();
    if (!address.contains(QLatin1String("://")))
        address.prepend(QLatin1String("http://"));
    const QString said = m_context.http.proxySaidFor(QUrl(address));
    if (said != std::exchange(m_proxySaid, said) && !said.isEmpty())
        m_context.log.logLine(said);
}

void DispatchCycle::queueFiguresNowAndThen() {
    if (!m_queueCounted.isValid() || m_queueCounted.hasExpired(kQueueCountMs))
        queueFigures();
}

bool DispatchCycle::reachStore(const QString& connectionString) {
    if (const QString missing = store::MissingStoreFile(connectionString); !missing.isEmpty()) {
        // An unmounted share, a moved file: the store is out of reach (a connection opened before
        // may still read the file that was there).
        storeUnreachable(missing);
        return false;
    }
    // The account query comes first: it is what meets an outage, so that an outage reads the same
    // whatever else the cycle has to do. Outcomes accepted earlier are booked before anything is
    // sent, with or without an account.
    QString queryError;
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, m_context.db.dialect().accountQuery(), &queryError);
    } catch (const std::exception& e) {
        QString why = m_context.db.lastConnectError();
        storeUnreachable(why.isEmpty() ? QString::fromUtf8(e.what()) : why);
        return false;
    }
    m_context.status.lastStoreReached = m_context.clock.now();
    if (!m_lastConnectFailure.isEmpty()) {
        m_context.log.logLine(QStringLiteral("数据库连接已恢复(") + LogTimeStamp(m_context.clock.now()) +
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
        return false;
    }
    m_lastIdentityError.clear();
    m_claims = claimsInUse(connectionString);
    m_pending.setStore(connectionString, identity, m_settings.shareQueue, m_claims);
    // This centre's journal is booked before it takes its turn: that needs no sender lock (the
    // rows are claimed in its name), and a centre that takes the queue over must find none of
    // them queued.
    if (!bookPending())
        return false;
    m_sharing.claimsBooked(); // a kept claim goes with its booking
    return true;
}

bool DispatchCycle::takeTurn(const QString& connectionString) {
    QString failure;
    switch (m_sharing.takeTurn(connectionString, m_settings.shareQueue, m_settings.claimTimeoutMinutes,
                               &failure)) {
    case QueueSharing::Turn::Go:
        m_tookTurn = true;
        m_lastTurnError.clear();
        m_context.status.waitingFor.clear();
        return true;
    case QueueSharing::Turn::Wait:
        m_context.status.waitingFor = m_sharing.waitingFor();
        // Waiting for a turn that cannot send either: the table is what the operator must see.
        m_outcome = m_claimTableMissing && m_settings.shareQueue ? Outcome::ClaimTableMissing
                                                                 : Outcome::WaitingForTurn;
        m_context.log.setStatus(OutcomeText(m_outcome));
        return false;
    case QueueSharing::Turn::Unreachable:
        storeUnreachable(failure);
        return false;
    case QueueSharing::Turn::Failed:
        m_outcome = Outcome::StoreError;
        warnOnce(m_lastTurnError, failure);
        return false;
    }
    return false;
}

bool DispatchCycle::readQueue() {
    const int limit = rowLimit();
    const int toRead = m_sharing.rowsToRead(m_settings.shareQueue, limit);
    QString queryError;
    try {
        m_context.db.OpenDataSet(m_ADOQuery,
                                 m_context.db.dialect().queueQuery(toRead + int(m_pending.asideRows().size()),
                                                                   ageHours(), m_settings.smsPack,
                                                                   m_context.clock.now()),
                                 &queryError);
    } catch (const std::exception&) {
        return false;
    }
    noteQuery(m_lastQueueError, QStringLiteral("读取待发短信失败："), queryError);
    leaveAsideRows(toRead);
    m_fullBatch = m_ADOQuery.isOpen() && m_ADOQuery.rowCount() >= toRead;
    return claimRows(limit);
}

bool DispatchCycle::bookPending() {
    QString error;
    const PendingBookings::Replay replay = m_pending.bookAll(&error);
    m_context.status.bookingsAside = quint64(m_pending.asideCount());
    m_context.status.bookingsAsideRows = m_pending.asideDetails();
    m_context.status.failed += quint64(m_pending.unknownBooked());
    m_context.status.unknownFate += quint64(m_pending.unknownBooked());
    if (m_pending.unknownBooked() > 0)
        m_context.status.toCheck = m_context.toCheck.unchecked();
    switch (replay) {
    case PendingBookings::Replay::Done:
        m_lastJournalError.clear();
        return true;
    case PendingBookings::Replay::Unreadable:
        warnOnce(m_lastJournalError, error);
        stopSending(QStringLiteral("发送结果日志无法读取，本轮停止发送"), Outcome::JournalUnwritable);
        return false;
    case PendingBookings::Replay::Failed:
        break;
    }
    stopSending(QStringLiteral("补记发送结果失败，本轮停止发送"), Outcome::BookingFailed, error);
    return false;
}

void DispatchCycle::storeUnreachable(const QString& why) {
    m_outcome = Outcome::StoreUnreachable;
    ++m_context.status.databaseErrors;
    m_context.log.logProblem(QStringLiteral("数据库连接失败！重新打开软件试试呢！"),
                             LogSink::Severity::Error);
    warnOnce(m_lastConnectFailure, QStringLiteral("数据库连接失败原因：") + why);
}

bool DispatchCycle::journalWritable() {
    // No request goes out unless its intent can be written down.
    QString why;
    if (m_pending.journalWritable(&why)) {
        if (m_journalUnwritable)
            m_context.log.logLine(QStringLiteral("发送结果日志已可写入(") +
                                  LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
        m_journalUnwritable = false;
        return true;
    }
    journalFailed(why);
    return false;
}

void DispatchCycle::journalFailed(const QString& why) {
    m_outcome = Outcome::JournalUnwritable;
    if (!m_journalUnwritable)
        m_context.log.logProblem(why + QStringLiteral("，发送结果无处记录，暂停发送(") +
                                     LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'),
                                 LogSink::Severity::Error);
    m_journalUnwritable = true;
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
    m_context.status.gatewayAddress =
        m_account.QQ.isEmpty() ? QString() : gateway::AddressForLog(m_account.QQ);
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

void DispatchCycle::queueFigures() {
    m_queueCounted.start();
    store::DataSet figures;
    QString error;
    try {
        m_context.db.OpenDataSet(
            figures, m_context.db.dialect().queueFiguresQuery(ageHours(), m_context.clock.now()), &error);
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
    queue.oldestDueSeconds =
        std::max<qint64>(0, figures.value(0, QStringLiteral("OldestDueSeconds")).toLongLong());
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

void DispatchCycle::leaveAsideRows(int most) {
    const QSet<qint64>& aside = m_pending.asideRows();
    if (aside.isEmpty() || !m_ADOQuery.isOpen())
        return;
    int kept = 0;
    m_ADOQuery.keepRows([&](int row) {
        return !aside.contains(m_ADOQuery.value(row, kSysNo).toLongLong()) && kept++ < most;
    });
}

} // namespace smsc::dispatch
