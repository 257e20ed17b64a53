#include "core/Error.h"
#include "store/ConnectionPools.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "support/ScriptedConnection.h"
#include "support/TestStore.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

using namespace smsc;
using namespace smsc::store;
using namespace std::chrono_literals;
using smsc::test::ConnectionLog;
using smsc::test::ScriptedConnection;

namespace {

class PoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.filePath(QStringLiteral("a.db"));
        smsc::test::CreateSqliteStore(path);
    }

    std::unique_ptr<TConnectionPools> makePool(TConnectionPools::Options options = {}) {
        options.factory = [log = log](const ConnectionSpec&) {
            return std::make_unique<ScriptedConnection>(log);
        };
        auto pool = std::make_unique<TConnectionPools>(options);
        pool->SetConnectionString(QStringLiteral("sqlite:") + path);
        return pool;
    }

    static QString errorOf(TConnectionPools& pool) {
        try {
            TPRemoteConnection* c = pool.LockConnection();
            pool.UnlockConnection(c, false);
        } catch (const Error& e) {
            return e.message();
        }
        return {};
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
};

} // namespace

TEST_F(PoolFixture, SecondBorrowReusesTheFirstConnection) {
    auto pool = makePool();
    TPRemoteConnection* first = pool->LockConnection();
    EXPECT_TRUE(first->inUse);
    pool->UnlockConnection(first, false);
    EXPECT_FALSE(first->inUse);
    TPRemoteConnection* second = pool->LockConnection();
    EXPECT_EQ(first, second);
    EXPECT_EQ(log->opened, 1);
    pool->UnlockConnection(second, false);
    EXPECT_EQ(pool->freeSlots(), 10);
}

TEST_F(PoolFixture, EleventhBorrowWaitsTheTimeoutThenRaises) {
    TConnectionPools::Options options;
    options.waitTimeout = 300ms;
    auto pool = makePool(options);
    std::vector<TPRemoteConnection*> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(pool->LockConnection());
    EXPECT_EQ(pool->connectionCount(), 10);

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf(*pool).toStdString(), "Unable to lock Connection");
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_EQ(pool->connectionCount(), 10);

    for (auto* c : held)
        pool->UnlockConnection(c, false);
    EXPECT_EQ(pool->freeSlots(), 10); // never above the maximum
}

TEST_F(PoolFixture, UnreachableStoreRaisesAndGivesTheSlotBack) {
    auto pool = makePool();
    pool->SetConnectionString(QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("missing/none.db")));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(errorOf(*pool).toStdString(), "Unable to lock Connection");
    EXPECT_EQ(pool->connectionCount(), 0);
    EXPECT_EQ(log->destroyed, log->created); // the failed ones never entered the list
    EXPECT_EQ(pool->freeSlots(), 10);        // so later borrows do not wait

    pool->SetConnectionString(QString());
    EXPECT_EQ(errorOf(*pool).toStdString(), "Unable to lock Connection");
}

TEST_F(PoolFixture, DiscardClosesAtOnceAndClearsTheReference) {
    auto pool = makePool();
    TPRemoteConnection* c = pool->LockConnection();
    pool->UnlockConnection(c, true);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(log->closed, 1);
    EXPECT_EQ(log->destroyed, 1);
    EXPECT_EQ(pool->connectionCount(), 0);
    TPRemoteConnection* next = pool->LockConnection();
    EXPECT_EQ(log->opened, 2);
    pool->UnlockConnection(next, false);

    // Giving back something the pool does not hold changes nothing.
    TPRemoteConnection* stranger = reinterpret_cast<TPRemoteConnection*>(&next);
    pool->UnlockConnection(stranger, true);
    EXPECT_EQ(pool->connectionCount(), 1);
}

TEST_F(PoolFixture, NewConnectionStringTakesEffectForFreeAndBorrowedConnections) {
    auto pool = makePool();
    DbOperations db(*pool);
    TPRemoteConnection* borrowed = pool->LockConnection(); // in use across the change
    QString error;
    db.ExecuteSql(SqlBatch{{QStringLiteral("INSERT INTO cCtrSplr (comMode, QQ) VALUES (120, 'old')")}},
                  error); // on a second connection, free again afterwards
    ASSERT_TRUE(error.isEmpty());
    ASSERT_EQ(pool->connectionCount(), 2);

    const QString other = dir.filePath(QStringLiteral("b.db"));
    smsc::test::CreateSqliteStore(other);
    pool->SetConnectionString(QStringLiteral("sqlite:") + other);
    EXPECT_EQ(pool->connectionCount(), 1) << "the free connection of the old store is closed at once";
    DataSet data;
    db.OpenDataSet(data, QStringLiteral("SELECT QQ FROM cCtrSplr"));
    ASSERT_TRUE(data.isOpen());
    EXPECT_EQ(data.rowCount(), 0) << "read from the old store";

    pool->UnlockConnection(borrowed, false);
    EXPECT_EQ(pool->connectionCount(), 1) << "the borrowed one closes when it comes back";
    EXPECT_EQ(log->closed, 2);
    EXPECT_EQ(pool->freeSlots(), 10);
    // The same string again changes nothing.
    pool->SetConnectionString(QStringLiteral("sqlite:") + other);
    EXPECT_EQ(pool->connectionCount(), 1);
}

TEST_F(PoolFixture, UnknownConnectionStringIsRefused) {
    auto pool = makePool();
    EXPECT_THROW(pool->SetConnectionString(QStringLiteral("just some words")), Error);
    EXPECT_EQ(pool->connectionString(), QStringLiteral("sqlite:") + path);
}

TEST_F(PoolFixture, CleanupPassRoundsIdleMinutes) {
    ManualClock clock(QDateTime(QDate(2026, 12, 15), QTime(12, 0, 0)));
    TConnectionPools::Options options;
    options.clock = &clock;
    auto pool = makePool(options);
    TPRemoteConnection* c = pool->LockConnection();
    pool->UnlockConnection(c, false);

    clock.advanceMs(4 * 60000);
    pool->CleanupPass();
    EXPECT_EQ(pool->connectionCount(), 1) << "4 minutes idle survives";
    clock.advanceMs(29000);
    pool->CleanupPass();
    EXPECT_EQ(pool->connectionCount(), 1) << "4.48 minutes rounds to 4";
    clock.advanceMs(1000);
    pool->CleanupPass();
    EXPECT_EQ(pool->connectionCount(), 0) << "4.5 minutes rounds to 5";
    EXPECT_EQ(log->closed, 1);
    EXPECT_EQ(pool->freeSlots(), 10);

    // One in use is never removed, however long ago it was handed out.
    TPRemoteConnection* busy = pool->LockConnection();
    clock.advanceMs(60 * 60000);
    pool->CleanupPass();
    EXPECT_TRUE(pool->isListed(busy));
    pool->UnlockConnection(busy, false);
}

TEST_F(PoolFixture, CleanupThreadClosesIdleConnectionsOnly) {
    TConnectionPools::Options options;
    options.minute = 20ms; // passes every 100 ms
    auto pool = makePool(options);
    TPRemoteConnection* idle = pool->LockConnection();
    TPRemoteConnection* busy = pool->LockConnection();
    pool->UnlockConnection(idle, false);

    QElapsedTimer timer;
    timer.start();
    while (pool->connectionCount() > 1 && timer.elapsed() < 5000)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool->connectionCount(), 1);
    EXPECT_TRUE(pool->isListed(busy));
    EXPECT_FALSE(pool->isListed(idle));
    pool->UnlockConnection(busy, false);
}

TEST_F(PoolFixture, DestructionDoesNotWaitOutTheCleanupPeriod) {
    QElapsedTimer timer;
    timer.start();
    {
        auto pool = makePool(); // five-minute period
        TPRemoteConnection* c = pool->LockConnection();
        pool->UnlockConnection(c, false);
    }
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(log->closed, 1);
    EXPECT_EQ(log->destroyed, 1);
}

// Borrowing, using and giving back while the clean-up thread passes every few milliseconds.
// The suite runs this under helgrind as well.
TEST(PoolRace, BorrowWhileCleanupPasses) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("race.db"));
    smsc::test::CreateSqliteStore(path);
    TConnectionPools::Options options;
    options.minute = std::chrono::milliseconds(1);
    options.idleLimitMinutes = 1;
    TConnectionPools pool(options);
    pool.SetConnectionString(QStringLiteral("sqlite:") + path);
    DbOperations db(pool);
    int opened = 0;
    for (int i = 0; i < 150; ++i) {
        DataSet data;
        db.OpenDataSet(data, QStringLiteral("SELECT count(*) AS n FROM SMS"));
        ASSERT_TRUE(data.isOpen());
        opened += data.rowCount();
        if (i % 10 == 0)
            std::this_thread::sleep_for(3ms); // let a pass find the connection idle
    }
    EXPECT_EQ(opened, 150);
    EXPECT_EQ(pool.freeSlots(), 10);
}
