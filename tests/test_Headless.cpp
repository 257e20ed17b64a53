// smscenter --headless as a process: the single-instance guard and a clean stop on SIGTERM.
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

bool WaitForOutput(QProcess& p, QByteArray& seen, const QByteArray& text, int ms) {
    for (int waited = 0; waited < ms && !seen.contains(text); waited += 50) {
        p.waitForReadyRead(50);
        seen += p.readAllStandardOutput();
    }
    return seen.contains(text);
}

} // namespace

TEST(Headless, SecondCopyRefusedAndSigtermStopsBetweenBatches) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=700");
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    store->exec({Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                   "CtryCity, userCode) "
                   "VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                     .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
    for (int i = 1; i <= 3; ++i)
        store->queue(i, Q("1380000000%1").arg(i), Q("m%1").arg(i), now, 0, Q("NULL"), Q("2"));

    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("[Server]\nDatabaseConnectionString=" + store->connectionString() +
             "\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n")
                .toUtf8());
    f.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path()); // our own lock, apart from any other running copy
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(first, out, Q(")提交内容：m1").toUtf8(), 10000)) << out.toStdString();

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
              Q("短信中心已经运行，不能同时打开多个服务！！！"));

    // The first row waits for the gateway now: the stop lets it be booked, then nothing more.
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(10000));
    out += first.readAllStandardOutput();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(Q(")提交成功1：m1").toUtf8())) << out.toStdString();
    EXPECT_EQ(sim.requests().size(), 1);
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis")), (std::vector<QString>{Q("1|2")}));
    EXPECT_EQ(store->rows(Q("SELECT SysNo, RetryCount FROM SMS ORDER BY SysNo")),
              (std::vector<QString>{Q("2|2"), Q("3|2")}));
}
