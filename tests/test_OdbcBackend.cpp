// The ODBC client through unixODBC, against the drivers that run here: psqlODBC on the test
// PostgreSQL server, and FreeTDS against hosts that refuse or never answer.
#include "core/Error.h"
#include "store/DataSet.h"
#include "store/OdbcConnection.h"
#include "store/SqlText.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::store;
using smsc::test::TestStore;

namespace {

class OdbcOnPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        store = TestStore::Postgres();
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
        const QString server = test::PostgresServer();
        const QString port = QRegularExpression(QStringLiteral("port=(\\d+)")).match(server).captured(1);
        const QString database =
            QRegularExpression(QStringLiteral("dbname=(\\w+)")).match(store->connectionString()).captured(1);
        const QString schema = QRegularExpression(QStringLiteral("search_path=(\\w+)"))
                                   .match(store->connectionString())
                                   .captured(1);
        odbc.setCommandTimeout(50);
        odbc.open(
            QStringLiteral("Driver=PostgreSQL Unicode;Server=127.0.0.1;Port=%1;Database=%2;UID=postgres;"
                           "ConnSettings=SET search_path TO %3")
                .arg(port, database, schema),
            5);
    }
    std::unique_ptr<TestStore> store;
    OdbcConnection odbc;
};

} // namespace

TEST_F(OdbcOnPostgres, BatchSelectNullsAndChineseText) {
    ASSERT_TRUE(odbc.isOpen());
    odbc.beginTransaction();
    EXPECT_TRUE(odbc.inTransaction());
    odbc.execute(QStringLiteral(
        "INSERT INTO SMS (SysNo, CellNumber, SMSContent, ToCom) VALUES (1, '13800000000', "
        "'中文短信【签名】😀', NULL); INSERT INTO SMS (SysNo, CellNumber, ToCom) VALUES (2, NULL, 181818)"));
    odbc.commit();
    EXPECT_FALSE(odbc.inTransaction());

    DataSet data;
    odbc.select(QStringLiteral("SELECT SysNo, CellNumber, SMSContent, ToCom FROM SMS ORDER BY SysNo"), data);
    ASSERT_EQ(data.rowCount(), 2);
    EXPECT_EQ(data.text(0, QStringLiteral("smscontent")), QStringLiteral("中文短信【签名】😀"));
    EXPECT_TRUE(data.isNull(0, QStringLiteral("ToCom")));
    EXPECT_TRUE(data.isNull(1, QStringLiteral("CellNumber")));
    EXPECT_EQ(data.value(1, QStringLiteral("tocom")).toLongLong(), 181818);
    EXPECT_EQ(data.value(1, QStringLiteral("sysno")).toLongLong(), 2);
}

// Texts that begin with the characters a byte-order mark is made of come back as stored, also when
// a long value is read in pieces and a piece begins with one.
TEST_F(OdbcOnPostgres, TextsStartingWithByteOrderMarksComeBackAsStored) {
    const QString feff = QString(QChar(0xFEFF)) + QStringLiteral("回复");
    const QString fffe = QString(QChar(0xFFFE)) + QStringLiteral("ab");
    const QString split = QString(2047, QLatin1Char('x')) + QChar(0xFEFF) + QStringLiteral("tail");
    store->exec({QStringLiteral("INSERT INTO SMSRecv (cellnumber, smscontent) VALUES ('1', %1), ('2', %2), "
                                "('3', %3)")
                     .arg(SqlLiteral(feff), SqlLiteral(fffe), SqlLiteral(split))});
    DataSet data;
    odbc.select(QStringLiteral("SELECT smscontent FROM SMSRecv ORDER BY cellnumber"), data);
    ASSERT_EQ(data.rowCount(), 3);
    EXPECT_EQ(data.text(0, QStringLiteral("smscontent")), feff);
    EXPECT_EQ(data.text(1, QStringLiteral("smscontent")), fffe);
    EXPECT_EQ(data.text(2, QStringLiteral("smscontent")), split);
}

TEST_F(OdbcOnPostgres, ErrorInTheSecondStatementReachesTheMessages) {
    odbc.beginTransaction();
    try {
        odbc.execute(QStringLiteral("INSERT INTO SMS (SysNo) VALUES (1); SELECT nosuch FROM SMS; INSERT INTO "
                                    "SMS (SysNo) VALUES (2)"));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("nosuch"))) << e.what();
    }
    const QStringList messages = odbc.providerMessages();
    EXPECT_TRUE(messages.join(QLatin1Char('\n')).contains(QStringLiteral("nosuch")));
    odbc.rollback();
    DataSet data;
    odbc.select(QStringLiteral("SELECT count(*) AS n FROM SMS"), data);
    EXPECT_EQ(data.value(0, QStringLiteral("n")).toInt(), 0);
}

TEST_F(OdbcOnPostgres, FailingSelectRaisesWithTheDriverText) {
    DataSet data;
    EXPECT_THROW(odbc.select(QStringLiteral("SELECT nosuch FROM SMS"), data), Error);
    EXPECT_FALSE(data.isOpen());
    EXPECT_FALSE(odbc.providerMessages().isEmpty());
    odbc.select(QStringLiteral("SELECT 1 AS one"), data); // the connection still serves
    EXPECT_EQ(data.value(0, QStringLiteral("ONE")).toInt(), 1);
}

TEST_F(OdbcOnPostgres, DataSourceNameWorksLikeTheDsnLessString) {
    // A user DSN in a file of our own, the way an administrator would define one.
    QTemporaryDir dir;
    const QString port =
        QRegularExpression(QStringLiteral("port=(\\d+)")).match(test::PostgresServer()).captured(1);
    QFile ini(dir.filePath(QStringLiteral("odbc.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral(
                  "[smsc_test]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%1\nDatabase=postgres\n"
                  "Username=postgres\n")
                  .arg(port)
                  .toUtf8());
    ini.close();
    qputenv("ODBCINI", QFile::encodeName(ini.fileName()));
    OdbcConnection viaDsn;
    viaDsn.open(QStringLiteral("DSN=smsc_test;UID=postgres"), 5);
    qunsetenv("ODBCINI");
    DataSet data;
    viaDsn.select(QStringLiteral("SELECT 'DSN' || 1 AS x"), data);
    EXPECT_EQ(data.text(0, QStringLiteral("x")), QStringLiteral("DSN1"));
}

TEST(OdbcFreeTds, UnreachableServersFailWithinTheLoginTimeout) {
    test::SilentServer silent;
    // A server that accepts and never answers must not hold the caller whatever the protocol
    // version: without one given, FreeTDS used to probe versions for minutes.
    const char* const forms[] = {
        "Driver=FreeTDS;Server=127.0.0.1;Port=%1;Database=sms;UID=sa;PWD=x;TDS_Version=7.4",
        "Driver=FreeTDS;Server=127.0.0.1;Port=%1;Database=sms;UID=sa;PWD=x",
        "Driver=FreeTDS;Server=127.0.0.1;Port=%1;Database=sms;UID=sa;PWD=x;TDS_Version=auto",
        "Provider=SQLOLEDB;Data Source=127.0.0.1,%1;Initial Catalog=sms;User ID=sa;Password=x",
    };
    for (const char* form : forms)
        for (int port : {test::ClosedPort(), silent.port()}) {
            SCOPED_TRACE(form);
            TConnectionPools::Options options;
            options.loginTimeoutSeconds = 2;
            TConnectionPools pool(options);
            pool.SetConnectionString(QString::fromUtf8(form).arg(port));
            QElapsedTimer timer;
            timer.start();
            try {
                pool.LockConnection();
                ADD_FAILURE() << "connected to port " << port;
            } catch (const Error& e) {
                EXPECT_EQ(e.message().toStdString(), "Unable to lock Connection");
            }
            EXPECT_LT(timer.elapsed(), 8000) << "port " << port;
            EXPECT_EQ(pool.connectionCount(), 0);
        }
}

namespace {
int ThreadCount() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
} // namespace

// A centre whose SQL Server accepts and never answers, cycle after cycle: a driver that overstays
// its login time-out keeps one attempt's thread, never one more per cycle, and the reason given
// while it waits says the earlier attempt is still connecting.
TEST(OdbcFreeTds, ASilentServerHoldsOneConnectionAttemptAtATime) {
    test::SilentServer silent;
    const QString text =
        QStringLiteral("Driver=FreeTDS;Server=127.0.0.1;Port=%1;Database=sms;UID=sa;PWD=x;TDS_Version=auto")
            .arg(silent.port());
    const int before = ThreadCount();
    QStringList reasons;
    QElapsedTimer timer;
    timer.start();
    for (int cycle = 0; cycle < 6; ++cycle) {
        OdbcConnection odbc;
        try {
            odbc.open(text, 1);
            ADD_FAILURE() << "connected";
        } catch (const Error& e) {
            reasons << e.message();
        }
        EXPECT_LE(ThreadCount(), before + 1) << "cycle " << cycle;
    }
    EXPECT_LT(timer.elapsed(), 10000);
    ASSERT_EQ(reasons.size(), 6);
    EXPECT_TRUE(reasons.last().contains(QStringLiteral("still connecting")))
        << reasons.join(u'\n').toStdString();
}
