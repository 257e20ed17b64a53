// The service end to end: a real store (SQLite and PostgreSQL), real HTTP to the gateway
// simulator on 127.0.0.1, and an injected clock.
#include "core/Clock.h"
#include "core/LogSink.h"
#include "cycle/Journal.h"
#include "dispatch/QueueLockFile.h"
#include "gateway/FormCodec.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "store/ConnectionString.h"
#include "store/PostgresConnection.h"
#include "store/SqlDialect.h"
#include "store/SqlText.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSysInfo>
#include <QTimer>
#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::test;

TEST_P(Engine, DefaultRowAcceptedWithLogStatusAndRequest) {
    account();
    queue(1, "13800000001", "hello");
    start();
    dispatchAt(Today(10, 0, 0));

    const QString sent = sim->sent()[0].toObject()[QStringLiteral("id")].toString();
    EXPECT_EQ(history(), (std::vector<QString>{QStringLiteral("1|2|2|%1|hello【Vantelo】").arg(sent)}));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(requestBodies(),
              QStringList{Q("username=demo&password=demo123&mobile=13800000001"
                            "&content=hello%E3%80%90Vantelo%E3%80%91&dstime=&productid=1&xh=")});
    EXPECT_EQ(log.events,
              (QStringList{Q("S:空闲"), Q("S:开始发送短信"), Q("S:正在发送..."),
                           Q("L:13800000001(") + stamp() + Q(")提交内容：hello【Vantelo】"),
                           Q("L:13800000001(") + stamp() + Q(")提交成功1：hello"), Q("S:发送成功...")}));
    EXPECT_TRUE(service->SendTimer().isActive());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_P(Engine, EnterpriseRowWritesOneLogLine) {
    account("Tessaro", "10001;88");
    queue(1, "13800000001", "签名在【前】");
    start();
    dispatchAt(Today(10, 0, 0));

    EXPECT_EQ(requestBodies(),
              QStringList{Q("enterpriseID=10001&loginName=admin&password=bf3381b74b458fa9c6452a684eb609e8"
                            "&mobiles=13800000001&subPort=88&content=%E7%AD%BE%E5%90%8D%E5%9C%A8%E3%80%90"
                            "%E5%89%8D%E3%80%91")});
    EXPECT_EQ(log.events, (QStringList{Q("S:空闲"), Q("S:开始发送短信"), Q("S:正在发送..."),
                                       Q("L:13800000001(") + stamp() + Q(")提交成功10001;88：签名在【前】"),
                                       Q("S:发送成功...")}));
    const QString sent = sim->sent()[0].toObject()[QStringLiteral("id")].toString();
    EXPECT_EQ(history(), (std::vector<QString>{QStringLiteral("1|2|2|%1|签名在【前】").arg(sent)}))
        << "holds 】: not signed";
}

TEST_P(Engine, RefusedRowsCountDownThenFailWithMinusOne) {
    account();
    queue(1, "10000000001", "x", "NULL", "1"); // the simulator cannot reach 1000… numbers
    queue(2, "10000000002", "y", "NULL", "0");
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|0|有效号码为空")}));
    EXPECT_EQ(history(), (std::vector<QString>{Q("2|-1|-1|有效号码为空|y")}));
    EXPECT_TRUE(log.events.contains(Q("L:10000000001(") + stamp() + Q(")提交失败1：有效号码为空,内容：x")));
    EXPECT_TRUE(log.events.contains(Q("S:发送失败...")));

    dispatchAt(Today(10, 0, 30));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|-1|-1|有效号码为空|x"), Q("2|-1|-1|有效号码为空|y")}));
}

TEST_P(Engine, AcceptingCodeWithoutIdIsARefusalWithEmptyMessage) {
    account();
    queue(1, "13800000001", "t", "181818");
    start();
    sim->force("kind=noid");
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|1|")}));
    EXPECT_TRUE(log.events.contains(Q("L:13800000001(") + stamp() + Q(")提交失败181818：,内容：t")));
}

TEST_P(Engine, AnsweredFailuresAreHandledRowByRow) {
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    sim->force("kind=status&value=500&count=2");
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|1|提交失败，请检查网络是否可以上网"),
                                               Q("2|0|1|提交失败，请检查网络是否可以上网")}));
    EXPECT_EQ(sim->requests().size(), 2);
}

TEST_P(Engine, AnAcceptedMessageIsBookedLaterAndNeverSentAgain) {
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    queue(3, "13900000003", "P", "400001");
    refuseHistory();
    start();
    dispatchAt(Today(10, 0, 0));
    // The accepted row could not be booked: nothing more is submitted, every row stays as it was.
    EXPECT_EQ(sim->requests().size(), 1);
    EXPECT_EQ(waiting(), (std::vector<QString>{Q("1|0|2|NULL"), Q("2|0|2|NULL"), Q("3|0|2|NULL")}));
    EXPECT_TRUE(history().empty());
    // The store's reason follows the line that stops the cycle, once while it stays the same.
    const auto stop = log.events.indexOf(Q("L:记录发送结果失败，本轮停止发送(") + stamp() + Q(")"));
    ASSERT_GE(stop, 0) << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(log.events.value(stop + 1).startsWith(Q("L:记录发送结果失败原因：")) &&
                log.events.value(stop + 1).contains(Q("refused")))
        << log.events.value(stop + 1).toStdString();

    // While the store still refuses, later cycles send nothing, also after a restart of the centre.
    log.events.clear();
    dispatchAt(Today(10, 0, 30));
    EXPECT_TRUE(log.events.contains(Q("L:补记发送结果失败，本轮停止发送(") + stamp() + Q(")")))
        << log.events.join(Q("\n")).toStdString();
    EXPECT_TRUE(log.events.filter(Q("原因")).isEmpty()) << log.events.join(Q("\n")).toStdString();
    restartService();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1) << "an accepted message was submitted again";

    unrefuseHistory();
    log.events.clear();
    dispatchAt(Today(10, 1, 30));
    const QJsonArray sent = sim->sent();
    ASSERT_EQ(sent.size(), 3);
    const QString first = sent[0].toObject()[QStringLiteral("id")].toString();
    EXPECT_EQ(log.events.value(1), Q("L:补记发送结果：SysNo 1，短信ID ") + first + Q("(") + stamp() + Q(")"));
    const auto his = history();
    ASSERT_EQ(his.size(), 3u);
    EXPECT_EQ(his[0], Q("1|2|2|") + first + Q("|a【Vantelo】"));
    EXPECT_TRUE(his[1].startsWith(Q("2|2|2|")) && his[2].startsWith(Q("3|2|2|")));
    EXPECT_TRUE(waiting().empty());
}

TEST_P(Engine, AnAcceptedGroupIsBookedLaterAndNeverSentAgain) {
    account();
    queue(1, "13900000001", "P", "400001");
    queue(2, "13900000002", "P", "400001");
    start();
    refuseHistory();
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 0, 30));
    EXPECT_EQ(sim->requests().size(), 1);
    unrefuseHistory();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1) << "the group was submitted again";
    const QString id = sim->sent()[0].toObject()[QStringLiteral("id")].toString();
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|2|2|") + id + Q("|P"), Q("2|2|2|") + id + Q("|P")}));
    EXPECT_TRUE(waiting().empty());
}

TEST_P(Engine, AJournalEntryWhoseRowsAreBookedIsDroppedNotBookedTwice) {
    account();
    queue(1, "13800000001", "a");
    start();
    dispatchAt(Today(10, 0, 0));
    const auto booked = history();
    ASSERT_EQ(booked.size(), 1u);
    // As if the process died after the commit and before the entry was dropped.
    cycle::JournalEntry entry;
    entry.seq = 1;
    entry.store = cycle::Journal::StoreKey(store->connectionString());
    entry.sysNos = {1};
    entry.messageId = QStringLiteral("stale");
    entry.content = QStringLiteral("a");
    entry.signature = Q("【Vantelo】");
    QFile file(cycle::Journal::PathFor(ini->path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(cycle::JournalAddLine(entry));
    file.close();
    restartService();
    dispatchAt(Today(10, 0, 30));
    EXPECT_EQ(history(), booked);
    EXPECT_EQ(log.events.value(1), Q("L:无需补记：SysNo 1已不在待发表中(") + stamp() + Q(")"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cycle::ReadJournal(file.readAll()).pending.isEmpty());
}

// Batch settings that would select nothing, or that the store cannot compute with, are replaced
// with a warning once; good ones are used as they are.
TEST_P(Engine, UnusableBatchSettingsAreReplacedWithAWarning) {
    account();
    struct Case {
        const char* smsNum;
        const char* smsHour;
        int sent; // of 3 queued rows
        const char* warning;
    };
    const Case cases[] = {
        {"0", "72", 3, "每次提取条数设置无效(0)，改用默认值80"},
        {"-1", "72", 3, "每次提取条数设置无效(-1)，改用默认值80"},
        {"2", "0", 2, "每次提取小时数设置无效(0)，改用默认值72"},
        {"80", "-5", 3, "每次提取小时数设置无效(-5)，改用默认值72"},
        {"80", "99999999", 3, "每次提取小时数99999999超出数据库日期可计算的范围，改用8760000"},
        {"2", "100000", 2, nullptr},
    };
    qint64 sysNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.smsNum) + " / " + c.smsHour);
        store->exec({Q("DELETE FROM SMS")});
        for (int i = 0; i < 3; ++i) {
            ++sysNo;
            queue(sysNo, QByteArray("138000000").append(QByteArray::number(10 + sysNo)).constData(), "t");
        }
        ini->writeString(Q("Server"), Q("SMSNum"), Q(c.smsNum));
        ini->writeString(Q("Server"), Q("SMSHour"), Q(c.smsHour));
        restartService();
        const auto before = sim->requests().size();
        for (int cycle = 0; cycle < 2; ++cycle)
            dispatchAt(Today(10, 0, 30 * cycle));
        EXPECT_EQ(sim->requests().size() - before, c.sent + (c.sent < 3 ? qsizetype(1) : 0))
            << "the second cycle takes the rest";
        const QStringList warnings = log.events.filter(Q("设置无效")) + log.events.filter(Q("超出"));
        if (c.warning)
            EXPECT_EQ(warnings, QStringList{Q("L:") + Q(c.warning)}) << "once, not every cycle";
        else
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(Q("\n")).toStdString();
    }
}

TEST_P(Engine, PackedGroupsGoOutOnePerCycle) {
    account();
    queue(1, "13900000001", "A", "400001");
    queue(2, "13900000002", "A", "400002");
    queue(3, "13900000003", "B", "400001");
    queue(4, "13900000004", "A", "400001");
    queue(5, "13800000005", "single");
    start();
    for (int cycle = 0; cycle < 3; ++cycle)
        dispatchAt(Today(10, cycle, 0));

    QStringList groups;
    for (const auto& s : sim->sent()) {
        const QJsonObject o = s.toObject();
        groups << o[QStringLiteral("mobiles")].toVariant().toStringList().join(QLatin1Char(',')) +
                      QLatin1Char('|') + o[QStringLiteral("productid")].toString() + QLatin1Char('|') +
                      o[QStringLiteral("content")].toString();
    }
    EXPECT_EQ(
        groups,
        (QStringList{Q("13800000005|1|single【Vantelo】"), Q("13900000001,13900000002|400001|A【Vantelo】"),
                     Q("13900000003|400001|B【Vantelo】"), Q("13900000004|400001|A【Vantelo】")}));
    EXPECT_TRUE(waiting().empty());
    const auto his = history();
    ASSERT_EQ(his.size(), 5u);
    EXPECT_TRUE(his[0].startsWith(Q("1|2|2|")) && his[0].endsWith(Q("|A"))) << his[0].toStdString();
    EXPECT_TRUE(log.events.contains(Q("L:13900000001,13900000002(") +
                                    Today(10, 0, 0).toString(Q("yyyy/M/d H:mm:ss")) +
                                    Q(")提交成功400001：A【Vantelo】")));
}

TEST_P(Engine, SendingWindowEdges) {
    account();
    start();
    struct Case {
        QTime time;
        bool runs;
    };
    const Case cases[] = {{QTime(7, 59, 59), false},
                          {QTime(8, 0, 0), true},
                          {QTime(21, 59, 59), true},
                          {QTime(22, 0, 0), false}};
    // Outside the window no cycle runs, no line is logged, and the status and the summary say why.
    const QString outside = Q("不在发送时段（8点–22点）");
    for (const Case& c : cases) {
        log.events.clear();
        dispatchAt(QDateTime(QDate::currentDate(), c.time));
        EXPECT_EQ(log.events.contains(Q("S:空闲")), c.runs) << c.time.toString().toStdString();
        EXPECT_EQ(log.events.contains(Q("S:") + outside), !c.runs) << c.time.toString().toStdString();
        EXPECT_TRUE(log.events.filter(Q("L:")).isEmpty());
        EXPECT_EQ(cycle::StatusSummary(service->status()).contains(outside), !c.runs);
        EXPECT_TRUE(service->SendTimer().isActive());
    }
}

TEST_P(Engine, LogOfMoreThan2000LinesIsEmptiedAtTheStartOfACycle) {
    account();
    start();
    for (int i = 0; i < 2000; ++i)
        log.logLine(Q("x"));
    dispatchAt(Today(10, 0, 0));
    EXPECT_FALSE(log.events.contains(Q("clear")));
    log.logLine(Q("x"));
    dispatchAt(Today(10, 0, 1));
    EXPECT_TRUE(log.events.contains(Q("clear")));
}

TEST_P(Engine, InboundDefaultDialectStoresEveryRecord) {
    account();
    start();
    sim->post("/admin/inbox",
              "dialect=default&from=13800000001&content=a+b%2Bc&port=01&time=2026-12-15+10:00:00");
    sim->post("/admin/inbox",
              "dialect=default&from=13800000002&content=it%27s&port=02&time=2026-12-15+10:00:01");
    // A NUL cannot pass through the database clients: it must not cost the whole reply.
    sim->post("/admin/inbox",
              "dialect=default&from=13800000003&content=nul%00here&port=03&time=2026-12-15+10:00:02");
    RunInbound(*service);
    const auto rows =
        store->rows(Q("SELECT cellnumber, smscontent, FromCom, HandleTime FROM SMSRecv ORDER BY cellnumber"));
    EXPECT_EQ(rows, (std::vector<QString>{Q("13800000001|a b+c|01|2026-12-15 10:00:00"),
                                          Q("13800000002|it's|02|2026-12-15 10:00:01"),
                                          Q("13800000003|nul\uFFFDhere|03|2026-12-15 10:00:02")}));
    ASSERT_EQ(log.lines, 1);
    EXPECT_TRUE(log.events[0].startsWith(Q("L:13800000001[r]a b+c[r]01[r]")));
    EXPECT_TRUE(service->Timer1().isActive());

    // Nothing waiting: "-2", nothing stored, nothing logged.
    log.events.clear();
    RunInbound(*service);
    EXPECT_TRUE(log.events.isEmpty());
    EXPECT_EQ(store->rows(Q("SELECT cellnumber FROM SMSRecv")).size(), 3u);
}

TEST_P(Engine, InboundShortRecordStoresNothingOfTheReply) {
    account();
    start();
    sim->force("kind=body&base64=" +
               gateway::FormUrlEncode(
                   Q("13800000001[r]ok[r]01[r]9[r]2026-12-15 10:00:00[p]13800000002[r]short").toUtf8())
                   .toBase64());
    RunInbound(*service);
    EXPECT_TRUE(store->rows(Q("SELECT cellnumber FROM SMSRecv")).empty());
    EXPECT_EQ(log.lines, 1); // the reply's own line was written
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(service->Timer1().isActive());
}

TEST_P(Engine, InboundEnterpriseDialectStoresItems) {
    account("Tessaro", "10001;88");
    start();
    sim->post("/admin/inbox",
              "dialect=enterprise&from=13800000001&content=%E5%A5%BD%27&port=88&time=2026-12-15+10:00:00");
    sim->post("/admin/inbox",
              "dialect=enterprise&from=13800000002&content=two&port=&time=2026-12-15+10:00:02");
    RunInbound(*service);
    EXPECT_EQ(
        store->rows(Q("SELECT cellnumber, smscontent, FromCom, HandleTime FROM SMSRecv ORDER BY cellnumber")),
        (std::vector<QString>{Q("13800000001|好'||2026-12-15 10:00:00"),
                              Q("13800000002|two||2026-12-15 10:00:02")}));
    EXPECT_TRUE(log.events.isEmpty());
    EXPECT_EQ(requestBodies().last(),
              Q("enterpriseID=10001&loginName=admin&password=bf3381b74b458fa9c6452a684eb609e8"));
}

TEST_P(Engine, StopDuringAGatewayWaitHolds) {
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    start();
    sim->post("/admin/latency", "ms=400");
    QTimer::singleShot(150, [&] {
        service->StopServerClick();
        service->StartServerClick(); // a start in the middle does not begin a second cycle inside this one
        service->SendTimerTimer();
        service->StopServerClick();
    });
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(sim->requests().size(), 1) << "the cycle went on after the stop";
    EXPECT_EQ(waiting().size(), 1u);
    EXPECT_FALSE(service->SendTimer().isActive());
    EXPECT_FALSE(service->Timer1().isActive());
}

// Centres sharing a queue: what another centre holds is left to it, and what this one took is free
// again once its cycle is over. On PostgreSQL the rows are locked one by one; an SQLite store is
// taken whole, in turns. A single centre pays no heed to locks.
TEST_P(Engine, SharingCentresLeaveWhatAnotherHoldsAndFreeWhatTheyTook) {
    const bool sqlite = GetParam() == "sqlite";
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    queue(3, "10000000003", "c");           // refused: stays queued for another try
    queue(5, "13800000005", "g", "400001"); // a packed group of two
    queue(6, "13800000006", "g", "400001");
    const store::ConnectionSpec spec = store::ParseConnectionString(store->connectionString());
    // The other centre: its own session on the store, or its turn on the SQLite store's lock file.
    store::PostgresConnection otherSession;
    dispatch::QueueLockFile otherTurn(dispatch::QueueLockFile::PathFor(spec.target));
    const auto otherTakes = [&](qint64 sysNo) {
        if (sqlite) {
            QString error;
            return otherTurn.tryTake(&error) == dispatch::QueueLockFile::Turn::Taken;
        }
        store::DataSet locked;
        otherSession.select(store->dialect().lockRowsQuery({sysNo}, 1), locked);
        return locked.rowCount() == 1;
    };
    const auto otherReleases = [&](qint64 sysNo) {
        if (sqlite)
            otherTurn.release();
        else
            otherSession.execute(store->dialect().unlockRowsStatement({sysNo}));
    };
    if (!sqlite)
        otherSession.open(spec.target, 5);

    ini->writeString(QStringLiteral("Server"), QStringLiteral("ShareQueue"), QStringLiteral("1"));
    start();
    ASSERT_TRUE(otherTakes(2));
    if (!sqlite) {
        ASSERT_TRUE(otherTakes(6));
    }
    dispatchAt(Today(10, 0, 0));
    if (sqlite) {
        EXPECT_EQ(waiting().size(), 5u) << "the store is the other centre's";
        // The line names the lock file and the host and process holding it.
        EXPECT_TRUE(log.events.contains(
            Q("L:另一个短信中心正在发送，本中心等待(锁文件%1，%2 pid %3)")
                .arg(dispatch::QueueLockFile::PathFor(spec.target), QSysInfo::machineHostName())
                .arg(QCoreApplication::applicationPid())))
            << log.events.join(Q("\n")).toStdString();
        EXPECT_TRUE(sim->requests().isEmpty());
    } else {
        EXPECT_EQ(waiting(),
                  (std::vector<QString>{Q("2|0|2|NULL"), Q("3|0|1|有效号码为空"), Q("6|0|2|NULL")}));
        EXPECT_EQ(sim->requests().size(), 3) << "1, 3, and the group of 5 alone";
        EXPECT_TRUE(otherTakes(3)) << "the refused row was released after the cycle";
        otherReleases(3);
        otherReleases(6);
    }

    otherReleases(2);
    dispatchAt(Today(10, 0, 30));
    if (sqlite) {
        EXPECT_TRUE(log.events.contains(Q("L:轮到本短信中心发送(") + stamp() + Q(")")));
    }
    EXPECT_EQ(waiting(), (std::vector<QString>{sqlite ? Q("3|0|1|有效号码为空") : Q("3|0|0|有效号码为空")}));
    EXPECT_TRUE(otherTakes(3)) << "nothing stays taken after a cycle";
    EXPECT_EQ(history().size(), 4u);

    // A single centre sends what it finds, held or not.
    if (!sqlite) {
        ini->writeString(QStringLiteral("Server"), QStringLiteral("ShareQueue"), QStringLiteral("0"));
        queue(4, "13800000004", "d");
        ASSERT_TRUE(otherTakes(4));
        restartService();
        dispatchAt(Today(10, 1, 0));
        EXPECT_TRUE(waiting().empty()) << "row 4 was sent although another session holds it";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Engine, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The start itself, without a gateway.
class ServiceStart : public ::testing::Test {
protected:
    service::SmsService& make(const QByteArray& iniText) {
        QFile f(dir.filePath(QStringLiteral("s.ini")));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(iniText);
        f.close();
        // A new pool each time: an old one would go on serving the connections of its last string.
        service.reset();
        pool = std::make_unique<store::TConnectionPools>();
        service = std::make_unique<service::SmsService>(
            service::SmsService::Dependencies{*pool, http, log, clock}, settings::IniFile(f.fileName()));
        return *service;
    }
    QTemporaryDir dir;
    std::unique_ptr<store::TConnectionPools> pool;
    gateway::QtHttpSubmitter http;
    EventLog log;
    ManualClock clock{Today(10, 0, 0)};
    std::unique_ptr<service::SmsService> service;
};

TEST_F(ServiceStart, NoConnectionStringLeavesTheServiceStopped) {
    service::SmsService& s = make("");
    log.events << Q("L:old line");
    EXPECT_FALSE(s.StartServerClick());
    // The file read is named: it exists and lacks the key.
    EXPECT_EQ(log.events, (QStringList{Q("L:old line"), Q("clear"), Q("L:没有设置数据库连接！"),
                                       Q("L:设置文件%1的[Server]中没有DatabaseConnectionString")
                                           .arg(dir.filePath(QStringLiteral("s.ini")))}));
    EXPECT_FALSE(s.SendTimer().isActive());
    EXPECT_FALSE(s.Timer1().isActive());
}

TEST_F(ServiceStart, AMissingSettingsFileIsNamed) {
    pool = std::make_unique<store::TConnectionPools>();
    const QString path = dir.filePath(QStringLiteral("absent.ini"));
    service::SmsService s({*pool, http, log, clock}, settings::IniFile(path));
    EXPECT_FALSE(s.StartServerClick());
    EXPECT_EQ(log.events,
              (QStringList{Q("clear"), Q("L:没有设置数据库连接！"), Q("L:设置文件不存在：") + path}));
}

TEST_F(ServiceStart, PromptedStringIsWrittenBack) {
    service::SmsService& s = make("");
    s.setConnectionStringPrompt([] { return Q("sqlite:/tmp/none.db"); });
    EXPECT_TRUE(s.StartServerClick());
    EXPECT_EQ(s.settingsFile().readString(Q("Server"), Q("DatabaseConnectionString"), QString()),
              Q("sqlite:/tmp/none.db"));
}

TEST_F(ServiceStart, UnknownStringFails) {
    service::SmsService& s = make("[Server]\nDatabaseConnectionString=nonsense\n");
    EXPECT_FALSE(s.StartServerClick());
    EXPECT_EQ(log.events.value(1), Q("L:设置数据库连接失败！"));
    EXPECT_FALSE(s.SendTimer().isActive());
}

// Typos in the settings are said at the start, each with its key and value, and the default stands
// in; values in range are taken as written.
TEST_F(ServiceStart, UnusableSettingsAreSaidAndReplacedByTheirDefaults) {
    service::SmsService& s =
        make("[Server]\nDatabaseConnectionString=sqlite:/tmp/none.db\nStatusPort=notaport\n"
             "SummarySeconds=abc\nSendPauseMs=-3\nSendFromHour=24\nSendToHour=20\n"
             "ClaimTimeoutMinutes=0\n");
    log.events.clear();
    ASSERT_TRUE(s.StartServerClick());
    EXPECT_EQ(log.events.mid(4),
              (QStringList{Q("L:设置SendPauseMs的值无效(-3)，应为0到3600000的整数，改用默认值500"),
                           Q("L:设置SendFromHour的值无效(24)，应为0到23的整数，改用默认值8"),
                           Q("L:设置StatusPort的值无效(notaport)，应为0到65535的整数，改用默认值0"),
                           Q("L:设置SummarySeconds的值无效(abc)，应为1到86400的整数，改用默认值60"),
                           Q("L:设置ClaimTimeoutMinutes的值无效(0)，应为1到525600的整数，改用默认值10"),
                           Q("S:服务已启动")}));
    EXPECT_EQ(s.settings().sendPauseMs, 500);
    EXPECT_EQ(s.settings().sendFromHour, 8);
    EXPECT_EQ(s.settings().sendToHour, 20);
    EXPECT_EQ(s.settings().statusPort, 0);
    EXPECT_EQ(s.settings().summarySeconds, 60);
}

TEST_F(ServiceStart, TimersArmedWithMaskedStringLogged) {
    struct Case {
        const char* secNum;
        int interval;
        const char* warning;
    };
    const Case cases[] = {
        {nullptr, 20000, nullptr},
        {"300", 300000, nullptr},
        {"abc", 20000, "轮询间隔设置无效(abc)，改用默认值20秒"},
        {"0", 20000, "轮询间隔设置无效(0)，改用默认值20秒"},
        {"-5", 20000, "轮询间隔设置无效(-5)，改用默认值20秒"},
        // Past what a timer can hold: it used to overflow into a negative period and never fire.
        {"3000000", 20000, "轮询间隔设置无效(3000000)，改用默认值20秒"},
        {"700", 700000, "轮询间隔700秒超出1~600秒的范围，照此使用"},
    };
    for (const Case& c : cases) {
        QByteArray ini = "[Server]\nDatabaseConnectionString=postgresql://u:secret@127.0.0.1:1/db\n";
        if (c.secNum)
            ini += QByteArray("SecNum=") + c.secNum + "\n";
        service::SmsService& s = make(ini);
        log.events.clear();
        ASSERT_TRUE(s.StartServerClick());
        QStringList expected{Q("clear"), Q("L:数据库连接成功！"), Q("L:postgresql://u:******@127.0.0.1:1/db"),
                             Q("L:设置文件：") + dir.filePath(Q("s.ini"))};
        if (c.warning)
            expected << Q("L:") + Q(c.warning);
        expected << Q("S:服务已启动"); // 10:00, inside the sending hours
        EXPECT_EQ(log.events, expected);
        EXPECT_EQ(s.SendTimer().interval(), c.interval) << (c.secNum ? c.secNum : "absent");
        EXPECT_TRUE(s.SendTimer().isActive());
        EXPECT_EQ(s.Timer1().interval(), 60000);
        EXPECT_TRUE(s.Timer1().isActive());
        s.StopServerClick();
        EXPECT_FALSE(s.SendTimer().isActive());
        EXPECT_FALSE(s.Timer1().isActive());
    }
}

TEST_F(ServiceStart, StoreMissingThenBack) {
    const QString path = dir.filePath(QStringLiteral("later.db"));
    service::SmsService& s =
        make("[Server]\nDatabaseConnectionString=sqlite:" + path.toUtf8() + "\nSendPauseMs=0\n");
    ASSERT_TRUE(s.StartServerClick());
    test::RunDispatch(s);
    EXPECT_TRUE(log.events.contains(Q("L:数据库连接失败！重新打开软件试试呢！")));
    EXPECT_TRUE(s.SendTimer().isActive());

    test::CreateSqliteStore(path);
    log.events.clear();
    test::RunDispatch(s);
    // No account yet: the store is back, and the missing account is said once.
    ASSERT_EQ(log.events.size(), 3);
    EXPECT_EQ(log.events[0], Q("S:空闲"));
    EXPECT_TRUE(log.events[1].startsWith(Q("L:数据库连接已恢复("))) << log.events[1].toStdString();
    EXPECT_EQ(log.events[2], Q("L:没有可用的短信账号：cCtrSplr中没有comMode为120的行"));
    log.events.clear();
    test::RunDispatch(s);
    EXPECT_EQ(log.events, QStringList{Q("S:空闲")});
}

// A failure said before a Stop and Start, whose line the start cleared from the log: the store
// coming back is not announced as a recovery from something the operator cannot see.
TEST_F(ServiceStart, ARecoveryLineFollowsOnlyAFailureLineOfTheSameLog) {
    const QString path = dir.filePath(QStringLiteral("later.db"));
    service::SmsService& s =
        make("[Server]\nDatabaseConnectionString=sqlite:" + path.toUtf8() + "\nSendPauseMs=0\n");
    ASSERT_TRUE(s.StartServerClick());
    test::RunDispatch(s);
    ASSERT_TRUE(log.events.contains(Q("L:数据库连接失败！重新打开软件试试呢！")));
    s.StopServerClick();
    test::CreateSqliteStore(path);
    ASSERT_TRUE(s.StartServerClick());
    log.events.clear();
    test::RunDispatch(s);
    EXPECT_TRUE(log.events.filter(Q("已恢复")).isEmpty()) << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(log.events.filter(Q("没有可用的短信账号")).size(), 1);
}

// A store that cannot be reached or read: the reason once after the fixed line (which comes every
// cycle), the password never in it.
TEST_F(ServiceStart, TheReasonIsLoggedOnceWhileItLasts) {
    QFile garbage(dir.filePath(QStringLiteral("garbage.db")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, '\x5a'));
    garbage.close();
    auto noAccount = TestStore::Sqlite();
    noAccount->exec({Q("DROP TABLE cCtrSplr")});
    const QString missing = dir.filePath(QStringLiteral("missing.db"));
    struct Case {
        QString connection;
        QStringList firstCycle; // log lines; a line ending in "…" is matched by its beginning
        QStringList laterCycle;
    };
    const QString fixed = Q("数据库连接失败！重新打开软件试试呢！");
    const Case cases[] = {
        {Q("sqlite:") + missing,
         {fixed, Q("数据库连接失败原因：SQLite数据库文件") + missing + Q("不存在或无法访问")},
         {fixed}},
        {Q("postgresql://u:secret@127.0.0.1:1/db"),
         {fixed, Q("数据库连接失败原因：Cannot connect to PostgreSQL: connection to server at \"127.0.0.1\", "
                   "port 1 failed: Connection refused…")},
         {fixed}},
        {Q("host=127.0.0.1 port=1 dbname=db user=u password='se cret'"),
         {fixed, Q("数据库连接失败原因：Cannot connect to PostgreSQL: connection to server at \"127.0.0.1\", "
                   "port 1 failed…")},
         {fixed}},
        {Q("Driver=FreeTDS;Server=127.0.0.1;Port=1;Database=db;UID=sa;PWD=secret"),
         {fixed, Q("数据库连接失败原因：Cannot connect: …")},
         {fixed}},
        {Q("Provider=SQLOLEDB;Data Source=127.0.0.1,1;Initial Catalog=db;User ID=sa;Password=secret"),
         {fixed, Q("数据库连接失败原因：Cannot connect: …")},
         {fixed}},
        {Q("sqlite:") + garbage.fileName(), {Q("读取短信账号失败：file is not a database…")}, {}},
        {noAccount->connectionString(), {Q("读取短信账号失败：no such table: cCtrSplr…")}, {}},
    };
    for (const Case& c : cases) {
        service::SmsService& s = make("[Server]\nDatabaseConnectionString=" + c.connection.toUtf8() + "\n");
        ASSERT_TRUE(s.StartServerClick());
        for (const QStringList& expected : {c.firstCycle, c.laterCycle, c.laterCycle}) {
            log.events.clear();
            test::RunDispatch(s);
            QStringList lines;
            for (const QString& event : log.events)
                if (event.startsWith(Q("L:")))
                    lines << event.mid(2);
            ASSERT_EQ(lines.size(), expected.size()) << c.connection.toStdString() << "\n"
                                                     << lines.join(Q("\n")).toStdString();
            for (int i = 0; i < lines.size(); ++i) {
                EXPECT_FALSE(lines[i].contains(Q("secret")) || lines[i].contains(Q("se cret")))
                    << lines[i].toStdString();
                if (expected[i].endsWith(QChar(0x2026)))
                    EXPECT_TRUE(lines[i].startsWith(expected[i].chopped(1))) << lines[i].toStdString() << "\n"
                                                                             << expected[i].toStdString();
                else
                    EXPECT_EQ(lines[i], expected[i]);
            }
        }
        s.StopServerClick();
    }
}
