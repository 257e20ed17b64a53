// What an operator does every day, and what real stores and gateways do, end to end: numbers the
// store hands out again, another store chosen between a stop and a start, a gateway that is slow,
// closed, or answers with a long id, and a connection string written another way.
#include "cycle/Journal.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/PendingBookings.h"
#include "dispatch/RowClaim.h"
#include "gateway/FormCodec.h"
#include "inbound/InboxAnswerFile.h"
#include "settings/IniFile.h"
#include "store/ConnectionPools.h"
#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/SqlDialect.h"
#include "store/SqlText.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"
#include "support/ScriptedConnection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace smsc;
using namespace smsc::test;

namespace {

class Operation : public Engine {
protected:
    // Every column of every history row, in a fixed order.
    std::vector<QString> wholeHistory() {
        return store->rows(Q("SELECT * FROM SMSHis ORDER BY SysNo, Status, SendStatus"));
    }
    // One message the gateway accepted whose booking the store refused: it waits in the journal.
    void acceptedAndWaitingInTheJournal() {
        account();
        queue(1, "13800000001", "a");
        start();
        refuseHistory();
        dispatchAt(Today(10, 0, 0));
        ASSERT_EQ(sim->requests().size(), 1);
        unrefuseHistory();
    }
    // The store refuses the replies the condition (SQL on NEW) holds for, for good; and again not.
    void refuseReplies(const QString& condition) {
        if (GetParam() == "sqlite")
            store->exec({Q("CREATE TRIGGER poison BEFORE INSERT ON SMSRecv WHEN %1 "
                           "BEGIN SELECT RAISE(ABORT, 'poison'); END")
                             .arg(condition)});
        else
            store->exec(
                {Q("CREATE OR REPLACE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF "
                   "%1 THEN RAISE EXCEPTION 'poison'; END IF; RETURN NEW; END$$")
                     .arg(condition),
                 Q("CREATE TRIGGER poison BEFORE INSERT ON SMSRecv FOR EACH ROW EXECUTE FUNCTION poison()")});
    }
    void takeReplies() {
        store->exec({Q("DROP TRIGGER poison") + (GetParam() == "sqlite" ? Q("") : Q(" ON SMSRecv"))});
    }
};

} // namespace

// A number the store hands out again (SQLite without AUTOINCREMENT did once the queue was empty;
// a store the business made may too) never rewrites the history rows that carry it already.
TEST_P(Operation, HistoryRowsAreWrittenOnceWhateverNumberComesAgain) {
    account();
    queue(1, "13800000001", "first");
    queue(2, "13800000002", "refused", "NULL", "0");
    start();
    sim->force("kind=code&value=13&after=1");
    dispatchAt(Today(10, 0, 0));
    const std::vector<QString> before = wholeHistory();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(before[0].startsWith(Q("1|13800000001|first【Vantelo】|"))) << before[0].toStdString();
    ASSERT_TRUE(before[1].contains(Q("|-1|"))) << before[1].toStdString();

    // The same numbers queued again: one accepted, one refused for good, one refused and kept.
    queue(1, "13900000001", "second");
    queue(2, "13900000002", "again refused", "NULL", "0");
    queue(3, "13900000003", "kept", "NULL", "1");
    sim->force("kind=code&value=13&after=1");
    sim->force("kind=code&value=13");
    dispatchAt(Today(10, 1, 0));
    const std::vector<QString> after = wholeHistory();
    ASSERT_EQ(after.size(), 4u);
    for (const QString& row : before)
        EXPECT_NE(std::find(after.begin(), after.end(), row), after.end())
            << "rewritten: " << row.toStdString();
    std::vector<QString> booked = history();
    std::sort(booked.begin(), booked.end());
    std::vector<QString> expected{
        Q("1|2|2|") + sim->sent()[0].toObject()[Q("id")].toString() + Q("|first【Vantelo】"),
        Q("1|2|2|") + sim->sent()[1].toObject()[Q("id")].toString() + Q("|second【Vantelo】"),
        Q("2|-1|-1|12小时重复提交|again refused"), Q("2|-1|-1|12小时重复提交|refused")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(booked, expected);
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("3|0|0|12小时重复提交")}));

    if (GetParam() == "sqlite") {
        // The embedded store itself never hands a number out twice.
        store->exec({Q("DELETE FROM SMS")});
        store->exec({Q("INSERT INTO SMS (CellNumber, SMSContent) VALUES ('13800000009', 'new')")});
        EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMS")), (std::vector<QString>{Q("4")}));
    }
}

// Stop, another store in the settings, Start: the cycles read and book the new store only, also
// when the engine changes; a Start during a cycle takes effect once that cycle has ended.
TEST_P(Operation, ANewConnectionStringTakesEffectAtStart) {
    std::unique_ptr<TestStore> other = TestStore::Make(GetParam() == "sqlite" ? "postgres" : "sqlite");
    if (!other)
        other = TestStore::Make("sqlite"); // no PostgreSQL here: another SQLite file
    // A pool of the centre's own: the test reads both stores through pools of their own.
    service.reset();
    ownPool = std::make_unique<store::TConnectionPools>();
    makeService();
    account();
    queue(1, "13800000001", "old store");
    start();
    dispatchAt(Today(10, 0, 0));
    ASSERT_EQ(history().size(), 1u);

    std::swap(store, other); // account() and queue() now fill the new store
    account();
    queue(7, "13800000007", "new store");
    other->queue(2, Q("13800000002"), Q("left in the old store"),
                 QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss")), 0, Q("NULL"), Q("2"));
    restartWith("DatabaseConnectionString", store->connectionString());
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->sent().size(), 2);
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(other->rows(Q("SELECT SysNo FROM SMS")), (std::vector<QString>{Q("2")}))
        << log.events.join(Q("\n")).toStdString();

    // Back to the old store while a row of this one waits for the gateway.
    queue(8, "13800000008", "in flight");
    sim->post("/admin/latency", "ms=300");
    QTimer::singleShot(100, [&] { restartWith("DatabaseConnectionString", other->connectionString()); });
    dispatchAt(Today(10, 2, 0));
    EXPECT_EQ(history().size(), 2u) << "the row in flight is booked where it came from";
    EXPECT_TRUE(waiting().empty());
    sim->post("/admin/latency", "ms=0");
    dispatchAt(Today(10, 3, 0));
    EXPECT_TRUE(other->rows(Q("SELECT SysNo FROM SMS")).empty());
    EXPECT_EQ(other->rows(Q("SELECT SysNo FROM SMSHis ORDER BY SysNo")),
              (std::vector<QString>{Q("1"), Q("2")}));
    EXPECT_EQ(sim->sent().size(), 4);
    EXPECT_TRUE(errors.isEmpty()) << errors.join(Q("\n")).toStdString();
}

// The gateway accepted: whatever the length of its id, the row is booked as sent, never again.
TEST_P(Operation, AnAcceptanceWithALongIdIsBookedAsSent) {
    account();
    queue(1, "13800000001", "a");
    start();
    const QString id(300, QLatin1Char('9'));
    sim->force("kind=body&base64=" + QUrl::toPercentEncoding(QByteArray("1," + id.toLatin1()).toBase64()));
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1);
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|2|2|") + id + Q("|a【Vantelo】")}));
    EXPECT_EQ(service->status().sent, 1u);
}

// A gateway slower than the wait: the request may have been delivered, so the row goes to the
// history as failed with a text that says so, whatever retries it had, and is never submitted
// again; a wait set above the gateway's time books the acceptance.
TEST_P(Operation, AnUnansweredRequestIsNeverSubmittedAgain) {
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    queue(3, "13900000003", "P", "400001");
    queue(4, "13900000004", "P", "400001");
    setting("GatewayTimeoutMs", Q("500"));
    setting("SMSPack", Q("1"));
    start();
    sim->post("/admin/latency", "ms=1200");
    dispatchAt(Today(10, 0, 0));
    const QString noAnswer = Q("网关在0.5秒内没有回复，短信可能已经发出");
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("2|0|2|NULL"), Q("3|0|2|NULL"), Q("4|0|2|NULL")}));
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|-1|-1|") + dispatch::UnknownFateMessage() + Q("|a")}));
    EXPECT_TRUE(
        log.events.contains(Q("L:13800000001(") + stamp() + Q(")提交失败1：") + noAnswer + Q(",内容：a")));
    EXPECT_TRUE(log.events.contains(Q("L:SysNo 1已作为失败移入SMSHis，不再重发：") + noAnswer +
                                    Q("，请在网关的发送记录中核对")))
        << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(service->status().gatewayTimeouts, 1u);
    EXPECT_EQ(service->status().failed, 1u);
    EXPECT_EQ(service->status().problem(), Q("短信网关没有回复")) << "no answer in the whole cycle";
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_gateway_timeouts_total 1\n"));

    // The packed group the same way, the next cycle.
    log.events.clear();
    sim->post("/admin/latency", "ms=0");
    sim->force("kind=hang&ms=1200&after=1"); // row 2 is answered, the group's request is not
    dispatchAt(Today(10, 1, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status, RetryCount FROM SMSHis WHERE SysNo > 2 ORDER BY SysNo")),
              (std::vector<QString>{Q("3|-1|-1"), Q("4|-1|-1")}));
    EXPECT_TRUE(log.events.contains(
        Q("L:SysNo 3,4已作为失败移入SMSHis，不再重发：网关在0.5秒内没有回复，短信可能已经发出，"
          "请在网关的发送记录中核对")))
        << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(service->status().healthy()) << "row 2 was answered in this cycle";

    // No later cycle submits any of them again.
    dispatchAt(Today(10, 2, 0));
    EXPECT_EQ(requestBodies().size(), 3);
    EXPECT_EQ(requestBodies().filter(Q("13800000001")).size(), 1);
    EXPECT_EQ(requestBodies().filter(Q("13900000003")).size(), 1);

    restartWith("GatewayTimeoutMs", Q("3000"));
    queue(5, "13800000005", "c");
    sim->post("/admin/latency", "ms=1200");
    dispatchAt(Today(10, 3, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(history().size(), 5u);
    EXPECT_EQ(service->status().gatewayTimeouts, 2u) << "none more";

    service->StopServerClick();
    setting("GatewayTimeoutMs", Q("soon"));
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_TRUE(log.events.contains(Q("L:网关等待时间设置无效(soon)，改用默认值5000毫秒")));
    EXPECT_EQ(http.waitMs(), 5000);
}

// Nothing reached the gateway: the rows keep their retries over any number of cycles, the log
// names the address and the reason once, and health says 503 until the gateway answers again.
TEST_P(Operation, AClosedGatewayCostsNoRetry) {
    const int port = ClosedPort();
    account("Vantelo", "1", QStringLiteral("http://127.0.0.1:%1/sms/send?user=x").arg(port));
    queue(1, "13800000001", "a", "NULL", "0");
    queue(2, "13900000002", "P", "400001", "0");
    start();
    for (int minute = 0; minute < 3; ++minute)
        dispatchAt(Today(10, minute, 0));
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|0|NULL"), Q("2|0|0|NULL")}));
    EXPECT_TRUE(history().empty());
    const QStringList said = log.events.filter(Q("L:短信网关无法连接："));
    ASSERT_EQ(said.size(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(said[0].startsWith(
        Q("L:短信网关无法连接：http://127.0.0.1:%1/sms/send：Connection refused").arg(port)))
        << said[0].toStdString();
    // Each cycle's request line is followed by what became of the row, and the status panel
    // shows the outage, not "正在发送...".
    const QStringList lines = log.events.filter(QRegularExpression(Q("^L:(?!短信网关无法连接：)")));
    const QStringList requests = lines.filter(Q("提交内容："));
    ASSERT_EQ(requests.size(), 3) << lines.join(Q("\n")).toStdString();
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].contains(Q("提交内容："))) {
            EXPECT_TRUE(lines[i + 1].startsWith(Q("L:13800000001(")) &&
                        lines[i + 1].endsWith(Q(")未能提交：短信网关无法连接，短信留在队列中，不计重试次数")))
                << lines[i + 1].toStdString();
        }
    }
    EXPECT_EQ(log.events.filter(Q("S:")).constLast(), Q("S:短信网关无法连接"));
    EXPECT_FALSE(service->status().healthy());
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_gateway_reachable 0\n"));
    EXPECT_EQ(cycle::StatusSummary(service->status()).section(Q(" "), -1), Q("短信网关无法连接"));

    store->exec({Q("UPDATE cCtrSplr SET QQ = ") + store::SqlLiteral(sim->url("/sms/send"))});
    log.events.clear();
    dispatchAt(Today(10, 5, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(history().size(), 2u);
    EXPECT_TRUE(log.events.contains(Q("L:短信网关已恢复连接(") + stamp() + Q(")")));
    EXPECT_TRUE(service->status().healthy());
}

// After a stop the status panel, the summary (the tray's tooltip) and health say 已停止 and since
// when, not the last cycle's "正常"; a start clears it.
TEST_P(Operation, AStoppedCentreSaysSoAndSinceWhen) {
    account();
    queue(1, "13800000001", "a");
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(log.events.filter(Q("S:")).constLast(), Q("S:发送成功..."));
    clock.set(Today(10, 5, 0));
    service->StopServerClick();
    const QString stopped = Q("已停止（自") + stamp() + Q("）");
    EXPECT_EQ(log.events.filter(Q("S:")).constLast(), Q("S:") + stopped);
    EXPECT_TRUE(cycle::StatusSummary(service->status()).startsWith(stopped + Q("；已发送1，")))
        << cycle::StatusSummary(service->status()).toStdString();
    EXPECT_FALSE(service->status().healthy());
    start();
    EXPECT_FALSE(cycle::StatusSummary(service->status()).contains(Q("已停止")));
}

// A journal entry waits for a store whose connection string was since written another way (a new
// password, keys in another order): it is booked there, and the message is not submitted again.
TEST_P(Operation, AJournalEntryOutlivesAChangedConnectionString) {
    acceptedAndWaitingInTheJournal();
    const QString sameStore = GetParam() == "sqlite" ? store->connectionString().mid(int(qstrlen("sqlite:")))
                                                     : Q("password=changed ") + store->connectionString();
    ASSERT_TRUE(sameStore.endsWith(Q(".db")) || sameStore.startsWith(Q("password")));
    restartWith("DatabaseConnectionString", sameStore);
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1) << "sent again";
    EXPECT_EQ(history().size(), 1u);
    EXPECT_TRUE(log.events.value(1).startsWith(Q("L:补记发送结果：SysNo 1，")))
        << log.events.join(Q("\n")).toStdString();
}

// The store goes away while an accepted message waits in the journal: the operator sees the same
// lines as for any outage (the fixed line, the reason once), then the booking and that the store is
// back, whichever step met the outage first.
TEST_P(Operation, AnOutageMetByTheReplayIsSaidAsAnOutage) {
    if (GetParam() != "sqlite")
        GTEST_SKIP() << "the store file is taken away";
    acceptedAndWaitingInTheJournal();

    const QString file = store->connectionString().mid(int(qstrlen("sqlite:")));
    ASSERT_TRUE(QFile::rename(file, file + Q(".away")));
    ownPool = std::make_unique<store::TConnectionPools>(); // the program started again
    restartService();
    dispatchAt(Today(10, 1, 0));
    dispatchAt(Today(10, 1, 20));
    const QStringList said = log.events.filter(Q("L:"));
    ASSERT_EQ(said.size(), 3) << said.join(Q("\n")).toStdString();
    EXPECT_EQ(said[0], Q("L:数据库连接失败！重新打开软件试试呢！"));
    EXPECT_TRUE(said[1].startsWith(Q("L:数据库连接失败原因："))) << said[1].toStdString();
    EXPECT_EQ(said[2], Q("L:数据库连接失败！重新打开软件试试呢！"));
    EXPECT_EQ(cycle::OutcomeText(service->status().lastOutcome), Q("数据库连接失败"));

    ASSERT_TRUE(QFile::rename(file + Q(".away"), file));
    log.events.clear();
    dispatchAt(Today(10, 2, 0));
    const QStringList back = log.events.filter(Q("L:"));
    ASSERT_EQ(back.size(), 2) << back.join(Q("\n")).toStdString();
    EXPECT_TRUE(back[0].startsWith(Q("L:数据库连接已恢复("))) << back[0].toStdString();
    EXPECT_TRUE(back[1].startsWith(Q("L:补记发送结果：SysNo 1，"))) << back[1].toStdString();
    EXPECT_EQ(history().size(), 1u);
    EXPECT_EQ(sim->requests().size(), 1) << "never sent again";
}

INSTANTIATE_TEST_SUITE_P(Engines, Operation, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A connection serves the rows of a cycle and the next cycle while it was used within the last
// second; one idle for longer is not trusted with a request (the gateway's idle limit is unknown).
TEST_P(Operation, AGatewayConnectionIsKeptWhileItServes) {
    account();
    for (int row = 1; row <= 3; ++row)
        queue(row, "13800000001", "a");
    start();
    const int before = http.connectionsOpened();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(http.connectionsOpened() - before, 1);
    queue(4, "13800000004", "b");
    dispatchAt(Today(10, 0, 1));
    EXPECT_EQ(http.connectionsOpened() - before, 1);
    RunEventsFor(1200);
    queue(5, "13800000005", "c");
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(http.connectionsOpened() - before, 2);
    EXPECT_EQ(sim->sent().size(), 5);
}

// SQL Server keeps an id longer than SendStatus shortened, with a mark; the journal keeps it whole.
TEST(LongMessageId, StoredShortenedWithAMarkWhereTheColumnIsShort) {
    cycle::JournalEntry entry;
    entry.sysNos = {5};
    entry.messageId = QString(300, QLatin1Char('9'));
    entry.content = Q("已签】");
    const QString text =
        dispatch::AcceptanceBatch(store::SqlDialect::forBackend(store::Backend::Odbc), entry).joined();
    EXPECT_TRUE(text.contains(Q("SendStatus ='") + QString(254, QLatin1Char('9')) + Q("…' WHERE SysNo =5")))
        << text.toStdString();
    const QString portable =
        dispatch::AcceptanceBatch(store::SqlDialect::forBackend(store::Backend::Sqlite), entry).joined();
    EXPECT_TRUE(portable.contains(entry.messageId + Q("'"))) << "no limit: kept whole";
}

// Two centres on one store without ShareQueue: one sends, the other says once why it waits and
// takes over when the first one stops; no row goes out twice.
TEST_P(Operation, ASecondCentreOnTheStoreWaitsItsTurn) {
    account();
    for (int row = 1; row <= 3; ++row)
        queue(row, "13800000001", "a");
    service.reset(); // each centre on a pool of its own, as two programs are
    ownPool = std::make_unique<store::TConnectionPools>();
    makeService();
    start();

    OtherCentre centre(*store, clock);
    ASSERT_TRUE(centre.started);
    service::SmsService& other = *centre.service;
    EventLog& otherLog = centre.log;

    dispatchAt(Today(10, 0, 0));
    test::RunDispatch(other);
    queue(4, "13800000004", "b");
    test::RunDispatch(other);
    EXPECT_EQ(sim->sent().size(), 3);
    const QStringList waits = otherLog.events.filter(Q("另一个短信中心正在发送"));
    ASSERT_EQ(waits.size(), 3) << otherLog.events.join(Q("\n")).toStdString(); // one line, two status texts
    EXPECT_TRUE(waits[0].startsWith(Q("L:另一个短信中心正在发送，本中心等待("))) << waits[0].toStdString();
    // The line names the centre that sends (its host and process), not a server process.
    EXPECT_TRUE(waits[0].contains(Q("%1 pid %2").arg(QSysInfo::machineHostName()).arg(::getpid())))
        << waits[0].toStdString();
    EXPECT_EQ(waits[1], Q("S:另一个短信中心正在发送"));
    EXPECT_EQ(other.status().lastOutcome, cycle::ServiceStatus::Outcome::WaitingForTurn);
    EXPECT_TRUE(waits[0].contains(other.status().waitingFor)) << "the status page names what the line names";
    EXPECT_FALSE(other.status().waitingFor.isEmpty());

    service->StopServerClick();
    clock.set(Today(10, 1, 0));
    test::RunDispatch(other);
    EXPECT_TRUE(otherLog.events.contains(Q("L:轮到本短信中心发送(") + stamp() + Q(")")));
    EXPECT_TRUE(other.status().waitingFor.isEmpty());
    EXPECT_EQ(sim->sent().size(), 4);
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(sim->requests().size(), 4) << "a row submitted twice";
    // Started again, the first centre is now the one that waits.
    start();
    queue(5, "13800000005", "c");
    dispatchAt(Today(10, 2, 0));
    EXPECT_EQ(sim->sent().size(), 4);
    EXPECT_TRUE(log.events.filter(Q("L:另一个短信中心正在发送，本中心等待(")).size() == 1);
}

// A row claimed by another centre is left alone while that centre runs, and until it has been seen
// gone, at every pass, for the time-out: the claim's own age does not count (a store's outage frees
// a live centre's lock, and an old claim must not be taken from it when the store returns). Then
// it is taken over, with a line that says so.
TEST_P(Operation, AClaimOutlivesTheCentreThatMadeIt) {
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    for (int row = 1; row <= 3; ++row)
        store->queue(row, Q("1380000000%1").arg(row), Q("m"), now, 0, Q("NULL"), Q("2"));
    const QString young = GetParam() == "sqlite" ? store::SqlLiteral(now) : Q("localtimestamp(0)");
    const QString old = GetParam() == "sqlite"
                            ? store::SqlLiteral(QDateTime::currentDateTime().addSecs(-11 * 60).toString(
                                  Q("yyyy-MM-dd HH:mm:ss")))
                            : Q("localtimestamp(0) - interval '11 minutes'");
    // Row 1: a centre that died just now; row 2: one that died long ago; row 3: one still running.
    store->exec({Q("INSERT INTO SMSClaim (SysNo, Centre, ClaimedAt) VALUES (1, 'dead', %1)").arg(young),
                 Q("INSERT INTO SMSClaim (SysNo, Centre, ClaimedAt) VALUES (2, 'dead', %1)").arg(old),
                 Q("INSERT INTO SMSClaim (SysNo, Centre, ClaimedAt) VALUES (3, 'alive', %1)").arg(old)});
    EventLog claimLog;
    dispatch::RowClaim claim(store->db(), claimLog);
    bool deadIsGone = true;
    claim.setCentre({Q("me"), 10, [&](const QString& centre) { return centre == Q("dead") && deadIsGone; }});
    store::DataSet rows;
    QString error;
    const QDateTime start = QDateTime::currentDateTime();
    const auto takeAt = [&](int minutes) {
        store->db().OpenDataSet(rows, Q("SELECT SysNo FROM SMS ORDER BY SysNo"));
        EXPECT_TRUE(claim.take(rows, 10, start.addSecs(minutes * 60), &error)) << error.toStdString();
        std::vector<qint64> taken;
        for (int row = 0; row < rows.rowCount(); ++row)
            taken.push_back(rows.value(row, Q("SysNo")).toLongLong());
        claim.release();
        return taken;
    };
    // First seen gone now: neither its young nor its old claim is taken.
    EXPECT_TRUE(takeAt(0).empty());
    EXPECT_TRUE(takeAt(9).empty());
    // Back for a moment (its lock taken again after an outage): the count starts again.
    deadIsGone = false;
    EXPECT_TRUE(takeAt(10).empty());
    deadIsGone = true;
    EXPECT_TRUE(takeAt(11).empty());
    // A pass that does not meet its claims (the packed pass reads other rows) leaves its clock as it is.
    store->db().OpenDataSet(rows, Q("SELECT SysNo FROM SMS WHERE SysNo = 3"));
    EXPECT_TRUE(claim.take(rows, 10, start.addSecs(15 * 60), &error)) << error.toStdString();
    claim.release();
    EXPECT_TRUE(takeAt(20).empty());
    EXPECT_TRUE(claimLog.events.isEmpty()) << claimLog.events.join(Q("\n")).toStdString();
    store->db().OpenDataSet(rows, Q("SELECT SysNo FROM SMS ORDER BY SysNo"));
    ASSERT_TRUE(claim.take(rows, 10, start.addSecs(21 * 60), &error)) << error.toStdString();
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(rows.value(0, Q("SysNo")).toLongLong(), 1);
    EXPECT_EQ(rows.value(1, Q("SysNo")).toLongLong(), 2);
    EXPECT_EQ(claimLog.events,
              (QStringList{Q("L:SysNo 1由已不在运行的短信中心dead锁定超过10分钟，由本中心接手发送，"
                             "该短信可能已经发出过"),
                           Q("L:SysNo 2由已不在运行的短信中心dead锁定超过10分钟，由本中心接手发送，"
                             "该短信可能已经发出过")}));
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Centre FROM SMSClaim ORDER BY SysNo")),
              (std::vector<QString>{Q("1|me"), Q("2|me"), Q("3|alive")}));
    EXPECT_EQ(claim.takenOver(), 2u); // what the status page and smscenter_claims_taken_over_total say
    EXPECT_EQ(claim.held(), 2u);
    // Not submitted: the claim goes at the end of the pass; kept (its booking failed): it stays.
    claim.keep(2);
    claim.release();
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Centre FROM SMSClaim ORDER BY SysNo")),
              (std::vector<QString>{Q("2|me"), Q("3|alive")}));
    EXPECT_EQ(claim.held(), 1u) << "held until its booking is made";
    claim.booked();
    EXPECT_EQ(claim.held(), 0u);
}

// A busy evening's replies, more than a megabyte of them in one inbox answer: every one stored once.
TEST_P(Operation, AnInboxOfMoreThanAMegabyteIsStoredWhole) {
    account();
    start();
    constexpr int kReplies = 16000;
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=TD+reply&port=01&count=" +
                                  QByteArray::number(kReplies));
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) AS n, count(DISTINCT smscontent) AS different FROM SMSRecv")),
              (std::vector<QString>{Q("%1|%1").arg(kReplies)}));
    EXPECT_EQ(service->status().received, quint64(kReplies));
    // The reply's own line, bounded: its beginning and its length.
    EXPECT_TRUE(log.events.value(0).startsWith(Q("L:13800000001[r]TD reply")))
        << log.events.value(0).left(80).toStdString();
    EXPECT_LE(log.events.value(0).size(), 4096 + 64);
    EXPECT_TRUE(log.events.value(0).contains(Q("个字符，其余未写入日志)")));
    // Handed out once: the next fetch finds the inbox empty.
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv")), (std::vector<QString>{Q("%1").arg(kReplies)}));
}

// An inbox answer past the bound, or an inbox that cannot be reached: a line that says so (once
// while it lasts), a metric, the summary, and the centre goes on.
TEST_P(Operation, AnInboxThatGivesNothingUsableIsSaidOnce) {
    account();
    start();
    sim->force("kind=stream&value=70000000");
    RunInbound(*service);
    EXPECT_EQ(log.events,
              QStringList{Q("L:接收短信回复过大(超过67108864字节)，未能保存，上限为67108864字节(") + stamp() +
                          Q(")")});
    EXPECT_EQ(service->status().inboundFailures, 1u);
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_inbound_failures_total 1\n"));
    EXPECT_TRUE(cycle::StatusSummary(service->status()).endsWith(Q("；上次接收：回复过大，未能保存")));
    EXPECT_TRUE(service->Timer1().isActive());

    const int port = ClosedPort();
    store->exec({Q("UPDATE cCtrSplr SET CtmrContMan = 'http://127.0.0.1:%1/sms/inbox'").arg(port)});
    log.events.clear();
    RunInbound(*service);
    RunInbound(*service);
    EXPECT_EQ(log.events,
              QStringList{
                  Q("L:接收短信失败：收件箱http://127.0.0.1:%1/sms/inbox没有可用的回复(Connection refused)(")
                      .arg(port) +
                  stamp() + Q(")")});
    EXPECT_EQ(service->status().inboundFailures, 3u);

    store->exec({Q("UPDATE cCtrSplr SET CtmrContMan = ") + store::SqlLiteral(sim->url("/sms/inbox"))});
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=back&port=01");
    log.events.clear();
    RunInbound(*service);
    EXPECT_EQ(log.events.value(0), Q("L:接收短信已恢复(") + stamp() + Q(")"));
    EXPECT_EQ(store->rows(Q("SELECT smscontent FROM SMSRecv")), (std::vector<QString>{Q("back")}));
    EXPECT_FALSE(cycle::StatusSummary(service->status()).contains(Q("上次接收")));
}

// The inbox hands its replies out when asked and answers after the wait (1 s against 0.5 s): the
// replies are gone from the gateway and never reached the centre. That is said as such, stays on
// /health after the next fetch works again (whose line does not pretend nothing happened) and after
// a restart, and goes only when the operator says it was checked. An answer that began within the
// wait and lasts longer than it is read whole.
TEST_P(Operation, AnInboxAnswerAfterTheWaitIsSaidAsRepliesTheGatewayMayHaveHandedOut) {
    account();
    setting("GatewayTimeoutMs", Q("500"));
    start();
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=late&port=01&count=500");
    sim->post("/admin/inbox-pace", "delay_ms=1000");
    RunInbound(*service);
    const QString late = Q("接收短信的回复超时，网关可能已交出短信：请向网关核对");
    EXPECT_EQ(log.events, QStringList{Q("L:") + late + Q("(") + stamp() + Q(")")});
    EXPECT_EQ(service->status().problem(), late);
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("\nsmscenter_inbound_unconfirmed_total 1\n"));
    EXPECT_TRUE(store->rows(Q("SELECT smscontent FROM SMSRecv")).empty());

    // Prompt again, and a slow answer of 2000 replies that takes about 1.4 s to arrive.
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=slow&port=01&count=2000");
    sim->post("/admin/inbox-pace", "delay_ms=100&bytes_per_second=120000");
    log.events.clear();
    RunInbound(*service);
    EXPECT_EQ(log.events.value(0),
              Q("L:接收短信已恢复；此前网关可能已交出而本中心未收到的短信仍须向网关核对(") + stamp() +
                  Q(")"));
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv WHERE smscontent LIKE 'slow%'")),
              (std::vector<QString>{Q("2000")}));
    EXPECT_EQ(service->status().problem(), late); // still to be checked with the gateway

    restartService();
    EXPECT_EQ(service->status().problem(), late) << "forgotten at a restart";
    EXPECT_TRUE(service->acknowledgeChecked(Q("tester"), cycle::CheckList::MarkOf(service->status().toCheck))
                    .startsWith(Q("tester已向网关核对0条发送结果不明的短信、1次")));
    EXPECT_EQ(service->status().problem(), QString());
}

// An inbox that takes the request and ends the connection without an answer, and a proxy's 502 in
// front of it: either may have handed replies out. Said as such, counted, on /health (also after
// the next fetch works and after a restart) until the operator says it was checked.
TEST_P(Operation, AnInboxThatClosesWithoutAnAnswerOrA502IsSaidUntilChecked) {
    account();
    start();
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=gone&port=01&count=3");
    sim->force("kind=drop");
    RunInbound(*service);
    const QStringList closed = log.events.filter(Q("收件箱收到请求后未回复就断开了连接("));
    ASSERT_EQ(closed.size(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(closed[0].contains(Q("网关可能已交出短信：请向网关核对"))) << closed[0].toStdString();
    EXPECT_TRUE(service->status().problem().startsWith(Q("收件箱收到请求后未回复就断开了连接(")));
    sim->force("kind=status&value=502");
    RunInbound(*service);
    const QString proxy = Q("收件箱回复HTTP 502，网关（或其前的代理）可能已交出短信：请向网关核对");
    EXPECT_TRUE(log.events.contains(Q("L:") + proxy + Q("(") + stamp() + Q(")")))
        << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(service->status().problem(), proxy);
    const QByteArray metrics = cycle::MetricsText(service->status());
    EXPECT_TRUE(metrics.contains("\nsmscenter_inbound_unconfirmed_total 2\n"));
    EXPECT_TRUE(metrics.contains("\nsmscenter_inbound_unchecked 2\n"));

    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=back&port=01");
    log.events.clear();
    RunInbound(*service);
    EXPECT_EQ(log.events.value(0),
              Q("L:接收短信已恢复；此前网关可能已交出而本中心未收到的短信仍须向网关核对(") + stamp() +
                  Q(")"));
    restartService();
    EXPECT_EQ(service->status().problem(), proxy);
    service->acknowledgeChecked(Q("tester"), cycle::CheckList::MarkOf(service->status().toCheck));
    EXPECT_TRUE(service->status().healthy());
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("\nsmscenter_inbound_unchecked 0\n"));
}

// A centre killed after the inbox answer's last byte was in and before its file took its final
// name: the answer is read whole, its last reply too, whether it announced its length or came in
// chunks (marked in the file as its last chunk arrived). Only one whose end never came is cut.
TEST_P(Operation, AnAnswerWhoseLastByteWasInIsReadWholeAfterACrash) {
    account();
    const QByteArray body = gateway::FormUrlEncode(Q("13800000001[r]a[r]01[r]m1[r]2026-12-17 08:59:00[p]"
                                                     "13800000002[r]b[r]01[r]m2[r]2026-12-17 08:59:01[p]"
                                                     "13800000003[r]c[r]01[r]m3[r]2026-12-17 08:59:02")
                                                       .toUtf8());
    const struct {
        const char* name;
        qint64 announced;
        bool ended;
        int stored;
    } cases[] = {{"its announced length", body.size(), false, 3},
                 {"chunked, its last chunk in", -1, true, 3},
                 {"chunked, cut short", -1, false, 2}};
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->exec({Q("DELETE FROM SMSRecv")});
        {
            inbound::InboxAnswerFile answer(cycle::Journal::PathFor(ini->path(), Q(".inbound-journal")));
            answer.begin(cycle::Journal::EntryStore(cycle::Journal::StoreKeys(store->connectionString())),
                         false, Q("2026-12-17 09:00:00"));
            answer.head(c.announced);
            answer.take(body.constData(), body.size());
            if (c.ended)
                answer.end();
        } // no complete(): the crash came first
        log.events.clear();
        RunInbound(*service);
        EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv WHERE smscontent IN ('a', 'b', 'c')")),
                  (std::vector<QString>{QString::number(c.stored)}));
        EXPECT_EQ(log.events.filter(Q("收件箱的回复只收到")).size(), c.stored == 3 ? 0 : 1)
            << log.events.join(Q("\n")).toStdString();
    }
}

// An answer kept again after a crash keeps both keys of the store it was fetched for: one fetched
// for a copy of this store that said it was another (a SQLite file restored from a backup has a new
// identity and the same connection string) is this store's, and stored.
TEST_P(Operation, AnAnswerKeptAgainAfterACrashKeepsBothKeysOfItsStore) {
    account();
    start();
    {
        inbound::InboxAnswerFile answer(cycle::Journal::PathFor(ini->path(), Q(".inbound-journal")));
        answer.begin(cycle::Journal::EntryStore(cycle::Journal::StoreKeys(store->connectionString(),
                                                                          Q("the store before its restore"))),
                     false, Q("2026-12-17 09:00:00"));
        const QByteArray body =
            gateway::FormUrlEncode(Q("13800000001[r]a[r]01[r]m1[r]2026-12-17 08:59:00").toUtf8());
        answer.head(body.size());
        answer.take(body.constData(), body.size());
    } // no complete(): the crash came first
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT cellnumber FROM SMSRecv")), std::vector<QString>{Q("13800000001")})
        << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(log.events.filter(Q("其他数据库的待保存短信")).isEmpty());
}

// A new operator starts the centre before the gateway account is set up, with a message queued:
// the log says once what is missing, the summary and /health say the centre cannot send, and a
// line says when the account is usable; then the message goes out.
TEST_P(Operation, AMissingGatewayAccountIsSaidOnceUntilItIsThere) {
    queue(1, "13800000001", "hello");
    start();
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 0, 20));
    EXPECT_EQ(log.events.filter(Q("L:")),
              QStringList{Q("L:没有可用的短信账号：cCtrSplr中没有comMode为120的行")});
    EXPECT_TRUE(cycle::StatusSummary(service->status()).endsWith(Q("没有可用的短信账号")))
        << cycle::StatusSummary(service->status()).toStdString();
    EXPECT_FALSE(service->status().healthy());

    account();
    store->exec({Q("UPDATE cCtrSplr SET userCode = NULL, LoginName = ''")});
    log.events.clear();
    dispatchAt(Today(10, 0, 40));
    EXPECT_EQ(log.events.filter(Q("L:")),
              QStringList{
                  Q("L:没有可用的短信账号：cCtrSplr中comMode为120的行缺少LoginName(密码)、userCode(签名)")});
    EXPECT_TRUE(sim->requests().isEmpty());

    store->exec({Q("UPDATE cCtrSplr SET userCode = '【Vantelo】', LoginName = 'demo123'")});
    log.events.clear();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(log.events.filter(Q("L:")).value(0), Q("L:已找到可用的短信账号(") + stamp() + Q(")"));
    EXPECT_EQ(sim->requests().size(), 1);
    EXPECT_TRUE(service->status().healthy());
    EXPECT_EQ(service->status().sent, 1u);
}

// One reply the store refuses for good (a trigger; on PostgreSQL a field too long does the same):
// it is put aside in a file of its own with the store's reason, every other reply of its part and
// of the answer is stored, and the next fetch happens. A store that refuses everything keeps the
// replies waiting in the journal instead, over a restart, and stores them once when it takes them.
TEST_P(Operation, AnInboxReplyTheStoreRefusesIsPutAsideAndTheOthersAreStored) {
    account();
    start();
    refuseReplies(Q("NEW.smscontent = 'x #1500'"));
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=x&port=01&count=2500");
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) AS n, count(DISTINCT smscontent) AS different FROM SMSRecv")),
              (std::vector<QString>{Q("2499|2499")}));
    const QString asidePath = dir.filePath(Q("smscenter.inbound-aside"));
    const QStringList aside = log.events.filter(Q("条接收短信数据库无法保存，已另存到"));
    ASSERT_EQ(aside.size(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(aside[0].startsWith(Q("L:1条接收短信数据库无法保存，已另存到") + asidePath + Q("，原因：")))
        << aside[0].toStdString();
    EXPECT_TRUE(aside[0].contains(Q("poison")));
    QFile file(asidePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2); // one line and its end
    const QJsonObject put = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(put[Q("smscontent")].toString(), Q("x #1500"));
    EXPECT_EQ(put[Q("cellnumber")].toString(), Q("13800000001"));
    EXPECT_EQ(put[Q("FromCom")].toString(), Q("01"));
    EXPECT_TRUE(put[Q("reason")].toString().contains(Q("poison")));
    EXPECT_EQ(service->status().received, 2499u);
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_inbound_put_aside_total 1\n"));
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_inbound_waiting_messages 0\n"));
    EXPECT_TRUE(cycle::StatusSummary(service->status()).endsWith(Q("；上次接收：1条无法保存，已另存")));
    // The next fetch happens, and stores what came.
    sim->post("/admin/inbox", "dialect=default&from=13800000002&content=later&port=01");
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv")), (std::vector<QString>{Q("2500")}));
    takeReplies();

    // A store that takes none of them: they wait in the journal, the inbox is not asked meanwhile.
    refuseReplies(Q("1 = 1"));
    sim->post("/admin/inbox", "dialect=default&from=13800000003&content=y&port=01&count=3");
    RunInbound(*service);
    const auto said = [&] { return log.events.filter(Q("保存接收短信失败")); };
    ASSERT_EQ(said().size(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(said()[0].contains(Q("poison"))) << said()[0].toStdString();
    EXPECT_TRUE(cycle::StatusSummary(service->status()).endsWith(Q("；上次接收：保存失败，3条等待补存")));
    sim->post("/admin/inbox", "dialect=default&from=13800000004&content=meanwhile&port=01");
    restartService(); // the program restarted meanwhile: the journal still holds them
    takeReplies();
    log.events.clear();
    RunInbound(*service);
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) AS n, count(DISTINCT smscontent) AS different FROM SMSRecv")),
              (std::vector<QString>{Q("2504|2504")}));
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("smscenter_inbound_waiting_messages 0\n"));
    EXPECT_FALSE(cycle::StatusSummary(service->status()).contains(Q("上次接收")));
}

// An answer an earlier run fetched whole lies on disk, and the inbound journal cannot be written
// (a folder stands in its place): its replies are stored straight away, one by one around the one
// the store refuses, which is put aside; the inbox is not asked while nothing could keep what it
// hands out. Once the journal is back, the next fetch happens.
TEST_P(Operation, RepliesTheJournalCannotKeepAreStoredOneByOneAndTheInboxWaits) {
    account();
    refuseReplies(Q("NEW.smscontent = 'b'"));
    const QString journal = cycle::Journal::PathFor(ini->path(), Q(".inbound-journal"));
    const QString answer = dir.filePath(Q("smscenter.inbox-answer"));
    QFile file(answer);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray body = gateway::FormUrlEncode(Q("13800000001[r]a[r]01[r]m1[r]2026-12-17 08:59:00[p]"
                                                     "13800000002[r]b[r]01[r]m2[r]2026-12-17 08:59:01[p]"
                                                     "13800000003[r]c[r]01[r]m3[r]2026-12-17 08:59:02")
                                                       .toUtf8());
    file.write(QJsonDocument(QJsonObject{{Q("store"), cycle::Journal::EntryStore(cycle::Journal::StoreKeys(
                                                          store->connectionString()))},
                                         {Q("enterprise"), false},
                                         {Q("at"), Q("2026-12-17 09:00:00")}})
                   .toJson(QJsonDocument::Compact) +
               "\n{\"length\":" + QByteArray::number(body.size()) + "}\n" + body);
    file.close();
    ASSERT_TRUE(QDir().mkpath(journal));
    sim->post("/admin/inbox", "dialect=default&from=13800000004&content=later&port=01");
    start();
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT smscontent FROM SMSRecv ORDER BY smscontent")),
              (std::vector<QString>{Q("a"), Q("c")}));
    const QStringList said = log.events.filter(Q("接收短信日志") + journal + Q("无法写入"));
    ASSERT_EQ(said.size(), 1) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(said[0].contains(Q("3条接收短信未能记入，2条已直接保存"))) << said[0].toStdString();
    EXPECT_EQ(log.events.filter(Q("1条接收短信数据库无法保存，已另存到")).size(), 1);
    EXPECT_FALSE(QFile::exists(answer));
    EXPECT_TRUE(sim->requests().isEmpty()) << "the inbox was asked with nothing to keep its answer";

    ASSERT_TRUE(QDir(journal).removeRecursively());
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv WHERE smscontent = 'later'")),
              (std::vector<QString>{Q("1")}));
}

// A centre that ended after a part was stored and before the journal heard of it: the part is
// found in the store and not stored again; what the store lacks is stored.
TEST_P(Operation, AnInboxPartKeptAndAlreadyStoredIsNotStoredTwice) {
    account();
    store->exec({Q("INSERT INTO SMSRecv (cellnumber, smscontent, FromCom, MessageID, HandleTime) "
                   "VALUES ('13800000001', 'one', '01', 'm1', '2026-12-16 09:00:00')")});
    cycle::JournalEntry entry;
    entry.seq = 1;
    entry.store = cycle::Journal::StoreKey(store->connectionString());
    entry.received = {{Q("13800000001"), Q("one"), Q("01"), Q("m1"), Q("2026-12-16 09:00:00"), true, {}},
                      {Q("13800000002"), Q("two"), {}, Q("m2"), Q("2026-12-16 09:00:05"), false, {}}};
    QFile file(cycle::Journal::PathFor(ini->path(), Q(".inbound-journal")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(cycle::JournalAddLine(entry));
    file.close();
    start();
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT cellnumber, smscontent, FromCom, MessageID, HandleTime FROM SMSRecv "
                            "ORDER BY RecvNo")),
              (std::vector<QString>{Q("13800000001|one|01|m1|2026-12-16 09:00:00"),
                                    Q("13800000002|two||m2|2026-12-16 09:00:05")}));
    EXPECT_EQ(service->status().received, 1u);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cycle::ReadJournal(file.readAll()).pending.isEmpty());
}

namespace {

// What a centre of its own needs, made before it.
struct CentreParts {
    explicit CentreParts(int commandTimeoutSeconds) : pool(PoolOptions(commandTimeoutSeconds)) {}
    static store::TConnectionPools::Options PoolOptions(int commandTimeoutSeconds) {
        store::TConnectionPools::Options options;
        options.commandTimeoutSeconds = commandTimeoutSeconds;
        return options;
    }
    QTemporaryDir dir;
    store::TConnectionPools pool;
    EventLog log;
    ManualClock clock{Today(10, 0, 0)};
    gateway::QtHttpSubmitter http;
};

// A centre on its own settings file, reaching the store by the connection string given.
struct PostgresCentre : CentreParts, service::SmsService {
    explicit PostgresCentre(
        const QString& connectionString,
        int commandTimeoutSeconds = store::TConnectionPools::Options{}.commandTimeoutSeconds)
        : CentreParts(commandTimeoutSeconds), service::SmsService({pool, http, log, CentreParts::clock},
                                                                  Settings(dir, connectionString)) {}
    static settings::IniFile Settings(const QTemporaryDir& dir, const QString& connectionString) {
        settings::IniFile ini(dir.filePath(Q("smscenter.ini")));
        ini.writeString(Q("Server"), Q("DatabaseConnectionString"), connectionString);
        return ini;
    }
};

} // namespace

// Replies of mobile users holding every quote and backslash form, stored in a PostgreSQL database
// whose sessions start with standard_conforming_strings off, as older applications set it: each is
// stored byte for byte, and nothing in them runs as SQL.
TEST(PostgresLiterals, RepliesWithBackslashesAreStoredAsSentOnAnOldStyleDatabase) {
    auto store = TestStore::Postgres();
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    SimProcess sim;
    AddSimAccount(*store, sim);
    const QStringList texts{Q("it\\'s"),
                            Q("\\\\'"),
                            Q("'; DROP TABLE SMSHis; --"),
                            Q("\\'); DROP TABLE SMSHis; --"),
                            Q("a\\"),
                            Q("''\\''"),
                            Q("E'\\x41'"),
                            Q("nul\u0000x")};
    for (int i = 0; i < texts.size(); ++i)
        sim.post("/admin/inbox", "dialect=default&from=1380000000" + QByteArray::number(i) +
                                     "&port=01&content=" + QUrl::toPercentEncoding(texts[i]));
    QString oldStyle = store->connectionString();
    oldStyle.replace(Q("options='"), Q("options='-c standard_conforming_strings=off "));
    ASSERT_NE(oldStyle, store->connectionString());
    PostgresCentre centre(oldStyle);
    ASSERT_TRUE(centre.StartServerClick());
    RunInbound(centre);
    std::vector<QString> expected;
    for (int i = 0; i < texts.size(); ++i)
        expected.push_back(Q("1380000000%1|").arg(i) + QString(texts[i]).replace(QChar(0), QChar(0xFFFD)));
    EXPECT_EQ(store->rows(Q("SELECT cellnumber, smscontent FROM SMSRecv ORDER BY cellnumber")), expected);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis")), (std::vector<QString>{Q("0")}))
        << "the table is there";
}

namespace {

// A loopback relay to the PostgreSQL server that, once armed, ends the client's side of the
// connection that sends the next COMMIT and passes that COMMIT on to the server only a while later
// (or when told):
// the commit is made, late, and its client never learns of it. Meanwhile the other connections are
// relayed as usual, so what the client does after the loss reaches the server before the commit.
class CommitDropper {
public:
    explicit CommitDropper(int upstreamPort, std::chrono::milliseconds commitLate = std::chrono::seconds(1))
        : m_upstream(upstreamPort), m_commitLate(commitLate) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("no relay socket");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~CommitDropper() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    void arm() { m_armed = true; }
    bool dropped() const { return m_dropped; }
    bool committedLate() const { return m_committedLate; }
    void commitNow() { m_commitNow = true; }

private:
    static int Connect(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (::close(fd), -1);
    }
    // The held COMMIT goes on to the server, and its connection ends there too.
    void commitLate() {
        if (::write(m_held.upstream, m_held.bytes.constData(), size_t(m_held.bytes.size())) !=
            m_held.bytes.size())
            std::cerr << "the held COMMIT could not be passed on\n";
        ::close(m_held.upstream);
        m_held.upstream = -1;
        m_committedLate = true;
    }
    // Every connection in turn, each relayed until one side ends (or its COMMIT is held).
    void serve() {
        std::vector<std::pair<int, int>> pairs; // client, server
        while (!m_stop) {
            if (m_held.upstream >= 0 && (m_commitNow || std::chrono::steady_clock::now() >= m_held.until))
                commitLate();
            std::vector<pollfd> watch{{m_listener, POLLIN, 0}};
            for (auto [c, u] : pairs)
                watch.insert(watch.end(), {{c, POLLIN, 0}, {u, POLLIN, 0}});
            if (::poll(watch.data(), watch.size(), 20) <= 0)
                continue;
            std::vector<std::pair<int, int>> open;
            for (size_t i = 0; i < pairs.size(); ++i) {
                auto [client, upstream] = pairs[i];
                bool end = false, held = false;
                for (int side = 0; side < 2 && !end; ++side) {
                    if (!(watch[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    char buffer[65536];
                    const ssize_t n = ::read(side == 0 ? client : upstream, buffer, sizeof buffer);
                    if (n > 0 && side == 0 && m_armed &&
                        QByteArray::fromRawData(buffer, n).contains("COMMIT")) {
                        m_armed = false;
                        m_dropped = true;
                        m_held = {upstream, QByteArray(buffer, n),
                                  std::chrono::steady_clock::now() + m_commitLate};
                        end = held = true;
                        continue;
                    }
                    end = n <= 0 || ::write(side == 0 ? upstream : client, buffer, size_t(n)) != n;
                }
                if (end) {
                    ::close(client);
                    if (!held)
                        ::close(upstream);
                } else {
                    open.emplace_back(client, upstream);
                }
            }
            pairs = std::move(open);
            if (watch[0].revents & POLLIN) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int upstream = Connect(m_upstream);
                if (client >= 0 && upstream >= 0)
                    pairs.emplace_back(client, upstream);
            }
        }
        if (m_held.upstream >= 0)
            ::close(m_held.upstream);
        for (auto [c, u] : pairs) {
            ::close(c);
            ::close(u);
        }
    }

    struct Held {
        int upstream = -1;
        QByteArray bytes;
        std::chrono::steady_clock::time_point until;
    };

    int m_upstream;
    std::chrono::milliseconds m_commitLate;
    int m_listener = -1;
    int m_port = 0;
    Held m_held; // the relay's thread only
    std::atomic<bool> m_stop{false}, m_armed{false}, m_dropped{false}, m_committedLate{false},
        m_commitNow{false};
    std::thread m_thread;
};

} // namespace

// The connection to PostgreSQL ends as the COMMIT of an inbox part goes out, and the server makes
// that commit only later: the part is stored and the centre cannot know it. What it then looks up
// to store the part where it is missing must wait for that commit: nothing is stored twice. A
// commit later than the command time-out (here: not before the cycle has ended) ends that wait: the
// part waits in the journal, said, and the next cycle finds it stored.
TEST(PostgresCommit, AnInboxPartWhoseCommitAnswerWasLostIsNotStoredTwice) {
    struct Case {
        std::chrono::milliseconds commitLate;
        int commandTimeoutSeconds;
        quint64 waitingAfterTheFirstCycle;
    };
    for (const Case& c : {Case{std::chrono::seconds(1), 50, 0}, Case{std::chrono::hours(1), 1, 30}}) {
        SCOPED_TRACE(testing::Message() << "commit " << c.commitLate.count() << " ms late, time-out "
                                        << c.commandTimeoutSeconds << " s");
        auto store = TestStore::Postgres();
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
        SimProcess sim;
        AddSimAccount(*store, sim);
        sim.post("/admin/inbox", "dialect=default&from=13800000001&port=01&content=r&count=30");
        const QRegularExpression port(Q("port=(\\d+)"));
        CommitDropper relay(port.match(store->connectionString()).captured(1).toInt(), c.commitLate);
        QString relayed = store->connectionString();
        relayed.replace(port, Q("port=%1").arg(relay.port()));
        PostgresCentre centre(relayed, c.commandTimeoutSeconds);
        ASSERT_TRUE(centre.StartServerClick());
        relay.arm();
        RunInbound(centre);
        ASSERT_TRUE(relay.dropped());
        EXPECT_EQ(centre.status().inboundWaiting, c.waitingAfterTheFirstCycle);
        EXPECT_EQ(centre.log.events.filter(Q("保存接收短信失败：")).size(),
                  c.waitingAfterTheFirstCycle > 0 ? 1 : 0)
            << centre.log.events.join(Q("\n")).toStdString();
        // A centre that did not wait has ended its cycle by now: the late commit is let in first.
        relay.commitNow();
        QElapsedTimer waited;
        waited.start();
        while (!relay.committedLate() && waited.elapsed() < 10000)
            QThread::msleep(10);
        ASSERT_TRUE(relay.committedLate());
        // What was stored, said when the count is wrong.
        const auto stored = [&] {
            const auto rows = store->rows(
                Q("SELECT MessageID, cellnumber, smscontent, length(smscontent), HandleTime, FromCom, "
                  "RecvNo, xmin FROM SMSRecv ORDER BY MessageID, RecvNo"));
            return QStringList(rows.begin(), rows.end()).join(Q("\n")).toStdString() + "\n";
        };
        EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv")), (std::vector<QString>{Q("30")}))
            << "the commit was made\n"
            << stored() << centre.log.events.join(Q("\n")).toStdString();
        RunInbound(centre);
        RunInbound(centre);
        EXPECT_EQ(
            store->rows(Q("SELECT count(*) AS n, count(DISTINCT smscontent) AS different FROM SMSRecv")),
            (std::vector<QString>{Q("30|30")}))
            << stored();
        EXPECT_EQ(centre.status().inboundWaiting, 0u);
    }
}

// Something that is no std::exception escapes a cycle (a driver's own type): one line says so, and
// the service goes on with its timers armed.
TEST(Cycles, AnythingThatEscapesEndsOnlyThatCycle) {
    struct Throwing : ScriptedConnection {
        using ScriptedConnection::ScriptedConnection;
        void select(const QString&, store::DataSet&) override { throw 42; }
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(Q("store.db"));
    CreateSqliteStore(path);
    store::TConnectionPools::Options options;
    auto connections = std::make_shared<ConnectionLog>();
    options.factory = [connections](const store::ConnectionSpec&) {
        return std::make_unique<Throwing>(connections);
    };
    store::TConnectionPools pool(options);
    settings::IniFile ini(dir.filePath(Q("smscenter.ini")));
    ini.writeString(Q("Server"), Q("DatabaseConnectionString"), Q("sqlite:") + path);
    EventLog log;
    ManualClock clock{Today(10, 0, 0)};
    gateway::QtHttpSubmitter http;
    service::SmsService centre({pool, http, log, clock}, ini);
    QStringList errors;
    centre.setErrorHandler([&errors](const QString& text) { errors << text; });
    ASSERT_TRUE(centre.StartServerClick());
    test::RunDispatch(centre);
    RunInbound(centre);
    EXPECT_EQ(errors, (QStringList{Q("周期中出现了无法识别的错误，本周期结束"),
                                   Q("周期中出现了无法识别的错误，本周期结束")}));
    EXPECT_TRUE(centre.SendTimer().isActive());
    EXPECT_TRUE(centre.Timer1().isActive());
    EXPECT_FALSE(centre.cycleBusy());
}
