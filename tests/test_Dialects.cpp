// The statements as SQL Server receives them, byte for byte.
#include "store/ConnectionString.h"
#include "store/SqlText.h"
#include "store/TSqlDialect.h"

#include <gtest/gtest.h>

using namespace smsc::store;

namespace {

std::string S(const QString& s) {
    return s.toStdString();
}

const TSqlDialect tsql;
const QDateTime anyTime = QDateTime::currentDateTime();

} // namespace

TEST(SqlLiteral, DoublesEveryQuote) {
    EXPECT_EQ(S(SqlLiteral(QStringLiteral("it's 'x'"))), "'it''s ''x'''");
    EXPECT_EQ(S(SqlLiteral(QString())), "''");
    EXPECT_EQ(S(SqlLiteral(QStringLiteral("中文"))), "'中文'");
    EXPECT_EQ(SqlLiteral(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), QStringLiteral("'a\uFFFDb'"))
        << "a NUL would end the statement text in the client";
}

TEST(TSqlDialect, RowsStillQueued) {
    EXPECT_EQ(S(tsql.queuedAmongQuery({7, 12})), "SELECT SysNo FROM SMS WHERE SysNo IN (7,12)");
}

// Sharing the queue: session-owned application locks, taken without waiting, at most `most`; one the
// session holds already is not taken a second time (it would then outlast one release).
TEST(TSqlDialect, RowLocksForCentresSharingTheQueue) {
    EXPECT_EQ(
        S(tsql.lockRowsQuery({7, 12}, 1)),
        "SET NOCOUNT ON DECLARE @locked TABLE (SysNo bigint) DECLARE @result int\r"
        "IF (SELECT COUNT(*) FROM @locked) < 1 BEGIN IF APPLOCK_MODE('public', 'smscenter.SMS.7', 'Session') = "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
        "'smscenter.SMS.7', @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 IF @result "
        ">= 0 INSERT INTO @locked VALUES (7) END\r"
        "IF (SELECT COUNT(*) FROM @locked) < 1 BEGIN IF APPLOCK_MODE('public', 'smscenter.SMS.12', 'Session') = "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
        "'smscenter.SMS.12', @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 IF @result "
        ">= 0 INSERT INTO @locked VALUES (12) END\r"
        "SELECT SysNo FROM @locked");
    EXPECT_EQ(S(tsql.unlockRowsStatement({7, 12})),
              "EXEC sp_releaseapplock @Resource = 'smscenter.SMS.7', @LockOwner = 'Session'\r"
              "EXEC sp_releaseapplock @Resource = 'smscenter.SMS.12', @LockOwner = 'Session'");
    EXPECT_TRUE(tsql.locksRows());
}

TEST(TSqlDialect, AccountQueries) {
    EXPECT_EQ(S(tsql.accountQuery()),
              "Select QQ, CtmrContMan, LoginCode, LoginName, FollowID,  CtryCity, userCode from cCtrSplr "
              "WITH(NOLOCK) where comMode =120 ");
    EXPECT_EQ(S(tsql.inboundAccountQuery()),
              "Select QQ, CtmrContMan, LoginCode, LoginName, FollowID,  CtryCity, userCode From cCtrSplr "
              "WITH(NOLOCK) where comMode =120 ");
    EXPECT_EQ(S(tsql.testAccountQuery()),
              "Select QQ, LoginCode, LoginName, CtryCity, userCode from cCtrSplr where comMode =120 ");
}

TEST(TSqlDialect, QueueQueryWithAndWithoutPacking) {
    const std::string head =
        "Select top 80 * from SMS WITH(NOLOCK)  WHERE (datediff(Hour, dateadd(Hour, 72, CreateTime), "
        "getDate()) < 0)   AND Status=0 ";
    const std::string tail =
        "  AND (CellNumber LIKE '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]') ORDER BY SysNo ";
    EXPECT_EQ(S(tsql.queueQuery(80, 72, true, anyTime)),
              head + " AND (isnull(ToCom,0) =0 or ToCom =181818) " + tail);
    EXPECT_EQ(S(tsql.queueQuery(80, 72, false, anyTime)), head + tail);
}

TEST(TSqlDialect, PackedQuery) {
    EXPECT_EQ(S(tsql.packedQuery(30, 24, anyTime)),
              "Select top 30 * from SMS WITH(NOLOCK)  WHERE (datediff(Hour, dateadd(Hour, 24, CreateTime), "
              "getDate()) < 0) "
              "  AND isnull(ToCom,0) >400000 AND Status=0   AND (CellNumber LIKE "
              "'[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]') ORDER BY SysNo, SMSContent ");
}

TEST(TSqlDialect, AcceptanceBatchSignsOnlyTextWithoutClosingBracket) {
    const QString sig = QStringLiteral("【Vantelo】");
    EXPECT_EQ(S(tsql.acceptanceBatch(42, QStringLiteral("id'1"), QStringLiteral("hello"), sig).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo =42\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='id''1'   , SMSContent = SMSContent + '【Vantelo】' "
              "WHERE SysNo =42\r"
              " DELETE SMS WHERE SysNo =42");
    EXPECT_EQ(S(tsql.acceptanceBatch(7, QStringLiteral("abc"), QStringLiteral("已签】"), sig).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo =7\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='abc' WHERE SysNo =7\r"
              " DELETE SMS WHERE SysNo =7");
}

TEST(TSqlDialect, RefusalBatch) {
    EXPECT_EQ(S(tsql.refusalBatch(9, QStringLiteral("余额不够")).joined()),
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='余额不够' WHERE SysNo =9\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 and SysNo >=9\r"
              " DELETE SMS WHERE RetryCount < 0 ");
}

TEST(TSqlDialect, PackedBatches) {
    const QList<qint64> ids{3, 4, 10};
    EXPECT_EQ(S(tsql.packedAcceptanceBatch(ids, QStringLiteral("m1")).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo IN (3,4,10)\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='m1' WHERE SysNo IN (3,4,10)\r"
              " DELETE SMS WHERE SysNo IN (3,4,10)");
    EXPECT_EQ(S(tsql.packedRefusalBatch(ids, QString()).joined()),
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='' WHERE SysNo IN (3,4,10)\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 AND Status <> -1\r"
              " DELETE SMS WHERE RetryCount < 0 ");
}

TEST(TSqlDialect, InboundInsertsEachPrecededByCarriageReturn) {
    SqlBatch batch{{}, true};
    batch.statements << tsql.defaultInboundInsert(QStringLiteral("A"), QStringLiteral("B'"),
                                                  QStringLiteral("C"), QStringLiteral("D"),
                                                  QStringLiteral("E"));
    batch.statements << tsql.enterpriseInboundInsert(QStringLiteral("13800000000"), QStringLiteral("好"),
                                                     QStringLiteral("123"),
                                                     QStringLiteral("2026-01-02 03:04:05"));
    EXPECT_EQ(S(batch.joined()), "\r INSERT INTO SMSRecv(cellnumber,smscontent, FromCom, MessageID, "
                                 "HandleTime)  values('A','B''','C','D','E')"
                                 "\r INSERT INTO SMSRecv(cellnumber,smscontent, MessageID, HandleTime)  "
                                 "values('13800000000','好','123',"
                                 "'2026-01-02 03:04:05')");
}

TEST(TSqlDialect, BatchIsFramedWithNothingAdded) {
    const QStringList commands = tsql.batchCommands(tsql.refusalBatch(1, QStringLiteral("x")));
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(S(commands[0]),
              "SET XACT_ABORT ON\r BEGIN TRAN \r"
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='x' WHERE SysNo =1\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 and SysNo >=1\r"
              " DELETE SMS WHERE RetryCount < 0  COMMIT TRAN ");
}

TEST(TSqlDialect, SendStatusHoldsWhatTheSchemaDeclares) {
    EXPECT_EQ(tsql.sendStatusLength(), 255); // nvarchar(255) in schema/sqlserver.sql
    EXPECT_EQ(SqlDialect::forBackend(Backend::Sqlite).sendStatusLength(), 0);
    EXPECT_EQ(SqlDialect::forBackend(Backend::Postgres).sendStatusLength(), 0);
}
