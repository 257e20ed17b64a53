// HttpSubmit against real servers on 127.0.0.1.
#include "gateway/QtHttpSubmitter.h"
#include "support/Exchange.h"
#include "support/SimProcess.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace smsc;
using namespace smsc::gateway;
using smsc::test::ExchangeNow;
using smsc::test::SimProcess;
using smsc::test::SubmitNow;

namespace {

// The address and the form in one string, parted by the first question mark. The content is
// already percent-encoded UTF-8, and the empty fields belong to the form as they stand.
QByteArray SendRequest(const SimProcess& sim, const char* mobile = "13800000000") {
    return sim.url("/sms/send").toUtf8() + "?username=demo&password=demo123&mobile=" + mobile +
           "&content=hi%E3%80%90X%E3%80%91&dstime=&productid=1&xh=";
}

// GoogleTest builds a new fixture for each test, so the counts of requests and of opened
// connections start afresh and can be compared with exact numbers.
class HttpSubmitTest : public ::testing::Test {
protected:
    SimProcess sim;
    // Declared after sim and therefore destroyed before it.
    QtHttpSubmitter http;
};

} // namespace

// What follows the question mark must leave the path and travel as the body of a POST.
TEST_F(HttpSubmitTest, PostsTheFormAndReturnsTheBody) {
    const QByteArray reply = SubmitNow(http, SendRequest(sim));
    EXPECT_TRUE(reply.startsWith("1,")) << reply.toStdString();
    const QJsonArray requests = sim.requests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject r = requests[0].toObject();
    EXPECT_EQ(r[QStringLiteral("method")].toString(), QStringLiteral("POST"));
    EXPECT_EQ(r[QStringLiteral("path")].toString(), QStringLiteral("/sms/send"));
    EXPECT_EQ(r[QStringLiteral("contentType")].toString(),
              QStringLiteral("application/x-www-form-urlencoded"));
    EXPECT_EQ(r[QStringLiteral("accept")].toString(), QStringLiteral("text/html, */*"));
    // The form goes out byte for byte. Encoding it a second time would turn %E3 into %25E3 and
    // change the text of the message.
    EXPECT_EQ(r[QStringLiteral("body")].toString(),
              QStringLiteral(
                  "username=demo&password=demo123&mobile=13800000000&content=hi%E3%80%90X%E3%80%91&dstime="
                  "&productid=1&xh="));
}

TEST_F(HttpSubmitTest, WithoutFormItIsAGetAndWithoutSchemeItIsHttp) {
    const QByteArray bare = QStringLiteral("127.0.0.1:%1/sms/inbox").arg(sim.port()).toUtf8();
    EXPECT_EQ(SubmitNow(http, bare), QByteArray("-1")); // no credentials: the gateway says so
    // A question mark with nothing after it counts as no form, so this is a GET with an empty body
    // too.
    EXPECT_EQ(SubmitNow(http, bare + "?"), QByteArray("-1"));
    const QJsonArray requests = sim.requests();
    ASSERT_EQ(requests.size(), 2);
    for (const auto& r : requests) {
        EXPECT_EQ(r.toObject()[QStringLiteral("method")].toString(), QStringLiteral("GET"));
        EXPECT_TRUE(r.toObject()[QStringLiteral("body")].toString().isEmpty());
    }
}

// Only the first question mark parts the address from the form; the second is ordinary data and
// stays unencoded. The reply is ignored because the test is about what was sent.
TEST_F(HttpSubmitTest, SecondQuestionMarkGoesIntoTheForm) {
    SubmitNow(http, sim.url("/sms/inbox").toUtf8() + "?v=2?username=demo&password=demo123");
    const QJsonArray requests = sim.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].toObject()[QStringLiteral("body")].toString(),
              QStringLiteral("v=2?username=demo&password=demo123"));
}

TEST_F(HttpSubmitTest, UnusableAnswersGiveEmptyReplies) {
    // A forced behaviour holds for one request, so it is set again before each submission that
    // needs it.
    sim.force("kind=status&value=500");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).isEmpty());
    sim.force("kind=status&value=204");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).isEmpty());
    sim.force("kind=short");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).isEmpty());
    // Zero bytes inside a body come back whole.
    sim.force("kind=body&base64=" + QByteArray("1,\0a\0", 5).toBase64());
    // The explicit length of 5 matters: built from the bare literal, the array would stop at the
    // first zero byte and hold just "1,".
    EXPECT_EQ(SubmitNow(http, SendRequest(sim)), QByteArray("1,\0a\0", 5));
    // An empty body is a complete answer too, and gives empty text.
    sim.force("kind=body&base64=");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).isEmpty());
    // Five submissions, five requests: an unusable answer does not cause another sending.
    EXPECT_EQ(sim.requests().size(), 5);
}

TEST_F(HttpSubmitTest, RepliesAreBoundedInSize) {
    // With a length announced, and chunked without one.
    for (const QByteArray kind : {"large", "stream"}) {
        SCOPED_TRACE(kind.toStdString());
        // Exactly the limit must still come back whole; the bound excludes only what is larger.
        sim.force("kind=" + kind + "&value=" + QByteArray::number(QtHttpSubmitter::kMaxReplyBytes));
        EXPECT_EQ(SubmitNow(http, SendRequest(sim)).size(), QtHttpSubmitter::kMaxReplyBytes)
            << "up to the limit";

        // Beyond it the answer is no reply, and the transfer ends as soon as the limit is passed.
        sim.force("kind=" + kind + "&value=" + QByteArray::number(64 * 1024 * 1024));
        QElapsedTimer took;
        took.start();
        EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).isEmpty());
        EXPECT_LT(took.elapsed(), 4000);
        // Nothing is forced here, so an ordinary answer is due. Leftover bytes of the abandoned
        // transfer must not be taken for it.
        EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,")) << "the next submission works";
    }
}

// Status 307 requires the method and the body to be repeated at the new address. The simulator
// therefore sees two requests with equal bodies, and the reply is that of the second.
TEST_F(HttpSubmitTest, RedirectionIsFollowedWithTheForm) {
    sim.force("kind=redirect&value=307");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    const QJsonArray requests = sim.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].toObject()[QStringLiteral("body")], requests[0].toObject()[QStringLiteral("body")]);
}

// The refused address is tried before and after a good submission, so a failed connection must
// neither block the next one nor be hidden by a connection kept to another port.
TEST_F(HttpSubmitTest, RefusedPortIsFastAndEmptyThenTheNextSubmissionWorks) {
    QElapsedTimer timer;
    timer.start();
    const QByteArray refused =
        QStringLiteral("http://127.0.0.1:%1/sms/send?a=1").arg(test::ClosedPort()).toUtf8();
    EXPECT_TRUE(SubmitNow(http, refused).isEmpty());
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    EXPECT_TRUE(SubmitNow(http, refused).isEmpty());
}

TEST_F(HttpSubmitTest, SilentServerTimesOutWhileTimersKeepFiring) {
    test::SilentServer silent;
    int ticks = 0;
    QTimer timer;
    // The ticks can only be counted while an event loop runs on this thread, which makes them the
    // measure of whether the wait blocks it.
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(100);
    QElapsedTimer elapsed;
    elapsed.start();
    const QByteArray reply =
        SubmitNow(http, QStringLiteral("http://127.0.0.1:%1/x?a=1").arg(silent.port()).toUtf8());
    const qint64 ms = elapsed.elapsed();
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_GE(ms, 2900); // the request is sent, so only the 5 s wait ends it...
    EXPECT_LE(ms, 7000); // ...and nothing waits longer
    // One tick is due every 100 ms, with five allowed to be missing: a wait of 5000 ms needs at
    // least 45. A wait that blocked the thread would leave the count near zero.
    EXPECT_GE(ticks, int(ms / 100) - 5) << "the event loop stalled during the wait";
}

TEST_F(HttpSubmitTest, NestedSubmissionGetsItsOwnReply) {
    sim.force("kind=hang&ms=800"); // the outer request waits, then gets "too late"
    QByteArray inner;
    // This fires inside the event loop of the outer SubmitNow, so the inner call runs to its end
    // on top of the outer one. The 100 ms let the outer request reach the simulator first and take
    // the forced hang; each reply must then find its own caller.
    QTimer::singleShot(100, [&] { inner = SubmitNow(http, SendRequest(sim, "13900000000")); });
    const QByteArray outer = SubmitNow(http, SendRequest(sim));
    EXPECT_EQ(outer, QByteArray("too late"));
    EXPECT_TRUE(inner.startsWith("1,")) << inner.toStdString();
}

TEST_F(HttpSubmitTest, ConnectionsAreKeptAndReused) {
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    // Submissions made one after another share a connection, while the simulator still records
    // five separate messages.
    EXPECT_EQ(http.connectionsOpened(), 1);
    EXPECT_EQ(sim.sent().size(), 5);
}

// Without an answer nobody can tell whether the gateway took the message, and sending it again
// could deliver it twice. ExchangeNow is used because its answered flag tells a missing answer
// from an empty one.
TEST_F(HttpSubmitTest, ARequestTakenWithoutAnAnswerIsNeverSentAgain) {
    // On a fresh connection, and on a kept one.
    sim.force("kind=drop");
    EXPECT_EQ(ExchangeNow(http, SendRequest(sim)).answered, false);
    // This success also leaves a kept connection behind, which the second drop then meets.
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    sim.force("kind=drop");
    const HttpExchange dropped = ExchangeNow(http, SendRequest(sim));
    EXPECT_FALSE(dropped.answered);
    EXPECT_TRUE(dropped.body.isEmpty());
    EXPECT_EQ(sim.requests().size(), 3) << "a request was sent again";
    // The dropped messages are counted among the sent ones: two dropped and one answered make
    // three, so a repeat would show up as a duplicate here.
    EXPECT_EQ(sim.sent().size(), 3);
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,")) << "the next submission works";
}

TEST_F(HttpSubmitTest, AKeptConnectionClosedWhileIdleIsReplacedBeforeTheRequest) {
    sim.force("kind=idleclose&ms=50");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    // Closed while nothing ran the event loop, and while it did.
    QThread::msleep(300);
    // The sleep ran no event loop, so no signal could have told the submitter of the closing. It
    // has to find out for itself before it writes the request.
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    sim.force("kind=idleclose&ms=50");
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    QEventLoop idle;
    QTimer::singleShot(300, &idle, &QEventLoop::quit);
    // Here the loop runs while the server closes, so the closing can be noticed during the idle
    // time.
    idle.exec();
    EXPECT_TRUE(SubmitNow(http, SendRequest(sim)).startsWith("1,"));
    // The first submission opens one connection, the second replaces it after the sleep, the third
    // reuses that one, and the fourth opens another after the idle loop.
    EXPECT_EQ(http.connectionsOpened(), 3);
    EXPECT_EQ(sim.requests().size(), 4);
    EXPECT_EQ(sim.sent().size(), 4);
}

// A gateway that says how long it keeps an idle connection (Keep-Alive: timeout=N) is taken at its
// word before it ever closes one: a kept connection is written on within half of that, and a
// fresh one is opened after.
TEST_F(HttpSubmitTest, AKeepAliveTimeOutIsTakenAtItsWord) {
    httplib::Server gateway;
    gateway.Post("/sms/send", [](const httplib::Request&, httplib::Response& res) {
        // The header counts in seconds, so 1 must read back as 1000 ms below. Half of that is 500
        // ms, and the later sleep of 600 lies between the two: the server has not yet reached its
        // own time-out, so it is the submitter that must give the connection up.
        res.set_header("Keep-Alive", "timeout=1, max=100");
        res.set_content("1,2612170000001", "text/plain");
    });
    const int port = gateway.bind_to_any_port("127.0.0.1");
    // The thread uses gateway by reference, so it must be joined before this function returns. The
    // checks in between are EXPECT, as a failing ASSERT would leave the test before the join.
    std::thread serving([&gateway] { gateway.listen_after_bind(); });
    const QByteArray request =
        "http://127.0.0.1:" + QByteArray::number(port) + "/sms/send?mobile=13800000000";
    EXPECT_TRUE(SubmitNow(http, request).startsWith("1,"));
    // The time-out is looked up by scheme, host and port, without the path.
    EXPECT_EQ(http.idleCloseMs(QStringLiteral("http://127.0.0.1:%1").arg(port)), 1000);
    EXPECT_TRUE(SubmitNow(http, request).startsWith("1,"));
    EXPECT_EQ(http.connectionsOpened(), 1) << "kept while idle less than half the time-out";
    QThread::msleep(600);
    EXPECT_TRUE(SubmitNow(http, request).startsWith("1,"));
    EXPECT_EQ(http.connectionsOpened(), 2) << "idle past half the time-out: a fresh connection";
    // Stopping makes listen_after_bind return, without which the join would wait forever.
    // Destroying a thread that is still joinable would end the whole program.
    gateway.stop();
    serving.join();
}
