// smscenter as a process: the window's single-instance box, and the fall-back to headless when
// there is no display.
#include "support/QStringPrinter.h"

#include <QFile>
#include <QProcess>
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
