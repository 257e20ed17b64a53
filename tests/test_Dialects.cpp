// The statements as SQL Server receives them, byte for byte.
#include "store/ConnectionString.h"
#include "store/SqlText.h"
#include "store/TSqlDialect.h"

#include <gtest/gtest.h>

using namespace smsc::store;

namespace {

// Gives UTF-8, so the expected texts can be plain literals, Chinese included, and a mismatch
// prints readably.
std::string S(const QString& s) {
    return s.toStdString();
}

const TSqlDialect tsql;
// Differs on each run, yet the expected texts are fixed: the T-SQL statements take the time from
// the server's getDate() and leave this argument out.
const QDateTime anyTime = QDateTime::currentDateTime();

} // namespace

TEST(SqlLiteral, DoublesEveryQuote) {
    // Three quotes become six. The three at the end are the doubled last quote followed by the one
    // that closes the literal.
    EXPECT_EQ(S(SqlLiteral(QStringLiteral("it's 'x'"))), "'it''s ''x'''");
    // A null string becomes an empty literal, not the keyword NULL.
    EXPECT_EQ(S(SqlLiteral(QString())), "''");
    EXPECT_EQ(S(SqlLiteral(QStringLiteral("中文"))), "'中文'");
    EXPECT_EQ(SqlLiteral(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), QStringLiteral("'a\uFFFDb'"))
        << "a NUL would end the statement text in the client";
}

TEST(TSqlDialect, RowsStillQueued) {
    EXPECT_EQ(S(tsql.queuedAmongQuery({7, 12})), "SELECT SysNo, CellNumber FROM SMS WHERE SysNo IN (7,12)");
}

// Sharing the queue: session-owned application locks, taken without waiting, at most `most`; one the
// session holds already is not taken a second time (it would then outlast one release).
TEST(TSqlDialect, RowLocksForCentresSharingTheQueue) {
    // With a limit of 1 and two rows, each block counts @locked again before it tries. If 7 is
    // granted, the count is 1 and the block for 12 does nothing; if another session has 7,
    // sp_getapplock returns a negative result at once, nothing is inserted, and 12 gets its turn.
    // A row this session holds already gets result 0 and is listed without being locked again.
    // NOCOUNT keeps the row counts of the inserts from arriving ahead of the final select.
    EXPECT_EQ(
        S(tsql.lockRowsQuery({7, 12}, 1)),
        "SET NOCOUNT ON DECLARE @locked TABLE (SysNo bigint) DECLARE @result int\r"
        "IF (SELECT COUNT(*) FROM @locked) < 1 BEGIN IF APPLOCK_MODE('public', 'smscenter.SMS.7', 'Session') "
        "= "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
        "'smscenter.SMS.7', @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 IF @result "
        ">= 0 INSERT INTO @locked VALUES (7) END\r"
        "IF (SELECT COUNT(*) FROM @locked) < 1 BEGIN IF APPLOCK_MODE('public', 'smscenter.SMS.12', "
        "'Session') = "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
        "'smscenter.SMS.12', @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 IF @result "
        ">= 0 INSERT INTO @locked VALUES (12) END\r"
        "SELECT SysNo FROM @locked");
    // The locks belong to the session, not to a transaction, so a commit does not free them; each
    // row needs its own release.
    EXPECT_EQ(S(tsql.unlockRowsStatement({7, 12})),
              "EXEC sp_releaseapplock @Resource = 'smscenter.SMS.7', @LockOwner = 'Session'\r"
              "EXEC sp_releaseapplock @Resource = 'smscenter.SMS.12', @LockOwner = 'Session'");
    EXPECT_TRUE(tsql.locksRows());
}

TEST(TSqlDialect, AccountQueries) {
    // Spacing and letter case are part of the expectation, down to the trailing blank. The test
    // query differs from the other two in more than layout: it leaves out CtmrContMan and FollowID
    // and reads without NOLOCK.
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
    // The age test counts hour boundaries, not elapsed hours. A row created at 10:50 reaches its
    // 72 hours at 10:50 three days later, but from 10:00 that day datediff gives 0, which is not
    // below 0, so the row is already left out.
    const std::string head =
        "Select top 80 * from SMS WITH(NOLOCK)  WHERE (datediff(Hour, dateadd(Hour, 72, CreateTime), "
        "getDate()) < 0)   AND Status=0 ";
    // Eleven digit classes and no wildcard: a number with a prefix, a blank or another length
    // stays in the table unread.
    const std::string tail =
        "  AND (CellNumber LIKE '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]') ORDER BY SysNo ";
    // With packing on, this query keeps to rows whose ToCom is null, 0 or 181818. The packed query
    // wants more than 400000, so no row is read by both. With packing off the filter goes and
    // ToCom does not matter.
    EXPECT_EQ(S(tsql.queueQuery(80, 72, true, anyTime)),
              head + " AND (isnull(ToCom,0) =0 or ToCom =181818) " + tail);
    EXPECT_EQ(S(tsql.queueQuery(80, 72, false, anyTime)), head + tail);
}

TEST(TSqlDialect, PackedQuery) {
    // A null ToCom counts as 0 and is therefore excluded; 400000 is out and 400001 is in. The
    // limit and the age in hours are the caller's, here 30 and 24.
    EXPECT_EQ(S(tsql.packedQuery(30, 24, anyTime)),
              "Select top 30 * from SMS WITH(NOLOCK)  WHERE (datediff(Hour, dateadd(Hour, 24, CreateTime), "
              "getDate()) < 0) "
              "  AND isnull(ToCom,0) >400000 AND Status=0   AND (CellNumber LIKE "
              "'[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]') ORDER BY SysNo, SMSContent ");
}

TEST(TSqlDialect, QueueFiguresCountTheRowsTheQueueQueriesRead) {
    // The WHERE clause has to stay the same as the queue query's, or the figures would describe
    // other rows. The number pattern sits in the CASE instead, so two waiting rows of which one
    // has a ten-digit number give QueueRows 2 and DueRows 1. With no rows the sum is NULL and
    // isnull makes it 0; OldestDueSeconds has no such guard and is NULL when nothing is due.
    EXPECT_EQ(S(tsql.queueFiguresQuery(72, anyTime)),
              "Select count(*) AS QueueRows, isnull(sum(case when CellNumber LIKE "
              "'[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]' then 1 else 0 end), 0) AS DueRows, "
              "datediff(Second, min(case when CellNumber LIKE "
              "'[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]' then CreateTime end), getDate()) AS "
              "OldestDueSeconds from SMS WITH(NOLOCK)  WHERE (datediff(Hour, dateadd(Hour, 72, CreateTime), "
              "getDate()) < 0)   AND Status=0 ");
}

TEST(TSqlDialect, AcceptanceBatchSignsOnlyTextWithoutClosingBracket) {
    const QString sig = QStringLiteral("【Vantelo】");
    // The copy comes first because the delete removes its source. The signature is added by the
    // server to the history row, so the text passed in only decides whether to sign: `hello` has
    // no closing bracket and is signed.
    EXPECT_EQ(S(tsql.acceptanceBatch(42, QStringLiteral("id'1"), QStringLiteral("hello"), sig).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo =42\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='id''1'   , SMSContent = SMSContent + '【Vantelo】' "
              "WHERE SysNo =42\r"
              " DELETE SMS WHERE SysNo =42");
    // This text brings its own closing bracket, so the SMSContent assignment is left out and the
    // stored text stays as it is.
    EXPECT_EQ(S(tsql.acceptanceBatch(7, QStringLiteral("abc"), QStringLiteral("已签】"), sig).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo =7\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='abc' WHERE SysNo =7\r"
              " DELETE SMS WHERE SysNo =7");
}

TEST(TSqlDialect, RefusalBatch) {
    // A refusal uses up one retry. A row with RetryCount 2 goes to 1 and waits again with Status
    // 0; one with 0 goes to -1, is copied to the history, marked -1 there and deleted. The copy
    // and the delete go by RetryCount alone, not by SysNo, so they take along any other row that
    // is below zero.
    EXPECT_EQ(S(tsql.refusalBatch(9, QStringLiteral("余额不够")).joined()),
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='余额不够' WHERE SysNo =9\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 and SysNo >=9\r"
              " DELETE SMS WHERE RetryCount < 0 ");
}

TEST(TSqlDialect, PackedBatches) {
    const QList<qint64> ids{3, 4, 10};
    // The same steps as for a single row, with the whole list in one IN, so all rows of a packed
    // message share one outcome and one SendStatus.
    EXPECT_EQ(S(tsql.packedAcceptanceBatch(ids, QStringLiteral("m1")).joined()),
              "INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE SysNo IN (3,4,10)\r"
              " UPDATE SMSHis SET Status =2, SendStatus ='m1' WHERE SysNo IN (3,4,10)\r"
              " DELETE SMS WHERE SysNo IN (3,4,10)");
    // There is no single SysNo to bound the history update, so it picks the rows not yet marked
    // -1. The null status is written as an empty string.
    EXPECT_EQ(S(tsql.packedRefusalBatch(ids, QString()).joined()),
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='' WHERE SysNo IN (3,4,10)\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 AND Status <> -1\r"
              " DELETE SMS WHERE RetryCount < 0 ");
}

// Sharing the queue, the bookings read and move only the rows this centre holds, without NOLOCK,
// and write the outcome before the copy: another centre's uncommitted row is never copied, and an
// older history row with a SysNo handed out again is never rewritten.
TEST(TSqlDialect, SharedQueueBookingsTouchOnlyTheirOwnRows) {
    const SqlDialect& shared = tsql.sharedQueueDialect();
    const QString sig = QStringLiteral("【Vantelo】");
    // The outcome and the signature are written to the queue row itself, so the copy already
    // carries them and the history needs no update afterwards.
    EXPECT_EQ(S(shared.acceptanceBatch(42, QStringLiteral("id'1"), QStringLiteral("hi"), sig).joined()),
              "UPDATE SMS SET Status =2, SendStatus ='id''1', SMSContent = SMSContent + '【Vantelo】' WHERE "
              "SysNo =42\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo =42\r"
              " DELETE SMS WHERE SysNo =42");
    // Every statement names row 9. If its RetryCount falls from 1 to 0, the last three match
    // nothing and it stays queued with Status 0; if it falls from 0 to -1, it is marked, copied
    // and deleted.
    EXPECT_EQ(S(shared.refusalBatch(9, QStringLiteral("x")).joined()),
              "UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='x' WHERE SysNo =9\r"
              " UPDATE SMS SET Status = -1 WHERE SysNo =9 AND RetryCount < 0\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo =9 AND RetryCount < 0\r"
              " DELETE SMS WHERE SysNo =9 AND RetryCount < 0");
    EXPECT_EQ(S(shared.packedAcceptanceBatch({3, 4}, QStringLiteral("m1")).joined()),
              "UPDATE SMS SET Status =2, SendStatus ='m1' WHERE SysNo IN (3,4)\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo IN (3,4)\r"
              " DELETE SMS WHERE SysNo IN (3,4)");
    // The retry condition is tested row by row: of 3 and 4, one may move to the history while the
    // other stays in the queue.
    EXPECT_EQ(S(shared.packedRefusalBatch({3, 4}, QString()).joined()),
              "UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='' WHERE SysNo IN (3,4)\r"
              " UPDATE SMS SET Status = -1 WHERE SysNo IN (3,4) AND RetryCount < 0\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WHERE SysNo IN (3,4) AND RetryCount < 0\r"
              " DELETE SMS WHERE SysNo IN (3,4) AND RetryCount < 0");
    // States the rule apart from the exact wording, so it still guards the bookings if the
    // expected texts above are edited.
    for (const SqlBatch& batch :
         {shared.acceptanceBatch(1, QStringLiteral("a"), QString(), sig), shared.refusalBatch(1, QString()),
          shared.packedRefusalBatch({1}, QString())})
        EXPECT_FALSE(batch.joined().contains(QStringLiteral("NOLOCK")) ||
                     batch.joined().contains(QStringLiteral("UPDATE SMSHis")));
    // In T-SQL, NULL joined to a string gives NULL. The ISNULL keeps the database name in the id
    // even when the server has no name set.
    EXPECT_EQ(S(tsql.storeIdentityQuery()),
              "SELECT ISNULL(CAST(@@SERVERNAME AS nvarchar(128)), N'') + N'/' + DB_NAME() AS id");
    // The other engines' bookings name their rows already.
    EXPECT_EQ(&SqlDialect::forBackend(Backend::Postgres).sharedQueueDialect(),
              &SqlDialect::forBackend(Backend::Postgres));
}

TEST(TSqlDialect, InboundInsertsEachPrecededByCarriageReturn) {
    // The true puts the carriage return in front of each statement, the first included. The other
    // batches have it only between statements.
    SqlBatch batch{{}, true};
    batch.statements << tsql.defaultInboundInsert(QStringLiteral("A"), QStringLiteral("B'"),
                                                  QStringLiteral("C"), QStringLiteral("D"),
                                                  QStringLiteral("E"));
    // This form has no FromCom column, so it takes four values where the default insert takes
    // five.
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
    // One command means the server gets the whole transaction at once. XACT_ABORT makes a run-time
    // error in any statement roll back all of it, so a row cannot be copied to the history and
    // also stay in the queue. The two blanks before COMMIT are the one that ends the last
    // statement and the one that starts the frame's closing text.
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(S(commands[0]),
              "SET XACT_ABORT ON\r BEGIN TRAN \r"
              " UPDATE SMS SET RetryCount =RetryCount -1, Status =0, SendStatus ='x' WHERE SysNo =1\r"
              " INSERT INTO SMSHis SELECT * FROM SMS WITH(NOLOCK) WHERE RetryCount < 0 \r"
              " UPDATE SMSHis SET Status = -1 WHERE RetryCount < 0 and SysNo >=1\r"
              " DELETE SMS WHERE RetryCount < 0  COMMIT TRAN ");
}

TEST(TSqlDialect, SendStatusHoldsWhatTheSchemaDeclares) {
    // Has to change together with the column in the schema file.
    EXPECT_EQ(tsql.sendStatusLength(), 255); // nvarchar(255) in schema/sqlserver.sql
    EXPECT_EQ(SqlDialect::forBackend(Backend::Sqlite).sendStatusLength(), 0);
    EXPECT_EQ(SqlDialect::forBackend(Backend::Postgres).sendStatusLength(), 0);
}

// One sender per store, and the claims and own locks of centres sharing a queue.
TEST(TSqlDialect, SenderLockCentreLocksAndClaims) {
    // Answers with one row, taken 1 or 0, and does not wait. A session that has the lock already
    // gets 1 without taking it again, since application locks are counted and a second grant would
    // need a second release. Another session gets a negative result and so 0.
    EXPECT_EQ(
        S(tsql.senderLockQuery()),
        "SET NOCOUNT ON DECLARE @result int IF APPLOCK_MODE('public', 'smscenter.sender', 'Session') = "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = 'smscenter.sender', "
        "@LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 SELECT CASE WHEN @result >= 0 "
        "THEN 1 ELSE 0 END AS taken");
    EXPECT_EQ(S(tsql.senderUnlockStatement()),
              "EXEC sp_releaseapplock @Resource = 'smscenter.sender', @LockOwner = 'Session'");
    // The centre's number goes into the resource name as it is, minus sign included. The name must
    // match in the lock, the test and the release, or they would speak of different locks.
    EXPECT_EQ(
        S(tsql.centreLockQuery(-42)),
        "SET NOCOUNT ON DECLARE @result int IF APPLOCK_MODE('public', 'smscenter.centre.-42', 'Session') = "
        "'Exclusive' SET @result = 0 ELSE EXEC @result = sp_getapplock @Resource = "
        "'smscenter.centre.-42', @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0 SELECT "
        "CASE WHEN @result >= 0 THEN 1 ELSE 0 END AS taken");
    // Only tests whether the lock could be granted and takes nothing. The server frees session
    // locks when their session ends, so 1 means that no other session holds this centre's lock any
    // more.
    EXPECT_EQ(S(tsql.centreGoneQuery(-42)),
              "SELECT APPLOCK_TEST('public', 'smscenter.centre.-42', 'Exclusive', 'Session') AS gone");
    EXPECT_EQ(S(tsql.centreUnlockStatement(-42)),
              "EXEC sp_releaseapplock @Resource = 'smscenter.centre.-42', @LockOwner = 'Session'");
    // The left join also returns rows nobody has claimed: Centre is then NULL, and Old is 0
    // because a comparison with NULL is not true. With a limit of 10 minutes, a claim made 11
    // minutes ago is Old 1. The age is measured by the server's clock, so the clocks of the
    // centres need not agree.
    EXPECT_EQ(
        S(tsql.claimsAmongQuery({7, 12}, 10, anyTime)),
        "SELECT s.SysNo AS SysNo, c.Centre AS Centre, CASE WHEN c.ClaimedAt < DATEADD(minute, -10, "
        "getdate()) THEN 1 ELSE 0 END AS Old FROM SMS s LEFT JOIN SMSClaim c ON c.SysNo = s.SysNo WHERE "
        "s.SysNo IN (7,12)");
    // The delete clears any earlier claim on these rows, whoever made it, so that each is left
    // with just the new one. The order matters: the other way round, the fresh claims would be
    // deleted too.
    EXPECT_EQ(
        S(tsql.claimStatements({7, 12}, QStringLiteral("host:/etc/smscenter.ini"), anyTime).join('\r')),
        "DELETE FROM SMSClaim WHERE SysNo IN (7,12)\r"
        "INSERT INTO SMSClaim (SysNo, Centre, ClaimedAt) VALUES (7,'host:/etc/smscenter.ini',getdate()),"
        "(12,'host:/etc/smscenter.ini',getdate())");
    // Besides the rows named, this drops the centre's claims on rows that have since left SMS,
    // which would otherwise pile up. The Centre condition covers both halves of the OR, so another
    // centre's claims stay.
    EXPECT_EQ(
        S(tsql.unclaimStatement({7}, QStringLiteral("o'ne"))),
        "DELETE FROM SMSClaim WHERE Centre = 'o''ne' AND (SysNo IN (7) OR SysNo NOT IN (SELECT SysNo FROM "
        "SMS))");
    // Added after the statements of a booking, which stay as they are.
    SqlBatch refusal = tsql.refusalBatch(9, QStringLiteral("x"));
    const QString before = refusal.joined();
    // As part of the batch, the claim is removed in the same transaction as the booking. It goes
    // by SysNo alone, whichever centre made the claim.
    refusal.statements << tsql.bookedClaimsStatement({9});
    EXPECT_EQ(refusal.joined(), before + QStringLiteral("\rDELETE FROM SMSClaim WHERE SysNo IN (9)"));
}
