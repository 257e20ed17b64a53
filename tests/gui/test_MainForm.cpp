// The main window under the offscreen platform: start-up with and without a connection string,
// the settings strip writing the file, autostart, closing into the tray, ending the program and
// the general error handling.
#include "GuiFixture.h"
#include "support/Dispatch.h"

#include "cycle/CheckList.h"
#include "cycle/ServiceStatus.h"
#include "gui/ErrorHandling.h"
#include "gui/SettingsStrip.h"
#include "gui/TrayIcon.h"
#include "service/SmsService.h"
#include "store/SqlText.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <ctime>
#include <gtest/gtest.h>

using namespace smsc;
using smsc::test::MainFormFixture;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

QString ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

// The log of a start without a settings file, the dialog cancelled.
QStringList NoConnectionString(const test::MainFormFixture& fx) {
    return {Q("没有设置数据库连接！"), Q("设置文件不存在：") + fx.settingsPath()};
}

} // namespace

TEST(MainForm, StartWithoutSettingsAndDialogCancelled) {
    MainFormFixture fx;
    gui::TSMSMainForm& form = fx.create();

    EXPECT_EQ(fx.prompts, 1);
    EXPECT_EQ(fx.logLines(), NoConnectionString(fx));
    EXPECT_FALSE(form.service().SendTimer().isActive());
    EXPECT_FALSE(form.service().Timer1().isActive());
    EXPECT_TRUE(form.StartServer->isEnabled());
    EXPECT_TRUE(form.StopServer->isEnabled());
    EXPECT_EQ(form.GroupBox3->cbSec->currentText(), Q("20"));
    EXPECT_EQ(form.GroupBox3->cbbHour->currentText(), Q("72"));
    EXPECT_EQ(form.GroupBox3->cbSMSNum->currentText(), Q("80"));
    EXPECT_TRUE(form.GroupBox3->cbPack->isChecked());
    EXPECT_FALSE(form.GroupBox3->AutoStartCheckBox->isChecked()) << "no autostart entry exists";
    EXPECT_EQ(form.windowTitle(), Q("Vantelo短消息中心"));
    // The hours in use, as the log says them outside the window ("不在发送时段（8点–22点）").
    EXPECT_EQ(form.StatusPanel1->text(), Q("8点到22点发短信"));
    EXPECT_EQ(form.StatusPanel1->toolTip(),
              Q("发送时段：8点到22点（SendFromHour=8，SendToHour=21），启动服务时从设置文件读取"));
    EXPECT_EQ(form.RzTrayIcon->hint(), Q("Vantelo-短信中心"));
    EXPECT_EQ(fx.setting("DatabaseConnectionString"), Q("<absent>")) << "a cancelled dialog writes nothing";
    EXPECT_TRUE(fx.boxes.shown.empty());

    // The tray's tooltip: the hint, and below it the status summary.
    form.StopServer->click();
    EXPECT_EQ(form.RzTrayIcon->toolTip(),
              Q("Vantelo-短信中心\n已发送0，失败0，退回重试0，已接收0；上次发送周期：尚未运行"));

    // A second start asks again while the setting is empty.
    form.StartServer->click();
    EXPECT_EQ(fx.prompts, 2);
    EXPECT_EQ(fx.logLines(), NoConnectionString(fx));
}

TEST(MainForm, DialogStringIsWrittenAndLoggedMasked) {
    MainFormFixture fx;
    const QString built = Q("postgresql://sms:s3cret@127.0.0.1:5432/sms");
    gui::TSMSMainForm& form = fx.create([&] { return built; });

    EXPECT_EQ(fx.setting("DatabaseConnectionString"), built);
    EXPECT_EQ(fx.logLines(),
              (QStringList{Q("数据库连接成功！"), Q("postgresql://sms:******@127.0.0.1:5432/sms"),
                           Q("设置文件：") + fx.settingsPath()}));
    EXPECT_FALSE(fx.logLines().join(QLatin1Char('\n')).contains(Q("s3cret")));
    EXPECT_TRUE(form.service().Timer1().isActive());
    EXPECT_EQ(form.service().Timer1().interval(), 60000);
    EXPECT_EQ(form.service().SendTimer().interval(), 20000);
    EXPECT_FALSE(form.StartServer->isEnabled());
    EXPECT_TRUE(form.StopServer->isEnabled());
}

TEST(MainForm, StopThenStartClearsTheLogAndRereadsTheFile) {
    MainFormFixture fx;
    fx.writeSetting("DatabaseConnectionString", Q("sqlite:") + fx.dir.filePath(Q("store.db")));
    fx.writeSetting("SecNum", Q("abc"));
    fx.writeSetting("SMSPack", Q("0x0"));
    gui::TSMSMainForm& form = fx.create();
    EXPECT_EQ(fx.prompts, 0) << "a string in the file shows no dialog";
    EXPECT_EQ(form.GroupBox3->cbSec->currentText(), Q("abc"));
    EXPECT_EQ(form.service().SendTimer().interval(), 20000);
    EXPECT_FALSE(form.GroupBox3->cbPack->isChecked());

    form.GroupBox3->cbSec->setCurrentIndex(form.GroupBox3->cbSec->findText(Q("300")));
    EXPECT_EQ(fx.setting("SecNum"), Q("300"));
    EXPECT_EQ(form.service().SendTimer().interval(), 20000) << "the period changes at the next start only";

    form.logLine(Q("a line from before"));
    form.StopServer->click();
    EXPECT_FALSE(form.service().SendTimer().isActive());
    EXPECT_FALSE(form.service().Timer1().isActive());
    EXPECT_TRUE(form.StartServer->isEnabled());
    EXPECT_FALSE(form.StopServer->isEnabled());
    EXPECT_EQ(fx.logLines().size(), 5) << "stop touches nothing else"; // with the SecNum warning

    EXPECT_EQ(form.StatusPanel1->text(), Q("8点到22点发短信"));
    fx.writeSetting("SMSNum", Q("150"));
    fx.writeSetting("SendFromHour", Q("7"));
    fx.writeSetting("SendToHour", Q("22"));
    form.StartServer->click();
    EXPECT_EQ(form.StatusPanel1->text(), Q("7点到23点发短信")) << "the sending window as the file gives it";
    EXPECT_EQ(fx.logLines().size(), 3);
    EXPECT_EQ(fx.logLines().first(), Q("数据库连接成功！"));
    EXPECT_EQ(form.service().SendTimer().interval(), 300000);
    EXPECT_EQ(form.GroupBox3->cbSMSNum->currentText(), Q("150"));
    EXPECT_EQ(fx.setting("SMSNum"), Q("150")) << "loading the boxes writes nothing";
}

TEST(MainForm, SettingsStripWritesEveryChange) {
    MainFormFixture fx;
    gui::TSMSMainForm& form = fx.create();
    gui::SettingsStrip& strip = *form.GroupBox3;

    strip.cbbHour->setCurrentIndex(strip.cbbHour->findText(Q("100000")));
    EXPECT_EQ(strip.cbbHour->currentText(), Q("100000")) << "a longer item can be chosen from the list";
    EXPECT_EQ(fx.setting("SMSHour"), Q("100000"));
    EXPECT_EQ(form.service().settings().smsHour, Q("100000")) << "the next cycle uses it";

    strip.cbPack->click();
    EXPECT_EQ(fx.setting("SMSPack"), Q("0"));
    strip.cbPack->click();
    EXPECT_EQ(fx.setting("SMSPack"), Q("1"));

    // Keys that act on key-down do nothing in cbSMSNum; typed characters edit, up to three.
    strip.cbSMSNum->setFocus();
    strip.cbSMSNum->lineEdit()->setCursorPosition(2);
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Home, Qt::Key_End, Qt::Key_PageDown,
                              Qt::Key_Delete, Qt::Key_F4}) {
        QTest::keyClick(strip.cbSMSNum, key);
        EXPECT_EQ(strip.cbSMSNum->currentText(), Q("80")) << "key " << key;
    }
    QTest::keyClick(strip.cbSMSNum, Qt::Key_Down, Qt::AltModifier);
    EXPECT_FALSE(strip.cbSMSNum->view()->isVisible()) << "the list does not open";
    EXPECT_EQ(fx.setting("SMSNum"), Q("<absent>"));
    strip.cbSMSNum->lineEdit()->end(false);
    QTest::keyClick(strip.cbSMSNum, Qt::Key_5);
    EXPECT_EQ(strip.cbSMSNum->currentText(), Q("805"));
    EXPECT_EQ(fx.setting("SMSNum"), Q("805"));
    QTest::keyClick(strip.cbSMSNum, Qt::Key_7);
    EXPECT_EQ(strip.cbSMSNum->currentText(), Q("805")) << "three characters at most";
    QTest::keyClick(strip.cbSMSNum, Qt::Key_Backspace);
    EXPECT_EQ(fx.setting("SMSNum"), Q("80"));

    // cbbHour swallows the same keys; a long value can still be shortened.
    strip.cbbHour->setFocus();
    strip.cbbHour->lineEdit()->end(false);
    QTest::keyClick(strip.cbbHour, Qt::Key_Up);
    EXPECT_EQ(strip.cbbHour->currentText(), Q("100000"));
    QTest::keyClick(strip.cbbHour, Qt::Key_Backspace);
    EXPECT_EQ(fx.setting("SMSHour"), Q("10000"));

    // cbSec has no key-down handler: the arrows step through its list.
    strip.cbSec->setFocus();
    QTest::keyClick(strip.cbSec, Qt::Key_Down);
    EXPECT_EQ(strip.cbSec->currentText(), Q("5"));
    EXPECT_EQ(fx.setting("SecNum"), Q("5"));

    // Typed over: only whole numbers within the label's 1-600 reach the file (every key is a
    // change, so "9999" writes 9 and 99 on the way); a box left with anything else shows the value
    // in use again.
    struct Typed {
        const char* keys;
        const char* shown;   // while typing
        const char* written; // in the file
    };
    const Typed typed[] = {{"0", "0", "5"},    {"5x", "5", "5"},      {"9999", "999", "99"},
                           {"30", "30", "30"}, {"600", "600", "600"}, {"601", "601", "60"}};
    for (const Typed& t : typed) {
        strip.cbSec->lineEdit()->selectAll();
        QTest::keyClick(strip.cbSec, Qt::Key_Backspace);
        QTest::keyClicks(strip.cbSec, Q(t.keys));
        EXPECT_EQ(strip.cbSec->currentText(), Q(t.shown)) << t.keys;
        EXPECT_EQ(fx.setting("SecNum"), Q(t.written)) << t.keys;
        strip.cbSec->lineEdit()->editingFinished();
        EXPECT_EQ(strip.cbSec->currentText(), Q(t.written)) << t.keys;
    }
    strip.cbSec->lineEdit()->selectAll();
    QTest::keyClick(strip.cbSec, Qt::Key_Backspace);
    EXPECT_EQ(fx.setting("SecNum"), Q("60")) << "an emptied box writes nothing";
}

// 每次间隔 changed while the service runs: once typing settles, the log says the new interval takes
// effect at the next start, and which one is in use until then.
TEST(MainForm, AChangedIntervalSaysWhenItTakesEffect) {
    auto store = test::TestStore::Sqlite();
    MainFormFixture fx;
    fx.writeSetting("DatabaseConnectionString", store->connectionString());
    gui::TSMSMainForm& form = fx.create();
    ASSERT_TRUE(form.service().isRunning());
    form.GroupBox3->cbSec->setEditText(Q("5"));
    const QString note = Q("每次间隔已改为5秒，下次启动服务时生效（现在仍为20秒）");
    EXPECT_TRUE(QTest::qWaitFor([&] { return fx.logLines().contains(note); }, 5000))
        << fx.logLines().join(Q("\n")).toStdString();
    EXPECT_EQ(fx.logLines().filter(Q("每次间隔已改为")).size(), 1);
    form.StopServerClick();
    form.StartServerClick();
    EXPECT_EQ(form.service().SendTimer().interval(), 5000);
}

// The window's log heads every emptied log with the log file's place, and the file keeps what the
// window no longer shows: the lines of a run before Stop and Start, each with its time.
TEST(MainForm, TheLogOutlivesTheWindowInAFile) {
    MainFormFixture fx;
    gui::TSMSMainForm& form = fx.create();
    EXPECT_EQ(form.Memo2->toPlainText().section(QLatin1Char('\n'), 0, 0), Q("日志文件：") + fx.logFilePath());
    form.logLine(Q("earlier line"));
    form.StartServerClick();
    EXPECT_FALSE(fx.logLines().contains(Q("earlier line")));
    QFile file(fx.logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList kept = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString at = fx.clock.now().toString(Q("yyyy-MM-dd HH:mm:ss "));
    EXPECT_EQ(kept.filter(Q("earlier line")), QStringList{at + Q("earlier line")});
    EXPECT_EQ(kept.filter(Q("没有设置数据库连接！")).size(), 2) << "both starts";
    EXPECT_FALSE(kept.join(Q("\n")).contains(Q("日志文件："))) << "the head is the window's own";
}

// A wrong connection string mended from the window: 系统 → 数据连接… opens the dialog on the string
// in use, the new one is written and said (masked), and the service restarts on it when the
// operator says 是; 否 leaves it for the next start.
TEST(MainForm, TheConnectionStringIsMendedFromTheMenu) {
    auto store = test::TestStore::Sqlite();
    MainFormFixture fx;
    const QString wrong = Q("postgresql://sms:s3cret@127.0.0.1:1/sms");
    fx.writeSetting("DatabaseConnectionString", wrong);
    QString answer = store->connectionString();
    gui::TSMSMainForm& form = fx.create([&] { return answer; });
    ASSERT_TRUE(form.service().isRunning());
    EXPECT_EQ(fx.prompts, 0);

    fx.boxes.answer = false;
    form.N5->trigger();
    EXPECT_EQ(fx.prompts, 1);
    EXPECT_EQ(fx.promptedWith, wrong);
    EXPECT_EQ(fx.setting("DatabaseConnectionString"), store->connectionString());
    EXPECT_TRUE(
        fx.logLines().contains(Q("数据库连接已改为%1，下次启动服务时生效").arg(store->connectionString())));
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].text, Q("新的数据库连接在下次启动服务时生效。现在重新启动服务吗？"));
    EXPECT_EQ(form.service().settings().connectionString, wrong) << "in use until the next start";

    answer = Q("postgresql://sms:other@127.0.0.1:2/sms");
    fx.boxes.answer = true;
    form.N5->trigger();
    EXPECT_EQ(fx.promptedWith, store->connectionString());
    EXPECT_EQ(form.service().settings().connectionString, answer) << "restarted on it";
    EXPECT_TRUE(fx.logLines().contains(Q("postgresql://sms:******@127.0.0.1:2/sms")))
        << "the start's own line";
    EXPECT_FALSE(fx.logLines().join(Q("\n")).contains(Q("other")));

    answer.clear(); // cancelled: nothing changes
    form.N5->trigger();
    EXPECT_EQ(fx.setting("DatabaseConnectionString"), Q("postgresql://sms:other@127.0.0.1:2/sms"));
}

// Rows of unknown fate left by an earlier run: the last panel says so, in place of the hotline,
// until the operator says from the menu that they were checked (asked first).
TEST(MainForm, RowsToCheckAreShownUntilCheckedFromTheMenu) {
    auto store = test::TestStore::Sqlite();
    MainFormFixture fx;
    fx.writeSetting("DatabaseConnectionString", store->connectionString());
    cycle::CheckList list(cycle::CheckList::PathFor(fx.settingsPath()));
    ASSERT_EQ(list.add({{7, 8},
                        Q("138****0007,138****0008"),
                        QDateTime::currentDateTime(),
                        Q("centre"),
                        Q("网关在5秒内没有回复，短信可能已经发出")}),
              QString());
    gui::TSMSMainForm& form = fx.create();
    EXPECT_EQ(form.StatusPanel3->text(), Q("2条短信发送结果不明，请向网关核对"));
    EXPECT_TRUE(form.StatusPanel3->toolTip().startsWith(Q("核对后点“系统 → 已向网关核对...”")));
    EXPECT_TRUE(form.StatusPanel3->toolTip().contains(Q("SysNo 7,8：网关在5秒内没有回复")));
    ASSERT_TRUE(form.Checked->isEnabled());

    fx.boxes.answer = false;
    form.Checked->trigger();
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_TRUE(fx.boxes.shown[0].text.startsWith(Q("已在网关的记录中核对了2条发送结果不明的短信")));
    EXPECT_EQ(form.service().status().rowsToCheck(), 2) << "not confirmed";

    EXPECT_TRUE(fx.boxes.shown[0].text.contains(Q("SysNo 7,8 138****0007,138****0008：网关在5秒内没有回复")))
        << "the question lists what it acknowledges";

    // A row booked of unknown fate while the question is open is not acknowledged with the others.
    fx.boxes.answer = true;
    fx.boxes.whileShown = [&list] {
        ASSERT_EQ(list.add({{9}, Q("138****0009"), QDateTime::currentDateTime(), Q("centre"), Q("later")}),
                  QString());
    };
    form.Checked->trigger();
    fx.boxes.whileShown = nullptr;
    list.refresh();
    ASSERT_EQ(list.unchecked().size(), 1);
    EXPECT_EQ(list.unchecked().constFirst().sysNos, QList<qint64>{9});
    EXPECT_EQ(form.service().status().rowsToCheck(), 1);
    EXPECT_EQ(
        fx.logLines()
            .filter(Q("窗口的用户%1已向网关核对2条发送结果不明的短信").arg(cycle::CheckList::CurrentUser()))
            .filter(Q("列出之后新加入的1条发送结果不明的短信"))
            .size(),
        1)
        << fx.logLines().join(Q("\n")).toStdString();

    fx.boxes.answer = true;
    form.Checked->trigger();
    EXPECT_EQ(form.service().status().rowsToCheck(), 0);
    EXPECT_EQ(form.StatusPanel3->text(), Q("Vantelo 客服热线 400-800-6600"));
    EXPECT_FALSE(form.Checked->isEnabled());
    list.refresh();
    EXPECT_TRUE(list.unchecked().isEmpty()) << "the file is emptied too";
}

TEST(MainForm, SettingsFromTheFileAreShownInFull) {
    MainFormFixture fx;
    fx.writeSetting("SMSNum", Q("123456"));
    fx.writeSetting("SMSHour", Q("\"48\""));
    gui::TSMSMainForm& form = fx.create();
    EXPECT_EQ(form.GroupBox3->cbSMSNum->currentText(), Q("123456"));
    EXPECT_EQ(form.GroupBox3->cbbHour->currentText(), Q("48"));
}

TEST(MainForm, AutoStartEntryFollowsTheBox) {
    MainFormFixture fx;
    fx.autoStart = std::make_unique<app::AutoStart>(Q("/opt/vantelo/bin/smscenter"), Q("Vantelo短消息中心"),
                                                    Q("/srv/sms centre/centre.ini"));
    gui::TSMSMainForm& form = fx.create();
    const QString entry = fx.dir.filePath(Q("config/autostart/smscenter.desktop"));
    EXPECT_EQ(fx.autoStart->entryPath(), entry);
    EXPECT_FALSE(QFile::exists(entry)) << "nothing is written before the first click";
    EXPECT_FALSE(form.GroupBox3->AutoStartCheckBox->isChecked()) << "no entry: not ticked";

    // Ticked: the entry starts the program with the settings file it was started with.
    form.GroupBox3->AutoStartCheckBox->click();
    EXPECT_EQ(ReadFile(entry),
              Q("[Desktop Entry]\nType=Application\nName=Vantelo短消息中心\n"
                "Exec=\"/opt/vantelo/bin/smscenter\" --config \"/srv/sms centre/centre.ini\"\n"
                "Terminal=false\nHidden=false\n"));
    EXPECT_TRUE(fx.boxes.shown.empty());
    EXPECT_TRUE(fx.autoStart->enabled());

    form.GroupBox3->AutoStartCheckBox->click();
    EXPECT_FALSE(form.GroupBox3->AutoStartCheckBox->isChecked());
    EXPECT_EQ(ReadFile(entry), Q("[Desktop Entry]\nType=Application\nName=Vantelo短消息中心\nExec=\n"
                                 "Terminal=false\nHidden=true\n"));
    EXPECT_FALSE(fx.autoStart->enabled());

    // The program started again finds the box as the entry says.
    form.GroupBox3->AutoStartCheckBox->click();
    fx.form.reset();
    EXPECT_TRUE(fx.create().GroupBox3->AutoStartCheckBox->isChecked());
    gui::TSMSMainForm& again = *fx.form;

    // The entry cannot be written (its place is taken by a folder): the box says where, the check
    // box keeps its new state.
    QFile::remove(entry);
    ASSERT_TRUE(QDir().mkpath(entry));
    again.GroupBox3->AutoStartCheckBox->click();
    ASSERT_EQ(fx.boxes.shown.size(), 1u);
    EXPECT_EQ(fx.boxes.shown[0].icon, gui::MessageBoxes::Icon::Error);
    EXPECT_EQ(fx.boxes.shown[0].caption, Q("Vantelo短消息中心"));
    EXPECT_TRUE(fx.boxes.shown[0].text.contains(entry)) << fx.boxes.shown[0].text.toStdString();
    EXPECT_FALSE(again.GroupBox3->AutoStartCheckBox->isChecked());
}

TEST(AutoStart, ExecValueIsQuotedAndEscaped) {
    EXPECT_EQ(app::AutoStart::ExecValue(Q("/opt/sms centre/smscenter")), Q("\"/opt/sms centre/smscenter\""));
    EXPECT_EQ(app::AutoStart::ExecValue(Q("/opt/a\"b$c`d\\e%f")),
              Q("\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\""));
}

TEST(MainForm, ClosingHidesIntoTheTrayAndTheTimersKeepTheirState) {
    MainFormFixture fx;
    fx.writeSetting("DatabaseConnectionString", Q("sqlite:") + fx.dir.filePath(Q("store.db")));
    gui::TSMSMainForm& form = fx.create();
    form.showAtStart();
    EXPECT_FALSE(form.isVisible()) << "it starts in the tray";

    form.mlShowFormClick();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    EXPECT_FALSE(form.close()) << "the close is refused";
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.service().SendTimer().isActive());
    EXPECT_TRUE(form.service().Timer1().isActive());

    form.mlShowFormClick();
    form.N4->trigger();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.service().SendTimer().isActive());

    form.StopServerClick();
    form.mlShowFormClick();
    form.close();
    EXPECT_FALSE(form.service().SendTimer().isActive()) << "a stopped service stays stopped";
    EXPECT_TRUE(fx.boxes.shown.empty());
}

TEST(MainForm, WithoutATrayTheWindowIsMinimisedNeverHidden) {
    MainFormFixture fx;
    gui::TSMSMainForm& form = fx.create({}, /*tray=*/false);
    form.showAtStart();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
    form.showNormal();
    form.close();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
}

TEST(MainForm, ExitThroughTheToolbarWritesUrlAndTheTrayMenuWritesNothing) {
    {
        MainFormFixture fx;
        gui::TSMSMainForm& form = fx.create();
        const QByteArray before = ReadFile(fx.settingsPath()).toUtf8();
        form.RzTrayIcon->MenuItem4()->trigger();
        EXPECT_EQ(fx.quits, 1);
        EXPECT_EQ(ReadFile(fx.settingsPath()).toUtf8(), before);
        EXPECT_TRUE(form.close()) << "once ending, the window closes for real";
    }
    {
        MainFormFixture fx;
        gui::TSMSMainForm& form = fx.create();
        form.ToolButton1->click();
        EXPECT_EQ(fx.quits, 1);
        EXPECT_EQ(fx.setting("URL"), gui::TSMSMainForm::ExitUrl());
        EXPECT_TRUE(form.close());
    }
    {
        // A settings file that cannot be written: the box, and the program goes on.
        MainFormFixture fx;
        gui::TSMSMainForm& form = fx.create();
        ASSERT_TRUE(QDir().mkpath(fx.settingsPath()));
        form.ToolButton1->click();
        ASSERT_EQ(fx.boxes.shown.size(), 1u);
        EXPECT_TRUE(fx.boxes.shown[0].text.contains(fx.settingsPath()))
            << fx.boxes.shown[0].text.toStdString();
        EXPECT_TRUE(fx.boxes.shown[0].text.endsWith(QLatin1Char('.')));
        EXPECT_EQ(fx.quits, 0);
        EXPECT_FALSE(form.close()) << "the program did not end";
    }
}

// Ending the program while a cycle sends: the row in hand is finished and booked, nothing more
// is submitted, and only then does the program end.
TEST(MainForm, ExitDuringACycleIsAnOrderlyStop) {
    const QStringList exits{Q("退出软件"), Q("退出系统")};
    for (const QString& exit : exits) {
        SCOPED_TRACE(exit.toStdString());
        test::SimProcess sim;
        auto store = test::TestStore::Sqlite();
        store->exec(
            {Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, "
               "userCode) VALUES (120, %1, %2, 'demo', 'demo123', '', '1', '【Vantelo】')")
                 .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(sim.url("/sms/inbox")))});
        for (int i = 1; i <= 10; ++i)
            store->queue(i, Q("1380000000%1").arg(i % 10), Q("text"),
                         QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss")), 0, Q("NULL"),
                         Q("2"));
        MainFormFixture fx;
        fx.writeSetting("DatabaseConnectionString", store->connectionString());
        fx.writeSetting("SendPauseMs", Q("50"));
        gui::TSMSMainForm& form = fx.create();
        ASSERT_TRUE(form.service().isRunning());
        sim.post("/admin/latency", "ms=300");

        int quitsAtExit = -1;
        QTimer::singleShot(500, [&] { // while the second row waits for its answer
            if (exit == Q("退出软件"))
                form.ToolButton1->click();
            else
                form.RzTrayIcon->MenuItem4()->trigger();
            quitsAtExit = fx.quits;
        });
        test::RunDispatch(form.service());
        EXPECT_EQ(quitsAtExit, 0) << "the program ended under the row in hand";
        EXPECT_EQ(fx.quits, 1);
        EXPECT_EQ(sim.requests().size(), 2) << "submitted after the exit";
        EXPECT_EQ(store->rows(Q("SELECT SysNo FROM SMSHis ORDER BY SysNo")),
                  (std::vector<QString>{Q("1"), Q("2")}));
        EXPECT_FALSE(form.service().isRunning());
    }
}

TEST(ErrorHandling, FullStopRule) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Cannot write", "Cannot write."},
        {"done.", "done."},
        {"wait!", "wait!"},
        {"a,", "a,"},
        {"trailing ", "trailing "},
        {"ends-", "ends-"}, // "-" sorts just before "."
        {"ends/", "ends/."},
        {"数据库连接失败！", "数据库连接失败！."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gui::WithFullStop(Q(c.text)), Q(c.shown)) << c.text;
}

TEST(ErrorHandling, AnErrorEscapingAHandlerReachesTheBoxAndTheProgramGoesOn) {
    MainFormFixture fx;
    gui::TSMSMainForm& form = fx.create();
    ASSERT_TRUE(QDir().mkpath(fx.settingsPath())); // every write of the settings file now fails
    form.GroupBox3->cbPack->click();
    form.GroupBox3->cbSec->setCurrentIndex(1);
    ASSERT_EQ(fx.boxes.shown.size(), 2u);
    for (const auto& box : fx.boxes.shown) {
        EXPECT_EQ(box.icon, gui::MessageBoxes::Icon::Error);
        EXPECT_EQ(box.caption, Q("Vantelo短消息中心"));
        EXPECT_TRUE(box.text.startsWith(Q("Cannot write the settings file"))) << box.text.toStdString();
    }
    EXPECT_FALSE(form.GroupBox3->cbPack->isChecked()) << "the box keeps its new value";
    EXPECT_EQ(form.service().settings().smsPack, false);
    EXPECT_EQ(fx.logLines(), NoConnectionString(fx)) << "nothing is logged";
}

// An inbox answer of 16 MB: the window keeps handling its events while it is fetched, kept and
// stored (a timer of the window fires every 20 ms, and the window's thread never works more than
// 200 ms between two of its ticks), the log takes one bounded line for it, and every reply is
// stored. The gap is counted in the window thread's own CPU time: what the program holds the
// window for, not the time a busy machine gives its other processes meanwhile.
TEST(MainForm, ALargeInboxAnswerKeepsTheWindowResponsive) {
    constexpr int kReplies = 20000;
    test::SimProcess sim;
    auto store = test::TestStore::Sqlite();
    store->exec(
        {Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, CtryCity, "
           "userCode) VALUES (120, %1, %2, 'demo', 'demo123', '', '1', '【Vantelo】')")
             .arg(store::SqlLiteral(sim.url("/sms/send")), store::SqlLiteral(sim.url("/sms/inbox")))});
    sim.post("/admin/inbox", "dialect=default&from=13800000001&port=01&count=" +
                                 QByteArray::number(kReplies) + "&content=" + QByteArray(800, 'x'));
    MainFormFixture fx;
    fx.writeSetting("DatabaseConnectionString", store->connectionString());
    gui::TSMSMainForm& form = fx.create();
    ASSERT_TRUE(form.service().isRunning());
    const qsizetype linesBefore = fx.logLines().size();

    QElapsedTimer took;
    took.start();
    const auto threadMs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    qint64 lastTick = threadMs();
    qint64 longestGap = 0;
    int fired = 0;
    QTimer tick(&form);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = threadMs();
        longestGap = std::max(longestGap, now - std::exchange(lastTick, now));
        ++fired;
    });
    tick.start(20);
    smsc::test::RunInbound(form.service());
    longestGap = std::max(longestGap, threadMs() - lastTick);
    // Under a sanitizer every step takes about three times as long; the bound follows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr qint64 kLongestGapMs = 600;
#else
    constexpr qint64 kLongestGapMs = 200;
#endif
    EXPECT_LE(longestGap, kLongestGapMs)
        << "the window stood still; the cycle took " << took.elapsed() << " ms, " << fired << " ticks";
    EXPECT_EQ(store->rows(Q("SELECT count(*) FROM SMSRecv")), (std::vector<QString>{Q("%1").arg(kReplies)}));
    const QStringList lines = fx.logLines().mid(linesBefore);
    ASSERT_EQ(lines.size(), 1) << lines.join(Q("\n")).left(500).toStdString();
    EXPECT_LE(lines[0].size(), 4200);
    EXPECT_TRUE(lines[0].contains(Q("其余未写入日志"))) << lines[0].right(100).toStdString();

    // Whatever else says a line of megabytes, the window takes a bounded one.
    form.logLine(QString(4 << 20, QLatin1Char('y')));
    EXPECT_EQ(fx.logLines().constLast(),
              QString(kMaxLogLineChars, QLatin1Char('y')) + Q("…(共4194304个字符，其余未显示)"));
}
