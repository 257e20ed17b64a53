// The gateway through an HTTP proxy: which proxy an address goes through (GatewayProxy, or the
// usual environment variables), a plain gateway in absolute form and a secure one through CONNECT
// against a small proxy on 127.0.0.1, and a proxy that refuses said as that, nothing spent.
#include "gateway/GatewayProxy.h"
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"
#include "support/TestCertificates.h"
#include "support/TestProxy.h"

#include <QUrl>

using namespace smsc;
using namespace smsc::test;

namespace {

TEST(ProxyChoice, AnAddressGoesThroughTheProxyTheSettingOrTheVariablesName) {
    struct Case {
        const char* name;
        const char* setting; // null: the variables below
        std::initializer_list<std::pair<const char*, const char*>> variables;
        const char* gateway;
        const char* through; // host:port, or "" for none
        const char* problem; // part of the problem said, or ""
    };
    const Case cases[] = {
        {"the setting, for every address",
         "http://proxy.corp:3128",
         {},
         "https://gw.example.com/s",
         "proxy.corp:3128",
         ""},
        {"the setting, loopback too",
         "proxy.corp:3128",
         {},
         "http://127.0.0.1:8080/s",
         "proxy.corp:3128",
         ""},
        {"the setting without a port: 1080",
         "http://proxy.corp",
         {},
         "http://gw.example.com/s",
         "proxy.corp:1080",
         ""},
        {"the setting over the variables",
         "http://a:1",
         {{"https_proxy", "http://b:2"}},
         "https://gw.example.com/",
         "a:1",
         ""},
        {"an https proxy is not spoken",
         "https://proxy.corp:443",
         {},
         "https://gw.example.com/",
         "",
         "只支持HTTP代理"},
        {"a path is no proxy", "http://proxy.corp:3128/x", {}, "https://gw.example.com/", "", "不带路径"},
        {"https_proxy for https",
         nullptr,
         {{"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}},
         "https://gw.example.com/",
         "p:1",
         ""},
        {"HTTPS_PROXY too", nullptr, {{"HTTPS_PROXY", "p:1"}}, "https://gw.example.com/", "p:1", ""},
        {"http_proxy for http",
         nullptr,
         {{"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}},
         "http://gw.example.com/",
         "q:2",
         ""},
        {"not HTTP_PROXY", nullptr, {{"HTTP_PROXY", "http://q:2"}}, "http://gw.example.com/", "", ""},
        {"no_proxy by name and below",
         nullptr,
         {{"https_proxy", "p:1"}, {"no_proxy", "intra.net,.example.com"}},
         "https://gw.example.com/",
         "",
         ""},
        {"no_proxy names no neighbour",
         nullptr,
         {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}},
         "https://gw.badexample.com/",
         "p:1",
         ""},
        {"NO_PROXY with a port and a network",
         nullptr,
         {{"https_proxy", "p:1"}, {"NO_PROXY", "gw.x:443, 10.0.0.0/8"}},
         "https://10.1.2.3/",
         "",
         ""},
        {"no_proxy *",
         nullptr,
         {{"https_proxy", "p:1"}, {"no_proxy", "*"}},
         "https://gw.example.com/",
         "",
         ""},
        {"loopback goes direct", nullptr, {{"http_proxy", "p:1"}}, "http://localhost:8080/", "", ""},
        {"a bad variable is said",
         nullptr,
         {{"https_proxy", "socks5://p:1"}},
         "https://gw.example.com/",
         "",
         "环境变量https_proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString problem;
        gateway::ProxyChoice choice;
        if (c.setting) {
            choice = gateway::ProxyChoice::fromSetting(Q(c.setting), &problem);
        } else {
            QProcessEnvironment environment;
            for (const auto& [name, value] : c.variables)
                environment.insert(Q(name), Q(value));
            choice = gateway::ProxyChoice::fromEnvironment(environment, &problem);
        }
        const auto proxy = choice.forUrl(QUrl(Q(c.gateway)));
        EXPECT_EQ(proxy ? proxy->shown() : QString(), Q(c.through));
        EXPECT_EQ(problem.isEmpty(), QByteArray(c.problem).isEmpty()) << problem.toStdString();
        EXPECT_TRUE(problem.contains(Q(c.problem))) << problem.toStdString();
    }
}

TEST(ProxyChoice, ALoginIsSentAndNeverSaid) {
    QString problem;
    const auto choice =
        gateway::ProxyChoice::fromSetting(Q("http://ops:p%40ss%3Aw@proxy.corp:3128"), &problem);
    const auto proxy = choice.forUrl(QUrl(Q("https://gw.example.com/")));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->authorization, "Basic " + QByteArray("ops:p@ss:w").toBase64());
    EXPECT_FALSE(choice.said().contains(Q("ops"))) << choice.said().toStdString();
    gateway::ProxyChoice::fromSetting(Q("ftp://ops:secret@proxy.corp:21"), &problem);
    EXPECT_FALSE(problem.contains(Q("secret"))) << problem.toStdString();

    // A password written without %-encoding is a password all the same: sent, and never said,
    // whether the address is read or not.
    struct Case {
        const char* value;
        const char* password;
        const char* through; // "" when the address is refused
    };
    for (const Case& c : {Case{"http://ops:2024/Xq9@proxy.corp:3128", "2024/Xq9", "proxy.corp:3128"},
                          Case{"http://ops:2024?Xq9@proxy.corp:3128", "2024?Xq9", "proxy.corp:3128"},
                          Case{"http://ops:p@ss@proxy.corp:3128", "p@ss", "proxy.corp:3128"},
                          Case{"http://ops:2024/Xq9@proxy.corp:3128/x", "", ""},
                          Case{"http://ops:20 24#Xq9@", "", ""}}) {
        SCOPED_TRACE(c.value);
        problem.clear();
        const auto setting = gateway::ProxyChoice::fromSetting(Q(c.value), &problem);
        QProcessEnvironment environment;
        environment.insert(Q("https_proxy"), Q(c.value));
        QString variableProblem;
        const auto variable = gateway::ProxyChoice::fromEnvironment(environment, &variableProblem);
        const QUrl gateway(Q("https://gw.example.com/s"));
        const auto used = setting.forUrl(gateway);
        EXPECT_EQ(used ? used->shown() : QString(), Q(c.through));
        if (used) {
            EXPECT_EQ(used->authorization, "Basic " + ("ops:" + QByteArray(c.password)).toBase64());
        }
        for (const QString& said : {problem, variableProblem, setting.said(), setting.saidFor(gateway),
                                    variable.saidFor(gateway)}) {
            EXPECT_FALSE(said.contains(Q("Xq9")) || said.contains(Q("ops")) || said.contains(Q("p@ss")))
                << said.toStdString();
        }
    }
}

// The start line names a proxy only for what goes through it: the variables' proxy is not said for
// a loopback gateway or one no_proxy names, and said so.
TEST(ProxyChoice, TheLineSaysWhatTheGatewaysRequestsGoThrough) {
    QProcessEnvironment environment;
    environment.insert(Q("https_proxy"), Q("http://127.0.0.1:8888"));
    environment.insert(Q("no_proxy"), Q("intra.net"));
    QString problem;
    const auto choice = gateway::ProxyChoice::fromEnvironment(environment, &problem);
    EXPECT_EQ(choice.said(), QString()) << "nothing before the gateway's address is known";
    EXPECT_EQ(choice.saidFor(QUrl(Q("https://gw.example.com/s"))),
              Q("经HTTP代理服务器127.0.0.1:8888连接短信网关（环境变量https_proxy）"));
    for (const char* direct : {"https://127.0.0.1:9443/s", "https://gw.intra.net/s"}) {
        const QString said = choice.saidFor(QUrl(Q(direct)));
        EXPECT_TRUE(said.contains(Q("不经代理服务器连接"))) << said.toStdString();
        EXPECT_FALSE(said.startsWith(Q("经HTTP代理服务器"))) << said.toStdString();
    }
    EXPECT_EQ(choice.saidFor(QUrl(Q("http://gw.example.com/s"))), QString()) << "no http_proxy";
}

class Proxy : public Engine {
protected:
    void secureGateway(const TestCa::Issued& certificate) {
        sim = std::make_unique<SimProcess>(
            QStringList{Q("--tls-cert"), certificate.certFile, Q("--tls-key"), certificate.keyFile});
        setting("GatewayCaFile", ca.caFile());
    }
    QStringList linesWith(const QString& text) const {
        QStringList found;
        for (const QString& e : log.events)
            if (e.startsWith(Q("L:")) && e.contains(text))
                found << e;
        return found;
    }
    QString all() const { return log.events.join(Q("\n")); }
    QTemporaryDir certificates;
    TestCa ca{certificates.path()};
    TestProxy proxy;
};

TEST_P(Proxy, APlainGatewayInAbsoluteFormAndASecureOneThroughATunnel) {
    proxy.wantedLogin = "Basic " + QByteArray("ops:p@ss").toBase64();
    setting("GatewayProxy", QStringLiteral("http://ops:p%40ss@127.0.0.1:%1").arg(proxy.port()));
    setting("MaxInFlight", Q("2"));
    account();
    for (int i = 1; i <= 4; ++i)
        queue(i, "13800138000", "m");
    sim->post("/admin/latency", "ms=20");
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), std::vector<QString>{Q("4")});
    const QString send = Q("POST ") + sim->url("/sms/send");
    EXPECT_EQ(proxy.asked.size(), 4);
    for (const QString& asked : proxy.asked)
        EXPECT_TRUE(asked.startsWith(send)) << asked.toStdString();
    EXPECT_EQ(proxy.logins.count(proxy.wantedLogin), 4);

    // The secure gateway behind the same proxy: a tunnel for each connection, kept as the connection is.
    secureGateway(ca.issue(Q("gw"), {Q("IP:127.0.0.1")}));
    store->exec({Q("DELETE FROM cCtrSplr")});
    account();
    for (int i = 11; i <= 18; ++i)
        queue(i, "13800138000", "m");
    sim->post("/admin/latency", "ms=20");
    proxy.asked.clear();
    service->StopServerClick();
    log.events.clear();
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_EQ(linesWith(Q("经HTTP代理服务器127.0.0.1:") + QString::number(proxy.port()) +
                        Q("连接短信网关（GatewayProxy）"))
                  .size(),
              1)
        << all().toStdString();
    dispatchAt(Today(10, 1, 0));
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), std::vector<QString>{Q("12")})
        << all().toStdString();
    const QString tunnel = QStringLiteral("CONNECT 127.0.0.1:%1").arg(QUrl(sim->url("/")).port());
    EXPECT_EQ(proxy.asked.count(tunnel), proxy.asked.size()) << proxy.asked.join(Q("\n")).toStdString();
    EXPECT_GE(proxy.asked.size(), 1);
    EXPECT_LE(proxy.asked.size(), 2) << "a tunnel for each request";

    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=TD&port=01&time=2026-12-15+10:00:00");
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT cellnumber FROM SMSRecv")), std::vector<QString>{Q("13800000001")});

    EXPECT_FALSE(all().contains(Q("p@ss")) || all().contains(Q("p%40ss")) || all().contains(Q("ops:")));
}

// A proxy that wants a login or cannot reach the gateway, and one that is not there: the gateway
// is unreachable, said with the proxy's answer; nothing reached the gateway, no retry spent.
TEST_P(Proxy, AProxyThatRefusesIsSaidAsThat) {
    struct Case {
        const char* name;
        bool secure;
        int refuseWith;
        bool loginWanted;
        bool proxyThere;
        const char* said;
    };
    const Case cases[] = {
        {"a login wanted, plain", false, 0, true, true, "要求登录（407"},
        {"a login wanted, secure", true, 0, true, true, "要求登录（407"},
        {"no way to the gateway, secure", true, 502, false, true, "没有连到网关，它回答：502"},
        {"a wrong login answered 401, secure", true, 401, false, true, "要求登录（401"},
        {"no proxy there", false, 0, false, false, "无法连接代理服务器"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.secure)
            secureGateway(ca.issue(Q("gw"), {Q("IP:127.0.0.1")}));
        else
            sim = std::make_unique<SimProcess>();
        store->exec({Q("DELETE FROM cCtrSplr"), Q("DELETE FROM SMS"), Q("DELETE FROM SMSHis")});
        account();
        queue(1, "13800138000", "验证码 1234");
        proxy.refuseWith = c.refuseWith;
        proxy.wantedLogin = c.loginWanted ? QByteArray("Basic b3BzOnNlY3JldA==") : QByteArray();
        setting("GatewayProxy",
                c.proxyThere ? proxy.url() : QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()));
        restartService();
        dispatchAt(Today(10, 0, 0));
        const QStringList said = linesWith(Q("短信网关无法连接："));
        ASSERT_EQ(said.size(), 1) << all().toStdString();
        EXPECT_TRUE(said[0].contains(Q(c.said))) << said[0].toStdString();
        EXPECT_EQ(waiting(), std::vector<QString>{Q("1|0|2|NULL")});
        EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMSHis")).empty());
        EXPECT_EQ(sim->requests().size(), 0);
    }
}

} // namespace

// What is tested here does not depend on the store.
INSTANTIATE_TEST_SUITE_P(Engines, Proxy, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });
