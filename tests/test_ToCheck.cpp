// The list of what the operator must check with the gateway: an acknowledgement covers what was
// shown and nothing added since, a full disk loses no item, and the command line reads the list
// the service writes or says it cannot find it.
#include "app/StatusServer.h"
#include "cycle/CheckList.h"
#include "cycle/Journal.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/PendingBookings.h"
#include "inbound/InboxAnswerFile.h"
#include "support/EngineFixture.h"
#include "support/FullDisk.h"
#include "support/QStringPrinter.h"
#include "support/RecordingLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace smsc;
using cycle::CheckItem;
using cycle::CheckList;

namespace {

using test::Q;
using test::Today;
using test::RunInbound;
using test::WaitForCycles;

CheckItem Rows(QList<qint64> sysNos) {
    return {sysNos, Q("138****0001"), QDateTime(QDate(2026, 12, 18), QTime(21, 59, 0)), Q("centre"),
            Q("短信中心在请求发出后、得到回复前停止")};
}

QList<QList<qint64>> Listed(const QList<CheckItem>& items) {
    QList<QList<qint64>> rows;
    for (const CheckItem& item : items)
        rows << item.sysNos;
    return rows;
}

} // namespace

// A row added after the list was shown stays when what was shown is acknowledged, whoever reads
// the file; numbering goes on past what was acknowledged; a list of an earlier version (no
// numbers, "checked" meaning everything before it) reads as it did.
TEST(CheckList, AnAcknowledgementCoversOnlyWhatWasShown) {
    QTemporaryDir dir;
    CheckList list(dir.filePath(Q("smscenter.to-check")));
    ASSERT_EQ(list.add(Rows({1})), QString());
    const qint64 shown = CheckList::MarkOf(list.unchecked());
    ASSERT_EQ(list.add(Rows({2, 3})), QString());
    ASSERT_EQ(list.add({{}, {}, QDateTime::currentDateTime(), Q("centre"), Q("收件箱回复HTTP 502")}), QString());

    QString error;
    const CheckList::Acknowledged done = list.acknowledge({Q("tester"), QDateTime::currentDateTime()}, shown, &error);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(done.rows, 1);
    EXPECT_EQ(done.rowsLeft, 2);
    EXPECT_EQ(done.inboxLeft, 1);
    EXPECT_EQ(Listed(list.unchecked()), (QList<QList<qint64>>{{2, 3}, {}}));
    CheckList reader(list.path());
    reader.refresh();
    EXPECT_EQ(reader.unchecked(), list.unchecked());
    EXPECT_EQ(reader.lastChecked().by, Q("tester"));

    // The rest acknowledged; the next item is numbered after everything given so far.
    const qint64 all = CheckList::MarkOf(list.unchecked());
    list.acknowledge({Q("tester"), QDateTime::currentDateTime()}, all, &error);
    EXPECT_TRUE(list.unchecked().isEmpty());
    ASSERT_EQ(list.add(Rows({4})), QString());
    EXPECT_GT(list.unchecked().constFirst().seq, all);

    // Written by an earlier version.
    QFile old(dir.filePath(Q("old.to-check")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(R"({"rows":["7"],"cells":"","at":"2026-12-17T10:00:00","centre":"c","why":"w"})"
              "\n"
              R"({"checked":"2026-12-17T11:00:00","by":"ops"})"
              "\n"
              R"({"rows":["8"],"cells":"","at":"2026-12-17T12:00:00","centre":"c","why":"w"})"
              "\n");
    old.close();
    CheckList earlier(old.fileName());
    earlier.refresh();
    EXPECT_EQ(Listed(earlier.unchecked()), (QList<QList<qint64>>{{8}}));
    const qint64 mark = CheckList::MarkOf(earlier.unchecked());
    EXPECT_GT(mark, 0);
    ASSERT_EQ(earlier.add(Rows({9})), QString());
    earlier.acknowledge({Q("tester"), QDateTime::currentDateTime()}, mark, &error);
    EXPECT_EQ(Listed(earlier.unchecked()), (QList<QList<qint64>>{{9}}));
}

// A full disk cuts an item's line short: the item is kept and listed, and written whole with the
// next one after the torn line was cut off, both readable by another program. A line that cannot
// be read is said, not dropped in silence.
TEST(CheckList, AnItemCutShortByAFullDiskIsWrittenWithTheNext) {
    QTemporaryDir dir;
    CheckList list(dir.filePath(Q("smscenter.to-check")));
    ASSERT_EQ(list.add(Rows({1})), QString());
    const qint64 whole = QFileInfo(list.path()).size();
    QString error;
    test::OnAFullDisk(whole + 20, [&] { error = list.add(Rows({2})); });
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(Listed(list.unchecked()), (QList<QList<qint64>>{{1}, {2}})) << "kept in the program";

    // Another writer's torn line, as a crash during a full disk leaves it.
    QFile file(list.path());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(R"({"rows":["5"],"cel)");
    file.close();
    ASSERT_EQ(list.add(Rows({3})), QString());
    EXPECT_TRUE(list.takeSaid().join(Q("\n")).contains(Q("最后一行没有写完")));
    CheckList reader(list.path());
    reader.refresh();
    EXPECT_EQ(Listed(reader.unchecked()), (QList<QList<qint64>>{{1}, {2}, {3}}));
    EXPECT_TRUE(reader.takeSaid().isEmpty()) << "every line whole";

    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("not a record\n");
    file.close();
    reader.refresh();
    EXPECT_TRUE(reader.takeSaid().join(Q("\n")).contains(Q("1行无法读取"))) << "said, not dropped";
}

// The command line: --to-check gives the list's mark and --checked without one acknowledges what
// it listed, refusing while items were added since; --checked MARK takes exactly those. Without
// the service's list where it looks, it says so and where it looked, never that nothing is left.
TEST(CheckListCommand, ChecksWhatWasListedAndSaysWhenItFindsNoList) {
    QTemporaryDir dir;
    const QString ini = dir.filePath(Q("smscenter.ini"));
    const auto run = [&ini](const QStringList& args, QString* out = nullptr) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(Q("STATE_DIRECTORY"));
        p.setProcessEnvironment(env);
        p.start(Q(SMSC_CENTER_PATH), args + QStringList{Q("--config"), ini});
        EXPECT_TRUE(p.waitForFinished(10000));
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        return p.exitCode();
    };
    QString said;
    EXPECT_EQ(run({Q("--to-check")}, &said), 1);
    EXPECT_TRUE(said.contains(Q("没有找到服务的待核对清单"))) << said.toStdString();
    EXPECT_TRUE(said.contains(dir.filePath(Q("smscenter.to-check")))) << "where it looked";
    EXPECT_FALSE(said.contains(Q("没有待向网关核对的短信")));
    EXPECT_EQ(run({Q("--checked")}, &said), 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(Q("smscenter.to-check")))) << "no list of its own";

    CheckList list(CheckList::PathFor(ini));
    ASSERT_EQ(list.add(Rows({1})), QString());
    EXPECT_EQ(run({Q("--to-check")}, &said), 0);
    const qint64 mark = CheckList::MarkOf(list.unchecked());
    EXPECT_TRUE(said.contains(Q("smscenter --checked %1").arg(mark))) << said.toStdString();
    ASSERT_EQ(list.add(Rows({2})), QString()); // booked after the listing

    EXPECT_EQ(run({Q("--checked")}, &said), 1);
    EXPECT_TRUE(said.contains(Q("1项在上次列出之后才加入"))) << said.toStdString();
    list.refresh();
    EXPECT_EQ(Listed(list.unchecked()), (QList<QList<qint64>>{{1}, {2}})) << "nothing acknowledged";

    EXPECT_EQ(run({Q("--checked"), QString::number(mark)}, &said), 0);
    EXPECT_TRUE(said.contains(Q("已向网关核对1条发送结果不明的短信"))) << said.toStdString();
    EXPECT_TRUE(said.contains(Q("列出之后新加入的1条发送结果不明的短信"))) << said.toStdString();
    list.refresh();
    EXPECT_EQ(Listed(list.unchecked()), (QList<QList<qint64>>{{2}}));
}

namespace {

class ToldAtStart : public test::Engine {
protected:
    // What a centre killed with the request of each row out leaves in its journal.
    void leaveIntents(const QList<qint64>& sysNos, const QDateTime& at) {
        cycle::Journal journal(cycle::Journal::PathFor(ini->path()));
        test::RecordingLog sink;
        journal.pending({}, sink);
        for (qint64 sysNo : sysNos) {
            cycle::JournalEntry intent;
            intent.store = cycle::Journal::StoreKey(store->connectionString());
            intent.sysNos = {sysNo};
            intent.intent = true;
            intent.at = at;
            journal.add(intent, sink);
        }
    }
};

} // namespace

// Restarted at 23:00, outside the sending hours, after a kill at 21:59 with a request out: within
// moments, not at 08:00, the row is booked of unknown fate, listed with the time its request went
// out, counted, and the page, /health and the log say so. Nothing is sent. A row booked and listed
// by the run that was killed before its log line is named now.
TEST_P(ToldAtStart, WhatAKillLeftIsToldAtStartWhateverTheHours) {
    account();
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    queue(3, "13800000003", "c");
    const QDateTime out = Today(21, 59, 0);
    leaveIntents({1, 3}, out);
    // Row 3 was booked and listed; the kill came before the line that names it.
    store->exec({Q("INSERT INTO SMSHis (SysNo, CellNumber, SMSContent, Status, RetryCount, SendStatus) "
                   "SELECT SysNo, CellNumber, SMSContent, -1, -1, ") +
                     store::SqlLiteral(dispatch::UnknownFateMessage()) + Q(" FROM SMS WHERE SysNo = 3"),
                 Q("DELETE FROM SMS WHERE SysNo = 3")});
    cycle::CheckList list(cycle::CheckList::PathFor(ini->path()));
    ASSERT_EQ(list.add({{3}, Q("138****0003"), out, Q("centre"), dispatch::KilledWithRequestOut()}), QString());

    clock.set(Today(23, 0, 0));
    start();
    QElapsedTimer waited;
    waited.start();
    while (service->status().rowsToCheck() < 2 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    WaitForCycles(*service, 10000);

    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status, RetryCount, SendStatus FROM SMSHis WHERE SysNo = 1")),
              std::vector<QString>{Q("1|-1|-1|") + dispatch::UnknownFateMessage()});
    EXPECT_EQ(waiting(), std::vector<QString>{Q("2|0|2|NULL")}) << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(sim->requests().size(), 0);
    const QList<cycle::CheckItem> items = service->status().toCheck;
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1].sysNos, QList<qint64>{1});
    EXPECT_EQ(items[1].at, out) << "the request's time, not the booking's";
    EXPECT_TRUE(cycle::MetricsText(service->status()).contains("\nsmscenter_unknown_fate_rows 2\n"));
    app::StatusServer server(*service);
    const QByteArray health = server.respond("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", Q("127.0.0.1"));
    EXPECT_TRUE(health.contains(cycle::UnknownFateProblem(2).toUtf8())) << health.toStdString();
    for (const char* sysNo : {"1", "3"})
        EXPECT_EQ(log.events.filter(Q("SysNo %1已作为失败移入SMSHis，不再重发").arg(Q(sysNo))).size(), 1)
            << sysNo << "\n" << log.events.join(Q("\n")).toStdString();
}

// An inbox fetch whose centre ended while its request was still connecting asked nothing: no alarm
// at the next start. One whose request had left may have had replies handed out: said, listed, and
// the first good fetch after a restart says they still need checking.
TEST_P(ToldAtStart, AnInboxFetchEndedBeforeItsFirstByteIsNoAlarm) {
    account();
    const QString journal = cycle::Journal::PathFor(ini->path(), Q(".inbound-journal"));
    const QString entryStore = cycle::Journal::EntryStore(cycle::Journal::StoreKeys(store->connectionString()));
    const QString alarm = Q("网关可能已交出短信");
    {
        inbound::InboxAnswerFile answer(journal);
        answer.begin(entryStore, false, Q("2026-12-18 21:59:00"));
    }
    start();
    ASSERT_TRUE(RunInbound(*service, 10000));
    EXPECT_EQ(service->status().inboxToCheck(), 0);
    EXPECT_EQ(log.events.filter(alarm).size(), 0) << log.events.join(Q("\n")).toStdString();
    EXPECT_FALSE(inbound::InboxAnswerFile(journal).left().has_value()) << "the file goes";

    {
        inbound::InboxAnswerFile answer(journal);
        answer.begin(entryStore, false, Q("2026-12-18 21:59:00"));
        ASSERT_TRUE(answer.issued());
    }
    restartService();
    ASSERT_TRUE(RunInbound(*service, 10000));
    EXPECT_EQ(service->status().inboxToCheck(), 1);
    EXPECT_EQ(log.events.filter(alarm).size(), 1) << log.events.join(Q("\n")).toStdString();

    // The next run's first good fetch repeats it.
    restartService();
    ASSERT_TRUE(RunInbound(*service, 10000));
    EXPECT_EQ(log.events.filter(Q("接收短信已恢复；此前网关可能已交出而本中心未收到的短信仍须向网关核对")).size(), 1)
        << log.events.join(Q("\n")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ToldAtStart, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
