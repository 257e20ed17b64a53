// The operator's summary line and the Prometheus text of the status counts.
#include "cycle/ServiceStatus.h"

#include <gtest/gtest.h>

using namespace smsc::cycle;

TEST(ServiceStatus, SummaryNamesTheCountsAndTheLastCycle) {
    ServiceStatus status;
    EXPECT_EQ(StatusSummary(status).toStdString(),
              "已发送0，失败0，待重试0，已接收0；上次发送周期：尚未运行");
    status.sent = 12;
    status.failed = 1;
    status.retrying = 3;
    status.received = 4;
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
                  std::string("已发送12，失败1，待重试3，已接收4；上次发送周期：2026/12/16 9:05:07 ") +
                      c.text);
    }
}

TEST(ServiceStatus, HistogramBucketsAreCumulative) {
    ServiceStatus status;
    for (double seconds : {0.001, 0.02, 0.02, 3.0, 120.0})
        status.gatewaySeconds.observe(seconds);
    const QByteArray text = MetricsText(status);
    for (const char* line :
         {"smscenter_gateway_request_seconds_bucket{le=\"0.005\"} 1\n",
          "smscenter_gateway_request_seconds_bucket{le=\"0.05\"} 3\n",
          "smscenter_gateway_request_seconds_bucket{le=\"5\"} 4\n",
          "smscenter_gateway_request_seconds_bucket{le=\"60\"} 4\n",
          "smscenter_gateway_request_seconds_bucket{le=\"+Inf\"} 5\n",
          "smscenter_gateway_request_seconds_count 5\n", "# TYPE smscenter_running gauge\n",
          "smscenter_last_successful_cycle_timestamp_seconds 0\n"})
        EXPECT_TRUE(text.contains(line)) << line;
}
