// What the gateway's side says, taken at its word: a front's 502 or 504 after the gateway may have
// taken the message, a connection that ends under a written request, a long Retry-After, a kept
// connection that is gone by the time its request would go, and an outage of the gateway.
#include "cycle/ServiceStatus.h"
#include "dispatch/DispatchCycle.h"
#include "dispatch/GatewayPace.h"
#include "dispatch/PendingBookings.h"
#include "dispatch/SubmissionWindow.h"
#include "support/EngineFixture.h"
#include "support/Exchange.h"
#include "support/LoopbackTcp.h"
#include "support/QStringPrinter.h"
#include "support/TestProxy.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <map>

using namespace smsc;
using namespace smsc::test;

namespace {

class GatewaySide : public Engine {
protected:
    // How often the gateway took each number, and how often it was asked for it.
    std::map<QString, int> accepted() {
        std::map<QString, int> taken;
        for (const auto& s : sim->sent())
            for (const auto& m : s.toObject()[QStringLiteral("mobiles")].toArray())
                ++taken[m.toString()];
        return taken;
    }
    int asked(const QString& number) {
        int n = 0;
        for (const QString& body : requestBodies()) {
            const QUrlQuery form(body);
            const QString numbers =
                form.queryItemValue(form.hasQueryItem(Q("mobile")) ? Q("mobile") : Q("mobiles"));
            n += numbers.split(QLatin1Char(',')).contains(number) ? 1 : 0;
        }
        return n;
    }
    // A new simulator (what the last one took is gone with it) and an empty store.
    void reset() {
        store->exec({Q("DELETE FROM cCtrSplr"), Q("DELETE FROM SMS"), Q("DELETE FROM SMSHis")});
        sim = std::make_unique<SimProcess>();
    }
    // Rows booked as of unknown fate, each with the fixed text and no retry left.
    std::vector<QString> unknownFate() {
        return store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = -1 AND RetryCount = -1 AND SendStatus = ") +
                           store::SqlLiteral(dispatch::UnknownFateMessage()));
    }
    size_t unknownFateRows() { return unknownFate().size(); }
};

// A front (nginx, a load balancer) that answers 502 or 504 after the gateway behind it took the
// message: of unknown fate, booked once, listed to check, never submitted again; in both dialects,
// single and packed. No retry spent, and in the enterprise dialect no refusal of the account.
TEST_P(GatewaySide, AFrontsBadGatewayOrTimeOutIsOfUnknownFate) {
    struct Case {
        const char* followId;
        int status;
    };
    setting("SMSPack", Q("1"));
    for (const Case& c : {Case{"Vantelo", 504}, Case{"Vantelo", 502}, Case{"Tessaro", 504}, Case{"Tessaro", 502}}) {
        SCOPED_TRACE(QStringLiteral("%1, %2").arg(Q(c.followId)).arg(c.status).toStdString());
        reset();
        account(c.followId, QByteArray(c.followId) == "Tessaro" ? "10001" : "1");
        queue(1, "13800000001", "a");
        queue(2, "13900000002", "P", "400001");
        queue(3, "13900000003", "P", "400001");
        restartService();
        sim->post("/admin/latency", "ms=20");
        sim->force("kind=front&count=2&value=" + QByteArray::number(c.status));
        for (int minute = 0; minute < 3; ++minute)
            dispatchAt(Today(10, minute, 0));
        EXPECT_TRUE(waiting().empty());
        EXPECT_EQ(unknownFateRows(), 3u) << log.events.join(Q("\n")).toStdString();
        for (const char* number : {"13800000001", "13900000002", "13900000003"}) {
            EXPECT_EQ(accepted()[Q(number)], 1) << number;
            EXPECT_EQ(asked(Q(number)), 1) << number << " submitted again";
        }
        EXPECT_EQ(service->status().rowsToCheck(), 3);
        EXPECT_EQ(service->status().unknownFate, 3u);
        EXPECT_TRUE(service->status().accountRefused.isEmpty());
        EXPECT_EQ(log.events.filter(Q("短信网关拒绝了短信账号")).size(), 0);
        EXPECT_EQ(log.events.filter(Q("已作为失败移入SMSHis")).filter(QString::number(c.status)).size(), 2)
            << log.events.join(Q("\n")).toStdString();
    }
}

// The same front as a proxy of the test's own: it passes the request on, the gateway takes it, and
// the proxy answers 504. A 500 of the gateway itself stays a refusal that spends a retry.
TEST_P(GatewaySide, AProxyThatPassedTheRequestOnAndAnswered504IsOfUnknownFate) {
    TestProxy proxy;
    proxy.answerAfterPassing = 504;
    setting("GatewayProxy", proxy.url());
    account();
    queue(1, "13800000001", "a");
    restartService();
    sim->post("/admin/latency", "ms=20");
    dispatchAt(Today(10, 0, 0));
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(proxy.asked.size(), 1);
    EXPECT_EQ(accepted()[Q("13800000001")], 1);
    EXPECT_EQ(unknownFateRows(), 1u) << log.events.join(Q("\n")).toStdString();

    proxy.answerAfterPassing = 0;
    queue(2, "13800000002", "b");
    sim->force("kind=status&value=500");
    dispatchAt(Today(10, 2, 0));
    EXPECT_EQ(waiting(), std::vector<QString>{Q("2|0|1|提交失败，请检查网络是否可以上网")});
}

// A 503 with Retry-After asks for less, as a 429 does: nothing booked, no retry spent.
TEST_P(GatewaySide, A503WithRetryAfterIsTooFast) {
    account();
    queue(1, "13800000001", "a");
    start();
    sim->force("kind=status&value=503&retry=1");
    dispatchAt(Today(10, 0, 0));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2 AND RetryCount = 2")).size(), 1u);
    EXPECT_EQ(service->status().tooFast, 1u);
}

// A Retry-After of ten minutes (a spent daily quota): the cycle ends at once, health says until
// when, nothing is sent meanwhile and the row keeps its place and its retries.
TEST_P(GatewaySide, ALongRetryAfterEndsTheCycleAndIsSaidAtOnce) {
    account();
    queue(1, "13800000001", "a");
    start();
    sim->force("kind=status&value=429&retry=600");
    clock.set(Today(10, 0, 0));
    QElapsedTimer took;
    took.start();
    service->SendTimerTimer();
    EXPECT_TRUE(WaitForCycles(*service, 20000)) << "the cycle waited for the gateway's ten minutes";
    EXPECT_LT(took.elapsed(), 20000);
    const cycle::ServiceStatus& status = service->status();
    EXPECT_FALSE(status.healthy());
    EXPECT_TRUE(status.problem().contains(Q("10:10:00"))) << status.problem().toStdString();
    ASSERT_TRUE(status.backoffUntil.isValid());
    EXPECT_GE(Today(10, 0, 0).secsTo(status.backoffUntil), 590);
    EXPECT_EQ(waiting(), std::vector<QString>{Q("1|0|2|NULL")});
    EXPECT_EQ(log.events.filter(Q("10:10:00")).filter(Q("本轮停止发送")).size(), 1)
        << log.events.join(Q("\n")).toStdString();

    // Another tick within the wait asks nothing.
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1);
    EXPECT_FALSE(service->status().healthy());
}

// A gateway that closes a kept connection 1 ms after each answer, one request in flight: whatever
// the close meets, no message goes twice, and every row is booked sent or of unknown fate. A close
// that crosses a request written on a kept connection (the gateway closed it without reading it)
// leaves a row of unknown fate the gateway never received: the centre cannot tell it from one the
// gateway took, so it is told and never sent again. Each such close teaches the idle time it met,
// and a connection is then reused only while idle for less than half of that; so they are few (on
// a quiet machine none: the close is seen before the next write), and once there was one the idle
// close is learned.
TEST_P(GatewaySide, AGatewayClosingEachConnectionAfterItsAnswerSendsNothingTwice) {
    account();
    sim->post("/admin/latency", "ms=2");
    sim->force("kind=idleclose&ms=1&count=100000");
    int first = 1;
    for (int pass = 0; pass < 6; ++pass) {
        for (int i = first; i < first + 20; ++i)
            store->queue(i, QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')), QStringLiteral("m%1").arg(i),
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), 0,
                         Q("NULL"), Q("2"));
        restartService();
        for (int minute = 0; minute < 4 && !waiting().empty(); ++minute)
            dispatchAt(Today(10, minute, 0));
        first += 20;
    }
    EXPECT_TRUE(waiting().empty());
    const size_t sent = store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size();
    EXPECT_EQ(sent + unknownFateRows(), 120u);
    for (const auto& [number, times] : accepted())
        EXPECT_EQ(times, 1) << number.toStdString() << " accepted twice";
    std::vector<QString> neverReceived;
    for (int i = 1; i <= 120; ++i) {
        const int times = asked(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')));
        EXPECT_LE(times, 1) << i << " submitted again";
        if (times == 0)
            neverReceived.push_back(QString::number(i));
    }
    if (!neverReceived.empty()) {
        const auto unknown = unknownFate();
        for (const QString& row : neverReceived)
            EXPECT_NE(std::find(unknown.begin(), unknown.end(), row), unknown.end())
                << row.toStdString() << " never received and not booked as of unknown fate";
        EXPECT_GE(http.idleCloseMs(QStringLiteral("http://127.0.0.1:%1").arg(sim->port())), 0)
            << "a close under a request taught nothing";
    }
    // Each lesson at least halves the idle time of reuse, in whole milliseconds (at 0 nothing is
    // reused): six cover a first close met up to 31 ms after its answer, well past what a busy
    // machine makes of a 1 ms close.
    EXPECT_LE(neverReceived.size(), 6u);
}

// A request whose kept connection is found closed once its intent is on disk moves to a fresh
// connection; its write is announced (the intent marked issued) only when that connection is
// ready, right before its first byte: a kill while it connects leaves the intent staged. The
// gateway closes the kept connection while the intent is flushed, on the test's command, and the
// flush ends only once the close has reached this side: the move happens whatever the scheduler.
TEST(GatewaySideWindow, AMovedRequestIsMarkedIssuedOnlyOnTheConnectionItIsWrittenTo) {
    SimProcess sim;
    gateway::QtHttpSubmitter http;
    dispatch::GatewayPace pace;
    dispatch::SubmissionWindow window(http, pace);
    const QByteArray request = sim.url("/sms/send").toUtf8() +
                               "?username=demo&password=demo123&mobile=13800000001&content=a%E3%80%90X%E3%80%91&dstime=&productid=1&xh=";
    ASSERT_TRUE(ExchangeNow(http, request).body.startsWith("1,"));
    ASSERT_EQ(http.connectionsOpened(), 1);

    std::vector<int> openedWhenMarked;
    int openedAtTheFlush = 0;
    bool answered = false;
    bool sent = false;
    window.run(1, {[&]() -> std::optional<dispatch::SubmissionWindow::Request> {
                       if (std::exchange(sent, true))
                           return std::nullopt;
                       return dispatch::SubmissionWindow::Request{7, request};
                   },
                   [&](const QList<int>&) {
                       // The intents' flush, on the kept connection taken: the gateway closes it.
                       openedAtTheFlush = http.connectionsOpened();
                       sim.post("/admin/close-idle", "");
                       QElapsedTimer waited;
                       waited.start();
                       while (ConnectionsTo(sim.port(), kEstablished) > 0 && waited.elapsed() < 5000)
                           QThread::msleep(2);
                       return true;
                   },
                   [&](int) {
                       openedWhenMarked.push_back(http.connectionsOpened());
                       return true;
                   },
                   [&](int, const gateway::HttpExchange& e, double) {
                       answered = e.body.startsWith("1,");
                       EXPECT_TRUE(answered) << e.error.toStdString() << " " << e.withheld << " " << e.status;
                   },
                   [] {}, [] {}});
    QElapsedTimer limit;
    limit.start();
    while (window.running() && limit.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(answered);
    EXPECT_EQ(openedAtTheFlush, 1) << "the kept connection was taken";
    ASSERT_EQ(openedWhenMarked.size(), 1u) << "marked issued once";
    EXPECT_EQ(openedWhenMarked[0], 2) << "marked before the fresh connection was there";
    EXPECT_EQ(sim.sent().size(), 2);
}

// The gateway stopped for a while and started again: its refusals and the resets of its stop
// teach nothing about how long it keeps an idle connection, and connections are kept as before.
TEST(GatewaySideOutage, AnOutageTeachesNothingAboutTheIdleTime) {
    SimProcess sim;
    sim.post("/admin/latency", "ms=20");
    gateway::QtHttpSubmitter http;
    const QByteArray request = sim.url("/sms/send").toUtf8() +
                               "?username=demo&password=demo123&mobile=13800000001&content=a%E3%80%90X%E3%80%91&dstime=&productid=1&xh=";
    const auto steady = [&](int requests) {
        const int before = http.connectionsOpened();
        for (int i = 0; i < requests; ++i) {
            ExchangeNow(http, request, gateway::HttpSubmitter::kMaxReplyBytes, 5000);
            RunEventsFor(80);
        }
        return http.connectionsOpened() - before;
    };
    const int before = steady(20);
    EXPECT_LE(before, 2);
    sim.kill();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(ExchangeNow(http, request, gateway::HttpSubmitter::kMaxReplyBytes, 5000).answered);
        RunEventsFor(80);
    }
    sim.restart();
    sim.post("/admin/latency", "ms=20");
    steady(5); // the first after the outage open what they need
    const int after = steady(20);
    EXPECT_LE(after, 2 * std::max(1, before)) << "a connection a request after the outage";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, GatewaySide, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The rate the page gives for the last minute, 1.2 s into a run that started 12 requests: over the
// time the run covers, not over a minute it has not had.
TEST(GatewayPaceFigures, TheFirstMinutesRateIsOverTheTimeItCovers) {
    QElapsedTimer since;
    since.start();
    dispatch::GatewayPace pace;
    for (int i = 0; i < 12; ++i)
        pace.started();
    QThread::msleep(1200);
    const double covered = double(since.nsecsElapsed()) / 1e9;
    const double rate = pace.perSecondLastMinute();
    EXPECT_LE(rate, 12 / 1.2);
    EXPECT_GE(rate, 12 / covered * 0.999);
}
