#include "app/HeadlessRunner.h"

#include "app/ServiceManager.h"
#include "app/StopSignals.h"
#include "core/LogFile.h"
#include "cycle/ServiceStatus.h"
#include "service/SmsService.h"
#include "store/ConnectionPools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::app {

namespace {

// Whether systemd's JOURNAL_STREAM ("device:inode") names this stream: its lines then reach the
// journal, which reads a leading "<n>" as the line's priority.
bool IsJournalStream(std::FILE* out) {
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream.isEmpty() || ::fstat(::fileno(out), &st) != 0)
        return false;
    return stream == QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

} // namespace

StdoutLog::StdoutLog(std::FILE* out, LogFile* file)
    : m_out(out), m_file(file), m_journal(IsJournalStream(out)), m_flusher([this] { flushLater(); }) {}

StdoutLog::~StdoutLog() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_flusher.join();
    std::fflush(m_out);
}

void StdoutLog::written() {
    {
        std::lock_guard lock(m_mutex);
        if (m_unflushed)
            return;
        m_unflushed = true;
    }
    m_wake.notify_one();
}

void StdoutLog::flushLater() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_unflushed || m_stopping; });
        if (m_stopping)
            return;
        m_wake.wait_for(lock, kFlushDelay, [this] { return m_stopping; });
        m_unflushed = false; // lines written from here on call for the next round
        lock.unlock();
        std::fflush(m_out);
        lock.lock();
    }
}

void StdoutLog::logLine(const QString& line) {
    write("<6>", line);
}

void StdoutLog::logProblem(const QString& line, Severity severity) {
    write(severity == Severity::Error ? "<3>" : "<4>", line);
}

bool StdoutLog::toFile(const QString& line) {
    const QDateTime now = QDateTime::currentDateTime();
    if (const qint64 second = now.toSecsSinceEpoch(); second != m_stampSecond) {
        m_stampSecond = second;
        m_stamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    if (m_file->write(m_stamp, line))
        return true;
    if (!std::exchange(m_fileFailed, true))
        std::fprintf(stderr, "smscenter: %s\n",
                     QStringLiteral("无法写入日志文件%1：%2，日志改写到标准输出")
                         .arg(m_file->path(), m_file->error())
                         .toUtf8()
                         .constData());
    return false;
}

void StdoutLog::write(const char* priority, const QString& line) {
    ++m_lines;
    if (m_file && toFile(line))
        return;
    if (m_journal)
        std::fputs(priority, m_out);
    std::fputs(line.toUtf8().constData(), m_out);
    std::fputc('\n', m_out);
    written();
}

void StdoutLog::flush() {
    std::fflush(m_out); // stdio locks the stream against the flushing thread
}

void StdoutLog::setStatus(const QString& text) {
    if (text == m_status)
        return;
    m_status = text;
    if (m_file && toFile(QStringLiteral("[状态] ") + text))
        return;
    std::fprintf(m_out, "%s[状态] %s\n", m_journal ? "<6>" : "", text.toUtf8().constData());
    written();
}

int RunHeadless(service::SmsService& service, LogSink& log) {
    // Signals reach the event loop through a socket, so they never cut into a database call: the
    // service stops, the cycle under way books its current row, then we leave.
    StopSignals signals;
    if (!signals.ok())
        return 1;
    const ServiceManager manager;
    QSocketNotifier notifier(signals.stopRequests(), QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signals.stopRequests(), &byte, 1);
        if (stopping)
            return;
        stopping = true;
        manager.notify("STOPPING=1");
        log.logLine(QStringLiteral("服务正在停止…"));
        log.flush();
        service.requestShutdown([] { QCoreApplication::exit(0); });
    });

    if (!service.StartServerClick())
        return 1;
    // A stop lets the exchange under way end as the settings allow, and books its answer.
    signals.setGrace(StopGraceSeconds(service.settings().gatewayWaitMs(),
                                      store::TConnectionPools::Options{}.commandTimeoutSeconds));
    // What the tray's tooltip shows in the window: the counts and the last cycle, once a minute.
    QTimer summary;
    QObject::connect(&summary, &QTimer::timeout, [&service, &log] {
        log.logLine(QStringLiteral("运行状态：") + cycle::StatusSummary(service.status()));
    });
    summary.start(service.settings().summarySeconds * 1000);

    // Under systemd (Type=notify): ready once the settings were read and the store was tried, the
    // state the tray's tooltip shows kept current, and the watchdog fed from the event loop, so
    // that a loop that stands still gets the service restarted.
    const auto stateLine = [&service] {
        return "STATUS=" + cycle::StatusSummary(service.status()).simplified().toUtf8();
    };
    QByteArray said = stateLine();
    manager.notify("READY=1\n" + said);
    QTimer state;
    QObject::connect(&state, &QTimer::timeout, [&] {
        const QByteArray now = stateLine();
        if (now != said && !stopping) // STOPPING=1 is the last word
            manager.notify(said = now);
    });
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&manager] { manager.notify("WATCHDOG=1"); });
    if (manager.active()) {
        state.start(1000);
        if (manager.watchdogInterval().count() > 0)
            watchdog.start(manager.watchdogInterval());
    }
    return QCoreApplication::exec();
}

} // namespace smsc::app
