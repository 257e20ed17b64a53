// Requests in flight side by side against a gateway that is never instant: the window's order and
// bookings, the rate cap held against the clock, the gateway's "too fast", an account refusal and
// a stop meeting a full window, and an intent left by a centre that ended with requests out.
#include "cycle/Journal.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/PendingBookings.h"
#include "support/EngineFixture.h"
#include "support/LoopbackTcp.h"
#include "support/QStringPrinter.h"
#include "support/RecordingLog.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>

using namespace smsc;
using namespace smsc::test;

namespace {

class Window : public Engine {
protected:
    void queueRows(int count, int firstSysNo = 1) {
        for (int i = firstSysNo; i < firstSysNo + count; ++i)
            store->queue(i, QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')),
                         QStringLiteral("m%1").arg(i),
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), 0,
                         Q("NULL"), Q("2"));
    }
    // The mobile number of every send request the gateway saw, in the order they came.
    QStringList submittedNumbers() {
        QStringList numbers;
        for (const auto& r : sim->requests()) {
            const QJsonObject o = r.toObject();
            if (!o[QStringLiteral("path")].toString().endsWith(QLatin1String("/send")))
                continue;
            const QUrlQuery form(o[QStringLiteral("body")].toString());
            numbers << form.queryItemValue(form.hasQueryItem(Q("mobile")) ? Q("mobile") : Q("mobiles"));
        }
        return numbers;
    }
    // The most requests the centre had out at once while the cycle ran.
    int dispatchCountingInFlight() {
        int most = 0;
        QTimer sample;
        QObject::connect(&sample, &QTimer::timeout, [&] { most = std::max(most, http.inFlight()); });
        sample.start(2);
        dispatchAt(Today(10, 0, 0));
        return most;
    }
};

TEST_P(Window, RowsGoSideBySideInQueueOrderAndEachIsBookedOnce) {
    account();
    queueRows(40);
    setting("MaxInFlight", Q("8"));
    sim->post("/admin/latency", "ms=50");
    start();
    EXPECT_EQ(dispatchCountingInFlight(), 8);

    // Each row once, with the id the gateway gave its number.
    QHash<QString, QString> ids;
    for (const auto& s : sim->sent())
        ids[s.toObject()[QStringLiteral("mobiles")].toArray().at(0).toString()] =
            s.toObject()[QStringLiteral("id")].toString();
    const auto his =
        store->rows(Q("SELECT CellNumber, Status, RetryCount, SendStatus FROM SMSHis ORDER BY SysNo"));
    ASSERT_EQ(his.size(), 40u);
    for (const QString& row : his) {
        const QStringList f = row.split(QLatin1Char('|'));
        EXPECT_EQ(f[1] + f[2], Q("22")) << row.toStdString();
        EXPECT_EQ(f[3], ids.value(f[0])) << row.toStdString();
    }
    EXPECT_TRUE(waiting().empty());
    const QStringList numbers = submittedNumbers();
    EXPECT_EQ(numbers.size(), 40);
    EXPECT_EQ(QSet<QString>(numbers.begin(), numbers.end()).size(), 40);

    // Taken in the queue's order: no request starts before one of a lower SysNo started (eight at
    // a time may reach the gateway in any order among themselves).
    QStringList times;
    for (const auto& r : sim->requests())
        times << r.toObject()[QStringLiteral("time")].toString().mid(17);
    for (qsizetype i = 0; i < numbers.size(); ++i)
        EXPECT_LE(std::abs(numbers[i].right(8).toInt() - 1 - int(i)), 8)
            << numbers.join(Q(",")).toStdString() << times.join(Q(",")).toStdString();
    // Each row's request line is followed by its own outcome line.
    QStringList lines;
    for (const QString& e : log.events)
        if (e.startsWith(Q("L:")) && (e.contains(Q(")提交内容：")) || e.contains(Q(")提交成功"))))
            lines << e.mid(2);
    ASSERT_EQ(lines.size(), 80);
    for (qsizetype i = 0; i < lines.size(); i += 2) {
        EXPECT_TRUE(lines[i].contains(Q(")提交内容："))) << lines[i].toStdString();
        EXPECT_EQ(lines[i].left(11), lines[i + 1].left(11)) << lines[i].toStdString();
    }
    EXPECT_EQ(service->status().sent, 40u);
    EXPECT_EQ(service->status().maxInFlight, 8);
}

// A backlog larger than the row limit, with a window: each full batch is followed at once by the
// next, so that the timer paces only a drained queue. Without a window the timer's pace stands.
TEST_P(Window, ABacklogDrainsAtTheWindowsPaceNotTheTimers) {
    account();
    queueRows(400);
    setting("SMSNum", Q("80"));
    setting("SecNum", Q("20"));
    setting("MaxInFlight", Q("8"));
    sim->post("/admin/latency", "ms=20");
    start();
    clock.set(Today(10, 0, 0));
    QElapsedTimer took;
    took.start();
    service->SendTimerTimer();
    while (!waiting().empty() && took.elapsed() < 20000)
        RunEventsFor(50);
    EXPECT_TRUE(waiting().empty()) << "not drained within 20 s: the timer paced the backlog";
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size(), 400u);
    WaitForCycles(*service);
    EXPECT_TRUE(service->SendTimer().isActive()) << "the timer paces the drained queue";

    queueRows(100, 1001);
    restartWith("MaxInFlight", Q("1"));
    clock.set(Today(10, 5, 0));
    service->SendTimerTimer();
    RunEventsFor(2000);
    WaitForCycles(*service);
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE SysNo > 1000")).size(), 80u)
        << "one batch a timer period";
}

// The cap is held against the clock, whatever the window: no second holds more requests than it.
TEST_P(Window, TheRateCapHoldsInEverySecond) {
    account();
    queueRows(30);
    setting("MaxInFlight", Q("8"));
    setting("MaxPerSecond", Q("20"));
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size(), 30u);
    QList<QDateTime> at;
    for (const auto& r : sim->requests())
        at << QDateTime::fromString(r.toObject()[QStringLiteral("time")].toString(), Qt::ISODateWithMs);
    ASSERT_EQ(at.size(), 30);
    std::sort(at.begin(), at.end());
    for (qsizetype i = 0; i + 20 < at.size(); ++i)
        EXPECT_GE(at[i].msecsTo(at[i + 20]), 1000 - 5) << "21 requests within a second from request " << i;
    EXPECT_GE(at.first().msecsTo(at.last()), 29 * 50 - 50);
}

// The gateway allows a rate nobody told the centre (20 a second here; no MaxPerSecond): at its
// first "too fast" (429 with Retry-After, or the enterprise dialect's code 12) the centre drops to
// what the gateway accepted and finds the rate from there instead of pausing every request for a
// doubling back-off. Nothing is booked and no retry spent for those answers, each row is taken
// once, the pace is in the status and said once, and a Retry-After is honoured: no request starts
// in the second it asks for, but those already out.
TEST_P(Window, TheGatewaysRateIsFoundWithoutSpendingARetry) {
    struct Case {
        const char* followId;
        const char* answer;
    };
    for (const Case& c : {Case{"Vantelo", "429"}, Case{"Tessaro", "code"}}) {
        SCOPED_TRACE(c.followId);
        store->exec({Q("DELETE FROM cCtrSplr"), Q("DELETE FROM SMSHis"), Q("DELETE FROM SMS")});
        sim->post("/admin/reset", "");
        sim->post("/admin/latency", "ms=5");
        account(c.followId, QByteArray(c.followId) == "Tessaro" ? "10001" : "1");
        queueRows(80);
        setting("MaxInFlight", Q("16"));
        setting("SMSNum", Q("100"));
        sim->post("/admin/rate", QByteArray("per_second=20&answer=") + c.answer);
        service->StopServerClick();
        start();
        const quint64 before = service->status().tooFast;
        QElapsedTimer took;
        took.start();
        dispatchAt(Today(10, 0, 0));
        const qint64 seconds = took.elapsed() / 1000;
        sim->post("/admin/rate", "per_second=0");
        EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2 AND RetryCount = 2")).size(), 80u)
            << log.events.join(Q("\n")).toStdString();
        EXPECT_TRUE(waiting().empty());
        // 4 s at the gateway's rate; a back-off doubling from 1 s took 1 + 2 + 4 + 8 after the first.
        EXPECT_LE(seconds, 10) << "the rate was not found";
        qsizetype tooFast = 0;
        QDateTime firstTooFast;
        QList<QDateTime> starts;
        for (const auto& r : sim->requests()) {
            const QDateTime at = QDateTime::fromString(r.toObject()[Q("time")].toString(), Qt::ISODateWithMs);
            starts << at;
            if (r.toObject()[QStringLiteral("forced")].toString() == QLatin1String("toofast") && !tooFast++)
                firstTooFast = at;
        }
        EXPECT_GT(tooFast, 0);
        EXPECT_LT(tooFast, 40) << "the pace kept asking too fast";
        EXPECT_EQ(service->status().tooFast - before, quint64(tooFast));
        EXPECT_EQ(submittedNumbers().size() - tooFast, 80) << "each row taken once";
        EXPECT_EQ(log.events.filter(Q("短信网关要求放慢（访问过快），提交速度降为每秒")).size(), 1);
        EXPECT_GT(service->status().pacePerSecond, 5);
        EXPECT_LE(service->status().pacePerSecond, 25);
        if (QByteArray(c.answer) == "429") {
            // The first 429's Retry-After: 1. Those out beside it came within a few ms.
            const auto quiet = std::count_if(starts.begin(), starts.end(), [&](const QDateTime& at) {
                const qint64 after = firstTooFast.msecsTo(at);
                return after > 100 && after < 900;
            });
            EXPECT_EQ(quiet, 0) << "a request started within the second the gateway asked for";
        }
    }
}

// "Too fast" answered in the reverse order of the requests (the first held back longest): the rows
// go again in their queue's order, not in the order their answers came.
TEST_P(Window, AfterTooFastTheRowsGoAgainInTheirQueueOrder) {
    account();
    queueRows(5);
    setting("MaxInFlight", Q("5"));
    for (int i = 0; i < 5; ++i)
        sim->force("kind=status&value=429&ms=" + QByteArray::number(30 * (5 - i)));
    start();
    dispatchAt(Today(10, 0, 0));
    const QStringList numbers = submittedNumbers();
    ASSERT_EQ(numbers.size(), 10) << numbers.join(Q(",")).toStdString();
    QStringList inOrder = numbers.mid(0, 5);
    std::sort(inOrder.begin(), inOrder.end());
    EXPECT_EQ(numbers.mid(5).join(Q(",")).toStdString(), inOrder.join(Q(",")).toStdString());
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2 AND RetryCount = 2")).size(), 5u);
}

// A gateway that answers nothing but "too fast" (a spent daily quota): after two minutes of it the
// cycle ends, rows untouched, and /health and the alert's gauge say so. A cycle that reaches the
// end of the sending hours starts nothing after it. (The clock runs 30 s for every 50 ms here.)
TEST_P(Window, NothingButTooFastIsSaidAndNothingGoesOutsideTheHours) {
    account();
    queueRows(5);
    sim->force("kind=status&value=429&count=100000");
    start();
    QTimer fast;
    QObject::connect(&fast, &QTimer::timeout, [&] { clock.set(clock.now().addSecs(30)); });
    fast.start(50);
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(service->status().lastOutcome, cycle::ServiceStatus::Outcome::GatewayTooFast);
    EXPECT_EQ(service->status().problem(), Q("短信网关持续要求放慢（额度用完？）"));
    EXPECT_GE(service->status().onlyTooFastSeconds, 120);
    EXPECT_TRUE(cycle::MetricsText(service->status())
                    .contains("\nsmscenter_gateway_only_too_fast_seconds " +
                              QByteArray::number(service->status().onlyTooFastSeconds) + '\n'));
    EXPECT_EQ(
        log.events
            .filter(QRegularExpression(Q("短信网关\\d+秒来只回复“访问过快”（额度用完？），本轮停止发送")))
            .size(),
        1)
        << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMS WHERE RetryCount = 2 AND SendStatus IS NULL")).size(), 5u);

    // The quota back, at 21:59, with a gateway 100 ms away and one request at a time.
    sim->post("/admin/reset", "");
    sim->post("/admin/latency", "ms=100");
    queueRows(200, 101);
    qsizetype atTen = -1;
    QObject::disconnect(&fast, nullptr, nullptr, nullptr);
    QObject::connect(&fast, &QTimer::timeout, [&] {
        clock.set(clock.now().addSecs(30));
        if (atTen < 0 && clock.now().time().hour() >= 22)
            atTen = sim->requests().size();
    });
    clock.set(Today(21, 59, 0));
    service->SendTimerTimer();
    WaitForCycles(*service);
    fast.stop();
    ASSERT_GE(atTen, 0);
    EXPECT_LE(sim->requests().size(), atTen + 1) << "a request started after the sending hours";
    EXPECT_FALSE(store->rows(Q("SELECT SysNo FROM SMS")).empty());
    EXPECT_TRUE(service->status().healthy()) << "the gateway took requests again";
}

// The account refused while eight requests are out: those answered are booked as their answers
// say, the refused ones spend no retry, nothing more starts, and the refusal is said once.
TEST_P(Window, AnAccountRefusalMeetsAFullWindow) {
    account();
    queueRows(30);
    setting("MaxInFlight", Q("8"));
    sim->post("/admin/latency", "ms=30");
    sim->force("kind=code&value=-1&after=5");
    start();
    dispatchAt(Today(10, 0, 0));
    // The sixth request to arrive is refused; those out beside it are answered and booked as sent,
    // and none starts after the refusal came (each start sets the status "正在发送..."); those
    // still connecting then are never written.
    const qsizetype requests = sim->requests().size();
    EXPECT_GE(requests, 6);
    const qsizetype refused = log.events.indexOf(QRegularExpression(Q("L:短信网关拒绝了短信账号.*")));
    ASSERT_GE(refused, 0);
    EXPECT_EQ(log.events.mid(refused).count(Q("S:正在发送...")), 0) << "a request started after the refusal";
    EXPECT_GE(log.events.count(Q("S:正在发送...")), requests);
    const auto sent = store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2"));
    EXPECT_EQ(qsizetype(sent.size()), requests - 1);
    // Every other row is queued as it was: no retry spent, no text booked.
    const auto queued = store->rows(Q("SELECT SysNo FROM SMS WHERE RetryCount = 2 AND SendStatus IS NULL"));
    EXPECT_EQ(queued.size(), 30 - sent.size());
    EXPECT_EQ(log.events.filter(Q("短信网关拒绝了短信账号")).size(), 1);
    EXPECT_EQ(log.events.filter(Q("短信账号被网关拒绝，本轮停止发送")).size(), 1);
    EXPECT_EQ(service->status().lastOutcome, cycle::ServiceStatus::Outcome::AccountRefused);
}

// A stop with a full window: no new request, every one out is answered and booked; a restart
// sends the rest and nothing again.
TEST_P(Window, AStopWithAFullWindowBooksEveryAnswer) {
    account();
    queueRows(20);
    setting("MaxInFlight", Q("8"));
    sim->post("/admin/latency", "ms=300");
    start();
    clock.set(Today(10, 0, 0));
    QTimer::singleShot(100, [&] { service->StopServerClick(); });
    RunDispatch(*service);
    EXPECT_EQ(sim->requests().size(), 8);
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size(), 8u);
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMS WHERE RetryCount = 2 AND SendStatus IS NULL")).size(),
              12u);

    // The panel ends on the stop, once the answers that came after it are booked.
    EXPECT_TRUE(log.events.filter(QRegularExpression(Q("^S:"))).last().startsWith(Q("S:已停止（自")))
        << log.events.join(Q("\n")).toStdString();

    restartService();
    sim->post("/admin/latency", "ms=0");
    dispatchAt(Today(10, 1, 0));
    EXPECT_TRUE(waiting().empty());
    const QStringList numbers = submittedNumbers();
    EXPECT_EQ(numbers.size(), 20);
    EXPECT_EQ(QSet<QString>(numbers.begin(), numbers.end()).size(), 20) << "a row was sent twice";
}

// A centre that ended with requests out left their intents: at the next start their rows are
// booked as of unknown fate, said with their numbers, and never sent again.
TEST_P(Window, AnIntentWithoutAnOutcomeIsBookedAsUnknownAndNotSent) {
    account();
    queueRows(3);
    {
        cycle::Journal journal(cycle::Journal::PathFor(ini->path()));
        RecordingLog sink;
        journal.pending({}, sink);
        for (qint64 sysNo : {1, 2}) {
            cycle::JournalEntry intent;
            intent.store = cycle::Journal::StoreKey(store->connectionString());
            intent.sysNos = {sysNo};
            intent.content = QStringLiteral("m%1").arg(sysNo);
            intent.intent = true;
            journal.add(intent, sink);
        }
    }
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(submittedNumbers(), QStringList{Q("13800000003")});
    EXPECT_EQ(
        store->rows(Q("SELECT SysNo, Status, RetryCount, SendStatus FROM SMSHis ORDER BY SysNo")),
        (std::vector<QString>{Q("1|-1|-1|") + dispatch::UnknownFateMessage(),
                              Q("2|-1|-1|") + dispatch::UnknownFateMessage(),
                              Q("3|2|2|") + sim->sent()[0].toObject()[QStringLiteral("id")].toString()}));
    for (const char* sysNo : {"1", "2"})
        EXPECT_EQ(log.events
                      .filter(Q("SysNo ") + Q(sysNo) + Q("已作为失败移入SMSHis，不再重发：") +
                              dispatch::UnknownFateMessage())
                      .size(),
                  1)
            << log.events.join(Q("\n")).toStdString();
    EXPECT_EQ(service->status().failed, 2u);
    restartService();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1);
}

// A kept connection the gateway closed just after its answer is not written on: the next request
// goes on a fresh one, and nothing is booked as unanswered. One row a cycle, and the next cycle
// only once the gateway's close has reached this side (as the test arranges, not as a pause
// happens to give on a quiet machine): what the design guarantees is that a close that has
// arrived is seen before a request goes on the connection.
TEST_P(Window, AConnectionTheGatewayClosedIsNotWrittenOn) {
    account();
    queueRows(10);
    setting("SMSNum", Q("1"));
    sim->force("kind=idleclose&ms=5&count=10");
    start();
    for (int minute = 0; minute < 10; ++minute) {
        dispatchAt(Today(10, minute, 0));
        QElapsedTimer waited;
        waited.start();
        while (ConnectionsTo(sim->port(), kEstablished) > 0 && waited.elapsed() < 5000)
            QThread::msleep(5);
    }
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2")).size(), 10u);
    EXPECT_EQ(service->status().gatewayTimeouts, 0u);
    EXPECT_GE(http.connectionsOpened(), 10) << "a fresh connection for each request";
}

// A gateway that closes a kept connection once it has been idle for a few ms, the centre's pause
// set to end right at that time, so that requests meet the gateway closing: taken and never
// answered, or refused unread, either is booked as of unknown fate. The centre learns the time from
// the closes it sees and writes on no connection near it. Each time is learned anew (longest
// first). The request that teaches it may meet a close. On a loaded machine a close is seen late
// (the learned time is at most 2 × the gateway's + 40 ms, as checked), and a connection is reused
// only when idle for less than half of what was learned: each lesson at least halves that, so a
// time is learned after at most four losses from 46 ms down to a 5 ms pause (log2(46 / 5) + 1).
// On a quiet machine it takes one. Each cycle a loss stops, and the next cycle sends what is left:
// the cycles run until the pass is booked (at most ten), every row sent or of unknown fate.
TEST_P(Window, AGatewaysIdleTimeOutIsLearnedAndNeverRacedAgain) {
    account();
    int first = 1;
    size_t unknownInAll = 0;
    for (const int idleMs : {20, 8, 3}) {
        for (const int inFlight : {1, 8}) {
            SCOPED_TRACE(QStringLiteral("idle close after %1 ms, %2 in flight")
                             .arg(idleMs)
                             .arg(inFlight)
                             .toStdString());
            sim->post("/admin/reset", "");
            sim->post("/admin/latency", "ms=2");
            sim->force("kind=idleclose&count=1000&ms=" + QByteArray::number(idleMs));
            queueRows(40, first);
            service->StopServerClick();
            setting("MaxInFlight", QString::number(inFlight));
            setting("SendPauseMs", QString::number(idleMs + 2));
            start();
            const QString mine = QStringLiteral(" AND SysNo >= %1").arg(first);
            for (int minute = 0; minute < 10; ++minute) {
                dispatchAt(Today(10, minute, 0));
                if (store->rows(Q("SELECT SysNo FROM SMS WHERE 1 = 1") + mine).empty())
                    break;
            }
            const size_t unknown = store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = -1") + mine).size();
            EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis WHERE Status = 2") + mine).size() + unknown,
                      40u);
            unknownInAll += unknown;
            first += 40;
        }
        const int learned = http.idleCloseMs(QStringLiteral("http://127.0.0.1:%1").arg(sim->port()));
        EXPECT_GE(learned, 0);
        EXPECT_LE(learned, 2 * idleMs + 40) << "seen late, on a loaded machine, but seen";
    }
    EXPECT_LE(unknownInAll, 12u) << "more than four requests lost to learning one time-out";
}

// While the gateway cannot be reached, a wake-up tries nothing: the timer keeps the outage's pace.
TEST_P(Window, AWakeUpDuringAnOutageMakesNoAttempt) {
    account("Vantelo", "1", QStringLiteral("http://127.0.0.1:%1/sms/send").arg(ClosedPort()));
    queueRows(2);
    setting("WakeOnQueue", Q("1"));
    start();
    dispatchAt(Today(10, 0, 0));
    ASSERT_TRUE(service->status().gatewayUnreachable);
    const int cycles = log.events.filter(Q("S:空闲")).size();
    for (int i = 0; i < 5; ++i)
        service->RowsQueued();
    WaitForCycles(*service);
    EXPECT_EQ(log.events.filter(Q("S:空闲")).size(), cycles);
    EXPECT_EQ(log.events.filter(Q("未能提交")).size(), 1);
    // The store was reached all along: its own gauge moves, the cycle's success does not; at night
    // the inbound cycle keeps it moving.
    EXPECT_EQ(service->status().lastStoreReached, Today(10, 0, 0));
    EXPECT_FALSE(service->status().lastSuccess.isValid());
    clock.set(Today(23, 30, 0));
    RunInbound(*service);
    EXPECT_EQ(service->status().lastStoreReached, Today(23, 30, 0));
}

// The inbound cycle waits for the inbox on the program's event loop, as a dispatch cycle waits for
// the gateway: the timer's handler returns at once and the cycle's end is said when it comes.
TEST_P(Window, TheInboundCycleWaitsForTheInboxOnTheEventLoop) {
    account();
    start();
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=late&port=01");
    sim->post("/admin/inbox-pace", "delay_ms=800");
    int ended = 0;
    QObject::connect(service.get(), &service::SmsService::statusChanged, [&] { ++ended; });
    QElapsedTimer took;
    took.start();
    service->Timer1Timer();
    EXPECT_LT(took.elapsed(), 400) << "the handler waited for the inbox";
    EXPECT_TRUE(service->inboundBusy());
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(WaitForCycles(*service));
    EXPECT_EQ(store->rows(Q("SELECT smscontent FROM SMSRecv")), std::vector<QString>{Q("late")});
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(service->Timer1().isActive()) << "the timer armed again at the cycle's end";

    // The service gone while the inbox is asked (the program closing) leaves the question as a
    // crash does: nothing of the old run follows, and the next run says what may be lost.
    sim->post("/admin/inbox", "dialect=default&from=13800000002&content=gone&port=01");
    service->Timer1Timer();
    RunEventsFor(100);
    ASSERT_TRUE(service->inboundBusy());
    restartService();
    RunEventsFor(1000); // the answer comes to nobody
    EXPECT_TRUE(RunInbound(*service));
    EXPECT_EQ(log.events.filter(Q("上次接收短信时程序在收件箱回复前中止")).size(), 1)
        << log.events.join(QLatin1Char('\n')).toStdString();
}

// A dispatch tick while the inbox fetch waits for the gateway starts no cycle inside that wait: the
// cycle runs right after the fetch.
TEST_P(Window, NoCycleStartsInsideAnothersWait) {
    account();
    queueRows(1);
    sim->post("/admin/latency", "ms=300");
    start();
    clock.set(Today(10, 0, 0));
    bool startedInside = true;
    QTimer::singleShot(50, [&] {
        service->SendTimerTimer();
        startedInside = log.events.contains(Q("S:空闲"));
    });
    RunInbound(*service);
    EXPECT_FALSE(startedInside);
    EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMSHis")).empty());
    RunEventsFor(50);
    WaitForCycles(*service);
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis")), std::vector<QString>{Q("1|2")});

    // A tick put off so that finds itself outside the sending hours leaves the timer armed.
    clock.set(Today(23, 0, 0));
    QTimer::singleShot(50, [&] { service->SendTimerTimer(); });
    RunInbound(*service);
    RunEventsFor(50);
    EXPECT_TRUE(service->SendTimer().isActive()) << "no cycle would ever run again";
}

// A request written and left unanswered whose booking the store refuses keeps its intent: it is
// booked at the next cycle and not submitted again.
TEST_P(Window, AnUnansweredRequestWhoseBookingFailsIsNotSentAgain) {
    account();
    queueRows(1);
    setting("GatewayTimeoutMs", Q("300"));
    sim->post("/admin/latency", "ms=800");
    refuseHistory();
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(waiting(), std::vector<QString>{Q("1|0|2|NULL")});
    unrefuseHistory();
    sim->post("/admin/latency", "ms=0");
    restartService();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(sim->requests().size(), 1) << "submitted again";
    EXPECT_EQ(history(), std::vector<QString>{Q("1|-1|-1|") + dispatch::UnknownFateMessage() + Q("|m1")});
}

// Answers that arrive together are booked in one transaction; one the store refuses holds back no
// other: the rest are booked as sent at once, the refused one stays written down (its row queued,
// never submitted again) and is booked once the store takes it.
TEST_P(Window, AnswersBookedTogetherAreEachBookedWhenTheStoreRefusesOne) {
    account();
    queueRows(16);
    setting("MaxInFlight", Q("8"));
    sim->post("/admin/latency", "ms=30");
    refuseHistory(5);
    start();
    dispatchAt(Today(10, 0, 0));
    const QStringList first = submittedNumbers();
    ASSERT_TRUE(first.contains(Q("13800000005")));
    // Every accepted row but the refused one is booked as sent; the pass stopped at the refusal.
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")),
              std::vector<QString>{QString::number(first.size() - 1)});
    EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMS WHERE SysNo <= %1 ORDER BY SysNo").arg(first.size())),
              std::vector<QString>{Q("5")});
    unrefuseHistory();
    dispatchAt(Today(10, 1, 0));
    const QStringList numbers = submittedNumbers();
    EXPECT_EQ(QSet<QString>(numbers.begin(), numbers.end()).size(), numbers.size()) << "submitted twice";
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), std::vector<QString>{Q("16")});
    EXPECT_TRUE(waiting().empty());
}

// A Start says at once that the service runs (inside the sending hours) or waits for them
// (outside), never the stop it replaced.
TEST_P(Window, AStartSaysAtOnceThatTheServiceRuns) {
    account();
    for (const auto& [at, expected] : {std::pair{Today(10, 0, 0), Q("S:服务已启动")},
                                       std::pair{Today(23, 0, 0), Q("S:不在发送时段（8点–22点）")}}) {
        service->StopServerClick();
        clock.set(at);
        ASSERT_TRUE(service->StartServerClick());
        EXPECT_EQ(log.events.filter(QRegularExpression(Q("^S:"))).last(), expected);
    }
    // The window's settings are the page's from the start, not from the first cycle's end.
    setting("MaxInFlight", Q("8"));
    setting("MaxPerSecond", Q("50"));
    service->StopServerClick();
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_EQ(service->status().maxInFlight, 8);
    EXPECT_EQ(service->status().maxPerSecond, 50);
}

INSTANTIATE_TEST_SUITE_P(Engines, Window, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
