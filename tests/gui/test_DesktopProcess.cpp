// smscenter as a process: the window's single-instance box, and the fall-back to headless when
// there is no display.
#include "support/QStringPrinter.h"
#include "support/TestStore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

// True while another process holds the lock file.
bool LockHeld(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

QProcessEnvironment CleanEnvironment(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SMSC_DISMISS_BOXES_MS"})
        env.remove(QLatin1String(name));
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path()); // our own lock, apart from any other running copy
    env.insert(Q("XDG_CONFIG_HOME"), dir.filePath(Q("config")));
    env.insert(Q("XDG_STATE_HOME"), dir.filePath(Q("state")));
    return env;
}

QString WriteSettings(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(Q("smscenter.ini"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}


void Stop(QProcess& p) {
    p.terminate();
    if (!p.waitForFinished(5000))
        p.kill();
    p.waitForFinished(5000);
}

// An X server of the test's own on a display number nobody holds, stopped with the test. It
// resets itself whenever its last client leaves, as an X server does by default.
class XvfbServer {
public:
    explicit XvfbServer(const QString& program) {
        int number = 0;
        for (int n = 170; n < 200 && number == 0; ++n)
            if (!QFile::exists(Q("/tmp/.X%1-lock").arg(n)) && !QFile::exists(Q("/tmp/.X11-unix/X%1").arg(n)))
                number = n;
        if (number == 0)
            return;
        m_display = Q(":%1").arg(number);
        m_process.start(program, {m_display, Q("-screen"), Q("0"), Q("800x600x24"), Q("-nolisten"), Q("tcp")});
        if (!m_process.waitForStarted(5000))
            return;
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(Q("/tmp/.X11-unix/X%1").arg(number)) && waited.elapsed() < 10000)
            QThread::msleep(20);
        m_started = QFile::exists(Q("/tmp/.X11-unix/X%1").arg(number));
    }
    ~XvfbServer() { Stop(m_process); }
    bool started() const { return m_started; }
    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
    bool m_started = false;
};

} // namespace

TEST(DesktopProcess, SecondWindowCopyShowsTheBoxAndEndsWithZero) {
    QTemporaryDir dir;
    const QString ini = WriteSettings(
        dir, "[Server]\nDatabaseConnectionString=sqlite:" + dir.filePath(Q("store.db")).toUtf8() + "\n");
    QProcessEnvironment env = CleanEnvironment(dir);
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    env.insert(Q("SMSC_DISMISS_BOXES_MS"), Q("300"));

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
    const QString lock = dir.filePath(Q("smscenter.lock"));
    for (int waited = 0; waited < 10000 && !LockHeld(lock); waited += 50)
        QThread::msleep(50);
    ASSERT_TRUE(LockHeld(lock)) << first.readAllStandardError().toStdString();

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    const QString err = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(
        err.contains(Q("smscenter: message box [短信中心] 短信中心已经运行，不能同时打开多个服务！！！\n")))
        << err.toStdString();

    EXPECT_FALSE(first.waitForFinished(300)) << "the first copy is unaffected";
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(LockHeld(lock));
    first.kill();
    first.waitForFinished(5000);
}

TEST(DesktopProcess, AnUnusableSettingsFileIsShownInABoxAndEndsWithOne) {
    QTemporaryDir dir;
    QProcessEnvironment env = CleanEnvironment(dir);
    env.insert(Q("QT_QPA_PLATFORM"), Q("offscreen"));
    env.insert(Q("SMSC_DISMISS_BOXES_MS"), Q("300"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(Q(SMSC_CENTER_PATH), {Q("--config"), dir.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString why = Q("cannot use settings file %1: Is a directory").arg(dir.path());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains(Q("smscenter: message box [短信中心] ") + why)) << err.toStdString();
}

// A display named and not there (no X server on it): one line naming it, and the headless centre,
// not an abort.
TEST(DesktopProcess, ADisplayThatCannotBeOpenedRunsHeadlessAndSaysWhich) {
    QTemporaryDir dir;
    const QString ini = WriteSettings(dir, "[Server]\n");
    QProcessEnvironment env = CleanEnvironment(dir);
    env.insert(Q("DISPLAY"), Q(":87"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()),
              Q("smscenter: 无法打开显示器:87（X服务器不在或拒绝连接），改为无窗口运行\n"));
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardOutput()).startsWith(Q("没有设置数据库连接！\n")));
}

TEST(DesktopProcess, WithoutADisplayItRunsHeadlessAndSaysWhy) {
    QTemporaryDir dir;
    const QString ini = WriteSettings(dir, "[Server]\n");
    QProcess p;
    p.setProcessEnvironment(CleanEnvironment(dir));
    p.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(err,
              Q("smscenter: no display found (DISPLAY and WAYLAND_DISPLAY are not set), running headless\n"));
    // Headless and without a connection string: the log says so and the service stays stopped.
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()),
              Q("没有设置数据库连接！\n设置文件%1的[Server]中没有DatabaseConnectionString\n").arg(ini));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
}

// The tray host (a panel) started after the program, as at a login where both start at once: the
// program's icon appears in it. Under Xvfb with trayer.
TEST(DesktopProcess, TheTrayIconAppearsWhenTheTrayHostStartsLater) {
    const QString xvfb = QStandardPaths::findExecutable(Q("Xvfb"));
    const QString trayer = QStandardPaths::findExecutable(Q("trayer"));
    const QString xwininfo = QStandardPaths::findExecutable(Q("xwininfo"));
    if (xvfb.isEmpty() || trayer.isEmpty() || xwininfo.isEmpty())
        GTEST_SKIP() << "needs Xvfb, trayer and xwininfo (scripts/install-deps.sh installs them)";
    XvfbServer server(xvfb);
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    const QString display = server.display();

    QTemporaryDir dir;
    auto store = smsc::test::TestStore::Sqlite();
    const QString ini = WriteSettings(dir, "[Server]\nDatabaseConnectionString=" + store->connectionString().toUtf8() + "\n");
    QProcessEnvironment env = CleanEnvironment(dir);
    env.insert(Q("DISPLAY"), display);
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
    ASSERT_TRUE(centre.waitForStarted(5000));
    QThread::msleep(1500); // the program is up, with no tray host

    QProcess panel;
    panel.setProcessEnvironment(env);
    panel.start(trayer, {Q("--edge"), Q("bottom"), Q("--align"), Q("right"), Q("--widthtype"), Q("request"),
                         Q("--height"), Q("24"), Q("--transparent"), Q("false")});
    ASSERT_TRUE(panel.waitForStarted(5000));
    QString tree;
    QElapsedTimer waited;
    waited.start();
    while (!tree.contains(Q("\"smscenter\"")) && waited.elapsed() < 15000) {
        QThread::msleep(250);
        QProcess info;
        info.setProcessEnvironment(env);
        info.start(xwininfo, {Q("-root"), Q("-tree")});
        info.waitForFinished(5000);
        const QStringList lines = QString::fromUtf8(info.readAllStandardOutput()).split(QLatin1Char('\n'));
        // The panel's window and what is embedded in it, up to the next window at the panel's depth.
        const auto indent = [](const QString& line) {
            qsizetype n = 0;
            while (n < line.size() && line[n] == QLatin1Char(' '))
                ++n;
            return n;
        };
        tree.clear();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!lines[i].contains(Q("\"panel\"")))
                continue;
            for (qsizetype j = i + 1; j < lines.size() && indent(lines[j]) > indent(lines[i]); ++j)
                tree += lines[j] + QLatin1Char('\n');
        }
    }
    EXPECT_TRUE(tree.contains(Q("\"smscenter\""))) << "no icon in the panel:\n" << tree.toStdString();
    Stop(centre);
    Stop(panel);
}

// Another X client coming and going (a panel's applet, a script asking the screen's size) makes
// the server reset each time it was the last one; a program starting in that moment still opens
// its window. Before, about one start in ten fell back to headless ("无法打开显示器").
TEST(DesktopProcess, AServerResettingBetweenClientsStillOpensTheWindow) {
    const QString xvfb = QStandardPaths::findExecutable(Q("Xvfb"));
    const QString xdpyinfo = QStandardPaths::findExecutable(Q("xdpyinfo"));
    if (xvfb.isEmpty() || xdpyinfo.isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdpyinfo (scripts/install-deps.sh installs them)";
    XvfbServer server(xvfb);
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    QTemporaryDir dir;
    QProcessEnvironment env = CleanEnvironment(dir);
    env.insert(Q("DISPLAY"), server.display());
    QProcess other;
    other.setProcessEnvironment(env);
    other.start(Q("/bin/sh"), {Q("-c"), Q("for i in $(seq 5000); do \"$0\" >/dev/null 2>&1; done"), xdpyinfo});
    ASSERT_TRUE(other.waitForStarted(5000));

    const QString ini = WriteSettings(dir, "[Server]\n"); // no store: the window asks for one
    int headless = 0;
    for (int start = 0; start < 20; ++start) {
        QProcess centre;
        centre.setProcessEnvironment(env);
        centre.start(Q(SMSC_CENTER_PATH), {Q("--config"), ini});
        ASSERT_TRUE(centre.waitForStarted(5000));
        // The display is tried within the first moment; headless without a store then ends at
        // once, while the window waits for its data-source dialog.
        if (centre.waitForFinished(500) &&
            QString::fromUtf8(centre.readAllStandardError()).contains(Q("无法打开显示器")))
            ++headless;
        Stop(centre);
    }
    Stop(other);
    EXPECT_EQ(headless, 0) << "starts that fell back to headless on a working display";
}
