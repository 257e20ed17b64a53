// A store after years of traffic: a large history and many rows older than SMSHour that stay
// queued. Every statement of the dispatch and inbound cycles is answered by an index, never by
// reading a whole table, whatever the engine's planner makes of the grown store.
#include "store/SqlDialect.h"
#include "support/QStringPrinter.h"
#include "support/TestStore.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace smsc;
using smsc::test::TestStore;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

constexpr int kHistory = 30000;
constexpr int kStale = 30000;
constexpr int kFresh = 40;

class StoreGrowth : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        store = TestStore::Make(GetParam());
        if (!store)
            GTEST_SKIP() << "no test PostgreSQL server (SMSC_TEST_PG)";
        sqlite = GetParam() == "sqlite";
        // Rows numbered from 1: history first, then the stale queue, then the fresh one. Times
        // are written as the business program writes them.
        const QString series = sqlite ? Q("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                          "WHERE i < %1) SELECT i FROM n")
                                      : Q("SELECT i FROM generate_series(1, %1) AS n(i)");
        const QString ago = sqlite ? Q("datetime('now', 'localtime', '-%1 days')")
                                   : Q("localtimestamp(0) - interval '%1 days'");
        store->exec(
            {Q("INSERT INTO SMSHis (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount, "
               "SendStatus) SELECT i, '13800000000', 'old', %1, 2, NULL, 2, 'id' FROM (%2) AS s")
                 .arg(ago.arg(30), series.arg(kHistory)),
             Q("INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) "
               "SELECT %1 + i, '13800000000', 'stale', %2, 0, NULL, 2 FROM (%3) AS s")
                 .arg(kHistory)
                 .arg(ago.arg(10), series.arg(kStale)),
             Q("INSERT INTO SMS (SysNo, CellNumber, SMSContent, CreateTime, Status, ToCom, RetryCount) "
               "SELECT %1 + i, '13800000001', 'fresh', %2, 0, CASE WHEN i % 4 = 0 THEN 400001 END, 2 "
               "FROM (%3) AS s")
                 .arg(kHistory + kStale)
                 .arg(sqlite ? Q("datetime('now', 'localtime')") : Q("localtimestamp(0)"),
                      series.arg(kFresh)),
             Q("INSERT INTO SMSRecv (cellnumber, smscontent, FromCom, MessageID, HandleTime) "
               "SELECT '13800000000', 'TD', '01', 'm' || i, '2026-12-01 10:00:00' FROM (%1) AS s")
                 .arg(series.arg(kHistory)),
             Q("ANALYZE")});
    }

    // The plan of a statement: SQLite's EXPLAIN QUERY PLAN details, PostgreSQL's EXPLAIN lines.
    QStringList plan(const QString& statement) {
        QStringList lines;
        for (const QString& row :
             store->rows((sqlite ? Q("EXPLAIN QUERY PLAN ") : Q("EXPLAIN ")) + statement))
            lines << (sqlite ? row.section(QLatin1Char('|'), 3) : row);
        return lines;
    }

    // Where the plan reads one of the large tables whole: a scan without a condition on an index,
    // unless the index is a partial one that holds only what the statement looks for.
    QStringList wholeTableReads(const QStringList& lines) {
        static const QRegularExpression large(Q("\\b(sms|smshis|smsrecv)\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression partial(Q("\\b(sms_queued|sms_retriesused)\\b"),
                                                QRegularExpression::CaseInsensitiveOption);
        QStringList found;
        for (int i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            if (!large.match(line).hasMatch() || partial.match(line).hasMatch())
                continue;
            if (sqlite) {
                if (line.startsWith(Q("SCAN ")))
                    found << line;
                continue;
            }
            if (line.contains(Q("Seq Scan")))
                found << line;
            else if (line.contains(Q("Index Scan")) || line.contains(Q("Index Only Scan")) ||
                     line.contains(Q("Bitmap Index Scan"))) {
                bool conditioned = false;
                for (int j = i + 1; j < lines.size() && !lines[j].contains(Q("->")); ++j)
                    conditioned = conditioned || lines[j].contains(Q("Index Cond"));
                if (!conditioned)
                    found << line;
            }
        }
        return found;
    }

    std::unique_ptr<TestStore> store;
    bool sqlite = false;
};

TEST_P(StoreGrowth, NoStatementOfTheCyclesReadsAWholeTable) {
    const store::SqlDialect& sql = store->dialect();
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 fresh = kHistory + kStale + 1;
    const QList<qint64> group{fresh + 3, fresh + 7};
    QStringList statements{sql.accountQuery(),
                           sql.queueQuery(80, 72, true, now),
                           sql.queueQuery(80, 72, false, now),
                           sql.packedQuery(80, 72, now),
                           sql.queuedAmongQuery({fresh, fresh + 1}),
                           sql.receivedAmongQuery({Q("m17"), Q("m18")}),
                           sql.claimsAmongQuery({fresh, fresh + 1}, 10, now),
                           sql.queueFiguresQuery(72, now),
                           sql.defaultInboundInsert(Q("13800000001"), Q("TD"), Q("01"), Q("m"), Q("t"))};
    for (const store::SqlBatch& batch :
         {sql.acceptanceBatch(fresh, Q("id"), Q("fresh"), Q("【V】")), sql.refusalBatch(fresh, Q("refused")),
          sql.packedAcceptanceBatch(group, Q("id")), sql.packedRefusalBatch(group, Q("refused"))})
        statements << batch.statements;
    for (const QString& statement : statements) {
        const QStringList lines = plan(statement);
        if (lines.isEmpty())
            continue; // SQLite plans no read for an INSERT of values

        EXPECT_TRUE(wholeTableReads(lines).isEmpty()) << statement.toStdString() << "\n"
                                                      << lines.join(Q("\n")).toStdString();
    }
}

// The grown store's queue is what the cycle sends: the fresh rows only, none of the stale ones.
TEST_P(StoreGrowth, OnlyTheFreshRowsAreSelected) {
    const std::vector<qint64> selected =
        store->sysNos(store->dialect().queueQuery(100000, 72, false, QDateTime::currentDateTime()));
    ASSERT_EQ(selected.size(), size_t(kFresh));
    EXPECT_EQ(selected.front(), kHistory + kStale + 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreGrowth, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
