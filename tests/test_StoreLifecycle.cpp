// A queued row's whole life, driven by the dialect's own statements, on a real store.
#include "store/SqlDialect.h"
#include "support/TestStore.h"

#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::store;
using smsc::test::TestStore;

namespace {

// Yesterday, so that PostgreSQL, whose statements ask the server's clock, finds the rows due on
// any day the tests run; SQLite is given kNow.
const QDateTime kNow = QDateTime(QDate::currentDate().addDays(-1), QTime(10, 20, 0));
// 09:30 on kNow's day. Even if the tests run just before midnight, the server's clock makes such a
// row less than 39 hours old, well inside the 72-hour window used by default. It must be defined
// after kNow, since constants in one file are initialised in order.
const QString kRecent = kNow.addSecs(-50 * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
const QString kSig = QStringLiteral("【Vantelo】");

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

class StoreTest : public ::testing::Test {
protected:
    // The skip only returns from this function and leaves store null. That is enough because SetUp
    // does nothing after calling it, and the test framework runs no test body once SetUp has
    // skipped.
    void open(const std::string& kind) {
        store = TestStore::Make(kind);
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
    }

    // ASSERT_TRUE needs a void function and leaves only this one, so after a failed batch the
    // calling test still goes on and its later comparisons may fail too.
    void run(const SqlBatch& batch) {
        QString error;
        store->db().ExecuteSql(batch, error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    // Each row comes back as its columns joined by "|", with a database NULL shown as the word
    // NULL. Ordering by SysNo lets tests compare the whole list whatever order rows were moved in.
    std::vector<QString> history() {
        return store->rows(
            QStringLiteral("SELECT SysNo, Status, RetryCount, SendStatus, SMSContent FROM SMSHis "
                           "ORDER BY SysNo"));
    }
    std::vector<QString> queue() {
        return store->rows(
            QStringLiteral("SELECT SysNo, Status, RetryCount, SendStatus FROM SMS ORDER BY SysNo"));
    }
    // The limit of 80 is above the number of rows any test here queues, so what comes back depends
    // on the selection rules alone. The now argument matters only to SQLite.
    std::vector<qint64> selected(bool packing, int ageHours = 72, const QDateTime& now = kNow) {
        return store->sysNos(store->dialect().queueQuery(80, ageHours, packing, now));
    }

    std::unique_ptr<TestStore> store;
};

// The same tests on every engine, with the same expected table states.
class StoreLifecycle : public StoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { open(GetParam()); }
};

class SqliteStore : public StoreTest {
protected:
    void SetUp() override { open("sqlite"); }
};

class PostgresStore : public StoreTest {
protected:
    void SetUp() override { open("postgres"); }
};

} // namespace

// Row 1 has no signature and gets kSig appended; row 2 already ends in a bracketed one and keeps
// its text. Both leave the queue with Status 2, the gateway's id in SendStatus and RetryCount
// still 2.
TEST_P(StoreLifecycle, AcceptedRowMovesToHistoryWithIdAndSignature) {
    store->queue(1, Q("13800000001"), Q("hello"), kRecent, 0, Q("NULL"), Q("2"));
    store->queue(2, Q("13800000002"), Q("已签名【X】"), kRecent, 0, Q("NULL"), Q("2"));
    const auto& d = store->dialect();
    run(d.acceptanceBatch(1, Q("msg-1"), Q("hello"), kSig));
    run(d.acceptanceBatch(2, Q("msg-2"), Q("已签名【X】"), kSig));
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(history(),
              (std::vector<QString>{Q("1|2|2|msg-1|hello【Vantelo】"), Q("2|2|2|msg-2|已签名【X】")}));
}

// Each refusal takes one from RetryCount, and a row whose count falls below zero moves to history
// with Status -1. The reason of the latest refusal replaces the one before it in SendStatus.
TEST_P(StoreLifecycle, RefusalsCountDownThenFailForGood) {
    store->queue(1, Q("13800000001"), Q("a"), kRecent, 0, Q("NULL"), Q("0"));
    store->queue(2, Q("13800000002"), Q("b"), kRecent, 0, Q("NULL"), Q("2"));
    store->queue(3, Q("13800000003"), Q("c"), kRecent, 0, Q("NULL"), Q("NULL"));
    const auto& d = store->dialect();

    // RetryCount 0: one attempt, then failed in the same batch.
    run(d.refusalBatch(1, Q("余额不够")));
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|-1|-1|余额不够|a")}));

    // RetryCount 2: three attempts.
    run(d.refusalBatch(2, Q("e1")));
    run(d.refusalBatch(2, Q("e2")));
    // Two refusals took the count from 2 to 1 to 0. Zero still means one more attempt, so row 2
    // stays queued until the third refusal makes it -1.
    EXPECT_EQ(queue(), (std::vector<QString>{Q("2|0|0|e2"), Q("3|0|NULL|NULL")}));
    run(d.refusalBatch(2, Q("e3")));
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|-1|-1|余额不够|a"), Q("2|-1|-1|e3|b")}));

    // NULL RetryCount never drops below zero.
    for (int i = 0; i < 4; ++i)
        run(d.refusalBatch(3, Q("again")));
    // In SQL NULL minus one is still NULL, so four refusals change nothing but the reason and the
    // row stays queued.
    EXPECT_EQ(queue(), (std::vector<QString>{Q("3|0|NULL|again")}));
    EXPECT_EQ(history().size(), 2u);
}

TEST_P(StoreLifecycle, PackedBatchesMoveTheWholeGroupWithoutSigning) {
    store->queue(1, Q("13800000001"), Q("group"), kRecent, 0, Q("400001"), Q("0"));
    store->queue(2, Q("13800000002"), Q("group"), kRecent, 0, Q("400002"), Q("1"));
    store->queue(3, Q("13800000003"), Q("group"), kRecent, 0, Q("400001"), Q("0"));
    store->queue(4, Q("13800000004"), Q("other"), kRecent, 0, Q("400001"), Q("0"));
    const auto& d = store->dialect();

    // One batch can split its group: row 1 goes from 0 to -1 and moves to history, row 2 goes from
    // 1 to 0 and stays. Row 3 has the same text and ToCom as row 1 but is untouched, because only
    // the listed numbers count.
    run(d.packedRefusalBatch({1, 2}, Q("7")));
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|-1|-1|7|group")}));
    EXPECT_EQ(queue(), (std::vector<QString>{Q("2|0|0|7"), Q("3|0|0|NULL"), Q("4|0|0|NULL")}));

    // Row 2 can be accepted after an earlier refusal; the id then replaces the refusal reason "7".
    // The history text stays "group", since this batch takes no signature.
    run(d.packedAcceptanceBatch({2, 3}, Q("pk-1")));
    EXPECT_EQ(history(),
              (std::vector<QString>{Q("1|-1|-1|7|group"), Q("2|2|0|pk-1|group"), Q("3|2|0|pk-1|group")}));
    EXPECT_EQ(queue(), (std::vector<QString>{Q("4|0|0|NULL")}));
}

// The bad statement sits between two good ones, so the test covers both sides: the decrement
// before it has to be undone and the delete after it must not take effect.
TEST_P(StoreLifecycle, FailingStatementLeavesEveryTableAsBefore) {
    store->queue(1, Q("13800000001"), Q("a"), kRecent, 0, Q("NULL"), Q("1"));
    const auto before = queue();
    QString error;
    store->db().ExecuteSql(SqlBatch{{Q("UPDATE SMS SET RetryCount = RetryCount - 1 WHERE SysNo = 1"),
                                     Q("UPDATE SMS SET NoSuchColumn = 1 WHERE SysNo = 1"),
                                     Q("DELETE FROM SMS WHERE SysNo = 1")}},
                           error);
    EXPECT_TRUE(error.startsWith(Q("错误描述:"))) << error.toStdString();
    // The comparison is case sensitive, so the message has to carry the name as the statement
    // spells it, although PostgreSQL folds unquoted names to lower case.
    EXPECT_TRUE(error.contains(Q("NoSuchColumn"))) << error.toStdString();
    EXPECT_TRUE(error.endsWith(Q("\r\n")));
    EXPECT_EQ(queue(), before);
    EXPECT_TRUE(history().empty());
    // The connection is still good for the next batch.
    run(store->dialect().refusalBatch(1, Q("x")));
    // This also confirms the undo: from 1 the refusal gives 0 and the row stays. Had the failed
    // batch's decrement been kept, the count would be -1 and the row would be in history.
    EXPECT_EQ(queue(), (std::vector<QString>{Q("1|0|0|x")}));
}

TEST_P(StoreLifecycle, SelectionRules) {
    struct Row {
        qint64 sysNo;
        const char* cell;
        int status;
        // Written into the statement as SQL, so the text NULL becomes a real NULL rather than a
        // string.
        const char* toCom;
    };
    const Row rows[] = {
        {1, "13800000001", 0, "NULL"},    {2, "1380000000", 0, "NULL"},     // ten digits
        {3, "138000000012", 0, "NULL"},   {4, "+8613800000001", 0, "NULL"}, // twelve, prefix
        {5, " 13800000001", 0, "NULL"},   {6, "1380000 0001", 0, "NULL"},   // blanks
        {7, "13800000007", 0, "0"},       {8, "13800000008", 0, "181818"},  //
        {9, "13800000009", 0, "5"},       {10, "13800000010", 0, "400001"}, //
        {11, "13800000011", 0, "400000"}, {12, "13800000012", 0, "-3"},     //
        {13, "13800000013", 1, "NULL"},   {14, "1380000001a", 0, "NULL"},   // Status 1, a letter
        {15, "13800000015", 2, "400001"},
    };
    for (const Row& r : rows)
        store->queue(r.sysNo, Q(r.cell), Q("t"), kRecent, r.status, Q(r.toCom), Q("1"));

    // With packing on, only a ToCom of NULL, 0 or 181818 is sent singly. With it off, ToCom is
    // ignored and every Status 0 row with a plain eleven-digit number is read. The packed query
    // takes 400001 but not 400000, and not row 15, whose Status is 2.
    EXPECT_EQ(selected(true), (std::vector<qint64>{1, 7, 8}));
    EXPECT_EQ(selected(false), (std::vector<qint64>{1, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(store->sysNos(store->dialect().packedQuery(80, 72, kNow)), (std::vector<qint64>{10}));
    // The row limit.
    EXPECT_EQ(store->sysNos(store->dialect().queueQuery(2, 72, false, kNow)), (std::vector<qint64>{1, 7}));

    // The status page's figures count the same rows: 13 with Status 0, the 7 of them read above,
    // the oldest of those queued at kRecent; a stale row is not counted. PostgreSQL measures from the server's clock, SQLite from kNow.
    store->queue(16, Q("13800000016"), Q("t"), kNow.addDays(-10).toString(Q("yyyy-MM-dd HH:mm:ss")), 0,
                 Q("NULL"), Q("1"));
    store::DataSet figures;
    store->db().OpenDataSet(figures, store->dialect().queueFiguresQuery(72, kNow));
    ASSERT_EQ(figures.rowCount(), 1);
    EXPECT_EQ(figures.value(0, Q("QueueRows")).toLongLong(), 13);
    EXPECT_EQ(figures.value(0, Q("DueRows")).toLongLong(), 7);
    // For SQLite this is exactly 3000 seconds, the 50 minutes between kRecent and kNow. For
    // PostgreSQL it is taken from the current time just after the query ran, hence the tolerance
    // of 5 seconds.
    const qint64 expected = QDateTime::fromString(kRecent, QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                .secsTo(GetParam() == "sqlite" ? kNow : QDateTime::currentDateTime());
    EXPECT_NEAR(figures.value(0, Q("OldestDueSeconds")).toDouble(), double(expected), 5);
    // Nothing due: no age.
    run(SqlBatch{{Q("UPDATE SMS SET Status = 1")}});
    store->db().OpenDataSet(figures, store->dialect().queueFiguresQuery(72, kNow));
    // The query still returns a row when nothing is due, so the count reads 0 and the age is NULL
    // rather than missing.
    EXPECT_EQ(figures.value(0, Q("DueRows")).toLongLong(), 0);
    EXPECT_TRUE(figures.isNull(0, Q("OldestDueSeconds")));
}

TEST_P(StoreLifecycle, PackedQueryOrdersBySysNoThenText) {
    store->queue(5, Q("13800000005"), Q("B"), kRecent, 0, Q("400001"), Q("1"));
    store->queue(2, Q("13800000002"), Q("A"), kRecent, 0, Q("500000"), Q("1"));
    store->queue(9, Q("13800000009"), Q("A"), kRecent, 0, Q("400001"), Q("1"));
    // The rows are inserted as 5, 2, 9, and sorting by text first would give 2, 9, 5, so only
    // SysNo order passes. Different ToCom values do not separate them either.
    EXPECT_EQ(store->sysNos(store->dialect().packedQuery(80, 72, kNow)), (std::vector<qint64>{2, 5, 9}));
    EXPECT_EQ(store->sysNos(store->dialect().packedQuery(2, 72, kNow)), (std::vector<qint64>{2, 5}));
}

// SQLite has no server clock: the program's clock, injected here, decides. Times the business
// program wrote in other forms SQLite reads ("T", no seconds, a bare date) count the same way.
TEST_F(SqliteStore, AgeWindowEndsAtTheClockHourOfCreatePlusLimit) {
    // A row drops out when the clock reaches the start of the hour in which its age limit falls.
    // Row 1 plus 72 hours is 10:20 on the 15th, so it is read at 09:59:59 and gone at 10:00:00,
    // after 71 hours and 40 minutes.
    store->queue(1, Q("13800000001"), Q("t"), Q("2026-12-12 10:20:00"), 0, Q("NULL"), Q("1"));
    store->queue(2, Q("13800000002"), Q("t"), Q("2026-12-14 08:05:00"), 0, Q("NULL"), Q("1"));
    // Rows 3 and 4 name the same moment as row 1, so they must appear and vanish together with it.
    // Comparing the raw text would not ensure that, as "T" sorts after a blank.
    store->queue(3, Q("13800000003"), Q("t"), Q("2026-12-12T10:20:00"), 0, Q("NULL"), Q("1"));
    store->queue(4, Q("13800000004"), Q("t"), Q("2026-12-12 10:20"), 0, Q("NULL"), Q("1"));
    store->queue(5, Q("13800000005"), Q("t"), Q("2026-12-13"), 0, Q("NULL"), Q("1"));
    struct Case {
        int hours;
        QDateTime now;
        std::vector<qint64> expected;
    };
    const Case cases[] = {
        {72, QDateTime(QDate(2026, 12, 15), QTime(9, 59, 59)), {1, 2, 3, 4, 5}},
        {72, QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0)), {2, 5}},
        {24, QDateTime(QDate(2026, 12, 15), QTime(7, 59, 59)), {2}},
        {24, QDateTime(QDate(2026, 12, 15), QTime(8, 0, 0)), {}},
        {24, QDateTime(QDate(2026, 12, 14), QTime(8, 0, 0)), {2}},       // created later in the same hour
        {24, QDateTime(QDate(2026, 12, 13), QTime(23, 59, 59)), {2, 5}}, // a bare date is its midnight
        {24, QDateTime(QDate(2026, 12, 14), QTime(0, 0, 0)), {2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selected(false, c.hours, c.now), c.expected)
            << c.hours << " " << c.now.toString().toStdString();
}

TEST_P(StoreLifecycle, TextsSurviveUnchanged) {
    const QString texts[] = {
        Q("it's a 'quote'"), Q("line\r\nbreak\nand\rCR"), Q("中文短信，退订回T"), Q("emoji 😀👍"),
        Q("%41 + & = ?"),
    };
    qint64 id = 1;
    for (const QString& text : texts)
        store->queue(id++, Q("13800000001"), text, kRecent, 0, Q("NULL"), Q("0"));
    store::DataSet data;
    store->db().OpenDataSet(data, Q("SELECT SMSContent FROM SMS ORDER BY SysNo"));
    ASSERT_EQ(data.rowCount(), 5);
    // The column is asked for in lower case though the query spells it SMSContent, so this also
    // relies on names being found whatever their case.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(data.text(i, Q("smscontent")), texts[i]);

    run(store->dialect().acceptanceBatch(1, Q("id'quoted"), texts[0], kSig));
    EXPECT_EQ(history(), (std::vector<QString>{Q("1|2|0|id'quoted|it's a 'quote'【Vantelo】")}));

    SqlBatch inbound{{}, true};
    inbound.statements << store->dialect().defaultInboundInsert(
        Q("13900000000"), texts[1], Q("01"), Q("123456789012345678901234"), Q("2026-12-15 10:00:00"));
    // This insert takes no port, and FromCom ends up as an empty string, not NULL. The 24-digit id
    // of the other row is beyond a 64-bit integer, and sorting it before "9" shows that MessageID
    // is ordered as text.
    inbound.statements << store->dialect().enterpriseInboundInsert(Q("13900000001"), texts[3], Q("9"),
                                                                   Q("2026-12-15 10:01:02"));
    run(inbound);
    EXPECT_EQ(
        store->rows(Q(
            "SELECT cellnumber, smscontent, FromCom, MessageID, HandleTime FROM SMSRecv ORDER BY MessageID")),
        (std::vector<QString>{
            Q("13900000000|line\r\nbreak\nand\rCR|01|123456789012345678901234|2026-12-15 10:00:00"),
            Q("13900000001|emoji 😀👍||9|2026-12-15 10:01:02")}));
}

// PostgreSQL measures the age on its own clock: rows at both sides of the boundary, made there.
TEST_F(PostgresStore, AgeWindowOnServerClock) {
    // With H the start of the current hour, row 1 is from H minus 71 hours and lasts until the
    // next hour starts. Row 2 is only 59 minutes 59 seconds younger than H minus 72 hours, still
    // within that clock hour, so its window closed at H.
    store->exec({Q("INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, RetryCount) VALUES "
                   "(1, '13800000001', 't', date_trunc('hour', localtimestamp) - interval '71 hours', 0, 1), "
                   "(2, '13800000002', 't', date_trunc('hour', localtimestamp) - interval '72 hours' "
                   "+ interval '59 minutes 59 seconds', 0, 1), "
                   "(3, '13800000003', 't', localtimestamp - interval '1 minute', 0, 1)")});
    // An invalid time is passed on purpose: the right rows can only come back if the server's
    // clock decides.
    EXPECT_EQ(selected(false, 72, QDateTime()), (std::vector<qint64>{1, 3}));
}

// Covers only the TEST_P tests; each TEST_F test runs once, on its own engine. The engine name
// becomes part of the test's name, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, StoreLifecycle, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
