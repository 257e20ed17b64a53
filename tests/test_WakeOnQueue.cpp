// WakeOnQueue: a row queued while the centre idles is sent at once, not at the timer's next tick;
// the sending window, the sender lock and the coalescing of wake-ups hold; the PostgreSQL
// listener comes back after the server was restarted.
#include "core/FileChanges.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"

#include "store/ConnectionString.h"
#include "store/DbConnectionFactory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <thread>

using namespace smsc;
using namespace smsc::test;

namespace {

// Runs the program's events until done() or the time is up; true when done.
bool EventsUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

// A row queued by a business program on a connection of its own.
void QueueElsewhere(const QString& connectionString, int sysNo) {
    const store::ConnectionSpec spec = store::ParseConnectionString(connectionString);
    auto connection = store::CreateDbConnection(spec.backend);
    connection->open(spec.target, 10);
    connection->execute(QStringLiteral("INSERT INTO SMS (SysNo, CellNumber, SMSContent, RetryCount) "
                                       "VALUES (%1, '138000000%2', 'queued', 2)")
                            .arg(sysNo)
                            .arg(sysNo, 2, 10, QLatin1Char('0')));
}

class Wake : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        if (IsSkipped())
            return;
        setting("WakeOnQueue", Q("1"));
        setting("SecNum", Q("60")); // the timer never ticks within a test
        setting("WakePollMs", Q("50"));
        service.reset();
        makeService();
        account();
    }
    // Cycles that ran, counted by the status each one begins with.
    int cycles() const { return int(log.events.count(Q("S:空闲"))); }
    // Settled: the wake-up that comes when watching begins has had its cycle.
    void startWatching() {
        ASSERT_TRUE(service->StartServerClick());
        EXPECT_TRUE(log.events.contains(Q("L:有新短信时立即发送（WakeOnQueue=1），发送定时作为后备")));
        ASSERT_TRUE(EventsUntil([this] { return cycles() >= 1; }, 10000)) << "no cycle at the start";
        EventsUntil([] { return false; }, 200);
    }
};

} // namespace

TEST_P(Wake, ARowQueuedWhileTheCentreIdlesIsSentLongBeforeTheTick) {
    startWatching();
    QElapsedTimer took;
    took.start();
    queue(1, "13800000001", "您的验证码是 482913");
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 1; }, 10000));
    EXPECT_LT(took.elapsed(), 3000) << "the tick is 60 s away";
    ASSERT_TRUE(EventsUntil([this] { return waiting().empty(); }, 5000));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_TRUE(history()[0].startsWith(Q("1|2|"))) << history()[0].toStdString();
}

// Stop ends the watch; Start takes WakeOnQueue from the file as it stands then.
TEST_P(Wake, StopEndsTheWatchAndStartTakesTheSettingAgain) {
    startWatching();
    service->StopServerClick();
    queue(1, "13800000001", "while stopped");
    EventsUntil([] { return false; }, 800);
    EXPECT_EQ(sim->requests().size(), 0) << "stopped: nothing sent";
    restartWith("WakeOnQueue", Q("0"));
    queue(2, "13800000002", "timer only");
    EventsUntil([] { return false; }, 800);
    EXPECT_EQ(sim->requests().size(), 0) << "without WakeOnQueue the rows wait for the tick, 60 s away";
    restartWith("WakeOnQueue", Q("1"));
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 2; }, 10000)) << "watching again: both sent";
}

TEST_P(Wake, OutsideTheSendingWindowAWakeSendsNothing) {
    clock.set(Today(22, 30, 0)); // the window is 8 to 21
    start();
    queue(1, "13800000001", "late");
    EventsUntil([] { return false; }, 1500);
    EXPECT_EQ(sim->requests().size(), 0);
    EXPECT_EQ(service->status().outsideSendingHours, settings::OutsideSendingHoursText(8, 21));
    clock.set(Today(10, 0, 0));
    queue(2, "13800000002", "in the morning");
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 2; }, 10000)) << "both rows, once inside";
}

TEST_P(Wake, AWakeWhileAnotherCentreHoldsTheSenderLockSendsNothing) {
    service.reset(); // each centre on a pool of its own, as two programs are
    ownPool = std::make_unique<store::TConnectionPools>();
    makeService();
    OtherCentre other(*store, clock, Q("60"));
    ASSERT_TRUE(other.started);
    test::RunDispatch(*other.service); // the other centre takes the store and keeps it

    startWatching();
    queue(1, "13800000001", "a");
    EventsUntil([] { return false; }, 1500);
    EXPECT_EQ(sim->requests().size(), 0);
    EXPECT_EQ(service->status().lastOutcome, cycle::ServiceStatus::Outcome::WaitingForTurn);
    EXPECT_GE(cycles(), 2) << "the wake-up ran a cycle, which waited";
    other.service->StopServerClick();
}

// Rows queued one by one while a cycle waits for the gateway: one more cycle after it, not one
// per row.
TEST_P(Wake, WakeUpsDuringACycleMakeOneMoreCycle) {
    startWatching();
    const int before = cycles();
    sim->post("/admin/latency", "ms=300");
    queue(1, "13800000001", "first");
    // A business program queueing 10 rows, each in a transaction of its own, while the first
    // row's request waits.
    std::thread writer([connection = store->connectionString()] {
        QThread::msleep(150);
        for (int row = 2; row <= 11; ++row)
            QueueElsewhere(connection, row);
    });
    const bool allSent = EventsUntil([this] { return sim->sent().size() == 11; }, 20000);
    writer.join();
    ASSERT_TRUE(allSent) << sim->sent().size() << "\n" << log.events.join(Q("\n")).toStdString();
    EventsUntil([] { return false; }, 500);
    EXPECT_LE(cycles() - before, 3) << "the first, one after it, and at most one for rows queued during that";
    EXPECT_GE(cycles() - before, 2);
}

// More rows at once than a cycle reads: cycles follow one another until they are sent, rather
// than a timer period for each row limit.
TEST_P(Wake, ABurstBeyondTheRowLimitIsSentWithoutWaitingForTheTimer) {
    setting("SMSNum", Q("5"));
    service.reset();
    makeService();
    startWatching();
    const int before = cycles();
    QStringList rows;
    for (int row = 1; row <= 12; ++row)
        rows << Q("(%1, '138000000%2', 'burst', 2)").arg(row).arg(row, 2, 10, QLatin1Char('0'));
    store->exec({Q("INSERT INTO SMS (SysNo, CellNumber, SMSContent, RetryCount) VALUES ") + rows.join(Q(", "))});
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 12; }, 10000)) << sim->sent().size();
    EventsUntil([] { return false; }, 300);
    EXPECT_EQ(cycles() - before, 3) << "5, 5 and 2 rows; the last read less than the limit and ends it";
}

// A store without the trigger (an older schema, or one left out on purpose): said once, and the
// highest SysNo is asked instead.
TEST_P(Wake, WithoutTheTriggerPostgresIsAskedForItsNewestRow) {
    if (GetParam() != "postgres")
        GTEST_SKIP() << "SQLite has no notifications to miss";
    store->exec({Q("DROP TRIGGER SMS_QueueNotify ON SMS")});
    startWatching();
    ASSERT_TRUE(EventsUntil(
        [this] { return !log.events.filter(Q("L:PostgreSQL数据库的SMS表没有新短信通知触发器")).isEmpty(); }, 5000));
    QueueElsewhere(store->connectionString(), 1);
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 1; }, 5000));
    EXPECT_EQ(log.events.filter(Q("没有新短信通知触发器")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Wake, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The server restarted under a listening centre: the listener says it lost the store, connects
// again and wakes the centre for a row queued afterwards (the timer is a minute away). Restarts
// the test server: run alone, by the PgRestart test entry.
class WakeRestart : public Wake {};

TEST_P(WakeRestart, TheListenerComesBackAfterTheServerRestarted) {
    if (qEnvironmentVariableIsEmpty("SMSC_TEST_PG_CTL"))
        GTEST_SKIP() << "run by the PgRestart test entry with SMSC_TEST_PG_CTL";
    startWatching();
    ASSERT_EQ(PgServerControl("restart"), 0);
    ASSERT_TRUE(EventsUntil(
        [this] { return !log.events.filter(Q("L:等待新短信的数据库连接已恢复")).isEmpty(); }, 20000))
        << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(log.events.filter(Q("L:等待新短信的数据库连接失败")).size(), 1);
    QueueElsewhere(store->connectionString(), 1);
    ASSERT_TRUE(EventsUntil([this] { return sim->sent().size() == 1; }, 10000));
}

INSTANTIATE_TEST_SUITE_P(PgRestart, WakeRestart, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

// What a SQLite store's watch waits on: a write to the store's file or its log is told, one to
// another file of the same folder is not, and a log made after the watch began counts too.
TEST(FileChanges, TheWatchedFilesAndNoOthers) {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("store.db"));
    const auto write = [](const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    };
    write(db);
    FileChanges files({db, db + QStringLiteral("-wal")});
    ASSERT_TRUE(files.watching());
    EXPECT_FALSE(files.wait(50)) << "nothing written yet";
    write(dir.filePath(QStringLiteral("smscenter.journal")));
    EXPECT_FALSE(files.wait(200)) << "another file of the folder";
    write(db + QStringLiteral("-wal"));
    EXPECT_TRUE(files.wait(2000)) << "the log, made after the watch began";
    write(db);
    EXPECT_TRUE(files.wait(2000));
    EXPECT_FALSE(files.wait(50)) << "each change counts once";
}
