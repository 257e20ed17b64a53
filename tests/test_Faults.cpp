// Faults injected into a running centre: the gateway misbehaving, dying and coming back, the
// database server stopping in a cycle. After each: no row lost or in both tables, no accepted
// message submitted again, retry counts changed only by refusals, and the next cycles send the rest.
#include "support/Dispatch.h"
#include "core/Clock.h"
#include "core/LogSink.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "store/SqlText.h"
#include "support/QStringPrinter.h"
#include "support/RecordingLog.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace smsc;
using smsc::test::SimProcess;
using smsc::test::TestStore;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

constexpr int kSingles = 8;
constexpr int kGroup = 3;
constexpr int kRetries = 2;

// The mobile number of a row: single rows 138…, the packed group 139….
QString Mobile(int sysNo) {
    return QStringLiteral("%1%2").arg(sysNo <= kSingles ? 138 : 139).arg(sysNo, 8, 10, QLatin1Char('0'));
}

// A centre on a queue of single rows and one packed group, with what the gateway saw kept across
// restarts of the simulator.
class Centre {
public:
    explicit Centre(const std::string& engine) : m_store(TestStore::Make(engine)) {
        if (!m_store)
            return;
        m_ini = std::make_unique<settings::IniFile>(m_dir.filePath(QStringLiteral("smscenter.ini")));
        m_ini->writeString(Q("Server"), Q("DatabaseConnectionString"), m_store->connectionString());
        m_ini->writeString(Q("Server"), Q("SendPauseMs"), Q("0"));
        m_ini->writeString(Q("Server"), Q("GatewayTimeoutMs"), Q("1000"));
        m_store->exec(
            {QStringLiteral("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, "
                            "FollowID, CtryCity, userCode) VALUES (120, %1, %2, 'demo', 'demo123', "
                            "'Vantelo', '1', %3)")
                 .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(sim.url("/sms/inbox")),
                      store::SqlLiteral(Q("【Vantelo】")))});
        const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        for (int sysNo = 1; sysNo <= kSingles + kGroup; ++sysNo)
            m_store->queue(sysNo, Mobile(sysNo),
                           sysNo <= kSingles ? QStringLiteral("text %1").arg(sysNo) : Q("G"), now, 0,
                           sysNo <= kSingles ? Q("NULL") : Q("400001"), QString::number(kRetries));
        m_service = std::make_unique<service::SmsService>(
            service::SmsService::Dependencies{m_store->pool(), m_http, log, m_clock}, *m_ini);
        m_service->setErrorHandler([this](const QString& text) { errors << text; });
        EXPECT_TRUE(m_service->StartServerClick());
    }
    bool ready() const { return m_store != nullptr; }

    void cycle() {
        m_clock.set(m_clock.now().addSecs(30));
        test::RunDispatch(*m_service);
    }
    // What the gateway saw: the mobile list of every request, and the ids of every accepted
    // number, also from simulators killed earlier.
    struct Seen {
        QStringList requests;
        QHash<QString, QStringList> accepted;
    };
    Seen seen() {
        Seen all = m_beforeKill;
        for (const auto& r : sim.requests()) {
            // A redirection is one hop of a submission, not a submission.
            if (r.toObject()[QStringLiteral("forced")].toString() != QLatin1String("redirect"))
                all.requests << QUrlQuery(r.toObject()[QStringLiteral("body")].toString())
                                    .queryItemValue(Q("mobile"), QUrl::FullyDecoded);
        }
        for (const auto& s : sim.sent()) {
            const QJsonObject o = s.toObject();
            for (const auto& m : o[QStringLiteral("mobiles")].toArray())
                all.accepted[m.toString()] << o[QStringLiteral("id")].toString();
        }
        return all;
    }
    void killSimulator() {
        m_beforeKill = seen();
        sim.kill();
    }

    // Every row in exactly one table, no message accepted twice, a sent row carrying the id the
    // gateway gave it, and one retry gone per submission that was not accepted.
    void checkInvariants(const char* when) {
        const Seen gateway = seen();
        std::map<int, QString> where;
        for (const char* table : {"SMS", "SMSHis"})
            for (const QString& row : m_store->rows(
                     QStringLiteral("SELECT SysNo, Status, RetryCount, SendStatus FROM %1").arg(Q(table)))) {
                const QStringList f = row.split(QLatin1Char('|'));
                EXPECT_TRUE(where.emplace(f[0].toInt(), Q(table) + QLatin1Char('|') + row).second)
                    << when << ": row " << f[0].toStdString() << " in both tables";
            }
        EXPECT_EQ(where.size(), size_t(kSingles + kGroup)) << when << ": a row was lost";
        unanswered = 0;
        for (const auto& [sysNo, row] : where) {
            const QStringList f = row.split(QLatin1Char('|'));
            const QString mobile = Mobile(sysNo);
            const QStringList ids = gateway.accepted.value(mobile);
            EXPECT_LE(ids.size(), 1) << when << ": " << mobile.toStdString() << " accepted twice";
            int submissions = 0;
            for (const QString& numbers : gateway.requests)
                submissions += numbers.split(QLatin1Char(',')).contains(mobile) ? 1 : 0;
            const int refusals = submissions - static_cast<int>(ids.size());
            if (f[4].endsWith(Q("短信可能已经发出"))) {
                // Unanswered (the wait ran out, or the connection ended): failed for good, never
                // submitted again.
                EXPECT_EQ(submissions, 1) << when << ": " << row.toStdString();
                EXPECT_EQ(f[2] + f[3], Q("-1-1")) << when << ": " << row.toStdString();
                ++unanswered;
                continue;
            }
            EXPECT_EQ(f[3].toInt(), kRetries - refusals) << when << ": " << row.toStdString();
            if (f[2] == QLatin1String("2")) {
                EXPECT_EQ(f[4], ids.value(0)) << when << ": " << row.toStdString();
            }
        }
    }

    // Fault-free cycles until the queue is empty (a bounded number).
    void finish() {
        for (int i = 0; i < 8 && !m_store->rows(Q("SELECT SysNo FROM SMS")).empty(); ++i)
            cycle();
        checkInvariants("at the end");
        EXPECT_TRUE(m_store->rows(Q("SELECT SysNo FROM SMS")).empty()) << "not everything was sent";
        EXPECT_EQ(m_store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size(),
                  size_t(kSingles + kGroup - unanswered));
        EXPECT_TRUE(m_service->SendTimer().isActive()) << "the service stopped";
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    }

    TestStore& store() { return *m_store; }
    QTemporaryDir m_dir;
    SimProcess sim;
    test::RecordingLog log;
    QStringList errors;

private:
    std::unique_ptr<TestStore> m_store;
    std::unique_ptr<settings::IniFile> m_ini;
    int unanswered = 0; // rows booked as unanswered at the last check
    ManualClock m_clock{QDateTime(QDate::currentDate(), QTime(10, 0, 0))};
    gateway::QtHttpSubmitter m_http{gateway::QtHttpSubmitter::Timeouts{1000, 1000, 1000}};
    std::unique_ptr<service::SmsService> m_service;
    Seen m_beforeKill;
};

class Faults : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(Faults, TheGatewayMisbehavingInACycle) {
    struct Case {
        const char* name;
        QByteArray force; // the third request of the first cycle gets this
        int refusedInFirstCycle;
        int requestsInFirstCycle; // single rows tried, plus the group
    };
    const Case cases[] = {
        {"hangs past the wait", "kind=hang&ms=3000", 0, 3}, // no answer: failed for good, the cycle stops
        {"answers 500", "kind=status&value=500", 1, 9},     // an answer: row by row as before
        // An answer that began and broke off: whatever it said is lost, so the row is of
        // unknown fate as a hang's is, and the cycle stops.
        {"closes early", "kind=short", 0, 3},
        {"returns garbage", "kind=garbage", 1, 9},
        {"redirects", "kind=redirect&value=307", 0, 9},
        {"sends 2 MB", "kind=large&value=2000000", 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Centre centre(GetParam());
        if (!centre.ready())
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
        centre.sim.force(c.force + "&after=2");
        centre.cycle();
        EXPECT_EQ(centre.sim.requests().size(),
                  c.requestsInFirstCycle + (c.force.startsWith("kind=redirect") ? 1 : 0));
        EXPECT_EQ(centre.store().rows(Q("SELECT SysNo FROM SMS WHERE RetryCount < 2")).size(),
                  size_t(c.refusedInFirstCycle));
        centre.checkInvariants(c.name);
        centre.finish();
    }
}

TEST_P(Faults, TheGatewayKilledInACycleAndStartedAgain) {
    Centre centre(GetParam());
    if (!centre.ready())
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    centre.sim.post("/admin/latency", "ms=300");
    // Killed while the second row waits for its answer: as soon as the simulator has its request,
    // whatever the speed of the build.
    QTimer poll;
    int polls = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (++polls > 400 || centre.sim.requests().size() >= 2) {
            poll.stop();
            centre.killSimulator();
        }
    });
    poll.start(5);
    centre.cycle();
    EXPECT_LE(polls, 400) << "the second request never reached the simulator";
    // Written and never answered: it may have gone out, so it is failed for good, not retried.
    EXPECT_EQ(centre.store().rows(Q("SELECT SysNo FROM SMS WHERE RetryCount < 2")).size(), 0u);
    EXPECT_EQ(centre.store().rows(Q("SELECT SysNo FROM SMSHis WHERE Status = -1")).size(), 1u);
    centre.sim.restart();
    centre.checkInvariants("after the kill");
    centre.finish();
}

INSTANTIATE_TEST_SUITE_P(Engines, Faults, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Stops and starts the test server: run alone, by the PgRestart test entry.
TEST(PgRestart, TheDatabaseServerStoppedInACycleAndStartedAgain) {
    if (qEnvironmentVariableIsEmpty("SMSC_TEST_PG_CTL"))
        GTEST_SKIP() << "run by the PgRestart test entry with SMSC_TEST_PG_CTL";
    Centre centre("postgres");
    ASSERT_TRUE(centre.ready());
    centre.sim.post("/admin/latency", "ms=100");
    // Stopped while the first row waits for the gateway: the gateway accepts it, the store is gone.
    bool stopped = false;
    QTimer::singleShot(50, [&] { stopped = test::PgServerControl("pause") == 0; });
    centre.cycle();
    ASSERT_TRUE(stopped);
    centre.sim.post("/admin/latency", "ms=0");
    centre.cycle(); // the server is still down: nothing is submitted
    EXPECT_EQ(centre.sim.sent().size(), 1);
    EXPECT_EQ(centre.sim.requests().size(), 1);
    ASSERT_EQ(test::PgServerControl("resume"), 0);
    centre.checkInvariants("after the restart");
    centre.finish();
}
