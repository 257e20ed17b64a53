// Centres sharing one PostgreSQL queue: the row locks of one centre, and two centres draining a
// queue together against the gateway simulator.
#include "dispatch/RowClaim.h"
#include "store/ConnectionString.h"
#include "store/PostgresConnection.h"
#include "store/SqlDialect.h"
#include "support/RecordingLog.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

store::DataSet Rows(const QList<qint64>& sysNos) {
    QVector<QVector<QVariant>> rows;
    for (qint64 sysNo : sysNos)
        rows.push_back({QVariant(sysNo)});
    store::DataSet data;
    data.open({Q("SysNo")}, rows);
    return data;
}

QList<qint64> SysNos(const store::DataSet& data) {
    QList<qint64> ids;
    for (int row = 0; row < data.rowCount(); ++row)
        ids << data.value(row, Q("SysNo")).toLongLong();
    return ids;
}

} // namespace

// At most the limit of what nobody else holds, in order; a row booked meanwhile (gone from the
// queue) is not taken; a row whose booking failed stays locked after the others are released.
TEST(RowClaim, TakesTheFreeRowsStillQueuedAndReleasesAllButTheKeptOnes) {
    auto store = test::TestStore::Postgres();
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    for (int i = 1; i <= 4; ++i)
        store->queue(i, Q("1380000000%1").arg(i), Q("m"), now, 0, Q("NULL"), Q("2"));
    store::PostgresConnection other;
    other.open(store::ParseConnectionString(store->connectionString()).target, 5);
    const store::SqlDialect& sql = store->dialect();
    const auto otherTakes = [&](qint64 sysNo) {
        store::DataSet locked;
        other.select(sql.lockRowsQuery({sysNo}, 1), locked);
        if (locked.rowCount() == 1)
            other.execute(sql.unlockRowsStatement({sysNo}));
        return locked.rowCount() == 1;
    };
    store::DataSet held; // the other centre's row
    other.select(sql.lockRowsQuery({2}, 1), held);
    ASSERT_EQ(SysNos(held), QList<qint64>{2});

    test::RecordingLog log;
    dispatch::RowClaim claim(store->db(), log);
    claim.setCentre({Q("A"), 10, [](const QString&) { return false; }});
    const QDateTime at = QDateTime::currentDateTime();
    store::DataSet rows = Rows({1, 2, 3, 4});
    QString error;
    ASSERT_TRUE(claim.take(rows, 2, at, &error)) << error.toStdString();
    EXPECT_EQ(SysNos(rows), (QList<qint64>{1, 3}));
    EXPECT_FALSE(otherTakes(1));
    EXPECT_FALSE(otherTakes(3));
    EXPECT_TRUE(otherTakes(4)) << "a row past the limit was locked";

    // 99 is no longer queued: locked, read again, left out.
    rows = Rows({99, 4});
    ASSERT_TRUE(claim.take(rows, 5, at, &error));
    EXPECT_EQ(SysNos(rows), (QList<qint64>{4}));
    EXPECT_TRUE(otherTakes(1)) << "taking again released what the claim held before";

    claim.keep(4);
    claim.release();
    EXPECT_FALSE(otherTakes(4)) << "a kept row was released";
    EXPECT_TRUE(otherTakes(99));
    EXPECT_TRUE(otherTakes(3));

    // The kept row claimed again by the same session (its booking did not run, so it is queued)
    // is free for others once that pass releases it: the lock was not counted twice.
    rows = Rows({4});
    ASSERT_TRUE(claim.take(rows, 1, at, &error));
    EXPECT_EQ(SysNos(rows), QList<qint64>{4});
    claim.release();
    EXPECT_TRUE(otherTakes(4)) << "still held after the release";

    // A centre's own lock: gone for the others while nobody holds it, taken by one session only.
    const auto gone = [&] {
        store::DataSet data;
        store->db().OpenDataSet(data, sql.centreGoneQuery(-7));
        return data.value(0, Q("gone")).toInt();
    };
    EXPECT_EQ(gone(), 1);
    store::DataSet taken;
    other.select(sql.centreLockQuery(-7), taken);
    ASSERT_EQ(taken.value(0, Q("taken")).toInt(), 1);
    other.select(sql.centreLockQuery(-7), taken);
    EXPECT_EQ(taken.value(0, Q("taken")).toInt(), 1) << "held already counts, without a second take";
    EXPECT_EQ(gone(), 0);
    store->db().OpenDataSet(taken, sql.centreLockQuery(-7));
    EXPECT_EQ(taken.value(0, Q("taken")).toInt(), 0) << "another session's";
    other.execute(sql.centreUnlockStatement(-7));
    EXPECT_EQ(gone(), 1) << "one release frees it";
}

// Two headless centres with ShareQueue on drain one queue; every row goes out exactly once and
// each centre sends part of it.
TEST(TwoCentres, DrainOneQueueWithoutSendingAnyRowTwice) {
    auto store = test::TestStore::Postgres();
    if (!store)
        GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    constexpr int kRows = 3000;
    test::SimProcess sim;
    store->exec(
        {Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, "
           "userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
             .arg(sim.url("/sms/send"), sim.url("/sms/inbox")),
         Q("INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) "
           "SELECT g, '139' || lpad(g::text, 8, '0'), 'code ' || g, localtimestamp, 0, NULL, 2 "
           "FROM generate_series(1, %1) AS g")
             .arg(kRows)});

    QTemporaryDir dir;
    struct Centre {
        QProcess process;
        QByteArray out;
    };
    Centre centres[2];
    for (int i = 0; i < 2; ++i) {
        const QString folder = dir.filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile ini(folder + Q("/smscenter.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(("[Server]\nDatabaseConnectionString=" + store->connectionString() +
                   "\nSecNum=1\nSMSNum=500\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\nShareQueue=1\n")
                      .toUtf8());
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(Q("XDG_RUNTIME_DIR"), folder); // each its own single-instance lock
        env.remove(Q("RUNTIME_DIRECTORY"));
        centres[i].process.setProcessEnvironment(env);
        // Into a file: a pipe nobody reads while the test waits would stop the centre when full.
        centres[i].process.setStandardOutputFile(folder + Q("/out.txt"));
        centres[i].process.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini.fileName()});
    }

    QElapsedTimer took;
    took.start();
    while (took.elapsed() < 90000 && !store->rows(Q("SELECT SysNo FROM SMS LIMIT 1")).empty())
        QThread::msleep(200);
    for (Centre& c : centres) {
        c.process.terminate();
        EXPECT_TRUE(c.process.waitForFinished(15000));
    }
    for (int i = 0; i < 2; ++i) {
        QFile out(dir.filePath(QString::number(i) + Q("/out.txt")));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        centres[i].out = out.readAll();
    }
    EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMS LIMIT 1")).empty()) << "not drained in 90 s";

    const QJsonArray sent = sim.sent();
    QSet<QString> numbers;
    for (const QJsonValue& message : sent)
        numbers.insert(message.toObject()[Q("mobiles")].toArray().first().toString());
    EXPECT_EQ(sent.size(), kRows) << "messages accepted twice: " << sent.size() - numbers.size();
    EXPECT_EQ(numbers.size(), kRows);
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")),
              (std::vector<QString>{QString::number(kRows)}));
    int share[2];
    for (int i = 0; i < 2; ++i) {
        share[i] = int(centres[i].out.count(Q(")提交成功1：").toUtf8()));
        EXPECT_GT(share[i], 0) << "centre " << i << " sent nothing";
    }
    EXPECT_EQ(share[0] + share[1], kRows);
    std::printf("two centres: %d + %d rows in %.1f s\n", share[0], share[1], double(took.elapsed()) / 1000);
}
