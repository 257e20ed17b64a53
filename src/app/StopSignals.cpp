#include "app/StopSignals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::app {

namespace {

int g_loop[2] = {-1, -1};     // the handler to the event loop
int g_watchdog[2] = {-1, -1}; // the handler (and the destructor) to the watchdog thread
volatile sig_atomic_t g_signals = 0;

constexpr char kEnd = 0;   // the process ends normally: the watchdog leaves
constexpr char kStop = 1;  // the first signal
constexpr char kAgain = 2; // any further one

void Send(int fd, char byte) {
    ssize_t written;
    do
        written = ::write(fd, &byte, 1);
    while (written < 0 && errno == EINTR);
}

void OnSignal(int) {
    const int saved = errno;
    const char byte = g_signals == 0 ? kStop : kAgain;
    g_signals = 1;
    if (byte == kStop)
        Send(g_loop[1], byte);
    Send(g_watchdog[1], byte);
    errno = saved;
}

// The next byte from the watchdog's socket, waiting at most timeoutMs (-1: for ever); -1 if none.
int NextByte(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int waitMs = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            waitMs = int(std::max<long long>(0, left.count()));
        }
        pollfd ready{g_watchdog[0], POLLIN, 0};
        const int n = ::poll(&ready, 1, waitMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        char byte;
        const ssize_t got = ::read(g_watchdog[0], &byte, 1);
        if (got == 1)
            return byte;
        if (got < 0 && errno == EINTR)
            continue;
        return kEnd; // closed
    }
}

[[noreturn]] void EndAtOnce(const std::string& line) {
    // Standard output may be a pipe nobody reads (a stalled log collector): nothing here may block
    // on it. Buffered log lines go first when no other thread holds the stream, waiting a moment
    // for a line being written to be whole; a pipe is written without waiting.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) {
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags >= 0)
            ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::ftrylockfile(stdout) == 0) {
            std::fflush(stdout);
            ::funlockfile(stdout);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
    ::_exit(1);
}

} // namespace

StopSignals::StopSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_loop) != 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_watchdog) != 0)
        return;
    g_signals = 0;
    m_watchdog = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // a closed terminal, or a reload meant for another program
    m_ok = true;
}

StopSignals::~StopSignals() {
    if (!m_watchdog.joinable())
        return;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &standard, nullptr);
    sigaction(SIGINT, &standard, nullptr);
    sigaction(SIGHUP, &standard, nullptr);
    Send(g_watchdog[1], kEnd);
    m_watchdog.join();
    for (int* pair : {g_loop, g_watchdog})
        for (int i : {0, 1}) {
            ::close(pair[i]);
            pair[i] = -1;
        }
}

int StopSignals::stopRequests() const {
    return g_loop[0];
}

void StopSignals::watch() {
    if (NextByte(std::chrono::milliseconds(-1)) != kStop)
        return;
    // A stop waits for the cycle under way; an event loop stuck in a driver call never ends it, so
    // the grace period does; a second signal does not wait.
    const unsigned grace = m_graceSeconds;
    const std::string late = "服务未能在" + std::to_string(grace) + "秒内停止，立即退出\n";
    const int next = NextByte(std::chrono::seconds(grace));
    if (next == kEnd)
        return;
    EndAtOnce(next == kAgain ? std::string("再次收到停止信号，立即退出\n") : late);
}

unsigned StopGraceSeconds(int gatewayWaitMs, int commandTimeoutSeconds) {
    constexpr unsigned kMarginSeconds = 10;
    return unsigned((std::max(gatewayWaitMs, 0) + 999) / 1000) +
           unsigned(std::max(commandTimeoutSeconds, 0)) + kMarginSeconds;
}

} // namespace smsc::app
