// The test message dialog against the gateway simulator and a real SQLite store.
#include "GuiFixture.h"

#include "gateway/RequestBuilders.h"

#include "gateway/ReplyInterpreter.h"
#include "gui/TestForm.h"
#include "gui/TrayIcon.h"
#include "service/SmsService.h"
#include "store/SqlText.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace smsc;
using smsc::test::MainFormFixture;
using smsc::test::SimProcess;
using smsc::test::TestStore;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

class TestFormFixture : public ::testing::Test {
protected:
    void SetUp() override {
        store = TestStore::Sqlite();
        fx.writeSetting("DatabaseConnectionString", store->connectionString());
        gui::TSMSMainForm& main = fx.create({}, true, &store->pool());
        fx.form->StopServerClick(); // the dialog works with the service stopped as well
        dialog = std::make_unique<gui::TTestForm>(
            gui::TTestForm::Dependencies{main.service().db(), main.service().ADOCompany(), fx.http, main,
                                         fx.clock, fx.boxes, main.errors()});
        main.setTestForm(dialog.get());
        main.clearLog();
    }
    void account(const char* followId, const char* userCode = "【Vantelo】") {
        store->exec(
            {Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, "
               "userCode) VALUES (120, %1, '', 'demo', 'demo123', %2, '1', %3)")
                 .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(Q(followId)),
                      store::SqlLiteral(Q(userCode)))});
    }
    QString requestBody(int i) { return sim.requests()[i].toObject()[Q("body")].toString(); }
    // A press, and the wait for its answer with the program's events running, as the window's.
    void press() {
        dialog->Button1->click();
        QElapsedTimer waited;
        waited.start();
        while (dialog->waiting() && waited.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        ASSERT_FALSE(dialog->waiting());
    }

    MainFormFixture fx;
    std::unique_ptr<TestStore> store;
    SimProcess sim;
    std::unique_ptr<gui::TTestForm> dialog;
};

} // namespace

TEST_F(TestFormFixture, SendsTheDefaultDialectAndShowsTheRawReply) {
    account("Tessaro"); // the enterprise supplier: the dialog sends the default dialect all the same
    fx.form->N6->trigger();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), Q("测试短信"));
    EXPECT_EQ(dialog->Memo->toPlainText(), Q("Vantelo测试短信！"));
    EXPECT_TRUE(dialog->edPhone->text().isEmpty()) << "no number to send a paid message to by accident";
    dialog->edPhone->setText(Q("13912345678"));

    press();

    ASSERT_EQ(sim.requests().size(), 1);
    EXPECT_EQ(sim.requests()[0].toObject()[Q("path")].toString(), Q("/sms/send"));
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].caption, Q("Vantelo短消息中心"));
    // The reply as it came, and below it what it means.
    const QStringList shown = fx.boxes.shown[0].text.split(QLatin1Char('\n'));
    ASSERT_EQ(shown.size(), 2) << fx.boxes.shown[0].text.toStdString();
    EXPECT_TRUE(shown[0].startsWith(Q("1,"))) << shown[0].toStdString();
    EXPECT_EQ(shown[1], Q("网关已接受，短信ID：") + shown[0].mid(2));

    // The request line in its own read-only field; the text is what the operator typed.
    EXPECT_EQ(dialog->Memo->toPlainText(), Q("Vantelo测试短信！"));
    const QString request = dialog->edRequest->text();
    EXPECT_TRUE(dialog->edRequest->isReadOnly());
    EXPECT_TRUE(request.startsWith(sim.url("/sms/send") + Q("?"))) << request.toStdString();
    EXPECT_TRUE(request.contains(Q("&password=******&"))) << request.toStdString();
    EXPECT_FALSE(request.contains(Q("demo123")));
    EXPECT_TRUE(request.contains(Q("13912345678")));

    // The builder's line is in the main log, and only that line.
    const QStringList log = fx.logLines();
    ASSERT_EQ(log.size(), 1) << log.join(Q(" | ")).toStdString();
    EXPECT_TRUE(log[0].startsWith(Q("13912345678("))) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains(Q(")提交内容："))) << log[0].toStdString();

    // Nothing was written to the store.
    EXPECT_TRUE(store->rows(Q("SELECT SysNo FROM SMS UNION ALL SELECT SysNo FROM SMSHis")).empty());

    // A second press sends the same text again, nothing the dialog wrote; a refusal is explained.
    sim.force("kind=code&value=-1");
    press();
    ASSERT_EQ(sim.requests().size(), 2);
    EXPECT_EQ(requestBody(1), requestBody(0));
    ASSERT_EQ(fx.boxes.shown.size(), 2u);
    EXPECT_TRUE(fx.boxes.shown[1].text.startsWith(Q("-1,"))) << fx.boxes.shown[1].text.toStdString();
    EXPECT_TRUE(fx.boxes.shown[1].text.endsWith(Q("\n") + gateway::DefaultGatewayMessage(-1, Q("-1"))))
        << fx.boxes.shown[1].text.toStdString();
}

TEST_F(TestFormFixture, MissingFieldsAreReportedAndNothingIsSent) {
    account("", "");
    press();
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].text, Q("没有为公司配置发送端口！"));
    EXPECT_TRUE(sim.requests().isEmpty());

    store->exec({Q("DELETE FROM cCtrSplr")});
    press();
    ASSERT_EQ(fx.boxes.shown.size(), 2u);
    EXPECT_EQ(fx.boxes.shown[1].text, Q("没有为公司配置发送端口！"));
    EXPECT_TRUE(sim.requests().isEmpty());
}

TEST_F(TestFormFixture, AFailingAccountQueryReachesTheErrorBox) {
    store->exec({Q("DROP TABLE cCtrSplr")});
    press();
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].icon, gui::MessageBoxes::Icon::Error);
    EXPECT_EQ(fx.boxes.shown[0].caption, Q("Vantelo短消息中心"));
    EXPECT_TRUE(sim.requests().isEmpty());
    EXPECT_TRUE(dialog->Button1->isEnabled()) << "the dialog goes on working";
}

// A gateway that takes 5 s: the press returns at once, and meanwhile the window's timers run on
// time, the main window takes a Stop from its menu, and the dialog repaints; the answer is shown
// when it comes.
TEST_F(TestFormFixture, TheWindowGoesOnWhileTheGatewayTakesFiveSeconds) {
    account("Vantelo");
    dialog->edPhone->setText(Q("13912345678"));
    dialog->show();
    sim.post("/admin/latency", "ms=5000");
    fx.writeSetting("GatewayTimeoutMs", Q("15000")); // the wait outlasts the gateway's 5 s
    fx.form->StartServerClick();
    fx.form->hide(); // in the tray
    QElapsedTimer took;
    took.start();
    dialog->Button1->click();
    EXPECT_LT(took.elapsed(), 1000) << "the press waited for the gateway";
    EXPECT_TRUE(dialog->waiting());
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(100);
    // The dialog painted again, and the tray's menu opened and used, during the wait.
    struct Paints : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            count += e->type() == QEvent::Paint;
            return false;
        }
    } paints;
    dialog->installEventFilter(&paints);
    bool menuShown = false;
    QMenu* menu = fx.form->RzTrayIcon->PopupMenu();
    QTimer::singleShot(1000, [&] { fx.form->StopServerClick(); });
    QTimer::singleShot(1500, [&] {
        dialog->update();
        menu->popup(QPoint(20, 20));
    });
    QTimer::singleShot(2500, [&] {
        menuShown = menu->isVisible();
        fx.form->RzTrayIcon->mlShowForm()->trigger(); // "显示主窗口"
        menu->hide();
    });
    while (dialog->waiting() && took.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_GE(took.elapsed(), 4900);
    EXPECT_GE(ticks, 40) << "the event loop stood still";
    EXPECT_FALSE(fx.form->service().isRunning()) << "the Stop during the wait took effect";
    EXPECT_GE(paints.count, 1) << "the dialog did not repaint ("
                               << QGuiApplication::platformName().toStdString() << ")";
    EXPECT_TRUE(menuShown) << "the tray menu did not open";
    EXPECT_TRUE(fx.form->isVisible()) << "the tray menu's item did nothing";
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_TRUE(fx.boxes.shown[0].text.startsWith(Q("1,"))) << fx.boxes.shown[0].text.toStdString();
}

TEST_F(TestFormFixture, ASecondPressWhileTheFirstWaitsSendsNothing) {
    account("Vantelo");
    sim.post("/admin/latency", "ms=800");
    int pressesDuringWait = 0;
    QTimer::singleShot(200, [&] {
        EXPECT_FALSE(dialog->Button1->isEnabled());
        dialog->Button1->click(); // disabled: ignored
        dialog->Button1Click();   // and the handler refuses to run inside itself
        ++pressesDuringWait;
    });
    press();
    EXPECT_EQ(pressesDuringWait, 1);
    EXPECT_EQ(sim.requests().size(), 1);
    EXPECT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_TRUE(dialog->Button1->isEnabled());
}

// The password masked wherever it stands in a request: a parameter (first, later, in any case), the
// user information of the address, the enterprise digest, and the known password itself where a
// "&" in it would end the parameter early.
TEST(TestFormMask, PasswordBecomesSixAsterisks) {
    const QString digest = QString::fromLatin1(gateway::PasswordDigest(Q("p4ss")));
    const struct {
        QString request;
        const char* password;
        QString shown;
    } cases[] = {
        {Q("http://g/s?username=u&password=p4ss&mobile=1"), "",
         Q("http://g/s?username=u&password=******&mobile=1")},
        {Q("http://g/s?username=u&password="), "", Q("http://g/s?username=u&password=******")},
        {Q("http://g/s?username=u&password=a=b"), "", Q("http://g/s?username=u&password=******")},
        {Q("http://g/s?username=u"), "", Q("http://g/s?username=u")},
        {Q("http://g/s?password=p4ss&username=u"), "", Q("http://g/s?password=******&username=u")},
        {Q("password=p4ss&username=u"), "", Q("password=******&username=u")},
        {Q("http://g/s?PassWord=p4ss"), "", Q("http://g/s?PassWord=******")},
        {Q("http://admin:s3cret@g:8080/s?username=u"), "", Q("http://admin:******@g:8080/s?username=u")},
        {Q("http://g/s?loginName=u&password=") + digest, "p4ss", Q("http://g/s?loginName=u&password=******")},
        {Q("http://g/s?x=") + digest, "p4ss", Q("http://g/s?x=******")},
        {Q("http://g/s?username=u&password=a&b&mobile=1"), "a&b",
         Q("http://g/s?username=u&password=******&mobile=1")},
        {Q("http://g/s?u=u&content=a%26b"), "a&b", Q("http://g/s?u=u&content=******")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::TTestForm::MaskedRequest(c.request.toUtf8(), Q(c.password)), c.shown)
            << c.request.toStdString();
}
