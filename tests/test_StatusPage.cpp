// The status page and its data for an operator's browser: who may read them, what they say, and
// that numbers and texts are masked unless asked for.
#include "app/StatusServer.h"
#include "cycle/ServiceStatus.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

using namespace smsc;
using namespace smsc::test;

namespace {

class StatusPage : public Engine {
protected:
    QByteArray get(const char* path, const QByteArray& headers = {}) {
        app::StatusServer server(*service);
        return server.respond(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers);
    }
    static int code(const QByteArray& reply) { return reply.mid(9, 3).toInt(); }
    QJsonObject json() {
        const QByteArray reply = get("/status.json");
        return QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    }
};

QByteArray Basic(const char* pair) {
    return "Authorization: Basic " + QByteArray(pair).toBase64() + "\r\n";
}

} // namespace

// Loopback: anyone. Elsewhere without a token: 403 for the page and its data, /metrics and
// /health as before. With a token: 401 without it or with a wrong one, 200 with it (any user).
TEST_P(StatusPage, OnlyLoopbackOrTheTokenReadsThePage) {
    account();
    start();
    EXPECT_EQ(code(get("/")), 200);
    EXPECT_TRUE(get("/").contains("<title>短信中心状态</title>"));
    EXPECT_EQ(code(get("/status.json")), 200);

    setting("StatusAddress", Q("0.0.0.0"));
    restartService();
    for (const char* path : {"/", "/status.json"})
        EXPECT_EQ(code(get(path)), 403) << path;
    EXPECT_EQ(code(get("/metrics")), 200);
    EXPECT_NE(code(get("/health")), 403);

    setting("StatusToken", Q("s3cret:token"));
    restartService();
    const struct {
        QByteArray headers;
        int code;
    } cases[] = {
        {{}, 401},
        {Basic("operator:wrong"), 401},
        {Basic("operator:s3cret:tok"), 401},
        {"Authorization: Bearer s3cret:token\r\n", 401},
        {Basic("operator:s3cret:token"), 200},
        {Basic(":s3cret:token"), 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(get("/status.json", c.headers)), c.code) << c.headers.toStdString();
        EXPECT_EQ(code(get("/", c.headers)), c.code) << c.headers.toStdString();
    }
    EXPECT_TRUE(get("/").contains("WWW-Authenticate: Basic"));
    EXPECT_EQ(code(get("/metrics")), 200);
}

// The page answers only to a Host that names this centre: a page of another site rebound to this
// machine gets 421. The socket's own address decides whether a token is needed, and a Start with
// another address or port moves it.
TEST_P(StatusPage, ItAnswersToItsOwnNamesAndMovesWithItsSettings) {
    account();
    const int port = ClosedPort();
    setting("StatusPort", QString::number(port));
    setting("StatusHosts", Q("sms.example.com, Centre.Example.Com"));
    start();
    app::StatusServer server(*service);
    ASSERT_EQ(server.port(), port);
    const auto ask = [&](const char* path, const QByteArray& host) {
        return code(server.respond(QByteArray("GET ") + path + " HTTP/1.1\r\n" +
                                   (host.isNull() ? QByteArray() : "Host: " + host + "\r\n")));
    };
    const QByteArray p = ':' + QByteArray::number(port);
    const struct {
        QByteArray host;
        int code;
    } cases[] = {
        {"localhost" + p, 200},
        {"127.0.0.1" + p, 200},
        {"[::1]" + p, 200},
        {"10.1.2.3" + p, 200},
        {"sms.example.com" + p, 200},
        {"centre.example.com", 200},
        {"LOCALHOST.", 200},
        {QByteArray(), 200},
        {"evil.example" + p, 421},
        {"evil.example", 421},
        {"localhost.evil.example" + p, 421},
        {"sms.example.com.evil" + p, 421},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask("/status.json", c.host), c.code) << c.host.toStdString();
        EXPECT_EQ(ask("/", c.host), c.code) << c.host.toStdString();
    }
    EXPECT_EQ(ask("/metrics", "evil.example"), 200) << "numbers only, for any scraper";

    // Bound off loopback without a token: 403, from the socket's address, after a Stop and Start.
    setting("StatusAddress", Q("0.0.0.0"));
    service->StopServerClick();
    start();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(ask("/status.json", "localhost"), 403);
    // Back on loopback and on another port: the socket moves, the old port is closed.
    const int other = ClosedPort();
    setting("StatusAddress", Q("127.0.0.1"));
    setting("StatusPort", QString::number(other));
    service->StopServerClick();
    start();
    EXPECT_EQ(server.port(), other);
    EXPECT_EQ(ask("/status.json", "localhost"), 200);
    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_FALSE(old.waitForConnected(1000)) << "the old socket still listens";
}

// What the data says after a few messages: the state in the window's words, the counts, the log
// with the middle digits of every number masked and texts cut; whole with StatusShowTexts=1. A
// stopped centre reads 已停止 and fails.
TEST_P(StatusPage, TheDataSaysWhatTheWindowSaysWithNumbersMasked) {
    account();
    queue(1, "13800000001", "您的验证码是 482913，5分钟内有效");
    queue(2, "13800000002", "<script>alert(1)</script>");
    start();
    dispatchAt(Today(10, 0, 0));
    QJsonObject s = json();
    EXPECT_EQ(s[Q("state")].toObject()[Q("text")].toString(), Q("正常"));
    EXPECT_EQ(s[Q("state")].toObject()[Q("level")].toString(), Q("ok"));
    EXPECT_EQ(s[Q("counts")].toObject()[Q("sent")].toInt(), 2);
    EXPECT_TRUE(s[Q("gateway")].toObject()[Q("reachable")].toBool());
    const QString log = QJsonDocument(s[Q("log")].toArray()).toJson();
    EXPECT_TRUE(log.contains(Q("138****0001"))) << log.toStdString();
    EXPECT_FALSE(log.contains(Q("13800000001"))) << log.toStdString();
    EXPECT_FALSE(log.contains(Q("482913"))) << "texts are cut";
    EXPECT_FALSE(s[Q("store")].toObject()[Q("address")].toString().contains(Q("password")));

    setting("StatusShowTexts", Q("1"));
    restartService();
    queue(3, "13800000003", "whole text");
    dispatchAt(Today(10, 1, 0));
    EXPECT_TRUE(QJsonDocument(json()[Q("log")].toArray()).toJson().contains("13800000003"));

    service->StopServerClick();
    s = json();
    EXPECT_TRUE(s[Q("state")].toObject()[Q("text")].toString().startsWith(Q("已停止（自")));
    EXPECT_EQ(s[Q("state")].toObject()[Q("level")].toString(), Q("failing"));
    EXPECT_FALSE(s[Q("state")].toObject()[Q("advice")].toString().isEmpty());
}

// Hidden by field, whatever the line's wording: no mobile number (a country code before it
// included), no message text and no inbox answer reaches the page's data whole, in either dialect.
TEST_P(StatusPage, NoNumberTextOrInboxAnswerReachesThePageWhole) {
    for (const char* followId : {"Vantelo", "Tessaro"}) {
        SCOPED_TRACE(followId);
        store->exec({Q("DELETE FROM cCtrSplr"), Q("DELETE FROM SMSRecv")});
        const bool enterprise = QByteArray(followId) == "Tessaro";
        account(followId, enterprise ? "10001" : "1");
        queue(enterprise ? 2 : 1, enterprise ? "13912345002" : "13912345001", "秘密内容ABCDEFG");
        sim->post("/admin/inbox", QByteArray("dialect=") + (enterprise ? "enterprise" : "default") +
                                      "&from=8613800138001&port=01&content=%E5%9B%9E%E5%A4%8DXYZ123");
        service->StopServerClick();
        start();
        dispatchAt(Today(10, enterprise ? 2 : 1, 0));
        RunInbound(*service);
        ASSERT_EQ(store->rows(Q("SELECT cellnumber FROM SMSRecv")), std::vector<QString>{Q("8613800138001")})
            << "the reply was stored";
        const QString log = QJsonDocument(json()[Q("log")].toArray()).toJson();
        for (const char* whole : {"13912345001", "13912345002", "8613800138001", "秘密内容ABCDEFG", "XYZ123"})
            EXPECT_FALSE(log.contains(Q(whole))) << whole << "\n" << log.toStdString();
    }
}

// The page's header follows what the centre does: during its first cycle it sends, not "尚未运行".
TEST_P(StatusPage, TheHeaderSaysTheFirstCycleSends) {
    account();
    for (int row = 1; row <= 4; ++row)
        queue(row, QString(Q("1380000000%1")).arg(row).toUtf8().constData(), "a");
    sim->post("/admin/latency", "ms=200");
    start();
    EXPECT_EQ(json()[Q("state")].toObject()[Q("text")].toString(), Q("尚未运行"));
    QString during;
    QTimer::singleShot(300, [&] { during = json()[Q("state")].toObject()[Q("text")].toString(); });
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(during, Q("正在发送"));
    EXPECT_EQ(json()[Q("state")].toObject()[Q("text")].toString(), Q("正常"));
    // The hours in use, as the window's panel and the log say them.
    EXPECT_EQ(json()[Q("sendingHours")].toString(), Q("8点到22点发短信"));
}

// The account's missing fields and the centre this one waits for are on the page.
TEST_P(StatusPage, TheAccountAndTheCentreWaitedForAreNamed) {
    queue(1, "13800000001", "a");
    start();
    dispatchAt(Today(10, 0, 0));
    QJsonObject account = json()[Q("account")].toObject();
    EXPECT_FALSE(account[Q("usable")].toBool());
    EXPECT_EQ(account[Q("problem")].toString(), Q("cCtrSplr中没有comMode为120的行"));
    this->account();
    dispatchAt(Today(10, 1, 0));
    account = json()[Q("account")].toObject();
    EXPECT_TRUE(account[Q("usable")].toBool());
    EXPECT_EQ(account[Q("problem")].toString(), QString());
    EXPECT_EQ(json()[Q("sharing")].toObject()[Q("waitingFor")].toString(), QString());
}

// The queue as the cycle left it, what the last cycles did, and the gateway's answers.
TEST_P(StatusPage, TheQueueTheCyclesAndTheGatewayAnswersAreShown) {
    account();
    setting("SMSNum", Q("2"));
    queue(1, "13800000001", "a");
    queue(2, "13800000002", "b");
    queue(3, "13800000003", "c");
    queue(4, "1380000000", "ten digits: never due");
    start();
    QJsonObject s = json();
    EXPECT_TRUE(s[Q("queue")].isNull()) << "no figures before the first turn";
    EXPECT_TRUE(s[Q("store")].toObject()[Q("reachable")].isNull());
    EXPECT_TRUE(s[Q("gateway")].toObject()[Q("reachable")].isNull()) << "nothing asked of it yet";
    dispatchAt(Today(10, 0, 0));
    s = json();
    EXPECT_TRUE(s[Q("gateway")].toObject()[Q("reachable")].toBool());
    const QJsonObject queue = s[Q("queue")].toObject();
    EXPECT_EQ(queue[Q("waiting")].toInt(), 2);
    EXPECT_EQ(queue[Q("due")].toInt(), 1);
    // Row 3 was queued just now; SQLite measures its wait on the centre's clock (10:00), a wait
    // before its queueing counting as none.
    const qint64 waited = std::max<qint64>(0, QDateTime::currentDateTime().secsTo(Today(10, 0, 0)));
    EXPECT_NEAR(queue[Q("oldestDueSeconds")].toDouble(), double(waited), 5);
    const QJsonObject dispatch = s[Q("lastDispatch")].toObject();
    EXPECT_EQ(dispatch[Q("sent")].toInt(), 2);
    EXPECT_EQ(dispatch[Q("failed")].toInt(), 0);
    EXPECT_GT(dispatch[Q("seconds")].toDouble(), 0);
    const QJsonObject gateway = s[Q("gateway")].toObject();
    EXPECT_EQ(gateway[Q("address")].toString(), sim->url("/sms/send"));
    EXPECT_EQ(gateway[Q("lastAnswer")].toString(), Today(10, 0, 0).toString(Qt::ISODate));
    EXPECT_EQ(gateway[Q("answersLastHour")].toInt(), 2);
    EXPECT_GT(gateway[Q("maxAnswerSeconds")].toDouble(), 0);
    EXPECT_GE(gateway[Q("maxAnswerSeconds")].toDouble(), gateway[Q("meanAnswerSeconds")].toDouble());
    EXPECT_TRUE(s[Q("store")].toObject()[Q("reachable")].toBool());
    EXPECT_EQ(s[Q("sharing")].toObject()[Q("claimsHeld")].toInt(), 0) << "claims go with their bookings";

    // An hour later the answers have aged out; the next cycle sends the last due row.
    dispatchAt(Today(11, 0, 30));
    s = json();
    EXPECT_EQ(s[Q("gateway")].toObject()[Q("answersLastHour")].toInt(), 1);
    EXPECT_EQ(s[Q("queue")].toObject()[Q("due")].toInt(), 0);
    EXPECT_EQ(s[Q("queue")].toObject()[Q("oldestDueSeconds")].toInt(), 0);

    RunInbound(*service); // the inbox
    const QJsonObject inbound = json()[Q("inbound")].toObject();
    EXPECT_EQ(inbound[Q("at")].toString(), Today(11, 0, 30).toString(Qt::ISODate));
    EXPECT_EQ(inbound[Q("lastProblem")].toString(), QString());
    const QByteArray metrics = get("/metrics");
    EXPECT_TRUE(metrics.contains("\nsmscenter_queue_due_rows 0\n")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("\nsmscenter_claims_taken_over_total 0\n"));
}

TEST(StatusPageMask, NumbersAndTextsOfALogLine) {
    EXPECT_EQ(
        app::MaskedLogLine(QStringLiteral("13800138001(2026/12/17 10:00:00)提交内容：您的验证码是 482913")),
        QStringLiteral("138****8001(2026/12/17 10:00:00)提交内容：您的…"));
    EXPECT_EQ(app::MaskedLogLine(
                  QStringLiteral("13900139007,13900139008(2026/12/17 10:00:00)提交成功400001：双十二")),
              QStringLiteral("139****9007,139****9008(2026/12/17 10:00:00)提交成功400001：双十…"));
    EXPECT_EQ(app::MaskedLogLine(QStringLiteral("数据库连接已恢复(2026/12/17 10:00:00)")),
              QStringLiteral("数据库连接已恢复(2026/12/17 10:00:00)"));
    // A number is masked by its digits, however it is written; a text shows two characters.
    const struct {
        const char* text;
        const char* shown;
    } numbers[] = {
        {"138-0013-8000", "138-****-8000"},
        {"+86 138 0013 8000", "+86 1** **** 8000"},
        {"138.0013.8000；SysNo 12 34", "138.****.8000；SysNo 12 34"},
        {"call 1380013 or 123456", "call 1380013 or 123456"},
        {"138--0013--8000", "138--0013--8000"},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(MaskedNumbers(QString::fromUtf8(n.text)), QString::fromUtf8(n.shown)) << n.text;
    EXPECT_EQ(MaskedText(QStringLiteral("您的验证码是482913")), QStringLiteral("您的…"));
    EXPECT_EQ(MaskedText(QStringLiteral("好的")), QStringLiteral("好的"));
}

// A request written and never answered books its row as of unknown fate: counted, listed with its
// number masked and why, the header not green, until the operator says it was checked. Saying so
// from the page needs the token and a request no other site's page can make.
TEST_P(StatusPage, RowsOfUnknownFateAreListedUntilAcknowledged) {
    account();
    queue(1, "13800000001", "a");
    setting("GatewayTimeoutMs", Q("500"));
    start();
    sim->post("/admin/latency", "ms=1200");
    dispatchAt(Today(10, 0, 0));
    QJsonObject s = json();
    const QJsonObject toCheck = s[Q("toCheck")].toObject();
    EXPECT_EQ(toCheck[Q("rows")].toInt(), 1);
    const QJsonObject item = toCheck[Q("items")].toArray().at(0).toObject();
    EXPECT_EQ(item[Q("sysNos")].toArray(), QJsonArray{1});
    EXPECT_EQ(item[Q("cells")].toString(), Q("138****0001"));
    EXPECT_EQ(item[Q("why")].toString(), Q("网关在0.5秒内没有回复，短信可能已经发出"));
    EXPECT_TRUE(item[Q("centre")].toString().endsWith(ini->path()))
        << item[Q("centre")].toString().toStdString();
    EXPECT_EQ(s[Q("state")].toObject()[Q("level")].toString(), Q("failing"))
        << "the gateway answered nothing";
    EXPECT_TRUE(get("/metrics").contains("\nsmscenter_unknown_fate_rows 1\n"));

    // The gateway answers again: the header stays amber while the row is unchecked, and the list
    // outlives a restart.
    sim->post("/admin/latency", "ms=0");
    queue(2, "13800000002", "b");
    setting("StatusToken", Q("s3cret"));
    restartService();
    dispatchAt(Today(10, 1, 0));
    const QByteArray token = Basic("operator:s3cret");
    const auto authed = [&] {
        const QByteArray reply = get("/status.json", token);
        return QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object();
    };
    s = authed();
    EXPECT_EQ(s[Q("state")].toObject()[Q("text")].toString(), Q("1条短信发送结果不明，请向网关核对"));
    EXPECT_EQ(s[Q("state")].toObject()[Q("level")].toString(), Q("warning"));
    EXPECT_TRUE(s[Q("state")].toObject()[Q("advice")].toString().contains(Q("已向网关核对")));
    EXPECT_EQ(code(get("/health")), 200) << "the centre works; the row is told apart, not a failure";

    // The list as the page shows it.
    const QByteArray mark = authed()[Q("toCheck")].toObject()[Q("mark")].toString().toUtf8();
    const auto post = [this, &mark](const QByteArray& headers) {
        app::StatusServer server(*service);
        return server.respond("POST /acknowledge?mark=" + mark + " HTTP/1.1\r\nHost: localhost\r\n" + headers,
                              Q("127.0.0.1"));
    };
    const QByteArray ours = "X-Requested-With: smscenter\r\n";
    const struct {
        QByteArray headers;
        int code;
    } refused[] = {
        {ours, 401},
        {token, 403},                                            // a form of another site
        {token + ours + "Origin: http://evil.example\r\n", 403}, // a script of another site
        {Basic("operator:wrong") + ours, 401},
    };
    for (const auto& r : refused)
        EXPECT_EQ(code(post(r.headers)), r.code) << r.headers.toStdString();
    EXPECT_EQ(authed()[Q("toCheck")].toObject()[Q("rows")].toInt(), 1);
    const QByteArray done = post(token + ours + "Origin: http://localhost\r\n");
    EXPECT_EQ(code(done), 200) << done.toStdString();
    EXPECT_TRUE(
        done.contains(QStringLiteral("状态页的用户（127.0.0.1）已向网关核对1条发送结果不明的短信").toUtf8()));
    s = authed();
    EXPECT_EQ(s[Q("toCheck")].toObject()[Q("rows")].toInt(), 0);
    EXPECT_EQ(s[Q("toCheck")].toObject()[Q("lastCheckedBy")].toString(), Q("状态页的用户（127.0.0.1）"));
    EXPECT_EQ(s[Q("state")].toObject()[Q("level")].toString(), Q("ok"));
    EXPECT_TRUE(get("/metrics").contains("\nsmscenter_unknown_fate_rows 0\n"));
    EXPECT_EQ(log.events.filter(Q("已向网关核对1条")).size(), 1);

    // Without a token the page cannot say it, however local.
    setting("StatusToken", QString());
    restartService();
    EXPECT_EQ(code(post(ours)), 403);
}

INSTANTIATE_TEST_SUITE_P(Engines, StatusPage, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// An inbox answer after the wait: the page's header and /health say what the gateway may have
// handed out, with what to do, and the inbound figures count it.
TEST_P(StatusPage, AnInboxAnswerAfterTheWaitHeadsThePageWithWhatToDo) {
    account();
    setting("GatewayTimeoutMs", Q("500"));
    start();
    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=late&port=01");
    sim->post("/admin/inbox-pace", "delay_ms=1000");
    RunInbound(*service);
    const QString late = Q("接收短信的回复超时，网关可能已交出短信：请向网关核对");
    const QJsonObject s = json();
    EXPECT_EQ(s[Q("state")].toObject()[Q("text")].toString(), late);
    EXPECT_TRUE(s[Q("state")].toObject()[Q("advice")].toString().contains(Q("向网关索取")));
    EXPECT_EQ(s[Q("inbound")].toObject()[Q("unconfirmed")].toInt(), 1);
    EXPECT_EQ(s[Q("inbound")].toObject()[Q("unconfirmedText")].toString(), late);
    const QByteArray health = get("/health");
    EXPECT_EQ(code(health), 503);
    EXPECT_TRUE(QString::fromUtf8(health.mid(health.indexOf("\r\n\r\n") + 4)).startsWith(late));
}
