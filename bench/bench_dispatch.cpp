// End-to-end dispatch throughput: N queued rows in a real store, the dispatch cycle against the
// gateway simulator over HTTP on 127.0.0.1, no pause between rows. Each message is booked in its
// own transaction (single) or each group in one (packed). For each run: messages per second, the
// centre's CPU milliseconds and system calls per message, and its peak and idle memory.
//
//   bench_dispatch [N [RUN]]   SQLite always; PostgreSQL when SMSC_TEST_PG names a server.
//                              RUN picks one run: sqlite-single, sqlite-packed, postgres-single,
//                              postgres-packed, postgres-shared (one, then two headless
//                              centres with ShareQueue draining one queue), or postgres-scale
//                              (one, two and four such centres, the gateway answering in 20 ms
//                              as one across a network would), or sqlite-inbox / postgres-inbox
//                              (N replies of mobile users fetched in one inbox answer and stored:
//                              the time, and the peak memory the fetch added; CHARS, the third
//                              argument, the length of each reply's text, 6 by default), or
//                              inbox-journal (what keeping such an answer in the inbound journal
//                              costs: N replies of CHARS characters written a part at a time and
//                              flushed, then marked stored one part at a time), or, on either
//                              store, ENGINE-window (a gateway 20 and 100 ms away, 1 to 64 requests
//                              in flight), ENGINE-wide (20 ms, 64 in flight), ENGINE-far (100 ms,
//                              16 in flight), ENGINE-rate
//                              (MaxPerSecond=50) or ENGINE-found (a gateway allowing 50 a second).
//
// With SMSC_BENCH_WAKE=1 in the environment the single and packed runs have WakeOnQueue=1, its
// watch running beside the cycles, for the throughput against the timer alone. With
// SMSC_BENCH_TLS=1 every run's gateway answers HTTPS (a certificate of the bench's own CA, named in
// GatewayCaFile).
//
// System calls are counted with the raw_syscalls:sys_enter tracepoint (tracefs mounted, and the
// rights for perf events); "n/a" without them.
#include "core/Clock.h"
#include "core/LogSink.h"
#include "cycle/Journal.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "store/SqlText.h"
#include "support/Dispatch.h"
#include "support/SimProcess.h"
#include "support/TestCertificates.h"
#include "support/TestStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <linux/perf_event.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace smsc;

namespace {

struct CountingLog : LogSink {
    int lines = 0;
    void logLine(const QString&) override { ++lines; }
    void clearLog() override { lines = 0; }
    int logLineCount() const override { return lines; }
    void setStatus(const QString&) override {}
};

double CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
           usage.ru_stime.tv_usec / 1e3;
}

// A line of /proc/PID/status in KiB: VmHWM (the peak) or VmRSS (now); of this process by default.
long StatusKb(const char* key, qint64 pid = 0) {
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key)) + 1).trimmed().split(' ').first().toLong();
    return 0;
}

// CPU milliseconds another process has used so far.
double ProcessCpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return fields.size() > 13
               ? (fields[11].toDouble() + fields[12].toDouble()) * 1000.0 / sysconf(_SC_CLK_TCK)
               : 0;
}

// System calls this process (and threads it starts) makes while running.
class SyscallCounter {
public:
    SyscallCounter() {
        QFile id(QStringLiteral("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id"));
        if (!id.open(QIODevice::ReadOnly))
            return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id.readAll().trimmed().toULongLong();
        attr.disabled = 1;
        attr.inherit = 1;
        m_fd = int(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~SyscallCounter() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void start() {
        if (m_fd >= 0) {
            ::ioctl(m_fd, PERF_EVENT_IOC_RESET, 0);
            ::ioctl(m_fd, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    // Calls since start(); -1 when they cannot be counted here.
    long long stop() {
        long long count = -1;
        if (m_fd < 0)
            return count;
        ::ioctl(m_fd, PERF_EVENT_IOC_DISABLE, 0);
        if (::read(m_fd, &count, sizeof count) != sizeof count)
            count = -1;
        return count;
    }

private:
    int m_fd = -1;
};

QString PerMessage(long long calls, int n) {
    return calls < 0 ? QStringLiteral("n/a") : QString::number(double(calls) / n, 'f', 1);
}

// The account row and n queued rows, each its own text (single) or all one text in groups (packed).
void Fill(test::TestStore& store, const test::SimProcess& sim, bool packed, int n) {
    store.exec(
        {QStringLiteral(
             "INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, "
             "userCode) VALUES (120, %1, %2, 'demo', 'demo123', '', '1', '【Bench】')")
             .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(sim.url("/sms/inbox")))});
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QStringList inserts;
    for (int i = 1; i <= n; ++i)
        inserts
            << QStringLiteral(
                   "INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) "
                   "VALUES (%1, '139%2', %3, '%4', 0, %5, 2)")
                   .arg(i)
                   .arg(i, 8, 10, QLatin1Char('0'))
                   .arg(store::SqlLiteral(
                       packed ? QStringLiteral("双十二会员日：全场五折，退订回T")
                              : QStringLiteral("您的验证码是 %1，5分钟内有效。").arg(100000 + i)))
                   .arg(now, packed ? QStringLiteral("400001") : QStringLiteral("NULL"));
    store.exec(inserts);
}

QString ServerLabel(test::TestStore& store, const std::string& engine) {
    if (engine != "postgres")
        return QStringLiteral("-");
    const auto fsync = store.rows(QStringLiteral("SHOW fsync"));
    return QStringLiteral("fsync=") + (fsync.empty() ? QStringLiteral("?") : fsync.front());
}

void PrintRow(const std::string& engine, const char* mode, const QString& server, int n, double seconds,
              double cpuMs, const QString& syscalls, long peakKb, long idleKb, const QString& sent) {
    std::printf("%-9s %-9s %-10s %6d msgs %8.3f s %7.0f msg/s %6.3f cpu-ms/msg %7s syscalls/msg "
                "%7ld KiB peak %7ld KiB idle  (sent: %s)\n",
                engine.c_str(), mode, server.toUtf8().constData(), n, seconds, n / seconds, cpuMs / n,
                syscalls.toUtf8().constData(), peakKb, idleKb, sent.toUtf8().constData());
    std::fflush(stdout);
}

// The gateway's distance and the window against it; all zero: the defaults, an instant gateway.
struct Window {
    int latencyMs = 0;
    int maxInFlight = 0;
    int maxPerSecond = 0;
    int gatewayAllows = 0; // the most a second the gateway takes, answering 429 beyond (0: any)
};

void Run(const std::string& engine, bool packed, int n, const Window& window = {}) {
    auto store = test::TestStore::Make(engine);
    if (!store)
        return;
    // With SMSC_BENCH_TLS=1 the gateway answers HTTPS, its certificate from a CA of the bench's own.
    QTemporaryDir certificates;
    const bool tls = qEnvironmentVariable("SMSC_BENCH_TLS") == QLatin1String("1");
    std::optional<test::TestCa> ca;
    QStringList simArgs;
    if (tls) {
        ca.emplace(certificates.path());
        const test::TestCa::Issued gw = ca->issue(QStringLiteral("gw"), {QStringLiteral("IP:127.0.0.1")});
        simArgs = {QStringLiteral("--tls-cert"), gw.certFile, QStringLiteral("--tls-key"), gw.keyFile};
    }
    test::SimProcess sim(simArgs);
    Fill(*store, sim, packed, n);
    if (window.latencyMs > 0)
        sim.post("/admin/latency", QByteArray("ms=") + QByteArray::number(window.latencyMs));
    if (window.gatewayAllows > 0)
        sim.post("/admin/rate", "answer=429&per_second=" + QByteArray::number(window.gatewayAllows));

    QTemporaryDir dir;
    settings::IniFile ini(dir.filePath(QStringLiteral("bench.ini")));
    const QString S = QStringLiteral("Server");
    ini.writeString(S, QStringLiteral("DatabaseConnectionString"), store->connectionString());
    ini.writeString(S, QStringLiteral("SendPauseMs"), QStringLiteral("0"));
    // The gateway takes at most 200 numbers a request: packed groups of 200.
    ini.writeString(S, QStringLiteral("SMSNum"), packed ? QStringLiteral("200") : QString::number(n));
    ini.writeString(S, QStringLiteral("SMSPack"), packed ? QStringLiteral("1") : QStringLiteral("0"));
    if (window.maxInFlight > 0)
        ini.writeString(S, QStringLiteral("MaxInFlight"), QString::number(window.maxInFlight));
    if (window.maxPerSecond > 0)
        ini.writeString(S, QStringLiteral("MaxPerSecond"), QString::number(window.maxPerSecond));
    if (qEnvironmentVariable("SMSC_BENCH_WAKE") == QLatin1String("1"))
        ini.writeString(S, QStringLiteral("WakeOnQueue"), QStringLiteral("1"));
    if (tls)
        ini.writeString(S, QStringLiteral("GatewayCaFile"), ca->caFile());
    ManualClock clock(QDateTime(QDate::currentDate(), QTime(10, 0, 0)));
    CountingLog log;
    gateway::QtHttpSubmitter http;
    service::SmsService service({store->pool(), http, log, clock}, ini);
    if (!service.StartServerClick())
        throw std::runtime_error("service did not start");

    SyscallCounter syscalls;
    const double cpuBefore = CpuMs();
    QElapsedTimer wall;
    wall.start();
    syscalls.start();
    int cycles = 0;
    while (!store->rows(QStringLiteral("SELECT SysNo FROM SMS LIMIT 1")).empty() && cycles < n) {
        test::RunDispatch(service);
        ++cycles;
    }
    const long long calls = syscalls.stop();
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpu = CpuMs() - cpuBefore;
    const auto sent = store->rows(QStringLiteral("SELECT count(*) FROM SMSHis WHERE Status = 2"));
    QString mode = QString::fromLatin1(packed ? "packed" : "single");
    if (window.latencyMs > 0 || window.maxInFlight > 0 || window.maxPerSecond > 0) {
        mode = QStringLiteral("%1ms x%2").arg(window.latencyMs).arg(std::max(1, window.maxInFlight));
        if (window.maxPerSecond > 0)
            mode += QStringLiteral(" cap %1/s").arg(window.maxPerSecond);
        if (window.latencyMs > 0 && window.maxPerSecond == 0 && window.gatewayAllows == 0)
            mode += QStringLiteral(" (limit %1/s)")
                        .arg(std::max(1, window.maxInFlight) * 1000 / window.latencyMs);
    }
    QString outcome = sent.empty() ? QStringLiteral("?") : sent.front();
    if (window.gatewayAllows > 0) {
        const auto spent = store->rows(QStringLiteral("SELECT count(*) FROM SMSHis WHERE RetryCount < 2"));
        outcome += QStringLiteral("; the gateway allows %1/s; too fast %2; retries spent %3; pace found %4/s")
                       .arg(window.gatewayAllows)
                       .arg(service.status().tooFast)
                       .arg(spent.empty() ? QStringLiteral("?") : spent.front())
                       .arg(service.status().pacePerSecond, 0, 'f', 1);
    }
    if (tls)
        mode.prepend(QStringLiteral("https "));
    PrintRow(engine, mode.toUtf8().constData(), ServerLabel(*store, engine), n, seconds, cpu,
             PerMessage(calls, n), StatusKb("VmHWM"), StatusKb("VmRSS"), outcome);
}

// N replies queued in the simulator's inbox, fetched in one answer and stored in one batch by one
// inbound cycle: its time, and how much the process's peak memory grew over it.
void RunInbox(const std::string& engine, int n, int chars) {
    auto store = test::TestStore::Make(engine);
    if (!store)
        return;
    test::SimProcess sim;
    Fill(*store, sim, false, 0);
    const QByteArray text = chars > 0 ? QByteArray(chars, 'x') : QByteArray("TD+%E9%80%80%E8%AE%A2");
    sim.post("/admin/inbox",
             "dialect=default&from=13800000001&port=01&content=" + text + "&count=" + QByteArray::number(n));
    QTemporaryDir dir;
    settings::IniFile ini(dir.filePath(QStringLiteral("smscenter.ini")));
    ini.writeString(QStringLiteral("Server"), QStringLiteral("DatabaseConnectionString"),
                    store->connectionString());
    ManualClock clock(QDateTime(QDate::currentDate(), QTime(10, 0, 0)));
    struct LongestLine : CountingLog {
        qsizetype longest = 0;
        void logLine(const QString& line) override { longest = std::max(longest, line.toUtf8().size()); }
    } log;
    gateway::QtHttpSubmitter http;
    service::SmsService service({store->pool(), http, log, clock}, ini);
    if (!service.StartServerClick())
        throw std::runtime_error("service did not start");
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5"); // the peak starts again from here
    clearRefs.close();
    const long before = StatusKb("VmRSS");
    const double cpuBefore = CpuMs();
    QElapsedTimer wall;
    wall.start();
    if (!test::RunInbound(service))
        throw std::runtime_error("the inbound cycle did not end");
    const double seconds = wall.nsecsElapsed() / 1e9;
    const auto stored = store->rows(QStringLiteral("SELECT count(*) FROM SMSRecv"));
    std::printf(
        "%-9s inbox     %7d replies  %8.3f s  %7.0f cpu-ms  longest log line %6.1f KB  peak +%6.1f MB  "
        "(stored: %s)\n",
        engine.c_str(), n, seconds, CpuMs() - cpuBefore, double(log.longest) / 1e3,
        double(StatusKb("VmHWM") - before) / 1024.0,
        stored.empty() ? "?" : stored.front().toUtf8().constData());
}

// What the inbound journal adds to a fetch: n replies of `chars` characters kept a part of 1000 at
// a time and flushed (all before the first part is stored), then dropped part by part as each is
// stored.
void RunInboxJournal(int n, int chars) {
    QTemporaryDir dir;
    cycle::Journal journal(dir.filePath(QStringLiteral("bench.inbound-journal")), QStringLiteral("journal"));
    CountingLog log;
    QList<QList<cycle::ReceivedMessage>> parts;
    qint64 textBytes = 0;
    for (int i = 0; i < n; i += 1000) {
        QList<cycle::ReceivedMessage> part;
        for (int j = i; j < std::min(n, i + 1000); ++j) {
            part << cycle::ReceivedMessage{QStringLiteral("13800000001"),
                                           QString(std::max(chars, 1), QLatin1Char('x')) + QString::number(j),
                                           QStringLiteral("01"),
                                           QString::number(2612160000000000LL + j),
                                           QStringLiteral("2026-12-16 10:00:00"),
                                           true,
                                           {}};
            textBytes += 60 + chars;
        }
        parts << part;
    }
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = CpuMs();
    QList<qint64> seqs;
    for (const auto& part : parts) {
        cycle::JournalEntry entry;
        entry.store = QStringLiteral("bench");
        entry.received = part;
        seqs << journal.add(entry, log);
    }
    journal.sync();
    const double keepMs = wall.nsecsElapsed() / 1e6;
    const double keepCpu = CpuMs() - cpuBefore;
    const qint64 fileBytes = QFileInfo(dir.filePath(QStringLiteral("bench.inbound-journal"))).size();
    wall.restart();
    qint64 longestDone = 0;
    for (qint64 seq : seqs) {
        QElapsedTimer one;
        one.start();
        journal.done(seq, seq == seqs.constLast());
        longestDone = std::max(longestDone, one.nsecsElapsed() / 1000000);
    }
    std::printf("inbox-journal %7d replies of %d chars (%.1f MB as sent)  kept and flushed %8.1f ms "
                "(%6.0f cpu-ms, file %.1f MB)  dropped part by part %7.1f ms, longest %lld ms\n",
                n, chars, double(textBytes) / 1048576.0, keepMs, keepCpu, double(fileBytes) / 1048576.0,
                wall.nsecsElapsed() / 1e6, longestDone);
}

// Headless centres with ShareQueue draining the same queue of n rows, as many as each entry of
// counts; each cycle takes at most a tenth of the queue, one cycle a second. The gateway answers
// after latencyMs. Memory is the sum over the centres.
void RunShared(int n, const std::vector<int>& counts, int latencyMs) {
    for (int centres : counts) {
        auto store = test::TestStore::Postgres();
        if (!store)
            return;
        test::SimProcess sim;
        Fill(*store, sim, false, n);
        if (latencyMs > 0)
            sim.post("/admin/latency", QByteArray("ms=") + QByteArray::number(latencyMs));
        QTemporaryDir dir;
        std::vector<std::unique_ptr<QProcess>> processes;
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < centres; ++i) {
            const QString folder = dir.filePath(QString::number(i));
            QDir().mkpath(folder);
            QFile ini(folder + QStringLiteral("/smscenter.ini"));
            if (!ini.open(QIODevice::WriteOnly))
                throw std::runtime_error("cannot write settings");
            ini.write(QStringLiteral("[Server]\nDatabaseConnectionString=%1\nSecNum=1\nSMSNum=%2\nSMSPack=0\n"
                                     "SendPauseMs=0\nSendFromHour=0\nSendToHour=23\nShareQueue=1\n")
                          .arg(store->connectionString())
                          .arg(std::max(1, n / 10))
                          .toUtf8());
            ini.close();
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
            env.remove(QStringLiteral("RUNTIME_DIRECTORY"));
            process->setProcessEnvironment(env);
            process->setStandardOutputFile(QProcess::nullDevice());
            process->start(QStringLiteral(SMSC_CENTER_PATH),
                           {QStringLiteral("--headless"), QStringLiteral("--config"), ini.fileName()});
            processes.push_back(std::move(process));
        }
        while (wall.elapsed() < 600000 &&
               !store->rows(QStringLiteral("SELECT SysNo FROM SMS LIMIT 1")).empty())
            QThread::msleep(20);
        const double seconds = wall.nsecsElapsed() / 1e9;
        double cpu = 0;
        long peak = 0;
        long rss = 0;
        for (const auto& p : processes) {
            cpu += ProcessCpuMs(p->processId());
            peak += StatusKb("VmHWM", p->processId());
            rss += StatusKb("VmRSS", p->processId());
            p->terminate();
            p->waitForFinished(15000);
        }
        const auto sent = store->rows(QStringLiteral("SELECT count(*) FROM SMSHis WHERE Status = 2"));
        QSet<QString> numbers;
        const QJsonArray accepted = sim.sent();
        for (const QJsonValue& message : accepted)
            numbers.insert(message.toObject()[QStringLiteral("mobiles")].toArray().first().toString());
        const QString label =
            QStringLiteral("%1 centre%2%3")
                .arg(centres)
                .arg(centres == 1 ? "" : "s")
                .arg(latencyMs > 0 ? QStringLiteral(", gateway %1 ms").arg(latencyMs) : QString());
        PrintRow("postgres", label.toUtf8().constData(), ServerLabel(*store, "postgres"), n, seconds, cpu,
                 QStringLiteral("-"), peak, rss,
                 QStringLiteral("%1, accepted twice: %2")
                     .arg(sent.empty() ? QStringLiteral("?") : sent.front())
                     .arg(accepted.size() - numbers.size()));
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const std::string only = argc > 2 ? argv[2] : "";
    if (test::PostgresServer().isEmpty())
        std::puts("(SMSC_TEST_PG not set: PostgreSQL skipped; scripts/bench.sh starts a server)");
    for (const std::string engine : {"sqlite", "postgres"})
        for (bool packed : {false, true})
            if (only.empty() || only == engine + (packed ? "-packed" : "-single"))
                Run(engine, packed, n);
    const int chars = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    for (const std::string engine : {"sqlite", "postgres"})
        if (only == engine + "-inbox")
            RunInbox(engine, n, chars);
    if (only == "inbox-journal")
        RunInboxJournal(n, chars);
    // Single sending of n distinct rows against a gateway 20 and 100 ms away, 1 to 64 requests in
    // flight; then the rate cap of 50 a second over n rows.
    for (const std::string engine : {"sqlite", "postgres"}) {
        if (only == engine + "-window")
            for (int latency : {20, 100})
                for (int inFlight : {1, 4, 16, 64})
                    Run(engine, false, n, Window{latency, inFlight, 0});
        if (only == engine + "-wide") // the widest window alone, where the centre is the limit
            Run(engine, false, n, Window{20, 64, 0});
        if (only == engine + "-far") // a gateway 100 ms away, 16 in flight: 0.9 of the limit wanted
            Run(engine, false, n, Window{100, 16, 0});
        if (only == engine + "-rate")
            Run(engine, false, n, Window{20, 16, 50});
        // The gateway allows 50 a second and says nothing else: no cap, and a cap twice too high.
        if (only == engine + "-found")
            for (int cap : {0, 100})
                Run(engine, false, n, Window{20, 16, cap, 50});
    }
    if (only.empty() || only == "postgres-shared")
        RunShared(n, {1, 2}, 0);
    if (only.empty() || only == "postgres-scale")
        RunShared(n, {1, 2, 4}, 20);
    return 0;
}
