// The operator's summary line, and the status figures as /status.json, /metrics and the page have them.
#include "cycle/ServiceStatus.h"
#include "cycle/StatusFigures.h"

#include <QSet>

#include <functional>
#include <gtest/gtest.h>

using namespace smsc::cycle;

// The expected texts are compared whole, so a change to the wording, the punctuation or the order
// of the counts fails here.
TEST(ServiceStatus, SummaryNamesTheCountsAndTheLastCycle) {
    ServiceStatus status;
    // A fresh status has neither cycleSince nor lastCycle, which reads as not run yet.
    EXPECT_EQ(StatusSummary(status).toStdString(),
              "已发送0，失败0，退回重试0，已接收0；上次发送周期：尚未运行");
    // With cycleSince set and lastCycle still empty, the summary says that the first cycle is
    // under way.
    status.cycleSince = QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0));
    EXPECT_EQ(StatusSummary(status).toStdString(),
              "已发送0，失败0，退回重试0，已接收0；上次发送周期：第一个周期进行中");
    status.sent = 12;
    status.failed = 1;
    status.retrying = 3;
    status.received = 4;
    // Once lastCycle is set it is shown even though cycleSince is still set. The time 9:05:07 pins
    // the format: the hour is not padded, the minute and second are.
    status.lastCycle = QDateTime(QDate(2026, 12, 16), QTime(9, 5, 7));
    const struct {
        ServiceStatus::Outcome outcome;
        const char* text;
    } cases[] = {
        {ServiceStatus::Outcome::Completed, "正常"},
        {ServiceStatus::Outcome::StoreUnreachable, "数据库连接失败"},
        {ServiceStatus::Outcome::StoreError, "数据库读取失败"},
        {ServiceStatus::Outcome::StoppedSending, "停止发送"},
    };
    for (const auto& c : cases) {
        status.lastOutcome = c.outcome;
        EXPECT_EQ(StatusSummary(status).toStdString(),
                  std::string("已发送12，失败1，退回重试3，已接收4；上次发送周期：2026/12/16 9:05:07 ") +
                      c.text);
    }
}

// Each bucket counts every observation up to its bound. 0.001 gives 1 at 0.005, the two 0.02 make
// 3 at 0.05, and 3.0 makes 4 at 5. 120 is above 60, so that bucket stays at 4, and only +Inf
// reaches 5, the same as the count.
TEST(ServiceStatus, HistogramBucketsAreCumulative) {
    ServiceStatus status;
    for (double seconds : {0.001, 0.02, 0.02, 3.0, 120.0})
        status.gatewaySeconds.observe(seconds);
    const QByteArray text = MetricsText(status);
    // The newline ending each expected line keeps a value of 1 from matching 10 or 12. The two
    // timestamps are 0 because neither event has happened in this status.
    for (const char* line :
         {"smscenter_gateway_request_seconds_bucket{le=\"0.005\"} 1\n",
          "smscenter_gateway_request_seconds_bucket{le=\"0.05\"} 3\n",
          "smscenter_gateway_request_seconds_bucket{le=\"5\"} 4\n",
          "smscenter_gateway_request_seconds_bucket{le=\"60\"} 4\n",
          "smscenter_gateway_request_seconds_bucket{le=\"+Inf\"} 5\n",
          "smscenter_gateway_request_seconds_count 5\n", "# TYPE smscenter_running gauge\n",
          "smscenter_last_successful_cycle_timestamp_seconds 0\n",
          "smscenter_store_last_reached_timestamp_seconds 0\n"})
        EXPECT_TRUE(text.contains(line)) << line;
}

// Health names the first reason the centre does not send as it should, in the summary's words.
TEST(ServiceStatus, HealthNamesWhyTheCentreDoesNotSend) {
    using O = ServiceStatus::Outcome;
    const struct {
        const char* name;
        // Changes only what the case is about, on top of a running centre whose last cycle
        // completed.
        std::function<void(ServiceStatus&)> set;
        const char* problem;
    } cases[] = {
        {"normal", [](ServiceStatus&) {}, ""},
        {"waiting for another centre", [](ServiceStatus& s) { s.lastOutcome = O::WaitingForTurn; }, ""},
        {"stopped", [](ServiceStatus& s) { s.running = false; }, "已停止"},
        {"bookings fail", [](ServiceStatus& s) { s.lastOutcome = O::BookingFailed; }, "记录发送结果失败"},
        {"no answer in a whole cycle", [](ServiceStatus& s) { s.lastOutcome = O::GatewayNoAnswer; },
         "短信网关没有回复"},
        {"journal", [](ServiceStatus& s) { s.lastOutcome = O::JournalUnwritable; }, "发送结果日志无法使用"},
        {"put aside, after a good cycle", [](ServiceStatus& s) { s.bookingsAside = 2; },
         "2条发送结果无法记录，已搁置"},
        {"account refused, after a good cycle",
         [](ServiceStatus& s) { s.accountRefused = QString::fromUtf8("用户名或者密码不正确"); },
         "短信账号被网关拒绝：用户名或者密码不正确"},
        {"gateway unreachable", [](ServiceStatus& s) { s.gatewayUnreachable = true; }, "短信网关无法连接"},
    };
    for (const auto& c : cases) {
        // A new status for each case, so that no flag carries over from the case before.
        ServiceStatus status;
        status.running = true;
        status.lastOutcome = O::Completed;
        c.set(status);
        EXPECT_EQ(status.problem().toStdString(), c.problem) << c.name;
        // An empty expected text starts with its terminating zero, so healthy() must be true
        // exactly where no problem is expected.
        EXPECT_EQ(status.healthy(), *c.problem == 0) << c.name;
    }
}

// Each figure is declared once, and written where its declaration says: its key in /status.json,
// its metric, its row on the page. A group of figures not known yet is null in /status.json and its
// metrics are left out.
TEST(StatusFigures, EachIsWrittenWhereItsDeclarationSays) {
    // The queue is marked known and a cycle as begun so that both groups are written as objects.
    // As null they would hold no keys, and the lookups below would fail.
    ServiceStatus status;
    status.queue.known = true;
    status.cycleSince = QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0));
    const ProgramFacts facts;
    const QJsonObject json = StatusJsonOf({status, facts});
    const QByteArray metrics = MetricsText(status);
    const QByteArray rows = PageRowsScript();
    QSet<QString> keys, names, labels;
    for (const StatusFigure& f : StatusFigures()) {
        // A figure without a key, metric name or label is not checked in that place. Uniqueness is
        // checked for each place separately.
        if (f.key) {
            EXPECT_FALSE(keys.contains(QString::fromLatin1(f.key))) << f.key;
            keys.insert(QString::fromLatin1(f.key));
            // A dotted key is looked up one level down: the first part names the group, the last
            // the member. A key without a dot is looked up at the top.
            const QStringList path = QString::fromLatin1(f.key).split(QLatin1Char('.'));
            const QJsonObject group = path.size() > 1 ? json[path[0]].toObject() : json;
            EXPECT_TRUE(group.contains(path.last())) << f.key;
        }
        if (f.metric.name) {
            EXPECT_FALSE(names.contains(QString::fromLatin1(f.metric.name))) << f.metric.name;
            names.insert(QString::fromLatin1(f.metric.name));
            // The newline before and the space after pin the whole name, so a longer name with the
            // same beginning does not count. The second test accepts the metric that opens the
            // text.
            EXPECT_TRUE(metrics.contains(QByteArray("\n# TYPE ") + f.metric.name + ' ') ||
                        metrics.startsWith(QByteArray("# HELP ") + f.metric.name + ' '))
                << f.metric.name;
        }
        if (f.page.label) {
            EXPECT_FALSE(labels.contains(QString::fromUtf8(f.page.label))) << f.page.label;
            labels.insert(QString::fromUtf8(f.page.label));
            EXPECT_TRUE(rows.contains(QByteArray("['") + f.page.label + "', ")) << f.page.label;
        }
    }
    // QJsonObject returns its keys sorted, so this list is alphabetical. It is exact: a new
    // top-level key must be added here too.
    EXPECT_EQ(json.keys(), QStringList({"account",      "counts",    "currentDispatch", "gateway",
                                        "inbound",      "journals",  "lastDispatch",    "log",
                                        "now",          "perMinute", "queue",           "sendingHours",
                                        "settingsFile", "sharing",   "startedAt",       "state",
                                        "store",        "toCheck",   "uptimeSeconds",   "version"}))
        << "the top as dashboards read it";

    status.queue.known = false;
    status.cycleSince = {};
    const QJsonObject before = StatusJsonOf({status, facts});
    // A missing key would be undefined, not null, so this also proves that the key is still
    // written.
    EXPECT_TRUE(before[QStringLiteral("queue")].isNull());
    EXPECT_TRUE(before[QStringLiteral("currentDispatch")].isNull());
    EXPECT_FALSE(MetricsText(status).contains("smscenter_queue_"));
    // The claims held are still written, as 0, while the queue's figures are unknown.
    EXPECT_TRUE(MetricsText(status).contains("\nsmscenter_claims_held 0\n"));
}
