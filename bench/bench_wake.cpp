// How long a queued message waits: a business program (this process, on a connection of its own)
// queues N rows one at a time at random moments, and for each row the time from its insert's
// commit to its request's arrival at the gateway simulator is taken. The headless centre runs as
// installed, SendPauseMs=0, with WakeOnQueue=1 and with the timer alone at SecNum 1 and 20, one
// after the other in the same run. p50, p95, p99 and max, in milliseconds.
//
//   bench_wake [N [GAP_MS]]   N rows (1000), GAP_MS the mean pause between two inserts (50,
//                             exponential). SQLite always; PostgreSQL when SMSC_TEST_PG names a
//                             server (scripts/bench.sh starts one).
//   bench_wake idle [SECONDS] the CPU a centre uses over SECONDS (60) with nothing queued, with
//                             WakeOnQueue=0 and 1, on each engine.
//   bench_wake burst [N]      N rows (10000) queued one transaction each as fast as one
//                             connection can: the cycles it took to send them.
#include "store/ConnectionString.h"
#include "store/DbConnectionFactory.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <cstdio>
#include <random>
#include <unistd.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

// A headless centre on the store, started and ready; stopped with the object.
class Centre {
public:
    Centre(test::TestStore& store, test::SimProcess& sim, const QString& extra) {
        store.exec({Q("DELETE FROM cCtrSplr"),
                    Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                      "CtryCity, userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                        .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
        const QString ini = m_dir.filePath(Q("bench.ini"));
        QFile f(ini);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the settings");
        f.write(("[Server]\nDatabaseConnectionString=" + store.connectionString() +
                 "\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nSMSNum=1000\n" + extra)
                    .toUtf8());
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Q("XDG_RUNTIME_DIR"), m_dir.path());
        env.insert(Q("XDG_STATE_HOME"), m_dir.path());
        m_process.setProcessEnvironment(env);
        // Into a file: a pipe nobody reads would stop the centre once full.
        m_log = m_dir.filePath(Q("centre.log"));
        m_process.setStandardOutputFile(m_log);
        m_process.setStandardErrorFile(m_log, QIODevice::Append);
        m_process.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
        // Started once it names its settings file; the timer's first tick may be far off.
        QElapsedTimer waited;
        waited.start();
        while (!output().contains(Q("设置文件：").toUtf8()) && waited.elapsed() < 15000)
            QThread::msleep(50);
        if (!output().contains(Q("设置文件：").toUtf8()))
            throw std::runtime_error("the centre did not start: " + output().toStdString());
        QThread::msleep(500);
    }
    ~Centre() {
        m_process.terminate();
        if (!m_process.waitForFinished(70000))
            m_process.kill();
    }
    qint64 pid() const { return m_process.processId(); }
    // What it wrote so far.
    QByteArray output() const {
        QFile f(m_log);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_log;
    QProcess m_process;
};

double Percentile(std::vector<qint64> sorted, double p) {
    if (sorted.empty())
        return 0;
    const size_t i = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return double(sorted[i]);
}

void Latency(const std::string& engine, const char* mode, const QString& extra, int n, int gapMs, int patienceMs) {
    auto store = test::TestStore::Make(engine);
    if (!store)
        return;
    test::SimProcess sim;
    Centre centre(*store, sim, extra);
    const store::ConnectionSpec spec = store::ParseConnectionString(store->connectionString());
    auto writer = store::CreateDbConnection(spec.backend);
    writer->open(spec.target, 10);

    std::mt19937 random(42);
    std::exponential_distribution<double> gap(1.0 / gapMs);
    QHash<QString, qint64> committed; // mobile number: when its insert committed (ms since the epoch)
    for (int i = 1; i <= n; ++i) {
        QThread::usleep(useconds_t(gap(random) * 1000));
        const QString cell = Q("139%1").arg(i, 8, 10, QLatin1Char('0'));
        writer->execute(Q("INSERT INTO SMS (CellNumber, SMSContent, RetryCount) VALUES ('%1', '您的验证码是 %2', 2)")
                            .arg(cell)
                            .arg(100000 + i));
        committed.insert(cell, QDateTime::currentMSecsSinceEpoch());
    }
    QElapsedTimer waited;
    waited.start();
    while (sim.sent().size() < n && waited.elapsed() < patienceMs)
        QThread::msleep(200);

    std::vector<qint64> waits;
    for (const QJsonValue& request : sim.requests()) {
        const QJsonObject r = request.toObject();
        const QString cell =
            QUrlQuery(r[Q("body")].toString()).queryItemValue(Q("mobile"), QUrl::FullyDecoded);
        const auto found = committed.constFind(cell);
        if (found == committed.constEnd())
            continue;
        const qint64 arrived =
            QDateTime::fromString(r[Q("time")].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
        waits.push_back(arrived - *found);
    }
    std::sort(waits.begin(), waits.end());
    std::printf("%-9s %-22s rows %5zu/%d  p50 %7.0f  p95 %7.0f  p99 %7.0f  max %7.0f ms\n", engine.c_str(), mode,
                waits.size(), n, Percentile(waits, 50), Percentile(waits, 95), Percentile(waits, 99),
                waits.empty() ? 0.0 : double(waits.back()));
    std::fflush(stdout);
}

double CpuSeconds(qint64 pid) {
    QFile stat(Q("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

void Idle(const std::string& engine, int seconds) {
    for (const char* wake : {"0", "1"}) {
        auto store = test::TestStore::Make(engine);
        if (!store)
            return;
        test::SimProcess sim;
        Centre centre(*store, sim, Q("WakeOnQueue=%1\nSecNum=20\n").arg(Q(wake)));
        QThread::sleep(2);
        const double before = CpuSeconds(centre.pid());
        QThread::sleep(unsigned(seconds));
        const double used = CpuSeconds(centre.pid()) - before;
        std::printf("%-9s idle with WakeOnQueue=%s: %.2f s of CPU in %d s = %.2f%% of a core\n", engine.c_str(), wake,
                    used, seconds, 100.0 * used / seconds);
        std::fflush(stdout);
    }
}

// N rows queued as fast as one connection can, each in a transaction of its own: how many cycles
// the centre ran to send them, against the fewest SMSNum allows.
void Burst(const std::string& engine, int n) {
    auto store = test::TestStore::Make(engine);
    if (!store)
        return;
    test::SimProcess sim;
    Centre centre(*store, sim, Q("WakeOnQueue=1\nSecNum=20\n"));
    const qsizetype before = centre.output().count(Q("[状态] 空闲").toUtf8());
    const store::ConnectionSpec spec = store::ParseConnectionString(store->connectionString());
    auto writer = store::CreateDbConnection(spec.backend);
    writer->open(spec.target, 10);
    QElapsedTimer took;
    took.start();
    for (int i = 1; i <= n; ++i)
        writer->execute(Q("INSERT INTO SMS (CellNumber, SMSContent, RetryCount) VALUES ('139%1', 'burst', 2)")
                            .arg(i, 8, 10, QLatin1Char('0')));
    const qint64 written = took.elapsed();
    while (sim.sent().size() < n && took.elapsed() < 300000)
        QThread::msleep(200);
    const qint64 drained = took.elapsed();
    QThread::msleep(500);
    std::printf("%-9s burst of %d inserts (%lld ms to write): sent %lld in %lld ms, %lld cycles (SMSNum=1000: at least %d)\n",
                engine.c_str(), n, written, qlonglong(sim.sent().size()), drained,
                qlonglong(centre.output().count(Q("[状态] 空闲").toUtf8()) - before), (n + 999) / 1000);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (test::PostgresServer().isEmpty())
        std::puts("(SMSC_TEST_PG not set: PostgreSQL skipped; scripts/bench.sh starts a server)");
    if (argc > 1 && std::string(argv[1]) == "idle") {
        const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
        for (const std::string engine : {"sqlite", "postgres"})
            Idle(engine, seconds);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "burst") {
        const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
        for (const std::string engine : {"sqlite", "postgres"})
            Burst(engine, n);
        return 0;
    }
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int gapMs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    for (const std::string engine : {"sqlite", "postgres"}) {
        Latency(engine, "WakeOnQueue=1 SecNum=20", Q("WakeOnQueue=1\nSecNum=20\n"), n, gapMs, 30000);
        Latency(engine, "timer SecNum=1", Q("SecNum=1\n"), n, gapMs, 30000);
        Latency(engine, "timer SecNum=20", Q("SecNum=20\n"), n, gapMs, 60000);
    }
    return 0;
}
