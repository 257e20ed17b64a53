#include "app/HeadlessRunner.h"

#include "cycle/ServiceStatus.h"
#include "service/SmsService.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace smsc::app {

namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_signals = 0;

// The line goes out with write(), then the process ends. Log lines still buffered go first, unless
// another thread is writing them at this moment (the stream's lock is only tried, never waited for).
template <size_t N> [[noreturn]] void EndAtOnce(const char (&line)[N]) {
    if (::ftrylockfile(stdout) == 0)
        ::fflush_unlocked(stdout);
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line, N - 1);
    ::_exit(1);
}

void OnSignal(int) {
    // A stop waits for the cycle under way; a second signal does not wait.
    if (g_signals != 0)
        EndAtOnce("再次收到停止信号，立即退出\n");
    g_signals = 1;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    // An event loop stuck in a driver call never reads the pipe: the grace period ends it then.
    ::alarm(kStopGraceSeconds);
}

void OnAlarm(int) {
    static_assert(kStopGraceSeconds == 10, "the line names the grace period");
    EndAtOnce("服务未能在10秒内停止，立即退出\n");
}

} // namespace

StdoutLog::StdoutLog(std::FILE* out) : m_out(out), m_flusher([this] { flushLater(); }) {}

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
    ++m_lines;
    std::fputs(line.toUtf8().constData(), m_out);
    std::fputc('\n', m_out);
    written();
}

void StdoutLog::setStatus(const QString& text) {
    if (text == m_status)
        return;
    m_status = text;
    std::fprintf(m_out, "[状态] %s\n", text.toUtf8().constData());
    written();
}

int RunHeadless(service::SmsService& service, LogSink& log) {
    // Signals arrive through a pipe and are handled by the event loop, so they never cut into a
    // database call: the service stops, the cycle under way books its current row, then we leave.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction alarmAction {};
    alarmAction.sa_handler = OnAlarm;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);

    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &byte, 1);
        if (stopping)
            return;
        stopping = true;
        std::puts("服务正在停止…");
        std::fflush(stdout);
        service.requestShutdown([] { QCoreApplication::exit(0); });
    });

    if (!service.StartServerClick())
        return 1;
    // What the tray's tooltip shows in the window: the counts and the last cycle, once a minute.
    QTimer summary;
    QObject::connect(&summary, &QTimer::timeout, [&service, &log] {
        log.logLine(QStringLiteral("运行状态：") + cycle::StatusSummary(service.status()));
    });
    summary.start(service.settings().summarySeconds * 1000);
    return QCoreApplication::exec();
}

} // namespace smsc::app
