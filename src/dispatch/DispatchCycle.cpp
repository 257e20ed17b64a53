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

struct Submission {
    SendOutcome outcome;
    bool answered = false; // false: no connection, or no answer within the wait
};

// Submit and interpret; any error of either is the refusal every dialect gets for a failed submission.
Submission Submit(gateway::HttpSubmitter& http, GatewayDialect dialect, const QByteArray& request,
                  int sendStatusLength, cycle::ServiceStatus& status) {
    QElapsedTimer took;
    took.start();
    const gateway::HttpExchange exchange = http.Exchange(request);
    status.gatewaySeconds.observe(double(took.nsecsElapsed()) / 1e9);
    if (!exchange.answered || exchange.body.isEmpty())
        ++status.gatewayFailures;
    try {
        return {gateway::FitToColumn(gateway::InterpretSendReply(dialect, exchange.body), sendStatusLength),
                exchange.answered};
    } catch (const std::exception&) {
        return {SendOutcome{gateway::SubmitFailedMessage(), QString()}, exchange.answered};
    }
}

JournalEntry AcceptedEntry(bool packed, const QList<qint64>& sysNos, const QString& messageId,
                           const QString& content = QString(), const QString& signature = QString()) {
    JournalEntry entry;
    entry.packed = packed;
    entry.sysNos = sysNos;
    entry.messageId = messageId;
    entry.content = content;
    entry.signature = signature;
    return entry;
}

store::SqlBatch AcceptanceBatch(const store::SqlDialect& sql, const JournalEntry& entry) {
    return entry.packed
               ? sql.packedAcceptanceBatch(entry.sysNos, entry.messageId)
               : sql.acceptanceBatch(entry.sysNos.value(0), entry.messageId, entry.content, entry.signature);
}

QString SysNoList(const QList<qint64>& sysNos) {
    QStringList ids;
    for (qint64 sysNo : sysNos)
        ids << QString::number(sysNo);
    return ids.join(QLatin1Char(','));
}

} // namespace

bool DispatchCycle::bookPending() {
    LogSink& log = m_context.log;
    const store::SqlDialect& sql = m_context.db.dialect();
    QList<JournalEntry> entries;
    try {
        entries = m_journal.pending(BookingJournal::StoreKey(m_settings.connectionString), log);
    } catch (const std::exception& e) {
        log.logLine(QString::fromUtf8(e.what()));
        return stopSending(QStringLiteral("发送结果日志无法读取，本轮停止发送"));
    }
    for (JournalEntry entry : entries) {
        // A booking that committed removed its rows from the queue; only rows still there are booked.
        store::DataSet queued;
        try {
            m_context.db.OpenDataSet(queued, sql.queuedAmongQuery(entry.sysNos), &m_bookingError);
        } catch (const std::exception&) {
            m_bookingError = m_context.db.lastConnectError();
        }
        if (!queued.isOpen())
            return stopSending(QStringLiteral("补记发送结果失败，本轮停止发送"));
        QList<qint64> still;
        for (qint64 sysNo : entry.sysNos)
            for (int row = 0; row < queued.rowCount(); ++row)
                if (queued.value(row, kSysNo).toLongLong() == sysNo)
                    still << sysNo;
        const QString stamp = LogTimeStamp(m_context.clock.now());
        if (still.isEmpty()) {
            log.logLine(
                QStringLiteral("无需补记：SysNo %1已不在待发表中(%2)").arg(SysNoList(entry.sysNos), stamp));
        } else {
            entry.sysNos = still;
            if (!book(AcceptanceBatch(sql, entry)))
                return stopSending(QStringLiteral("补记发送结果失败，本轮停止发送"));
            log.logLine(QStringLiteral("补记发送结果：SysNo %1，短信ID %2(%3)")
                            .arg(SysNoList(still), entry.messageId, stamp));
        }
        m_journal.done(entry.seq);
    }
    return true;
}

qint64 DispatchCycle::journal(JournalEntry& entry) {
    entry.store = BookingJournal::StoreKey(m_settings.connectionString);
    try {
        entry.seq = m_journal.add(entry, m_context.log);
    } catch (const std::exception& e) {
        // Booked all the same; only a failure of this booking could now cost a second sending.
        m_context.log.logLine(QString::fromUtf8(e.what()));
        entry.seq = 0;
    }
    return entry.seq;
}

bool DispatchCycle::bookAccepted(const JournalEntry& entry) {
    if (!book(AcceptanceBatch(m_context.db.dialect(), entry))) {
        // The entry must now outlast the store's outage, a power cut included.
        try {
            m_journal.sync();
        } catch (const std::exception& e) {
            m_context.log.logLine(QString::fromUtf8(e.what()));
        }
        return false;
    }
    if (entry.seq > 0)
        m_journal.done(entry.seq);
    return true;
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
        ~Record() {
            cycle::ServiceStatus& status = cycle.m_context.status;
            status.cycleSeconds.observe(double(took.nsecsElapsed()) / 1e9);
            status.lastCycle = cycle.m_context.clock.now();
            status.lastOutcome = cycle.m_outcome;
            if (status.healthy())
                status.lastSuccess = status.lastCycle;
        }
    } record{*this, {}};
    record.took.start();
    m_outcome = cycle::ServiceStatus::Outcome::Completed;
    runCycle();
}

bool DispatchCycle::takeStoreTurn() {
    store::ConnectionSpec spec;
    try {
        spec = store::ParseConnectionString(m_settings.connectionString);
    } catch (const std::exception&) {
        return true; // the store cannot be opened either, which the cycle reports
    }
    if (spec.backend != store::Backend::Sqlite)
        return true;
    const QString path = QueueLockFile::PathFor(spec.target);
    if (!m_storeLock || m_storeLock->path() != path)
        m_storeLock = std::make_unique<QueueLockFile>(path);
    QString error;
    switch (m_storeLock->tryTake(&error)) {
    case QueueLockFile::Turn::Taken:
        if (m_waitingForTurn)
            m_context.log.logLine(QStringLiteral("轮到本短信中心发送(") +
                                  LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
        m_waitingForTurn = false;
        m_lastTurnError.clear();
        return true;
    case QueueLockFile::Turn::Busy:
        if (!m_waitingForTurn)
            m_context.log.logLine(QStringLiteral("另一个短信中心正在发送，本中心等待(锁文件%1)").arg(path));
        m_waitingForTurn = true;
        return false;
    case QueueLockFile::Turn::Failed:
        break;
    }
    m_outcome = cycle::ServiceStatus::Outcome::StoreError;
    warnOnce(m_lastTurnError, QStringLiteral("无法使用队列锁文件%1：%2，本轮不发送").arg(path, error));
    return false;
}

bool DispatchCycle::sharesRows() const {
    return m_settings.shareQueue && m_context.db.dialect().locksRows();
}

int DispatchCycle::rowsToRead(int limit) const {
    return sharesRows() ? int(std::min<qint64>(qint64(limit) * kShareReadAhead, INT_MAX)) : limit;
}

bool DispatchCycle::claimRows(int limit) {
    if (!sharesRows() || !m_ADOQuery.isOpen())
        return true;
    QString error;
    const bool taken = m_claim.take(m_ADOQuery, limit, &error);
    noteQuery(m_lastClaimError, QStringLiteral("锁定待发短信失败："), taken ? QString() : error.simplified());
    return taken;
}

void DispatchCycle::runCycle() {
    LogSink& log = m_context.log;
    m_bookingError.clear();
    log.setStatus(QStringLiteral("空闲"));
    // Whatever way the cycle ends, its turn on a shared SQLite store and its row locks go.
    struct Release {
        DispatchCycle& cycle;
        ~Release() {
            cycle.m_claim.release();
            if (cycle.m_storeLock)
                cycle.m_storeLock->release();
        }
    } release{*this};
    if (m_settings.shareQueue && !takeStoreTurn())
        return;
    if (!bookPending())
        return;

    const store::SqlDialect& sql = m_context.db.dialect();
    QString queryError;
    try {
        m_context.db.OpenDataSet(m_context.ADOCompany, sql.accountQuery(), &queryError);
    } catch (const std::exception& e) {
        m_outcome = cycle::ServiceStatus::Outcome::StoreUnreachable;
        ++m_context.status.databaseErrors;
        log.logLine(QStringLiteral("数据库连接失败！重新打开软件试试呢！"));
        QString why = m_context.db.lastConnectError();
        if (why.isEmpty())
            why = QString::fromUtf8(e.what());
        warnOnce(m_lastConnectFailure, QStringLiteral("数据库连接失败原因：") + why);
        return;
    }
    if (!m_lastConnectFailure.isEmpty()) {
        log.logLine(QStringLiteral("数据库连接已恢复(") + LogTimeStamp(m_context.clock.now()) +
                    QLatin1Char(')'));
        m_lastConnectFailure.clear();
    }
    noteQuery(m_lastAccountError, QStringLiteral("读取短信账号失败："), queryError);
    if (!m_context.ADOCompany.isOpen() || m_context.ADOCompany.isEmpty())
        return;
    m_account = store::GatewayAccount::fromDataSet(m_context.ADOCompany);
    if (m_account.QQ.isEmpty() || m_account.LoginCode.isEmpty() || m_account.LoginName.isEmpty() ||
        m_account.CtryCity.isEmpty() || m_account.userCode.isEmpty())
        return;

    const int limit = rowLimit();
    const int age = ageHours();
    try {
        m_context.db.OpenDataSet(
            m_ADOQuery, sql.queueQuery(rowsToRead(limit), age, m_settings.smsPack, m_context.clock.now()),
            &queryError);
    } catch (const std::exception&) {
        return;
    }
    noteQuery(m_lastQueueError, QStringLiteral("读取待发短信失败："), queryError);
    if (!claimRows(limit))
        return;
    const bool goOn = singlePass();
    m_claim.release();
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
        const Submission submission =
            Submit(m_context.http, dialect, request, sql.sendStatusLength(), m_context.status);
        const SendOutcome& outcome = submission.outcome;

        JournalEntry accepted = AcceptedEntry(false, {sysNo}, outcome.messageId, content, m_account.userCode);
        if (outcome.accepted())
            journal(accepted); // the gateway's acceptance is written down before anything else happens

        if (outcome.accepted()) {
            log.logLine(cell + QLatin1Char('(') + stamp + QStringLiteral(")提交成功") + productId +
                        QStringLiteral("：") + content);
            log.setStatus(QStringLiteral("发送成功..."));
            if (!bookAccepted(accepted)) {
                m_claim.keep(sysNo);
                return stopSending(BookingFailedMessage());
            }
            ++m_context.status.sent;
        } else {
            log.setStatus(QStringLiteral("发送失败..."));
            log.logLine(cell + QLatin1Char('(') + stamp + QStringLiteral(")提交失败") + productId +
                        QStringLiteral("：") + outcome.message + QStringLiteral(",内容：") + content);
            if (!book(sql.refusalBatch(sysNo, outcome.message))) {
                m_claim.keep(sysNo);
                return stopSending(BookingFailedMessage());
            }
            countRefusal(rows, row);
            if (!submission.answered)
                return stopSending(QStringLiteral("短信网关无法连接，本轮停止发送"));
        }
    }
    return true;
}

// A batch that did not commit stops the cycle: a message the gateway accepted and the store did not
// book must not be followed by more sending into a store that cannot book them either.
bool DispatchCycle::book(const store::SqlBatch& batch) {
    m_bookingError.clear();
    try {
        m_context.db.ExecuteSql(batch, m_bookingError);
    } catch (const std::exception& e) {
        m_bookingError += QString::fromUtf8(e.what());
        if (m_bookingError.isEmpty())
            m_bookingError = QStringLiteral("unknown error");
    }
    m_bookingError = m_bookingError.simplified();
    if (m_bookingError.isEmpty())
        m_lastBookingError.clear();
    return m_bookingError.isEmpty();
}

bool DispatchCycle::stopSending(const QString& why) {
    m_outcome = cycle::ServiceStatus::Outcome::StoppedSending;
    m_context.log.logLine(why + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    if (!m_bookingError.isEmpty()) {
        ++m_context.status.databaseErrors;
        warnOnce(m_lastBookingError, QStringLiteral("记录发送结果失败原因：") + m_bookingError);
    }
    return false;
}

void DispatchCycle::packedPass() {
    LogSink& log = m_context.log;
    const store::SqlDialect& sql = m_context.db.dialect();
    QString queryError;
    const int limit = rowLimit();
    try {
        m_context.db.OpenDataSet(
            m_ADOQuery, sql.packedQuery(rowsToRead(limit), ageHours(), m_context.clock.now()), &queryError);
    } catch (const std::exception&) {
        return;
    }
    noteQuery(m_lastPackedError, QStringLiteral("读取群发短信失败："), queryError);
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
    const QString numberList = numbers.join(QLatin1Char(','));

    const GatewayDialect dialect = gateway::DialectForSupplier(m_account.FollowID);
    const QByteArray request =
        dialect == GatewayDialect::EnterpriseGateway
            ? gateway::BuildEnterpriseSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                                  m_account.CtryCity, numberList, groupText, QString())
            : gateway::BuildDefaultSendRequest(m_account.QQ, m_account.LoginCode, m_account.LoginName,
                                               productId, numberList, groupText, m_account.userCode, nullptr,
                                               QDateTime());
    const SendOutcome outcome =
        Submit(m_context.http, dialect, request, sql.sendStatusLength(), m_context.status).outcome;
    JournalEntry accepted = AcceptedEntry(true, ids, outcome.messageId);
    if (outcome.accepted())
        journal(accepted);

    const QString line = numberList + QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) +
                         QLatin1Char(')') +
                         (outcome.accepted() ? QStringLiteral("提交成功") : QStringLiteral("提交失败")) +
                         productId + QStringLiteral("：") + groupText;
    log.setStatus(outcome.accepted() ? QStringLiteral("发送成功...") : QStringLiteral("发送失败..."));
    log.logLine(line);
    const bool booked =
        outcome.accepted() ? bookAccepted(accepted) : book(sql.packedRefusalBatch(ids, outcome.message));
    if (!booked) {
        for (qint64 sysNo : ids)
            m_claim.keep(sysNo);
        stopSending(BookingFailedMessage());
    } else if (outcome.accepted()) {
        m_context.status.sent += quint64(ids.size());
    } else {
        for (int row = 0; row < ids.size(); ++row)
            countRefusal(rows, row);
    }
}

void DispatchCycle::countRefusal(const store::DataSet& rows, int row) {
    // The refusal took one retry: none left means the row moved to the history as failed.
    const bool lastTry = !rows.isNull(row, kRetryCount) && rows.value(row, kRetryCount).toLongLong() <= 0;
    ++(lastTry ? m_context.status.failed : m_context.status.retrying);
}

} // namespace smsc::dispatch
