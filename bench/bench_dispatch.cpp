// End-to-end dispatch throughput: N queued rows in a real store, the dispatch cycle against the
// gateway simulator over HTTP on 127.0.0.1, no pause between rows. Each message is booked in its
// own transaction (single) or each group in one (packed).
//
//   bench_dispatch [N [ENGINE-MODE]]   SQLite always; PostgreSQL when SMSC_TEST_PG names a server.
//                                     ENGINE-MODE picks one run, e.g. postgres-single.
#include "core/Clock.h"
#include "core/LogSink.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "store/SqlText.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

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

long PeakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void Run(const std::string& engine, bool packed, int n) {
    auto store = test::TestStore::Make(engine);
    if (!store)
        return;
    test::SimProcess sim;
    store->exec(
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
    store->exec(inserts);

    QTemporaryDir dir;
    settings::IniFile ini(dir.filePath(QStringLiteral("bench.ini")));
    const QString S = QStringLiteral("Server");
    ini.writeString(S, QStringLiteral("DatabaseConnectionString"), store->connectionString());
    ini.writeString(S, QStringLiteral("SendPauseMs"), QStringLiteral("0"));
    // The gateway takes at most 200 numbers a request: packed groups of 200.
    ini.writeString(S, QStringLiteral("SMSNum"), packed ? QStringLiteral("200") : QString::number(n));
    ini.writeString(S, QStringLiteral("SMSPack"), packed ? QStringLiteral("1") : QStringLiteral("0"));
    ManualClock clock(QDateTime(QDate::currentDate(), QTime(10, 0, 0)));
    CountingLog log;
    gateway::QtHttpSubmitter http;
    service::SmsService service({store->pool(), http, log, clock}, ini);
    if (!service.StartServerClick())
        throw std::runtime_error("service did not start");

    const double cpuBefore = CpuMs();
    QElapsedTimer wall;
    wall.start();
    int cycles = 0;
    while (!store->rows(QStringLiteral("SELECT SysNo FROM SMS LIMIT 1")).empty() && cycles < n) {
        service.SendTimerTimer();
        ++cycles;
    }
    const double seconds = wall.nsecsElapsed() / 1e9;
    const double cpu = CpuMs() - cpuBefore;
    const auto sent = store->rows(QStringLiteral("SELECT count(*) FROM SMSHis WHERE Status = 2"));
    std::printf(
        "%-10s %-7s %6d msgs %4d cycles %8.3f s %9.0f msg/s %8.3f cpu-ms/msg %8ld KiB peak  (sent: %s)\n",
        engine.c_str(), packed ? "packed" : "single", n, cycles, seconds, n / seconds, cpu / n, PeakRssKb(),
        sent.empty() ? "?" : sent.front().toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    if (test::PostgresServer().isEmpty())
        std::puts("(SMSC_TEST_PG not set: PostgreSQL skipped; scripts/bench.sh starts a server)");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const std::string engine : {"sqlite", "postgres"})
        for (bool packed : {false, true})
            if (only.empty() || only == engine + (packed ? "-packed" : "-single"))
                Run(engine, packed, n);
    return 0;
}
