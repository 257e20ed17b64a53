#include "service/SmsService.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSysInfo>

#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/HttpSubmitter.h"
#include "store/ConnectionPools.h"
#include "store/ConnectionString.h"
#include "store/SqliteConnection.h"

namespace smsc::service {

using settings::IniFile;
using settings::ServiceSettings;
namespace keys = settings::keys;

namespace {
constexpr int kInboundPeriodMs = 60000;
constexpr int kToCheckWatchMs = 2000;
} // namespace

SmsService::SmsService(Dependencies dependencies, IniFile settingsFile, QObject* parent)
    : QObject(parent), m_deps(dependencies), m_log(dependencies.log), m_file(std::move(settingsFile)),
      m_db(dependencies.pool), m_journal(cycle::Journal::PathFor(m_file.path())),
      m_inboundJournal(cycle::Journal::PathFor(m_file.path(), QStringLiteral(".inbound-journal")),
                       QStringLiteral("接收短信日志")),
      m_toCheck(cycle::CheckList::PathFor(m_file.path())),
      // Named by host and settings file: the same centre after a restart, another beside it.
      m_centre((QSysInfo::machineHostName() + QLatin1Char(':') + QFileInfo(m_file.path()).absoluteFilePath())
                   .left(255)) {
    m_dispatch = std::make_unique<dispatch::DispatchCycle>(context(), m_settings, m_journal, m_centre);
    m_inbound = std::make_unique<inbound::InboundCycle>(context(), m_inboundJournal);
    connect(&m_SendTimer, &QTimer::timeout, this, &SmsService::SendTimerTimer);
    m_gatewayWaitOver.setSingleShot(true);
    connect(&m_gatewayWaitOver, &QTimer::timeout, this, &SmsService::SendTimerTimer);
    connect(&m_Timer1, &QTimer::timeout, this, &SmsService::Timer1Timer);
    // What is left to check outlives the program; an acknowledgement from the command line reaches
    // the running centre through the file.
    if (const QString error = m_toCheck.create(); !error.isEmpty())
        m_log.logLine(error);
    m_toCheck.refresh();
    m_status.toCheck = m_toCheck.unchecked();
    m_status.lastChecked = m_toCheck.lastChecked();
    connect(&m_toCheckWatch, &QTimer::timeout, this, &SmsService::refreshToCheck);
    m_toCheckWatch.start(kToCheckWatchMs);
}

void SmsService::refreshToCheck() {
    const bool changed = m_toCheck.refresh();
    for (const QString& said : m_toCheck.takeSaid())
        m_log.logLine(said);
    if (!changed)
        return;
    const cycle::CheckedBy checked = m_toCheck.lastChecked();
    if (checked != m_status.lastChecked && checked.at.isValid())
        m_log.logLine(QStringLiteral("%1已向网关核对，%2(%3)")
                          .arg(checked.by,
                               m_toCheck.unchecked().isEmpty()
                                   ? QStringLiteral("待核对清单已清空")
                                   : QStringLiteral("待核对清单还有%1项").arg(m_toCheck.unchecked().size()),
                               LogTimeStamp(checked.at)));
    m_status.toCheck = m_toCheck.unchecked();
    m_status.lastChecked = checked;
    Q_EMIT statusChanged();
}

QString SmsService::acknowledgeChecked(const QString& by, qint64 mark) {
    const cycle::CheckedBy checked{by, m_deps.clock.now()};
    QString error;
    const cycle::CheckList::Acknowledged done = m_toCheck.acknowledge(checked, mark, &error);
    if (!error.isEmpty()) {
        m_log.logLine(error);
        return error;
    }
    const QString said = AcknowledgedText(checked, done);
    m_log.logLine(said);
    m_status.toCheck = m_toCheck.unchecked();
    m_status.lastChecked = checked;
    Q_EMIT statusChanged();
    return said;
}

QString AcknowledgedText(const cycle::CheckedBy& checked, const cycle::CheckList::Acknowledged& done) {
    const QString left =
        done.rowsLeft + done.inboxLeft == 0
            ? QStringLiteral("待核对清单已清空")
            : QStringLiteral("列出之后新加入的%1条发送结果不明的短信、%2次接收短信仍待核对")
                  .arg(done.rowsLeft)
                  .arg(done.inboxLeft);
    return QStringLiteral("%1已向网关核对%2条发送结果不明的短信、%3次网关可能已交出的接收短信，%4(%5)")
        .arg(checked.by)
        .arg(done.rows)
        .arg(done.inbox)
        .arg(left, LogTimeStamp(checked.at));
}

SmsService::~SmsService() {
    m_watch.reset(); // calls nothing once gone
}

cycle::CycleContext SmsService::context() {
    return cycle::CycleContext{m_db,     m_ADOCompany, m_deps.http,
                               m_log,    m_deps.clock, [this] { return m_running; },
                               m_status, m_toCheck,    m_centre};
}

bool SmsService::StartServerClick() {
    m_log.clearLog();
    m_dispatch->newLog();
    m_inbound->newLog();
    m_settings = ServiceSettings::load(m_file);
    if (!haveConnectionString() || !useStore())
        return false;
    sayStore();
    setUpGateway();
    for (const QString& warning : m_settings.warnings)
        m_log.logProblem(warning, LogSink::Severity::Warning);
    startTimers();
    // What a centre that ended with requests out left is told now, not at the first cycle.
    QMetaObject::invokeMethod(this, &SmsService::bookLeftIntents, Qt::QueuedConnection);
    return true;
}

bool SmsService::haveConnectionString() {
    if (!m_settings.connectionString.isEmpty())
        return true;
    if (m_prompt)
        m_settings.connectionString = m_prompt();
    if (m_settings.connectionString.isEmpty()) {
        m_log.logProblem(QStringLiteral("没有设置数据库连接！"), LogSink::Severity::Error);
        if (!QFileInfo::exists(m_file.path()))
            m_log.logProblem(QStringLiteral("设置文件不存在：") + m_file.path(), LogSink::Severity::Error);
        else
            m_log.logProblem(QStringLiteral("设置文件%1的[%2]中没有%3")
                                 .arg(QFileInfo(m_file.path()).absoluteFilePath(),
                                      QLatin1String(keys::kSection),
                                      QLatin1String(keys::kDatabaseConnectionString)),
                             LogSink::Severity::Error);
        return false;
    }
    m_file.writeString(QLatin1String(keys::kSection), QLatin1String(keys::kDatabaseConnectionString),
                       m_settings.connectionString);
    return true;
}

bool SmsService::useStore() {
    try {
        // A cycle still under way goes on with the store it started on; the new one takes over
        // when it has ended.
        if (cycleBusy()) {
            store::ParseConnectionString(m_settings.connectionString);
            m_nextConnectionString = m_settings.connectionString;
        } else {
            m_deps.pool.SetConnectionString(m_settings.connectionString);
            m_nextConnectionString.reset();
        }
        return true;
    } catch (const std::exception& e) {
        m_log.logProblem(QStringLiteral("设置数据库连接失败！"), LogSink::Severity::Error);
        m_log.logLine(QString::fromUtf8(e.what()));
        return false;
    }
}

void SmsService::sayStore() {
    m_log.logLine(QStringLiteral("数据库连接成功！"));
    m_log.logLine(store::MaskConnectionString(m_settings.connectionString));
    m_log.logLine(QStringLiteral("设置文件：") + QFileInfo(m_file.path()).absoluteFilePath());
    warnIfNotWal(m_settings.connectionString);
}

void SmsService::setUpGateway() {
    LogSink& log = m_log;
    QString waitWarning;
    m_deps.http.setWaitMs(m_settings.gatewayWaitMs(&waitWarning));
    if (!waitWarning.isEmpty())
        log.logProblem(waitWarning, LogSink::Severity::Warning);
    const QString caProblem = m_deps.http.setCaFile(m_settings.gatewayCaFile);
    if (!caProblem.isEmpty())
        log.logProblem(caProblem, LogSink::Severity::Warning);
    QString proxyProblem;
    const gateway::ProxyChoice proxy =
        m_settings.gatewayProxy.isEmpty()
            ? gateway::ProxyChoice::fromEnvironment(QProcessEnvironment::systemEnvironment(), &proxyProblem)
            : gateway::ProxyChoice::fromSetting(m_settings.gatewayProxy, &proxyProblem);
    if (!proxyProblem.isEmpty())
        log.logProblem(proxyProblem, LogSink::Severity::Warning);
    if (!proxy.said().isEmpty())
        log.logLine(proxy.said());
    m_deps.http.setProxy(proxy);
}

void SmsService::startTimers() {
    LogSink& log = m_log;
    m_dispatch->serviceStarted();
    m_running = true;
    m_status.running = true;
    m_status.maxInFlight = m_settings.maxInFlight; // the page's figures before the first cycle
    m_status.maxPerSecond = m_settings.maxPerSecond;
    m_status.stoppedAt = QDateTime();
    m_Timer1.setInterval(kInboundPeriodMs);
    m_Timer1.start();
    QString periodWarning;
    m_SendTimer.setInterval(m_settings.periodSeconds(&periodWarning) * 1000);
    if (!periodWarning.isEmpty())
        log.logProblem(periodWarning, LogSink::Severity::Warning);
    m_SendTimer.start();
    watchQueue(m_settings.wakeOnQueue);
    // The panel says at once that the service runs: waiting for the sending hours outside them,
    // for its first cycle inside them.
    const int hour = m_deps.clock.now().time().hour();
    const bool outside = hour < m_settings.sendFromHour || hour > m_settings.sendToHour;
    m_status.outsideSendingHours =
        outside ? settings::OutsideSendingHoursText(m_settings.sendFromHour, m_settings.sendToHour)
                : QString();
    log.setStatus(outside ? m_status.outsideSendingHours : QStringLiteral("服务已启动"));
    Q_EMIT runningChanged(true);
    Q_EMIT statusChanged();
}

void SmsService::bookLeftIntents() {
    if (!m_running || cycleBusy())
        return; // a cycle under way books them itself
    m_dispatchBusy = true;
    if (!m_dispatch->bookLeftIntents([this](const QString& escaped) { dispatchEnded(escaped); }))
        m_dispatchBusy = false;
}

void SmsService::warnIfNotWal(const QString& connectionString) {
    // Said once for each store file: in rollback-journal mode a business program reading the
    // queue is refused ("database is locked") whenever the centre commits.
    const store::ConnectionSpec spec = store::ParseConnectionString(connectionString);
    if (spec.backend != store::Backend::Sqlite)
        return;
    const QString mode = store::SqliteJournalMode(spec.target);
    if (mode.isEmpty() || mode == QLatin1String("wal") || m_walWarned.contains(spec.target))
        return;
    m_walWarned.insert(spec.target);
    m_log.logProblem(
        QStringLiteral("SQLite数据库不是WAL模式（%1）：业务程序读写时会遇到“database is locked”。"
                       "停止所有使用它的程序后执行 sqlite3 %2 \"PRAGMA journal_mode=WAL\"")
            .arg(mode, spec.target),
        LogSink::Severity::Warning);
}

void SmsService::watchQueue(bool on) {
    m_watch.reset();
    m_wakeAgain = false;
    if (!on)
        return;
    m_log.logLine(QStringLiteral("有新短信时立即发送（WakeOnQueue=1），发送定时作为后备"));
    m_watch = std::make_unique<QueueWatch>(
        m_settings.connectionString, m_settings.wakePollMs,
        QueueWatch::Callbacks{[this] {
                                  // One wake-up on its way at a time, however many rows come.
                                  if (!m_wakePosted.exchange(true))
                                      QMetaObject::invokeMethod(this, &SmsService::RowsQueued,
                                                                Qt::QueuedConnection);
                              },
                              [this](const QString& line) {
                                  QMetaObject::invokeMethod(
                                      this, [this, line] { m_log.logLine(line); }, Qt::QueuedConnection);
                              }});
}

void SmsService::RowsQueued() {
    m_wakePosted = false;
    if (!m_running || !m_watch)
        return;
    if (m_dispatchBusy) {
        m_wakeAgain = true;
        return;
    }
    // While the gateway cannot be reached, the timer keeps the outage's pace: a wake-up would
    // only say the same again.
    if (m_status.gatewayUnreachable)
        return;
    SendTimerTimer();
}

void SmsService::StopServerClick() {
    if (m_running) {
        m_status.stoppedAt = m_deps.clock.now();
        m_log.setStatus(cycle::StoppedText(m_status.stoppedAt));
    }
    m_running = false;
    m_status.running = false;
    m_Timer1.stop();
    m_SendTimer.stop();
    m_gatewayWaitOver.stop();
    m_dispatchAfterInbound = false;
    watchQueue(false);
    m_dispatch->stop(); // no new request; those out are answered and booked
    if (!cycleBusy())
        m_dispatch->leaveStore(); // another centre may send from the store now
    Q_EMIT runningChanged(false);
    Q_EMIT statusChanged();
}

void SmsService::requestShutdown(std::function<void()> done) {
    StopServerClick();
    if (!cycleBusy()) {
        done();
        return;
    }
    m_onIdle = std::move(done);
}

void SmsService::reportError(const QString& text) {
    if (m_errorHandler)
        m_errorHandler(text);
    else
        m_log.logLine(text);
}

void SmsService::afterCycle() {
    if (cycleBusy())
        return;
    if (!m_running)
        m_dispatch->leaveStore();
    if (m_nextConnectionString) {
        try {
            m_deps.pool.SetConnectionString(*std::exchange(m_nextConnectionString, std::nullopt));
        } catch (const std::exception& e) {
            // Checked at Start: only a change of the string's rules could land here.
            reportError(QString::fromUtf8(e.what()));
        }
    }
    if (m_onIdle)
        std::exchange(m_onIdle, nullptr)();
}

void SmsService::SendTimerTimer() {
    const int hour = m_deps.clock.now().time().hour();
    if (hour < m_settings.sendFromHour || hour > m_settings.sendToHour) {
        // Outside the sending window: no cycle, the timer stays armed, and the status says why
        // nothing is sent.
        const QString outside =
            settings::OutsideSendingHoursText(m_settings.sendFromHour, m_settings.sendToHour);
        if (m_status.outsideSendingHours != outside) {
            m_status.outsideSendingHours = outside;
            m_log.setStatus(outside);
            Q_EMIT statusChanged();
        }
        return;
    }
    if (!m_status.outsideSendingHours.isEmpty()) {
        m_status.outsideSendingHours.clear();
        Q_EMIT statusChanged();
    }
    if (m_dispatchBusy) {
        // A stop and a start while a cycle runs armed the timer again; the running cycle re-arms
        // it when it ends.
        m_SendTimer.stop();
        return;
    }
    if (m_inboundBusy) {
        // Not inside the inbound cycle's wait: right after it. The timer stays armed, so that a
        // tick that finds itself outside the sending hours then leaves it as every tick does.
        m_dispatchAfterInbound = true;
        return;
    }
    if (m_log.logLineCount() > 2000)
        m_log.clearLog();
    m_SendTimer.stop();
    m_dispatchBusy = true;
    try {
        m_dispatch->start([this](const QString& escaped) { dispatchEnded(escaped); });
    } catch (const std::exception& e) {
        dispatchEnded(QString::fromUtf8(e.what()));
    }
}

void SmsService::dispatchEnded(const QString& escaped) {
    if (!escaped.isEmpty())
        reportError(escaped);
    m_dispatchBusy = false;
    // Stopped while the cycle's last answers came in: the panel ends on the stop, not on them.
    if (!m_running && m_status.stoppedAt.isValid())
        m_log.setStatus(cycle::StoppedText(m_status.stoppedAt));
    if (m_running)
        m_SendTimer.start(); // the very last action: the period counts from the end of this cycle
    // The gateway asked to hold back for minutes: the next cycle that sends comes when that ends.
    if (const qint64 wait = m_dispatch->gatewayWaitLeftMs(); m_running && wait > 0)
        m_gatewayWaitOver.start(int(std::min<qint64>(wait, 24 * 3600 * 1000)));
    Q_EMIT statusChanged();
    afterCycle();
    // Woken by the queue: once more for rows queued meanwhile, and while a cycle leaves due rows
    // behind (a burst beyond the row limit), instead of a timer period for each row limit. So too
    // with a window of requests: the timer paces a drained queue, not a backlog.
    const bool woken = std::exchange(m_wakeAgain, false);
    const bool more = m_dispatch->moreDue();
    if (m_running && m_watch && (woken || more))
        QMetaObject::invokeMethod(this, &SmsService::RowsQueued, Qt::QueuedConnection);
    else if (m_running && more && m_settings.maxInFlight > 1 && !m_status.gatewayUnreachable)
        QMetaObject::invokeMethod(this, &SmsService::SendTimerTimer, Qt::QueuedConnection);
}

void SmsService::Timer1Timer() {
    m_Timer1.stop(); // a stop and a start while a cycle runs armed it again: re-armed at the end
    if (m_inboundBusy)
        return;
    m_inboundBusy = true;
    m_inbound->start([this](const QString& escaped) { inboundEnded(escaped); });
}

void SmsService::inboundEnded(const QString& escaped) {
    if (!escaped.isEmpty())
        reportError(escaped);
    m_inboundBusy = false;
    if (m_running)
        m_Timer1.start(); // the very last action: the period counts from the end of this cycle
    Q_EMIT statusChanged();
    afterCycle();
    if (std::exchange(m_dispatchAfterInbound, false) && m_running)
        QMetaObject::invokeMethod(this, &SmsService::SendTimerTimer, Qt::QueuedConnection);
}

void SmsService::cbSecChange(const QString& text) {
    m_settings.secNum = text;
    m_file.writeString(QLatin1String(keys::kSection), QLatin1String(keys::kSecNum), text);
}

void SmsService::cbbHourChange(const QString& text) {
    m_settings.smsHour = text;
    m_file.writeString(QLatin1String(keys::kSection), QLatin1String(keys::kSmsHour), text);
}

void SmsService::cbSMSNumChange(const QString& text) {
    m_settings.smsNum = text;
    m_file.writeString(QLatin1String(keys::kSection), QLatin1String(keys::kSmsNum), text);
}

void SmsService::cbPackClick(bool on) {
    m_settings.smsPack = on;
    m_file.writeBool(QLatin1String(keys::kSection), QLatin1String(keys::kSmsPack), on);
}

} // namespace smsc::service
