// The two database operations: what they give back, and which connections they keep.
#include "core/Error.h"
#include "store/ConnectionPools.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "support/ScriptedConnection.h"
#include "support/TestStore.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::store;
using smsc::test::ConnectionLog;
using smsc::test::ScriptedConnection;

namespace {

// Every test runs against its own SQLite file. The pool builds its connections through a factory
// that hands out ScriptedConnection objects, all writing to one shared log, so a test can script a
// failure on `last`, call DbOperations, and then read from the log and the pool what became of the
// connection.
class DbOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString path = dir.filePath(QStringLiteral("ops.db"));
        smsc::test::CreateSqliteStore(path);
        TConnectionPools::Options options;
        options.factory = [this](const ConnectionSpec&) {
            auto c = std::make_unique<ScriptedConnection>(log);
            // Taken before the unique_ptr is handed over. Each new connection overwrites it, so
            // after a reconnect `last` names the replacement.
            last = c.get();
            return c;
        };
        pool = std::make_unique<TConnectionPools>(options);
        pool->SetConnectionString(QStringLiteral("sqlite:") + path);
        db = std::make_unique<DbOperations>(*pool);
        // Open the first connection so the test can script it.
        DataSet warmUp;
        // The pool connects on demand; without this first query `last` would still be null when a
        // test scripts it. It also accounts for the 1 in the later `log->opened` checks.
        db->OpenDataSet(warmUp, QStringLiteral("SELECT 1 AS one"));
        ASSERT_TRUE(warmUp.isOpen());
    }

    // Reads through the same pool as the code under test, so it may open a connection if the last
    // one was discarded. The rows live in a file, so the count holds across connections.
    int countSms() {
        DataSet data;
        db->OpenDataSet(data, QStringLiteral("SELECT count(*) AS n FROM SMS"));
        return data.value(0, QStringLiteral("n")).toInt();
    }

    // Destruction runs in reverse order: the operations go before the pool they refer to, and the
    // directory is removed last, after the connections to the file in it.
    QTemporaryDir dir;
    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
    // Not owned. Once the pool has discarded the connection, leave this alone until the factory
    // has run again.
    ScriptedConnection* last = nullptr;
    std::unique_ptr<TConnectionPools> pool;
    std::unique_ptr<DbOperations> db;
};

const QString kInsert = QStringLiteral("INSERT INTO SMS (SysNo, CellNumber) VALUES (1, '13800000000')");

} // namespace

TEST(LostConnectionTest, RecognisesEachTextInAnyLetterCase) {
    const char* lost[] = {"[DBNETLIB][ConnectionWrite (send()).]General network error",
                          "网络错误",
                          "连接失败",
                          "通讯链接失败",
                          "连接不再可用",
                          "未知令牌",
                          "对象不存在",
                          "服务不可用",
                          "Connection no longer available",
                          "unknown token received",
                          "Communication link failure"};
    for (const char* text : lost)
        EXPECT_TRUE(IsLostConnectionMessage(QString::fromUtf8(text))) << text;
    // Ordinary SQL errors, and an error with no text, must not pass for a lost connection, or each
    // mistyped statement would cost a reconnect.
    const char* kept[] = {"no such column: Foo", "syntax error", "UNIQUE constraint failed", ""};
    for (const char* text : kept)
        EXPECT_FALSE(IsLostConnectionMessage(QString::fromUtf8(text))) << text;
}

TEST_F(DbOperationsTest, FailingSelectClosesTheDatasetAndKeepsTheConnection) {
    DataSet data;
    db->OpenDataSet(data, QStringLiteral("SELECT 1 AS one"));
    ASSERT_TRUE(data.isOpen());
    // Reuses a dataset that is already open: after the failure it must be closed, not still
    // showing the row of the first query.
    db->OpenDataSet(data, QStringLiteral("SELECT NoSuchColumn FROM SMS"));
    EXPECT_FALSE(data.isOpen());
    EXPECT_EQ(pool->connectionCount(), 1);
    EXPECT_EQ(log->opened, 1);
}

TEST_F(DbOperationsTest, LostSelectDiscardsTheConnectionAndIsAskedOnAnother) {
    last->failWith = QStringLiteral("对象名 'SMS' 不存在。");
    DataSet data;
    db->OpenDataSet(data, QStringLiteral("SELECT * FROM SMS"));
    EXPECT_TRUE(data.isOpen());
    EXPECT_EQ(log->closed, 1);
    // One from the warm-up and one for the second attempt, which succeeds because the failure was
    // scripted on the first connection only.
    EXPECT_EQ(log->opened, 2);
    EXPECT_EQ(pool->connectionCount(), 1);

    // On a held session it is not: the session's locks went with it, and its caller must know.
    db->hold();
    last->failWith = QStringLiteral("对象名 'SMS' 不存在。");
    db->OpenDataSet(data, QStringLiteral("SELECT * FROM SMS"));
    EXPECT_FALSE(data.isOpen());
    EXPECT_FALSE(db->holding());
    // Still 2: no second attempt was made. The hold has ended by itself, so no releaseHeld() is
    // needed here.
    EXPECT_EQ(log->opened, 2);
    EXPECT_EQ(pool->connectionCount(), 0);
}

TEST_F(DbOperationsTest, LostBatchDiscardsWithoutRollbackAndReportsTheMessages) {
    last->failWith = QStringLiteral("[Microsoft][ODBC SQL Server Driver][DBNETLIB]General network error.");
    QString error;
    db->ExecuteSql(SqlBatch{{kInsert}}, error);
    EXPECT_EQ(error.toStdString(),
              "错误描述:[Microsoft][ODBC SQL Server Driver][DBNETLIB]General network error.\r\n");
    // Unlike a lost select, the batch is not run again: no connection is left, and the count,
    // taken on a fresh one, finds no row.
    EXPECT_EQ(pool->connectionCount(), 0);
    EXPECT_EQ(countSms(), 0);
}

TEST_F(DbOperationsTest, WarningRollsTheBatchBack) {
    // The insert itself is valid; the warning alone makes the batch count as failed. The
    // connection is kept, as the count of 1 below shows.
    last->warning = QStringLiteral("Warning: Null value is eliminated by an aggregate");
    QString error;
    db->ExecuteSql(SqlBatch{{kInsert}}, error);
    EXPECT_EQ(error.toStdString(), "执行失败:错误描述:Warning: Null value is eliminated by an aggregate\r\n");
    last->warning.clear();
    EXPECT_EQ(countSms(), 0);
    EXPECT_EQ(pool->connectionCount(), 1);

    // `error` still holds the text of the failed batch, so finding it empty afterwards shows that
    // a success clears it.
    db->ExecuteSql(SqlBatch{{kInsert}}, error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(countSms(), 1);
}

TEST_F(DbOperationsTest, TransactionLeftOpenByAnEarlierUseIsRolledBackFirst) {
    // Stands for an earlier user who returned the connection in mid-transaction. Row 1 must vanish
    // before the batch adds row 2: the count is then 1, where joining the open transaction would
    // give 2.
    last->beginTransaction();
    last->execute(kInsert);
    QString error;
    db->ExecuteSql(
        SqlBatch{{QStringLiteral("INSERT INTO SMS (SysNo, CellNumber) VALUES (2, '13800000000')")}}, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(countSms(), 1);
}

TEST_F(DbOperationsTest, PoolErrorsRaiseBeforeTheDatasetIsTouched) {
    DataSet data;
    db->OpenDataSet(data, QStringLiteral("SELECT 1 AS one"));
    ASSERT_TRUE(data.isOpen());
    TPRemoteConnection* held = pool->LockConnection(); // the only open connection is busy
    // The directory does not exist, so a new connection cannot be opened either, and the pool has
    // nothing to give.
    pool->SetConnectionString(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("nowhere/x.db")));
    try {
        db->OpenDataSet(data, QStringLiteral("SELECT 2 AS two"));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().toStdString(), "Unable to lock Connection");
    }
    EXPECT_TRUE(data.isOpen());
    // The old row is still readable because the error came before the dataset was closed. The
    // column was named `one`, so the lookup ignores letter case.
    EXPECT_EQ(data.value(0, QStringLiteral("ONE")).toInt(), 1);
    QString error = QStringLiteral("stale");
    EXPECT_THROW(db->ExecuteSql(SqlBatch{{kInsert}}, error), Error);
    pool->UnlockConnection(held, false);
}

// A session the cycles hold can be found closed; a booking on it ran nothing, and the cycles must
// not take that for a commit.
TEST_F(DbOperationsTest, ABatchOnAClosedConnectionIsAFailureWhenAsked) {
    db->hold();
    // Closed behind the back of the hold, which still points the operations at this session.
    last->close();
    QString error;
    db->ExecuteSql(SqlBatch{{kInsert}}, error, true);
    EXPECT_FALSE(error.isEmpty());
    // Without the third argument the same batch leaves `error` empty although nothing ran, so a
    // caller that needs proof of a commit has to pass true.
    db->ExecuteSql(SqlBatch{{kInsert}}, error);
    EXPECT_TRUE(error.isEmpty()) << "as the operation itself has it";
    // Ends the hold first, so that the count is not asked on the closed session.
    db->releaseHeld();
    EXPECT_EQ(countSms(), 0);
}
