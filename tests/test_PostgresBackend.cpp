// The PostgreSQL client against the real test server.
#include "core/Error.h"
#include "store/DataSet.h"
#include "store/PostgresConnection.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QElapsedTimer>
#include <csignal>

#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::store;
using smsc::test::TestStore;

namespace {

class PostgresBackend : public ::testing::Test {
protected:
    void SetUp() override {
        store = TestStore::Postgres();
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    }
    std::unique_ptr<TestStore> store;
};

} // namespace

TEST_F(PostgresBackend, WarningsAreProviderMessagesAndRollTheBatchBack) {
    QString error;
    store->db().ExecuteSql(
        SqlBatch{{QStringLiteral("INSERT INTO SMS (SysNo, CellNumber) VALUES (1, '13800000000')"),
                  QStringLiteral("DO $$ BEGIN RAISE WARNING 'careful'; END $$")}},
        error);
    EXPECT_EQ(error.toStdString(), "执行失败:错误描述:WARNING:  careful\r\n");
    EXPECT_TRUE(store->rows(QStringLiteral("SELECT SysNo FROM SMS")).empty());
}

// A server that stops answering (its backend process stopped) holds a statement no longer than the
// command time-out and a little more; the connection is given up with it.
TEST_F(PostgresBackend, AServerThatStopsAnsweringIsGivenUp) {
    PostgresConnection c;
    c.setCommandTimeout(1);
    c.open(store->connectionString(), 5);
    DataSet data;
    c.select(QStringLiteral("SELECT pg_backend_pid() AS pid"), data);
    const pid_t backend = pid_t(data.value(0, QStringLiteral("pid")).toInt());
    ASSERT_EQ(::kill(backend, SIGSTOP), 0) << "the test signals the server's backend (run as root)";
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(c.execute(QStringLiteral("SELECT 1")), Error);
    const qint64 took = timer.elapsed();
    ::kill(backend, SIGCONT);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, (1 + PostgresConnection::kAnswerGrace.count() + 3) * 1000);
    EXPECT_FALSE(c.isOpen());
    ASSERT_FALSE(c.providerMessages().isEmpty());
    EXPECT_TRUE(
        c.providerMessages().last().startsWith(QStringLiteral("no answer from the PostgreSQL server")));
}

// connect_timeout bounds a server that accepts and never answers.
TEST(PostgresSilentServer, ConnectingGivesUpWithinTheLoginTimeout) {
    test::SilentServer silent;
    PostgresConnection c;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(c.open(QStringLiteral("postgresql://u:x@127.0.0.1:%1/db").arg(silent.port()), 2), Error);
    EXPECT_LT(timer.elapsed(), 6000);
}

TEST_F(PostgresBackend, ErrorInALaterStatementOfOneTextIsNotMissed) {
    PostgresConnection c;
    c.open(store->connectionString(), 5);
    c.beginTransaction();
    EXPECT_THROW(c.execute(QStringLiteral("INSERT INTO SMS (SysNo) VALUES (1); SELECT nosuch FROM SMS; "
                                          "INSERT INTO SMS (SysNo) VALUES (2)")),
                 Error);
    ASSERT_EQ(c.providerMessages().size(), 1);
    EXPECT_TRUE(c.providerMessages()[0].contains(QStringLiteral("nosuch")));
    c.rollback();
    DataSet data;
    c.select(QStringLiteral("SELECT count(*) AS n FROM SMS"), data);
    EXPECT_EQ(data.value(0, QStringLiteral("N")).toInt(), 0);
}

TEST_F(PostgresBackend, NullsAndTypesInTheDataset) {
    store->exec(
        {QStringLiteral("INSERT INTO SMS (SysNo, CellNumber, ToCom, RetryCount) VALUES (5, NULL, NULL, 3)")});
    DataSet data;
    store->db().OpenDataSet(data, QStringLiteral("SELECT SysNo, CellNumber, ToCom, RetryCount FROM SMS"));
    ASSERT_TRUE(data.isOpen());
    EXPECT_TRUE(data.isNull(0, QStringLiteral("CellNumber")));
    EXPECT_TRUE(data.isNull(0, QStringLiteral("tocom")));
    EXPECT_EQ(data.text(0, QStringLiteral("CELLNUMBER")), QString());
    EXPECT_EQ(data.value(0, QStringLiteral("sysno")).toLongLong(), 5);
    EXPECT_EQ(data.value(0, QStringLiteral("RetryCount")).toInt(), 3);
}

TEST(PostgresUnreachable, BorrowFailsWithinTheLoginTimeout) {
    TConnectionPools pool;
    pool.SetConnectionString(QStringLiteral("host=127.0.0.1 port=1 dbname=x user=x"));
    try {
        pool.LockConnection();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message().toStdString(), "Unable to lock Connection");
    }
    EXPECT_EQ(pool.connectionCount(), 0);
}

// A real restart of the server between two calls. Runs alone (see tests/CMakeLists.txt), since it
// takes the server away from every other test for a moment.
// A SELECT meeting the lost connection is asked once more on a fresh one (reading twice changes
// nothing); a batch is not: it fails, and the next one succeeds.
TEST(PgRestart, ALostConnectionIsDiscardedASelectAskedAgainABatchFailsOnce) {
    if (qEnvironmentVariableIsEmpty("SMSC_TEST_PG_CTL"))
        GTEST_SKIP() << "run by the PgRestart test entry with SMSC_TEST_PG_CTL";
    auto store = TestStore::Postgres();
    ASSERT_TRUE(store);
    DataSet data;
    store->db().OpenDataSet(data, QStringLiteral("SELECT count(*) AS n FROM SMS"));
    ASSERT_TRUE(data.isOpen());
    ASSERT_EQ(store->pool().connectionCount(), 1);

    ASSERT_EQ(test::PgServerControl("restart"), 0);

    store->db().OpenDataSet(data, QStringLiteral("SELECT count(*) AS n FROM SMS"));
    EXPECT_TRUE(data.isOpen());
    EXPECT_EQ(store->pool().connectionCount(), 1) << "the lost connection was kept";

    // The same for a batch: the messages come back, the connection goes.
    ASSERT_EQ(test::PgServerControl("restart"), 0);
    QString error;
    store->db().ExecuteSql(SqlBatch{{QStringLiteral("INSERT INTO SMS (SysNo) VALUES (1)")}}, error);
    EXPECT_TRUE(error.startsWith(QStringLiteral("错误描述:"))) << error.toStdString();
    EXPECT_EQ(store->pool().connectionCount(), 0);
    store->db().ExecuteSql(SqlBatch{{QStringLiteral("INSERT INTO SMS (SysNo) VALUES (1)")}}, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}
