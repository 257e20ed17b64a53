// smscenter --headless killed with SIGKILL at random moments while it works through a queue, and
// started again each time: nothing lost, nothing in both tables, nothing booked as sent that the
// gateway did not accept, and nothing submitted twice (a request's intent is on disk before it is
// written, so one out at a kill is booked as of unknown fate, never sent again).
#include "cycle/Journal.h"
#include "support/LoopbackTcp.h"
#include "support/QStringPrinter.h"
#include "support/SimProcess.h"
#include "support/TestProxy.h"
#include "support/TestStore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "dispatch/PendingBookings.h"

#include <QUrlQuery>
#include <iostream>
#include <random>
#include <signal.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

constexpr int kRows = 300;
constexpr int kKills = 10;
constexpr int kInFlight = 16;

class CrashSafety : public ::testing::TestWithParam<std::string> {};

// The account of the simulator's default dialect in the store, and a settings file for it in
// dir, whose path is returned: what smsc-inbound-once runs on.
QString InboundCentre(test::TestStore& store, test::SimProcess& sim, const QTemporaryDir& dir) {
    test::AddSimAccount(store, sim);
    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the settings file");
    f.write(("[Server]\nDatabaseConnectionString=" + store.connectionString() + "\n").toUtf8());
    return ini;
}

} // namespace

namespace {

// A gateway 50 ms away and 16 requests in flight: every kill leaves requests out. None of them is
// sent again: each is booked as of unknown fate at the next start. settings: more of the centre's
// own. viaProxy: its requests go through a proxy, which may still pass one on after the kill.
void KillAtRandomMoments(test::TestStore& store, const std::string& engine, const QString& settings = {},
                         bool viaProxy = false) {
    QTemporaryDir dir;
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=50");
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    store.exec({Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                  "CtryCity, userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                    .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
    for (int i = 1; i <= kRows; ++i)
        store.queue(i, Q("138%1").arg(i, 8, 10, QLatin1Char('0')), Q("m%1").arg(i), now, 0, Q("NULL"),
                    Q("2"));
    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[Server]\nDatabaseConnectionString=" + store.connectionString() +
             "\nSecNum=1\nSMSNum=100\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nMaxInFlight=" +
             QString::number(kInFlight) + "\n" + settings)
                .toUtf8());
    f.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path());

    const auto queued = [&store] { return store.rows(Q("SELECT SysNo FROM SMS")).size(); };
    std::mt19937 random(20261215);
    int kills = 0;
    for (int run = 0; run <= kKills && queued() > 0; ++run) {
        QProcess centre;
        centre.setProcessEnvironment(env);
        centre.setStandardOutputFile(QProcess::nullDevice());
        centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
        ASSERT_TRUE(centre.waitForStarted(5000));
        const qsizetype before = sim.requests().size();
        QElapsedTimer waited;
        waited.start();
        if (run < kKills) {
            // Once this run has submitted something, a random moment within the next 150 ms.
            while (sim.requests().size() == before && waited.elapsed() < 10000)
                QThread::msleep(5);
            QThread::msleep(std::uniform_int_distribution<int>(0, 150)(random));
            ::kill(pid_t(centre.processId()), SIGKILL);
            ++kills;
        } else {
            while (queued() > 0 && waited.elapsed() < 60000)
                QThread::msleep(50);
            ::kill(pid_t(centre.processId()), SIGTERM);
        }
        ASSERT_TRUE(centre.waitForFinished(10000));
    }
    ASSERT_EQ(queued(), 0u) << "the last run did not finish the queue";

    // Everything is in the history, once: sent, with an id the gateway gave that number, or of
    // unknown fate (its request was out at a kill), submitted once and never again.
    QHash<QString, QStringList> accepted;
    for (const auto& s : sim.sent()) {
        const QJsonObject o = s.toObject();
        accepted[o[Q("mobiles")].toArray().at(0).toString()] << o[Q("id")].toString();
    }
    QHash<QString, int> submitted;
    for (const auto& r : sim.requests())
        ++submitted[QUrlQuery(r.toObject()[Q("body")].toString()).queryItemValue(Q("mobile"))];
    const auto history =
        store.rows(Q("SELECT SysNo, Status, RetryCount, SendStatus, CellNumber FROM SMSHis"));
    EXPECT_EQ(history.size(), size_t(kRows)) << "a row was lost or booked twice";
    int twice = 0;
    int unknown = 0;
    int neverReceived = 0;
    for (const QString& row : history) {
        const QStringList f = row.split(QLatin1Char('|'));
        twice += std::max(0, submitted.value(f[4]) - 1);
        if (f[1] == QLatin1String("-1")) {
            ++unknown;
            EXPECT_EQ(f[2] + QLatin1Char('|') + f[3], Q("-1|") + dispatch::UnknownFateMessage())
                << row.toStdString();
            // Never submitted twice. One a proxy had taken may have gone no further.
            EXPECT_LE(submitted.value(f[4]), 1) << row.toStdString();
            if (!viaProxy && submitted.value(f[4]) == 0)
                ++neverReceived;
            continue;
        }
        EXPECT_EQ(f[1] + QLatin1Char('|') + f[2], Q("2|2")) << row.toStdString();
        EXPECT_TRUE(accepted.value(f[4]).contains(f[3]))
            << "booked with an id never given: " << row.toStdString();
    }
    EXPECT_EQ(twice, 0) << "a message was submitted twice";
    EXPECT_LE(unknown, kills * kInFlight);
    // Only a request that reached the gateway is of unknown fate: one still connecting at the kill
    // is sent after the restart. The one window the design leaves: the issued mark and the first
    // byte are two system calls, made back to back for one request at a time on the program's
    // thread, so a kill between them leaves at most one row of unknown fate that never left.
    EXPECT_LE(neverReceived, kills) << "rows of unknown fate never received, beyond one a kill";
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("unknown", unknown);
    std::cout << "[ CRASHES  ] " << engine << (viaProxy ? " through a proxy" : "") << ": " << kills
              << " kills over " << kRows << " rows with " << kInFlight << " in flight, " << twice
              << " submitted twice, " << unknown << " of unknown fate (" << neverReceived
              << " never received), " << sim.requests().size()
              << " requests\n";
}

} // namespace

TEST_P(CrashSafety, KilledAtRandomMomentsLosesNothing) {
    auto store = test::TestStore::Make(GetParam());
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    KillAtRandomMoments(*store, GetParam());
}

// The same through an HTTP proxy (of the test's own, on a thread of its own): the requests out
// at a kill were in the proxy's hands; none is sent again.
TEST(CrashSafetyProxy, KilledAtRandomMomentsThroughAProxyLosesNothing) {
    auto store = test::TestStore::Sqlite();
    test::TestProxyThread proxy;
    KillAtRandomMoments(*store, "sqlite", Q("GatewayProxy=%1\n").arg(proxy.url()), true);
    EXPECT_GE(proxy.askedCount(), kRows) << "the requests did not go through the proxy";
}

// Killed while its requests are still connecting (a gateway whose listener drops the handshake), the
// centre has sent nothing: after the restart the rows go as if nothing had happened, none booked as
// of unknown fate.
TEST_P(CrashSafety, KilledWhileConnectingSendsTheRowsAfterTheRestart) {
    auto store = test::TestStore::Make(GetParam());
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    QTemporaryDir dir;
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=20");
    test::FullListener unanswering;
    const auto sendTo = [&store](const QString& send) {
        store->exec({Q("UPDATE cCtrSplr SET QQ = '%1'").arg(send)});
    };
    test::AddSimAccount(*store, sim);
    sendTo(Q("http://127.0.0.1:%1/sms/send").arg(unanswering.port()));
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    for (int i = 1; i <= 4; ++i)
        store->queue(i, Q("138%1").arg(i, 8, 10, QLatin1Char('0')), Q("m%1").arg(i), now, 0, Q("NULL"),
                     Q("2"));
    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[Server]\nDatabaseConnectionString=" + store->connectionString() +
             "\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nMaxInFlight=4\n")
                .toUtf8());
    f.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path());
    const auto launch = [&](QProcess& centre) {
        centre.setProcessEnvironment(env);
        centre.setStandardOutputFile(QProcess::nullDevice());
        centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
        return centre.waitForStarted(5000);
    };

    const int before = test::ConnectionsTo(unanswering.port(), test::kSynSent); // the listener's own filler
    QProcess first;
    ASSERT_TRUE(launch(first));
    QElapsedTimer waited;
    waited.start();
    while (test::ConnectionsTo(unanswering.port(), test::kSynSent) < before + 4 && waited.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_EQ(test::ConnectionsTo(unanswering.port(), test::kSynSent), before + 4)
        << "the requests never began to connect";
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(5000));

    sendTo(sim.url("/sms/send"));
    QProcess second;
    ASSERT_TRUE(launch(second));
    waited.restart();
    while (!store->rows(Q("SELECT SysNo FROM SMS")).empty() && waited.elapsed() < 20000)
        QThread::msleep(20);
    ::kill(pid_t(second.processId()), SIGTERM);
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis ORDER BY SysNo")),
              (std::vector<QString>{Q("1|2"), Q("2|2"), Q("3|2"), Q("4|2")}));
    EXPECT_EQ(sim.requests().size(), 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, CrashSafety, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Two headless centres sharing the queue, one of them killed at random moments and started again,
// the other running throughout: a row the killed centre had submitted is never submitted again by
// the other. Only a kill between the gateway's acceptance and the journal's write can still cost a
// second sending (by the killed centre itself, once back); those kills are counted apart.
TEST_P(CrashSafety, OneOfTwoSharingCentresKilledSendsNothingTwice) {
    constexpr int kSharedRows = 800;
    constexpr int kSharedKills = 20;
    auto store = test::TestStore::Make(GetParam());
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=50");
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    store->exec({Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                   "CtryCity, userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                     .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
    for (int i = 1; i <= kSharedRows; ++i)
        store->queue(i, Q("138%1").arg(i, 8, 10, QLatin1Char('0')), Q("m%1").arg(i), now, 0, Q("NULL"),
                     Q("2"));

    // Each centre with its own settings, journal and instance lock.
    struct Centre {
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QString ini() const { return dir.filePath(Q("smscenter.ini")); }
        QString journal() const { return dir.filePath(Q("smscenter.journal")); }
    } a, b;
    for (Centre* c : {&a, &b}) {
        QFile f(c->ini());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("[Server]\nDatabaseConnectionString=" + store->connectionString() +
                 "\nShareQueue=1\nSecNum=1\nSMSNum=50\nSendPauseMs=20\nSendFromHour=0\nSendToHour=23\n")
                    .toUtf8());
        c->env.insert(Q("XDG_RUNTIME_DIR"), c->dir.path());
    }
    const auto launch = [](QProcess& process, const Centre& c) {
        process.setProcessEnvironment(c.env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), c.ini()});
        return process.waitForStarted(5000);
    };
    const auto queued = [&store] { return store->rows(Q("SELECT SysNo FROM SMS")).size(); };
    // Accepted ids neither booked nor in either journal: acceptances a kill caught before their
    // journal entry was written.
    QSet<QString> unjournaled;
    const auto inWindow = [&] {
        QSet<QString> known;
        for (const QString& id : store->rows(Q("SELECT SendStatus FROM SMSHis")))
            known.insert(id);
        for (const Centre* c : {&a, &b}) {
            QFile f(c->journal());
            if (f.open(QIODevice::ReadOnly))
                for (const auto& entry : cycle::ReadJournal(f.readAll()).pending)
                    known.insert(entry.messageId);
        }
        int found = 0;
        for (const auto& s : sim.sent()) {
            const QString id = s.toObject()[Q("id")].toString();
            if (!known.contains(id) && !unjournaled.contains(id)) {
                unjournaled.insert(id);
                ++found;
            }
        }
        return found;
    };

    QProcess other;
    ASSERT_TRUE(launch(other, b));
    std::mt19937 random(20261216);
    int kills = 0, killsInWindow = 0;
    for (; kills < kSharedKills && queued() > 0; ++kills) {
        QProcess centre;
        ASSERT_TRUE(launch(centre, a));
        QThread::msleep(std::uniform_int_distribution<int>(50, 400)(random));
        ::kill(pid_t(centre.processId()), SIGKILL);
        ASSERT_TRUE(centre.waitForFinished(10000));
        killsInWindow += inWindow() > 0 ? 1 : 0;
    }
    QProcess last;
    ASSERT_TRUE(launch(last, a));
    QElapsedTimer waited;
    waited.start();
    while (queued() > 0 && waited.elapsed() < 90000)
        QThread::msleep(50);
    for (QProcess* p : {&last, &other}) {
        ::kill(pid_t(p->processId()), SIGTERM);
        ASSERT_TRUE(p->waitForFinished(15000));
    }
    ASSERT_EQ(queued(), 0u) << "the centres did not finish the queue";

    QHash<QString, int> acceptances;
    for (const auto& s : sim.sent())
        ++acceptances[s.toObject()[Q("mobiles")].toArray().at(0).toString()];
    const auto history = store->rows(Q("SELECT Status, CellNumber FROM SMSHis"));
    EXPECT_EQ(history.size(), size_t(kSharedRows)) << "a row was lost or booked twice";
    int twice = 0;
    for (const QString& row : history) {
        EXPECT_TRUE(row.startsWith(Q("2|"))) << row.toStdString();
        twice += std::max(0, acceptances.value(row.section(QLatin1Char('|'), 1)) - 1);
    }
    EXPECT_LE(twice, int(unjournaled.size())) << "a row was sent again beyond the kills before the journal";
    EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMSClaim")).empty()) << "claims left behind";
    RecordProperty("kills", kills);
    RecordProperty("acceptedTwice", twice);
    std::cout << "[ CRASHES  ] " << GetParam() << ", two sharing centres: " << kills << " kills of one, "
              << killsInWindow << " between an acceptance and its journal entry, " << twice
              << " message(s) accepted twice, " << sim.requests().size() << " requests\n";
}

// One inbound cycle killed at random moments while it stores an answer of 20 000 replies, and run
// again as the restarted centre each time: every reply is stored exactly once. The gateway hands a
// reply out once, so what was fetched lives only in the centre until it is stored.
TEST_P(CrashSafety, KilledWhileStoringAnInboxAnswerLosesNoReply) {
    constexpr int kReplies = 20000;
    constexpr int kInboxKills = 5;
    auto store = test::TestStore::Make(GetParam());
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    QTemporaryDir dir;
    test::SimProcess sim;
    const QString ini = InboundCentre(*store, sim, dir);
    sim.post("/admin/inbox",
             "dialect=default&from=13800000001&port=01&content=r&count=" + QByteArray::number(kReplies));
    const auto stored = [&store] { return store->rows(Q("SELECT count(*) FROM SMSRecv")).at(0).toInt(); };
    const auto launch = [&](QProcess& process) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(Q(SMSC_INBOUND_ONCE_PATH), {ini});
        return process.waitForStarted(5000);
    };

    std::mt19937 random(20261217);
    int kills = 0;
    QList<int> storedAtKill;
    for (int run = 0; run < kInboxKills; ++run) {
        const int before = stored();
        QProcess cycle;
        ASSERT_TRUE(launch(cycle));
        // Once this run stores (the answer fetched and kept), a random moment within 80 ms.
        QElapsedTimer waited;
        waited.start();
        bool ended = false;
        while (stored() == before && !(ended = cycle.waitForFinished(2)) && waited.elapsed() < 20000) {
        }
        if (ended)
            break; // nothing was left to store
        QThread::msleep(std::uniform_int_distribution<int>(0, 80)(random));
        ::kill(pid_t(cycle.processId()), SIGKILL);
        ASSERT_TRUE(cycle.waitForFinished(10000));
        if (cycle.exitStatus() == QProcess::CrashExit) {
            ++kills;
            storedAtKill << stored();
        }
    }
    QProcess last;
    ASSERT_TRUE(launch(last));
    ASSERT_TRUE(last.waitForFinished(60000));
    EXPECT_EQ(last.exitCode(), 0);
    EXPECT_GE(kills, 1) << "no kill landed while the answer was stored";
    EXPECT_EQ(store->rows(Q("SELECT count(*) AS n, count(DISTINCT smscontent) AS different FROM SMSRecv")),
              (std::vector<QString>{Q("%1|%1").arg(kReplies)}));
    QStringList at;
    for (int n : storedAtKill)
        at << QString::number(n);
    std::cout << "[ CRASHES  ] " << GetParam() << ": inbox of " << kReplies << " replies, " << kills
              << " kills at " << at.join(Q(", ")).toStdString() << " stored\n";
}

// The inbound cycle killed at 50 ms steps after its inbox request, each run fetching an answer of
// its own 100 ms late and at a pace that makes its transfer last about 0.6 s: killed before the
// answer, in the middle of it and while it is stored. The next run says what the last one may have
// lost; every reply of an answer that had arrived whole before the kill is stored, and nothing is
// stored twice.
TEST_P(CrashSafety, KilledAtEachMomentOfAnInboxFetchLosesNoReplyInSilence) {
    constexpr int kReplies = 2000;
    constexpr int kSteps = 24;
    // From the last byte written by the gateway to the answer synced on this side, with room for
    // a loaded machine (a sanitized build).
    constexpr qint64 kArrivalMs = 300;
    auto store = test::TestStore::Make(GetParam());
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    QTemporaryDir dir;
    test::SimProcess sim;
    const QString ini = InboundCentre(*store, sim, dir);
    sim.post("/admin/inbox-pace", "delay_ms=100&bytes_per_second=300000");

    QElapsedTimer clock;
    clock.start();
    struct Run {
        bool killed = false;
        bool arrivedWhole = false; // the answer's last byte was written kArrivalMs before the kill
        QString nextSaid;          // what the run after it wrote
    };
    std::vector<Run> runs(kSteps + 1);
    for (int step = 0; step <= kSteps; ++step) {
        sim.post("/admin/inbox", "dialect=default&from=13800000001&port=01&content=s" +
                                     QByteArray::number(step) + "&count=" + QByteArray::number(kReplies));
        const qsizetype asked = sim.requests().size();
        QProcess cycle;
        cycle.setProcessChannelMode(QProcess::MergedChannels);
        cycle.start(Q(SMSC_INBOUND_ONCE_PATH), {ini});
        ASSERT_TRUE(cycle.waitForStarted(5000));
        QElapsedTimer waited;
        waited.start();
        while (sim.requests().size() == asked && waited.elapsed() < 20000 && !cycle.waitForFinished(2)) {
        }
        ASSERT_GT(sim.requests().size(), asked) << "the inbox was never asked";
        QThread::msleep(50 * step);
        ::kill(pid_t(cycle.processId()), SIGKILL);
        const qint64 killedAt = clock.elapsed();
        ASSERT_TRUE(cycle.waitForFinished(10000));
        if (step > 0)
            runs[step - 1].nextSaid = QString::fromUtf8(cycle.readAll());
        runs[step].killed = cycle.exitStatus() == QProcess::CrashExit;
        const QJsonObject answer = sim.inboxAnswers().last().toObject();
        runs[step].arrivedWhole =
            !runs[step].killed ||
            (answer.contains(Q("finishedMsAgo")) &&
             clock.elapsed() - qint64(answer.value(Q("finishedMsAgo")).toDouble()) + kArrivalMs < killedAt);
    }
    QProcess last;
    last.setProcessChannelMode(QProcess::MergedChannels);
    last.start(Q(SMSC_INBOUND_ONCE_PATH), {ini});
    ASSERT_TRUE(last.waitForFinished(60000));
    EXPECT_EQ(last.exitCode(), 0);
    runs[kSteps].nextSaid = QString::fromUtf8(last.readAll());

    EXPECT_EQ(store->rows(Q("SELECT count(*) - count(DISTINCT smscontent) FROM SMSRecv")),
              (std::vector<QString>{Q("0")}));
    int before = 0, during = 0, whole = 0;
    for (int step = 0; step <= kSteps; ++step) {
        const int stored =
            store->rows(Q("SELECT count(*) FROM SMSRecv WHERE smscontent LIKE 's%1 #%'").arg(step))
                .at(0)
                .toInt();
        const Run& run = runs[step];
        if (run.arrivedWhole) {
            ++whole;
            EXPECT_EQ(stored, kReplies) << "step " << step << ": an answer that had arrived lost replies";
        } else if (stored < kReplies) {
            // Lost with the centre, never in silence: the next start says what was cut.
            EXPECT_TRUE(run.nextSaid.contains(Q("上次接收短信时程序")) &&
                        run.nextSaid.contains(Q("请向网关核对")))
                << "step " << step << ": " << stored << " stored, and the next start said:\n"
                << run.nextSaid.toStdString();
            ++(stored == 0 ? before : during);
        }
    }
    EXPECT_GE(whole, 3);
    EXPECT_GE(before + during, 3);
    std::cout << "[ CRASHES  ] " << GetParam() << ": inbox fetch killed at " << kSteps + 1
              << " moments 50 ms apart: " << whole << " answers had arrived (all stored), " << during
              << " cut in their transfer, " << before << " before any reply arrived\n";
}
