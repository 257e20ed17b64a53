// Where one centre meets another, an outage meets a time-out, and one row or one answer cannot be
// handled like the others: nothing is sent twice, nothing stops for good, and health says so.
#include "app/StatusServer.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/PendingBookings.h"
#include "dispatch/QueueLockFile.h"
#include "store/PostgresDialect.h"
#include "store/SqlDialect.h"
#include "store/SqlText.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <functional>

using namespace smsc;
using namespace smsc::test;

namespace {

class Seams : public Engine {
protected:
    // The store refuses, for good, to book one row: a trigger on SQLite, a CHECK on PostgreSQL.
    void refuseHistoryOf(int sysNo) {
        if (GetParam() == "sqlite")
            store->exec({Q("CREATE TRIGGER refuse_one BEFORE INSERT ON SMSHis WHEN NEW.SysNo = %1 "
                           "BEGIN SELECT RAISE(ABORT, 'row %1 refused'); END")
                             .arg(sysNo)});
        else
            store->exec({Q("ALTER TABLE SMSHis ADD CONSTRAINT refuse_one CHECK (SysNo <> %1)").arg(sysNo)});
    }
    void mendHistory() {
        store->exec({GetParam() == "sqlite" ? Q("DROP TRIGGER refuse_one")
                                            : Q("ALTER TABLE SMSHis DROP CONSTRAINT refuse_one")});
    }
    int said(const QString& text) const { return int(log.events.filter(text).size()); }
    std::string events() const { return log.events.join(Q("\n")).toStdString(); }
    int submissionsOf(const char* cell) { return int(requestBodies().filter(Q(cell)).size()); }

    // A second centre on the same store, with its own settings folder, journal and pool, as a
    // standby on another machine has.
    struct Standby {
        explicit Standby(const QString& connectionString, Clock& clock, bool shareQueue = false)
            : ini(dir.filePath(Q("smscenter.ini"))) {
            ini.writeString(Q("Server"), Q("DatabaseConnectionString"), connectionString);
            ini.writeString(Q("Server"), Q("SendPauseMs"), Q("0"));
            ini.writeString(Q("Server"), Q("ShareQueue"), shareQueue ? Q("1") : Q("0"));
            service = std::make_unique<service::SmsService>(
                service::SmsService::Dependencies{pool, http, log, clock}, ini);
        }
        QTemporaryDir dir;
        settings::IniFile ini;
        store::TConnectionPools pool;
        EventLog log;
        gateway::QtHttpSubmitter http;
        std::unique_ptr<service::SmsService> service;
    };

    // Centre A has an acceptance whose booking the store refused waiting in its journal; `leave`
    // takes A away; the standby takes the queue over and must leave that row alone; A, back,
    // books it. Nothing is submitted twice.
    void handOver(const std::function<void()>& leave, const std::function<void()>& comeBack) {
        account();
        for (int row = 1; row <= 3; ++row)
            queue(row, QString(Q("1380000000%1")).arg(row).toUtf8().constData(), "a");
        service.reset(); // each centre on a pool of its own, as two programs are
        ownPool = std::make_unique<store::TConnectionPools>();
        makeService();
        start();
        Standby standby(store->connectionString(), clock);
        ASSERT_TRUE(standby.service->StartServerClick());
        refuseHistoryOf(1);
        sim->post("/admin/latency", "ms=0");
        dispatchAt(Today(10, 0, 0)); // row 1 accepted, its booking refused: the cycle stops
        ASSERT_EQ(submissionsOf("13800000001"), 1);
        test::RunDispatch(*standby.service);
        EXPECT_EQ(standby.service->status().lastOutcome, cycle::ServiceStatus::Outcome::WaitingForTurn);

        leave();
        clock.set(Today(10, 1, 0));
        test::RunDispatch(*standby.service);
        test::RunDispatch(*standby.service);
        EXPECT_EQ(submissionsOf("13800000001"), 1) << "the standby sent it again\n"
                                                   << standby.log.events.join(Q("\n")).toStdString();
        EXPECT_EQ(submissionsOf("13800000002"), 1);
        EXPECT_EQ(submissionsOf("13800000003"), 1);

        mendHistory();
        comeBack();
        dispatchAt(Today(10, 2, 0)); // books its journal first, then waits for its turn
        EXPECT_EQ(said(Q("L:补记发送结果：SysNo 1，")), 1) << events();
        EXPECT_TRUE(waiting().empty());
        EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")),
                  (std::vector<QString>{Q("3")}));
        EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMSClaim")).empty()) << "a claim left behind";
        test::RunDispatch(*standby.service);
        EXPECT_EQ(submissionsOf("13800000001"), 1);
    }
};

} // namespace

// One acceptance the store will never book holds back its own row only: after a few refusals it
// is put aside (kept, said once, counted, health 503), the other rows are sent, and once the
// operator has mended the store a start books it. It is never submitted again.
TEST_P(Seams, ABookingRefusedForGoodHoldsBackItsOwnRowOnly) {
    account();
    for (int row = 1; row <= 4; ++row)
        queue(row, QString(Q("1380000000%1")).arg(row).toUtf8().constData(), "a");
    refuseHistoryOf(2);
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(service->status().problem(), Q("记录发送结果失败")) << "the booking failed";
    for (int minute = 1; minute <= dispatch::PendingBookings::kPutAsideAfter; ++minute)
        dispatchAt(Today(10, minute, 0));
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2 ORDER BY SysNo")),
              (std::vector<QString>{Q("1"), Q("3"), Q("4")}));
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("2|0|2|NULL")}));
    EXPECT_EQ(requestBodies().filter(Q("13800000002")).size(), 1);
    EXPECT_EQ(said(Q("发送结果无法记录，已搁置：SysNo 2，")), 1) << events();
    EXPECT_EQ(service->status().bookingsAside, 1u);
    EXPECT_EQ(service->status().problem(), Q("1条发送结果无法记录，已搁置"));
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_bookings_put_aside 1\n"));
    EXPECT_TRUE(cycle::StatusSummary(service->status()).contains(Q("1条发送结果无法记录，已搁置")));
    // /health, which needs no token, names the row and its id; the store's reason, which may hold a
    // whole number and a text, is for the page behind its token.
    app::StatusServer server(*service);
    const QByteArray health = server.respond("GET /health HTTP/1.1\r\nHost: localhost\r\n");
    const QString id = sim->sent()[1].toObject()[QStringLiteral("id")].toString();
    EXPECT_TRUE(health.startsWith("HTTP/1.1 503"));
    EXPECT_TRUE(QString::fromUtf8(health).contains(Q("已搁置：SysNo 2，短信ID ") + id + Q("\n")))
        << health.toStdString();
    const char* reason = GetParam() == "sqlite" ? "row 2 refused" : "refuse_one";
    EXPECT_FALSE(health.contains(reason)) << health.toStdString();
    EXPECT_TRUE(server.respond("GET /status.json HTTP/1.1\r\nHost: localhost\r\n").contains(reason));

    // More cycles: nothing is submitted again, nothing said again.
    queue(5, "13800000005", "a");
    dispatchAt(Today(10, 10, 0));
    dispatchAt(Today(10, 11, 0));
    EXPECT_EQ(requestBodies().size(), 5);
    EXPECT_EQ(said(Q("已搁置：SysNo 2，")), 1);

    // The operator mends the store and starts the service again: it is booked, with its id.
    mendHistory();
    service->StopServerClick();
    start();
    dispatchAt(Today(10, 12, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), (std::vector<QString>{Q("5")}));
    EXPECT_EQ(requestBodies().size(), 5);
    EXPECT_EQ(service->status().bookingsAside, 0u);
    EXPECT_TRUE(service->status().healthy()) << service->status().problem().toStdString();
}

// A booking put aside is tried again while the centre runs, after a back-off, each try said: once
// the store accepts again it is booked without a Stop and Start, and its row is never sent again.
TEST_P(Seams, ABookingPutAsideIsBookedOnceTheStoreAcceptsWithoutARestart) {
    account();
    queue(1, "13800000001", "a");
    refuseHistoryOf(1);
    start();
    for (int minute = 0; minute <= dispatch::PendingBookings::kPutAsideAfter; ++minute)
        dispatchAt(Today(10, minute, 0));
    ASSERT_EQ(said(Q("发送结果无法记录，已搁置：SysNo 1，")), 1) << events();
    // Still refused at the first try: said, and it stays aside.
    RunEventsFor(dispatch::PendingBookings::kFirstAsideRetryMs + 100);
    dispatchAt(Today(10, 10, 0));
    EXPECT_EQ(said(Q("重试已搁置的发送结果：SysNo 1，")), 1) << events();
    EXPECT_EQ(said(Q("已搁置的发送结果仍无法记录：SysNo 1：")), 1) << events();
    EXPECT_EQ(service->status().bookingsAside, 1u);
    // Not before twice the wait.
    mendHistory();
    RunEventsFor(dispatch::PendingBookings::kFirstAsideRetryMs + 100);
    dispatchAt(Today(10, 11, 0));
    EXPECT_EQ(said(Q("重试已搁置的发送结果：SysNo 1，")), 1) << events();
    RunEventsFor(dispatch::PendingBookings::kFirstAsideRetryMs);
    dispatchAt(Today(10, 12, 0));
    EXPECT_EQ(said(Q("L:补记发送结果：SysNo 1，")), 1) << events();
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis")), std::vector<QString>{Q("1|2")});
    EXPECT_EQ(service->status().bookingsAside, 0u);
    EXPECT_EQ(requestBodies().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Seams, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A journal that cannot be written is found before anything is submitted: nothing goes out while
// an acceptance could not be remembered, it is said once, health says so, and sending resumes
// once the folder is there.
TEST_P(Seams, NothingIsSubmittedWhileTheJournalCannotBeWritten) {
    const QString state = dir.filePath(Q("state"));
    qputenv("STATE_DIRECTORY", state.toUtf8()); // a folder not made yet: not even root can write there
    service.reset();
    makeService();
    qunsetenv("STATE_DIRECTORY");
    account();
    queue(1, "13800000001", "a");
    start();
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 1, 0));
    EXPECT_TRUE(sim->requests().isEmpty());
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|2|NULL")}));
    EXPECT_EQ(said(Q("发送结果无处记录，暂停发送")), 1) << events();
    EXPECT_EQ(said(state + Q("/smscenter.journal：No such file or directory")), 1) << events();
    EXPECT_EQ(service->status().problem(), Q("发送结果日志无法使用"));

    ASSERT_TRUE(QDir().mkpath(state));
    dispatchAt(Today(10, 2, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(sim->requests().size(), 1);
    EXPECT_EQ(said(Q("发送结果日志已可写入")), 1) << events();
    EXPECT_TRUE(service->status().healthy());
}

// A wrong password refuses the account, not a message: the cycle stops at the first refusal, no
// row spends a retry or goes to the history, it is said once and health says so until the account
// is accepted again. The inbox's refusal of the same account is a failure, never a recovery.
TEST_P(Seams, AWrongPasswordSpendsNoRetry) {
    account();
    store->exec({Q("UPDATE cCtrSplr SET LoginName = 'wrong'")});
    for (int row = 1; row <= 5; ++row)
        queue(row, QString(Q("1380000000%1")).arg(row).toUtf8().constData(), "a");
    start();
    for (int minute = 0; minute < 3; ++minute)
        dispatchAt(Today(10, minute, 0));
    RunInbound(*service);
    RunInbound(*service);
    EXPECT_EQ(sim->requests().size(), 5) << "one submission a cycle and two inbox fetches";
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMS WHERE RetryCount = 2")),
              (std::vector<QString>{Q("5")}));
    EXPECT_EQ(said(Q("短信网关拒绝了短信账号：用户名或者密码不正确。")), 1) << events();
    EXPECT_EQ(said(Q("接收短信失败：收件箱拒绝了短信账号：用户名或密码错误")), 1) << events();
    EXPECT_EQ(said(Q("接收短信已恢复")), 0) << events();
    EXPECT_EQ(service->status().problem(), Q("短信账号被网关拒绝：用户名或者密码不正确"));
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_gateway_account_refused 1\n"));

    store->exec({Q("UPDATE cCtrSplr SET LoginName = 'demo123'")});
    dispatchAt(Today(10, 5, 0));
    RunInbound(*service);
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), (std::vector<QString>{Q("5")}));
    EXPECT_EQ(said(Q("短信网关已接受短信账号")), 1) << events();
    EXPECT_EQ(said(Q("接收短信已恢复")), 1) << events();
    EXPECT_TRUE(service->status().healthy()) << service->status().problem().toStdString();
}

// The folder of a SQLite store is gone (an unmounted share): an outage of the store, said in the
// words of any other, counted, and over when the folder is back; not a problem of the lock file.
TEST_P(Seams, AMissingSqliteFolderIsAStoreOutage) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "a SQLite store's folder";
    account();
    queue(1, "13800000001", "a");
    start();
    const QString folder = QFileInfo(store->connectionString().mid(int(qstrlen("sqlite:")))).path();
    ASSERT_TRUE(QDir().rename(folder, folder + Q(".away")));
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 1, 0));
    ASSERT_TRUE(QDir().rename(folder + Q(".away"), folder));
    EXPECT_EQ(said(Q("L:数据库连接失败！重新打开软件试试呢！")), 2) << events();
    EXPECT_EQ(said(Q("L:数据库连接失败原因：SQLite数据库文件") + folder), 1) << events();
    EXPECT_EQ(said(Q("队列锁文件")), 0) << events();
    EXPECT_EQ(service->status().databaseErrors, 2u);
    EXPECT_EQ(service->status().problem(), Q("数据库连接失败"));
    EXPECT_TRUE(sim->requests().isEmpty());

    dispatchAt(Today(10, 2, 0));
    EXPECT_EQ(said(Q("L:数据库连接已恢复")), 1) << events();
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(service->status().healthy());
}

// Sharing the queue without the table SMSClaim: what the operator sees is the missing table,
// also in a cycle where another centre has the turn, never "another centre is sending".
TEST_P(Seams, SharingWithoutTheClaimTableSaysSo) {
    account();
    queue(1, "13800000001", "a");
    store->exec({Q("DROP TABLE SMSClaim")});
    setting("ShareQueue", Q("1"));
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(cycle::OutcomeText(service->status().lastOutcome), Q("共享队列缺少SMSClaim表"));
    std::unique_ptr<dispatch::QueueLockFile> other;
    if (GetParam() == "sqlite") {
        // Another centre has this cycle's turn.
        other = std::make_unique<dispatch::QueueLockFile>(
            dispatch::QueueLockFile::PathFor(store->connectionString().mid(int(qstrlen("sqlite:")))));
        QString error;
        ASSERT_EQ(other->tryTake(&error), dispatch::QueueLockFile::Turn::Taken) << error.toStdString();
    }
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(cycle::OutcomeText(service->status().lastOutcome), Q("共享队列缺少SMSClaim表"));
    EXPECT_EQ(service->status().problem(), Q("共享队列缺少SMSClaim表"));
    EXPECT_EQ(said(Q("S:另一个短信中心正在发送")), 0) << events();
    EXPECT_EQ(said(Q("共享队列所需的表SMSClaim无法使用")), 1) << events();
    EXPECT_TRUE(sim->requests().isEmpty());
}

// The same store reached another way (localhost for 127.0.0.1, the SQLite file moved during an
// outage): an acceptance waiting in the journal is booked there, never sent again.
TEST_P(Seams, TheSameStoreReachedAnotherWayIsTheSameStore) {
    account();
    start();
    const bool sqlite = GetParam() == "sqlite";
    const QString file = store->connectionString().mid(int(qstrlen("sqlite:")));
    QString reached = store->connectionString();
    // The file moves while no one has it open, as in an outage; the test reads it where it is.
    const auto move = [&](const QString& from, const QString& to) {
        store->pool().SetConnectionString(QString());
        if (ownPool)
            ownPool->SetConnectionString(QString());
        EXPECT_TRUE(QFile::rename(from, to));
        store->pool().SetConnectionString(Q("sqlite:") + to);
    };
    struct Case {
        const char* name;
        std::function<QString()> another;
    };
    std::vector<Case> cases = {
        {sqlite ? "the file moved" : "localhost for 127.0.0.1",
         [&] {
             if (!sqlite)
                 return QString(reached).replace(Q("127.0.0.1"), Q("localhost"));
             move(file, file + Q(".moved"));
             return Q("sqlite:") + file + Q(".moved");
         }},
        {sqlite ? "and back, written without the prefix" : "and back, with another password",
         [&] {
             if (!sqlite)
                 return Q("password=changed ") + store->connectionString();
             move(file + Q(".moved"), file);
             return file;
         }},
    };
    if (sqlite)
        // A backup copied back in place: another file (another inode) under the same string.
        cases.push_back({"a backup restored in place", [&] {
                             store->pool().SetConnectionString(QString());
                             if (ownPool)
                                 ownPool->SetConnectionString(QString());
                             EXPECT_TRUE(QFile::copy(file, file + Q(".bak")));
                             EXPECT_TRUE(QFile::remove(file));
                             EXPECT_TRUE(QFile::rename(file + Q(".bak"), file));
                             store->pool().SetConnectionString(store->connectionString());
                             return file;
                         }});
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        queue(row, QString(Q("1380000000%1")).arg(row).toUtf8().constData(), "a");
        refuseHistoryOf(row);
        dispatchAt(Today(10, row, 0)); // accepted, its booking refused: it waits in the journal
        mendHistory();
        ASSERT_EQ(requestBodies().size(), row);
        reached = c.another();
        service.reset(); // the program started again
        ownPool = std::make_unique<store::TConnectionPools>();
        makeService();
        restartWith("DatabaseConnectionString", reached);
        dispatchAt(Today(10, row, 30));
        EXPECT_EQ(requestBodies().size(), row) << "sent again";
        EXPECT_EQ(said(Q("L:补记发送结果：SysNo %1，").arg(row)), 1) << events();
        EXPECT_EQ(said(Q("其他数据库的待补记结果")), 0) << events();
    }
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")),
              (std::vector<QString>{QString::number(cases.size())}));
}

// The hand-over to a standby centre (no ShareQueue) while an acceptance waits in the sending
// centre's journal: it stops, it dies, or its database session is killed.
TEST_P(Seams, AStandbyLeavesTheRowOfAnAcceptanceNotYetBookedWhenTheCentreStops) {
    handOver([this] { service->StopServerClick(); }, [this] { start(); });
}

TEST_P(Seams, AStandbyLeavesTheRowOfAnAcceptanceNotYetBookedWhenTheCentreDies) {
    handOver(
        [this] {
            service.reset(); // its process ends: its locks go with its sessions and files
            ownPool.reset();
        },
        [this] {
            ownPool = std::make_unique<store::TConnectionPools>();
            makeService();
            start();
        });
}

TEST_P(Seams, AStandbyLeavesTheRowOfAnAcceptanceNotYetBookedWhenTheSessionIsKilled) {
    if (GetParam() != "postgres")
        GTEST_SKIP() << "a database session to kill";
    handOver(
        [this] {
            // The session holding this store's sender lock (keyed by its schema as the dialect keys
            // it), and no other: the tests beside this one hold sender locks of their own schemas
            // in the same database.
            const QStringList where =
                store->rows(Q("SELECT current_database(), current_schema()")).at(0).split(QLatin1Char('|'));
            PostgresAdmin(
                Q("SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_database d ON d.oid = "
                  "l.database WHERE d.datname = %1 AND l.locktype = 'advisory' AND l.granted AND "
                  "l.objsubid = 2 AND l.classid = %2 AND "
                  "l.objid = (('x' || substr(md5(%3), 1, 8))::bit(32)::int)::oid")
                    .arg(store::SqlLiteral(where.at(0)))
                    .arg(store::PostgresDialect::kSenderLock)
                    .arg(store::SqlLiteral(where.at(1))));
        },
        [] {});
}

// The database server restarted (an outage, every session gone): the centre takes its locks again
// on a fresh session in its first cycle after, and sends in it.
class PgOutage : public Seams {};

TEST_P(PgOutage, TheFirstCycleAfterAnOutageTakesTheLocksAgainAndSends) {
    if (qEnvironmentVariableIsEmpty("SMSC_TEST_PG_CTL"))
        GTEST_SKIP() << "run by the PgRestart test entry with SMSC_TEST_PG_CTL";
    account();
    queue(1, "13800000001", "a");
    start();
    dispatchAt(Today(10, 0, 0));
    ASSERT_EQ(sim->requests().size(), 1);
    queue(2, "13800000002", "b");
    ASSERT_EQ(PgServerControl("restart"), 0);
    log.events.clear();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 2) << events();
    EXPECT_EQ(said(Q("锁")), 0) << events();
}

INSTANTIATE_TEST_SUITE_P(PgRestart, PgOutage, ::testing::Values("postgres"));

// A user's reply holding the field separator: the first five fields make the message, as with any
// longer record. Where they do not fit (PostgreSQL: the text lands in FromCom, 32 characters), the
// message is put aside with the whole record, and the other reply of its part is stored.
TEST_P(Seams, AReplyHoldingTheFieldSeparatorIsPutAsideWholeWhenItDoesNotFit) {
    account();
    start();
    const QString tail = QString(40, QLatin1Char('x'));
    sim->post("/admin/inbox", "dialect=default&from=13800000001&port=01&time=2026-12-16%2009:00:00&content=" +
                                  QUrl::toPercentEncoding(Q("好的[r]") + tail));
    sim->post("/admin/inbox", "dialect=default&from=13800000002&port=01&content=fine");
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv WHERE smscontent = 'fine'")),
              (std::vector<QString>{Q("1")}))
        << events();
    const auto first = [&] {
        return store->rows(Q("SELECT smscontent, FromCom FROM SMSRecv WHERE cellnumber = '13800000001'"));
    };
    QFile aside(dir.filePath(Q("smscenter.inbound-aside")));
    if (GetParam() == "sqlite") {
        EXPECT_EQ(first(), (std::vector<QString>{Q("好的|") + tail}));
        EXPECT_FALSE(aside.exists());
        return;
    }
    EXPECT_TRUE(first().empty()) << events();
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << events();
    const QJsonObject put = QJsonDocument::fromJson(aside.readLine()).object();
    EXPECT_EQ(put[Q("record")].toString(), Q("13800000001[r]好的[r]%1[r]01[r]%2[r]2026-12-16 09:00:00")
                                               .arg(tail, put[Q("HandleTime")].toString()))
        << put[Q("record")].toString().toStdString();
    EXPECT_EQ(put[Q("FromCom")].toString(), tail);
    EXPECT_EQ(put[Q("MessageID")].toString(), Q("01"));
    EXPECT_EQ(service->status().inboundAside, 1u);
}
