// An HTTPS gateway on 127.0.0.1 with certificates the test makes itself: trusted through
// GatewayCaFile, and each way a certificate can fail said as the gateway being unreachable, with
// its cause and fix, the row left queued as it was; kept TLS connections reused; the inbox over TLS.
#include "support/EngineFixture.h"
#include "support/QStringPrinter.h"
#include "support/TestCertificates.h"

#include <QSet>

using namespace smsc;
using namespace smsc::test;

namespace {

class Tls : public Engine {
protected:
    // The simulator again, answering HTTPS with this certificate.
    void secureGateway(const TestCa::Issued& certificate) {
        sim = std::make_unique<SimProcess>(
            QStringList{Q("--tls-cert"), certificate.certFile, Q("--tls-key"), certificate.keyFile});
        ASSERT_TRUE(sim->url("/").startsWith(Q("https://")));
    }
    int linesWith(const QString& text) const {
        return int(std::count_if(log.events.cbegin(), log.events.cend(), [&](const QString& e) {
            return e.startsWith(Q("L:")) && e.contains(text);
        }));
    }
    // The connections the gateway's send requests came on.
    int sendConnections() {
        QSet<int> peers;
        for (const auto& r : sim->requests())
            if (r.toObject()[Q("path")].toString() == Q("/sms/send"))
                peers << r.toObject()[Q("peer")].toInt();
        return int(peers.size());
    }
    QTemporaryDir certificates;
    TestCa ca{certificates.path()};
};

TEST_P(Tls, ACertificateIsTrustedThroughGatewayCaFileAndEachFailureIsSaid) {
    struct Case {
        const char* name;
        QStringList names;
        int fromDays, toDays;
        bool caNamed;
        const char* said; // empty: the row is sent
    };
    const Case cases[] = {
        {"trusted through GatewayCaFile", {Q("IP:127.0.0.1")}, -1, 30, true, ""},
        {"a private CA not named", {Q("IP:127.0.0.1")}, -1, 30, false, "网关的证书不受信任"},
        {"expired", {Q("IP:127.0.0.1")}, -30, -1, true, "网关的证书已过期或尚未生效"},
        {"not yet valid", {Q("IP:127.0.0.1")}, 2, 30, true, "网关的证书已过期或尚未生效"},
        {"issued for another name", {Q("DNS:gw.example.com")}, -1, 30, true, "网关的证书不是为该地址签发的"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        secureGateway(ca.issue(QStringLiteral("gw%1").arg(n), c.names, c.fromDays, c.toDays));
        store->exec({Q("DELETE FROM cCtrSplr"), Q("DELETE FROM SMS"), Q("DELETE FROM SMSHis")});
        account();
        queue(1, "13800138000", "验证码 1234");
        setting("GatewayCaFile", c.caNamed ? ca.caFile() : QString());
        restartService(); // each case a gateway of its own, and an outage of its own
        dispatchAt(Today(10, 0, 0));
        dispatchAt(Today(10, 0, 30));
        if (QByteArray(c.said).isEmpty()) {
            EXPECT_EQ(store->rows(Q("SELECT Status FROM SMSHis")), std::vector<QString>{Q("2")});
            EXPECT_EQ(linesWith(Q("短信网关无法连接：")), 0) << log.events.join(Q("\n")).toStdString();
            continue;
        }
        // Unreachable, said once for the outage with its cause and fix; nothing reached the
        // gateway, nothing booked, no retry spent.
        EXPECT_EQ(linesWith(Q("短信网关无法连接：")), 1) << log.events.join(Q("\n")).toStdString();
        EXPECT_EQ(linesWith(Q(c.said)), 1) << log.events.join(Q("\n")).toStdString();
        if (!c.caNamed) {
            EXPECT_EQ(linesWith(Q("GatewayCaFile")), 1);
        }
        EXPECT_EQ(waiting(), std::vector<QString>{Q("1|0|2|NULL")});
        EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMSHis")).empty());
        EXPECT_EQ(sim->requests().size(), 0);
    }
}

TEST_P(Tls, KeptConnectionsKeepTheirSessionAndTheInboxGoesTheSameWay) {
    secureGateway(ca.issue(Q("gw"), {Q("IP:127.0.0.1")}));
    account();
    for (int i = 1; i <= 12; ++i)
        queue(i, QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')).toUtf8().constData(),
              QStringLiteral("m%1").arg(i).toUtf8().constData());
    setting("GatewayCaFile", ca.caFile());
    setting("MaxInFlight", Q("2"));
    sim->post("/admin/latency", "ms=20");
    start();
    dispatchAt(Today(10, 0, 0));
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSHis WHERE Status = 2")), std::vector<QString>{Q("12")});
    EXPECT_LE(sendConnections(), 2) << "a handshake for each request";

    sim->post("/admin/inbox", "dialect=default&from=13800000001&content=TD&port=01&time=2026-12-15+10:00:00");
    RunInbound(*service);
    EXPECT_EQ(store->rows(Q("SELECT cellnumber FROM SMSRecv")), std::vector<QString>{Q("13800000001")});
}

TEST_P(Tls, AGatewayCaFileThatCannotBeUsedIsSaid) {
    setting("GatewayCaFile", certificates.filePath(Q("missing.pem")));
    start();
    service->StopServerClick();
    log.events.clear();
    ASSERT_TRUE(service->StartServerClick());
    EXPECT_EQ(linesWith(Q("无法读取GatewayCaFile设置的CA证书文件")), 1)
        << log.events.join(Q("\n")).toStdString();
}

} // namespace

// What is tested here does not depend on the store.
INSTANTIATE_TEST_SUITE_P(Engines, Tls, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });
