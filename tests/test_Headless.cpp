// smscenter --headless as a process: the single-instance guard and a clean stop on SIGTERM.
#include "app/StopSignals.h"
#include "cycle/CheckList.h"
#include "dispatch/PendingBookings.h"
#include "support/SimProcess.h"
#include "support/TestStore.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

bool WaitForOutput(QProcess& p, QByteArray& seen, const QByteArray& text, int ms) {
    for (int waited = 0; waited < ms && !seen.contains(text); waited += 50) {
        p.waitForReadyRead(50);
        seen += p.readAllStandardOutput();
    }
    return seen.contains(text);
}

// A SQLite store with the simulator's account and `rows` queued rows (m1, m2, …), and the settings
// of a headless centre on it that sends the whole day without pauses, with `extra` lines added;
// returns the settings file. The environment gives the centre its own lock, apart from any other
// running copy.
QString HeadlessCentreOn(test::TestStore& store, test::SimProcess& sim, const QTemporaryDir& dir, int rows,
                         const QString& extra, QProcessEnvironment* env) {
    store.exec({Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                  "CtryCity, userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                    .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    for (int i = 1; i <= rows; ++i)
        store.queue(i, Q("1380000000%1").arg(i), Q("m%1").arg(i), now, 0, Q("NULL"), Q("2"));
    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    if (f.open(QIODevice::WriteOnly))
        f.write(("[Server]\nDatabaseConnectionString=" + store.connectionString() +
                 "\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n" + extra)
                    .toUtf8());
    *env = QProcessEnvironment::systemEnvironment();
    env->insert(Q("XDG_RUNTIME_DIR"), dir.path());
    return ini;
}

// The status page on the port as headless Chromium renders it, after its script ran.
QString PageInBrowser(const QString& chromium, const QTemporaryDir& dir, int port) {
    QProcess browser;
    browser.start(chromium,
                  {Q("--headless"), Q("--no-sandbox"), Q("--disable-gpu"), Q("--dump-dom"),
                   Q("--virtual-time-budget=3000"), Q("--user-data-dir=") + dir.filePath(Q("browser")),
                   Q("http://127.0.0.1:%1/").arg(port)});
    browser.waitForFinished(60000);
    return QString::fromUtf8(browser.readAllStandardOutput());
}

} // namespace

TEST(Headless, SecondCopyRefusedAndSigtermStopsBetweenBatches) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=700");
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 3, QString(), &env);
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    // The first request is out (its lines come with its answer).
    ASSERT_TRUE(WaitForOutput(first, out, Q("[状态] 正在发送...").toUtf8(), 10000)) << out.toStdString();

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
              Q("短信中心已经运行，不能同时打开多个服务！！！"));

    // The first row waits for the gateway now: the stop lets it be booked, then nothing more.
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(10000));
    out += first.readAllStandardOutput();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(Q(")提交成功1：m1").toUtf8())) << out.toStdString();
    EXPECT_EQ(sim.requests().size(), 1);
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis")), (std::vector<QString>{Q("1|2")}));
    EXPECT_EQ(store->rows(Q("SELECT SysNo, RetryCount FROM SMS ORDER BY SysNo")),
              (std::vector<QString>{Q("2|2"), Q("3|2")}));
}

// A stop during a gateway wait longer than any fixed grace: the exchange ends as the settings
// allow (here a 12 s gateway and a 15 s wait), its answer is booked, and nothing is sent again
// at the next start.
TEST(Headless, AStopWaitsForTheExchangeTheSettingsAllow) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=12000");
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 1, Q("GatewayTimeoutMs=15000\n"), &env);
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(centre, out, Q("[状态] 正在发送...").toUtf8(), 10000)) << out.toStdString();
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(30000));
    out += centre.readAllStandardOutput();
    EXPECT_EQ(centre.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains(Q(")提交成功1：m1").toUtf8())) << out.toStdString();
    EXPECT_EQ(store->rows(Q("SELECT SysNo, Status FROM SMSHis")), (std::vector<QString>{Q("1|2")}));

    sim.post("/admin/latency", "ms=0");
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    ASSERT_TRUE(WaitForOutput(centre, out, Q("[状态] 空闲").toUtf8(), 10000)) << out.toStdString();
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    EXPECT_EQ(sim.requests().size(), 1) << "sent once";
}

// A closed terminal (SIGHUP) or Ctrl+C (SIGINT) stops a headless centre the way SIGTERM does: said,
// orderly, status 0.
// Under systemd (Type=notify): READY=1 with the centre's state once it runs, STATUS= kept current,
// WATCHDOG=1 from the event loop at half the watchdog time, STOPPING=1 at a stop; each a datagram
// on the manager's socket.
TEST(Headless, TheServiceManagerHearsReadyStateWatchdogAndStop) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 1, QString(), &env);
    const QByteArray path = QFile::encodeName(dir.filePath(Q("notify")));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), qsizetype(sizeof address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QList<QByteArray> heard;
    const auto listen = [&](int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                heard << QByteArray(buffer, qsizetype(n));
            QThread::msleep(20);
        }
    };
    env.insert(Q("NOTIFY_SOCKET"), QString::fromLocal8Bit(path));
    env.insert(Q("WATCHDOG_USEC"), Q("400000"));
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(centre, out, Q("[状态] 空闲").toUtf8(), 10000)) << out.toStdString();
    listen(1500);
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    listen(100);
    ::close(fd);

    ASSERT_FALSE(heard.isEmpty());
    EXPECT_TRUE(heard.first().startsWith("READY=1\nSTATUS=")) << heard.first().toStdString();
    // The row it sent shows in a later state.
    EXPECT_TRUE(std::any_of(heard.cbegin(), heard.cend(), [](const QByteArray& m) {
        return m.startsWith("STATUS=") && m.contains(Q("已发送1").toUtf8());
    })) << heard.join("|").toStdString();
    EXPECT_GE(heard.count("WATCHDOG=1"), 3) << "every 200 ms for 1.5 s";
    // STOPPING=1 is the last state; the watchdog is fed on while the stop lasts.
    const qsizetype stopping = heard.indexOf("STOPPING=1");
    ASSERT_GE(stopping, 0) << heard.join("|").toStdString();
    for (qsizetype i = stopping + 1; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], QByteArray("WATCHDOG=1"));
}

// When standard output is the journal's stream (JOURNAL_STREAM names it), each line carries its
// priority, so that `journalctl -p warning` shows exactly the problems; on any other output none.
TEST(Headless, LinesReachTheJournalWithTheirPriority) {
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal's stream" : "another output");
        QTemporaryDir dir;
        auto store = test::TestStore::Sqlite();
        test::SimProcess sim;
        QProcessEnvironment env;
        const QString ini = HeadlessCentreOn(*store, sim, dir, 1, QString(), &env);
        sim.kill(); // the gateway cannot be reached: an error
        const QString output = dir.filePath(Q("out.log"));
        QFile(output).open(QIODevice::WriteOnly);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &st), 0);
        env.insert(
            Q("JOURNAL_STREAM"),
            QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino) + (journal ? 0 : 1)));
        QProcess centre;
        centre.setProcessEnvironment(env);
        centre.setStandardOutputFile(output);
        centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains(Q("短信网关无法连接：").toUtf8()); ++i) {
            QThread::msleep(100);
            QFile f(output);
            out = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
        ::kill(pid_t(centre.processId()), SIGTERM);
        ASSERT_TRUE(centre.waitForFinished(10000));
        QFile f(output);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        const auto lineWith = [&](const char* text) {
            const auto it = std::find_if(lines.cbegin(), lines.cend(),
                                         [&](const QByteArray& l) { return l.contains(Q(text).toUtf8()); });
            return it == lines.cend() ? QByteArray() : *it;
        };
        const QByteArray unreachable = lineWith("短信网关无法连接：");
        ASSERT_FALSE(unreachable.isEmpty()) << lines.join("\n").toStdString();
        EXPECT_EQ(unreachable.startsWith("<3>"), journal) << unreachable.toStdString();
        EXPECT_EQ(lineWith("数据库连接成功！").startsWith("<6>"), journal);
        EXPECT_EQ(lineWith("[状态]").startsWith("<6>"), journal);
        if (journal) {
            EXPECT_EQ(
                std::count_if(lines.cbegin(), lines.cend(),
                              [](const QByteArray& l) { return l.startsWith("<3>") || l.startsWith("<4>"); }),
                1)
                << "only the problem: " << lines.join("\n").toStdString();
        }
    }
}

TEST(Headless, HangUpAndInterruptStopItLikeTerminate) {
    for (const int signal : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        QTemporaryDir dir;
        auto store = test::TestStore::Sqlite();
        test::SimProcess sim;
        QProcessEnvironment env;
        const QString ini = HeadlessCentreOn(*store, sim, dir, 1, QString(), &env);
        QProcess centre;
        centre.setProcessEnvironment(env);
        centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
        QByteArray out;
        ASSERT_TRUE(WaitForOutput(centre, out, Q("[状态] 空闲").toUtf8(), 10000)) << out.toStdString();
        ::kill(pid_t(centre.processId()), signal);
        ASSERT_TRUE(centre.waitForFinished(10000));
        out += centre.readAllStandardOutput();
        EXPECT_EQ(centre.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(centre.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains(Q("服务正在停止").toUtf8())) << out.toStdString();
    }
}

// Without systemd, --log-file: every line with its time in a private file, nothing on standard
// output, the stop's line included.
TEST(Headless, TheLogFileHoldsEveryLineWithItsTime) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=20");
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 2, QString(), &env);
    const QString path = dir.filePath(Q("log/smscenter.log"));
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini, Q("--log-file"), path});
    const auto written = [&path] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    for (int waited = 0; waited < 10000 && !written().contains(Q(")提交成功1：m2")); waited += 50)
        QThread::msleep(50);
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    EXPECT_EQ(centre.exitCode(), 0);
    EXPECT_EQ(centre.readAllStandardOutput(), QByteArray());
    const QStringList lines = written().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.filter(Q(")提交成功1：m2")).size() == 1 && lines.filter(Q("[状态] ")).size() > 0 &&
                lines.filter(Q(" 服务正在停止…")).size() == 1)
        << lines.join(Q("\n")).toStdString();
    const QRegularExpression stamped(Q("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S"));
    for (const QString& line : lines)
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
    EXPECT_EQ(QFile::permissions(path) & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ReadUser | QFileDevice::WriteUser),
              0);
}

// The log file and a folder made for it are the owner's from the call that creates them: the
// mode goes with the mkdir and the open (as the system calls show), so that no other user can open
// them before a chmod, at the start or at any rotation (both open the file the same way).
TEST(Headless, TheLogFileAndItsFolderArePrivateFromTheirFirstByte) {
    const QString strace = Q("/usr/bin/strace");
    if (!QFile::exists(strace))
        GTEST_SKIP() << "needs strace (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 1, QString(), &env);
    const QString folder = dir.filePath(Q("newlog"));
    const QString path = folder + Q("/smscenter.log");
    const QString trace = dir.filePath(Q("trace"));
    QProcess traced;
    traced.setProcessEnvironment(env);
    traced.start(strace, {Q("-f"), Q("-qq"), Q("-e"), Q("trace=openat,mkdir"), Q("-o"), trace, Q("--"),
                          Q(SMSC_CENTER_PATH), Q("--headless"), Q("--config"), ini, Q("--log-file"), path});
    ASSERT_TRUE(traced.waitForStarted(5000));
    for (int waited = 0; waited < 20000 && QFileInfo(path).size() == 0; waited += 50)
        QThread::msleep(50);
    // The centre itself is the tracer's child.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(traced.processId()));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    const pid_t centre = pid_t(children.readAll().trimmed().split(' ').value(0).toInt());
    ASSERT_GT(centre, 0);
    ::kill(centre, SIGTERM);
    ASSERT_TRUE(traced.waitForFinished(20000));
    QFile calls(trace);
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'));
    const QStringList made = lines.filter(Q("mkdir(\"") + folder + Q("\""));
    ASSERT_EQ(made.size(), 1) << lines.join(Q("\n")).toStdString();
    EXPECT_TRUE(made[0].contains(Q(", 0700)"))) << made[0].toStdString();
    const QStringList created = lines.filter(Q("\"") + path + Q("\"")).filter(Q("O_CREAT"));
    ASSERT_GE(created.size(), 1) << lines.join(Q("\n")).toStdString();
    for (const QString& call : created)
        EXPECT_TRUE(call.contains(Q(", 0600)"))) << call.toStdString();
}

TEST(StopGrace, TheExchangeUnderWayAndItsBookingFit) {
    EXPECT_EQ(app::StopGraceSeconds(5000, 50), 65u);
    EXPECT_EQ(app::StopGraceSeconds(20000, 50), 80u);
    EXPECT_EQ(app::StopGraceSeconds(600000, 50), 660u);
    EXPECT_EQ(app::StopGraceSeconds(1, 50), 61u);
}

namespace {

struct CentreRun {
    int status = -1;
    QString out;
    QString err;
};

// smscenter --headless with these arguments, bounded; prefix runs it through another program
// (setpriv, to be another user).
CentreRun RunCentre(const QStringList& args, const QProcessEnvironment& env, const QStringList& prefix = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    QStringList all = prefix;
    all << Q(SMSC_CENTER_PATH) << Q("--headless") << args;
    p.start(all.takeFirst(), all);
    CentreRun run;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
        return run;
    }
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

} // namespace

// What keeps the centre from starting is named with its path and reason, and the status says so:
// 2 for a wrong command line, 1 for a settings file or lock that cannot be used.
TEST(Headless, StartRefusalsNameThePathAndTheReason) {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path());
    env.remove(Q("RUNTIME_DIRECTORY"));
    QFile garbage(dir.filePath(Q("garbage.ini")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray("\x7f"
                             "ELF\x02\x01\x01\x00\x00\x00",
                             10)
                      .repeated(50));
    garbage.close();
    const QString missing = dir.filePath(Q("no/such.ini"));
    struct Case {
        QStringList args;
        int status;
        QString err;
    };
    const Case cases[] = {
        {{Q("--config")}, 2, Q("smscenter: --config needs a file name")},
        {{Q("--bogus")}, 2, Q("smscenter: unknown option --bogus (smscenter --help lists them)")},
        {{Q("--config"), missing},
         1,
         Q("smscenter: cannot use settings file %1: No such file or directory").arg(missing)},
        {{Q("--config"), dir.path()},
         1,
         Q("smscenter: cannot use settings file %1: Is a directory").arg(dir.path())},
        {{Q("--config"), garbage.fileName()},
         1,
         Q("smscenter: cannot use settings file %1: not a text file").arg(garbage.fileName())},
    };
    for (const Case& c : cases) {
        const CentreRun run = RunCentre(c.args, env);
        EXPECT_EQ(run.status, c.status) << c.args.join(Q(" ")).toStdString();
        EXPECT_EQ(run.err.section(QLatin1Char('\n'), 0, 0), c.err) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains(Q("已经运行"))) << run.out.toStdString();
    }

    const CentreRun version = RunCentre({Q("--version")}, env);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, Q("smscenter %1\n").arg(Q(SMSC_TEST_VERSION)));

    // A lock file that cannot be opened is an error, not a running copy.
    QFile::remove(dir.filePath(Q("smscenter.lock"))); // left by the runs above
    ASSERT_TRUE(QDir(dir.path()).mkdir(Q("smscenter.lock")));
    const CentreRun locked = RunCentre({Q("--config"), missing}, env);
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err.trimmed(),
              Q("smscenter: cannot open lock file %1/smscenter.lock: Is a directory").arg(dir.path()));
}

// Without a runtime folder the lock goes to a folder of the temporary directory that belongs to the
// user alone: another user's leftover lock in the shared folder is not in the way, and a folder of
// that name that is not private is refused.
TEST(Headless, LockFolderIsPrivateToTheUser) {
    QTemporaryDir tmp;
    ASSERT_TRUE(QFile::setPermissions(tmp.path(), QFileDevice::Permissions(0x7777)));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(Q("XDG_RUNTIME_DIR"));
    env.remove(Q("RUNTIME_DIRECTORY"));
    env.insert(Q("TMPDIR"), tmp.path());
    const QString missing = tmp.path() + Q("/none.ini");
    const QString notMine =
        Q("smscenter: cannot use settings file %1: No such file or directory").arg(missing);

    // A leftover lock of the kind every user shared before, owned by someone else (mode 0600).
    QFile leftover(tmp.filePath(Q("smscenter.lock")));
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    ASSERT_TRUE(leftover.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    if (::geteuid() == 0) {
        // Started as nobody: past the lock, it reaches the settings file.
        const CentreRun run =
            RunCentre({Q("--config"), missing}, env,
                      {Q("setpriv"), Q("--reuid=nobody"), Q("--regid=nogroup"), Q("--clear-groups")});
        EXPECT_EQ(run.status, 1) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.err.trimmed(), notMine);
        struct stat info {};
        const QByteArray folder = QFile::encodeName(tmp.path() + Q("/smscenter-") + QString::number(65534));
        ASSERT_EQ(::stat(folder.constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    const CentreRun mine = RunCentre({Q("--config"), missing}, env);
    EXPECT_EQ(mine.err.trimmed(), notMine);

    // The private folder's name taken by a folder others may write into: refused.
    const QString own = tmp.path() + Q("/smscenter-") + QString::number(::geteuid());
    ASSERT_TRUE(QFile::setPermissions(own, QFileDevice::Permissions(0x7777)));
    const CentreRun open = RunCentre({Q("--config"), missing}, env);
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.err.trimmed(),
              Q("smscenter: cannot use lock folder %1: it is not a folder private to this user").arg(own));
}

// An installed program (its folder not writable by the user) started without --config keeps its
// settings in the user's configuration folder: the folder is made owner-only, the log names the
// file, and a connection string written there starts the service. Run as nobody when the tests
// run as root, who could write anywhere.
TEST(Headless, AnInstalledProgramKeepsItsSettingsInTheUsersConfigFolder) {
    QTemporaryDir tmp;
    ASSERT_TRUE(QFile::setPermissions(tmp.path(), QFileDevice::Permissions(0x7755)));
    const QString bin = tmp.filePath(Q("bin"));
    const QString home = tmp.filePath(Q("home"));
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(home + Q("/run")));
    ASSERT_TRUE(QFile::copy(Q(SMSC_CENTER_PATH), bin + Q("/smscenter")));
    ASSERT_TRUE(QFile::setPermissions(bin, QFileDevice::Permissions(0x5555)));
    QStringList asUser;
    if (::geteuid() == 0) {
        for (const QString& path : {home, home + Q("/run")})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        asUser = {Q("setpriv"), Q("--reuid=65534"), Q("--regid=65534"), Q("--clear-groups")};
    }
    ASSERT_TRUE(QFile::setPermissions(home + Q("/run"), QFileDevice::Permissions(0x7700)));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("HOME"), home);
    env.insert(Q("XDG_CONFIG_HOME"), home + Q("/.config"));
    env.insert(Q("XDG_RUNTIME_DIR"), home + Q("/run"));
    env.remove(Q("RUNTIME_DIRECTORY"));
    env.remove(Q("STATE_DIRECTORY"));
    const QString settings = home + Q("/.config/smscenter/smscenter.ini");

    QProcess centre;
    centre.setProcessEnvironment(env);
    const auto run = [&] {
        QStringList all = asUser;
        all << bin + Q("/smscenter") << Q("--headless");
        centre.start(all.takeFirst(), all);
    };
    run();
    ASSERT_TRUE(centre.waitForFinished(10000));
    const QString first = QString::fromUtf8(centre.readAllStandardOutput());
    EXPECT_TRUE(first.contains(Q("设置文件不存在：") + settings)) << first.toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(settings).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Q("[Server]\nDatabaseConnectionString=sqlite:%1/store.db\n").arg(home).toUtf8());
    file.close();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(settings).constData(), 65534, 65534), 0);
    }
    run();
    QByteArray out;
    EXPECT_TRUE(WaitForOutput(centre, out, (Q("设置文件：") + settings).toUtf8(), 10000))
        << out.toStdString();
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    EXPECT_EQ(centre.exitCode(), 0);
}

namespace {

// Standard output through a stream whose writes are interrupted by both stop signals, the way a
// second Ctrl-C lands while the log is being written: the signals arrive after the bytes left but
// before the stream has marked them as written.
ssize_t WriteThenStopTwice(void*, const char* bytes, size_t size) {
    static bool signalled = false;
    const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
    if (!signalled) {
        signalled = true;
        ::raise(SIGTERM);
        ::raise(SIGINT);
    }
    return written;
}

[[noreturn]] void LogWhileStoppedTwice() {
    ::dup2(STDERR_FILENO, STDOUT_FILENO); // what the death test reads
    const app::StopSignals signals;
    stdout =
        ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, WriteThenStopTwice, nullptr, nullptr});
    std::fputs("第一行\n第二行\n", stdout);
    std::fflush(stdout);
    ::sleep(5); // the watchdog ends the process long before
    ::_exit(3);
}

} // namespace

// The grace period passes without the process ending: it ends with the line naming the period.
[[noreturn]] void StopThatNeverEnds() {
    ::dup2(STDERR_FILENO, STDOUT_FILENO); // what the death test reads
    app::StopSignals signals;
    signals.setGrace(1);
    ::raise(SIGTERM);
    ::sleep(5);
    ::_exit(3);
}

// A log collector that stopped reading: standard output is a full pipe and a log line is stuck in
// its write, holding the stream. Signals still end the process.
[[noreturn]] void StopWhileALogLineIsStuck(bool twice) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        ::_exit(4);
    ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(pipe[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(pipe[1], F_SETFL, 0);
    ::dup2(pipe[1], STDOUT_FILENO);
    app::StopSignals signals;
    signals.setGrace(1);
    std::thread([] {
        std::fputs("a line nobody reads\n", stdout);
        std::fflush(stdout); // blocks for ever, holding the stream
    }).detach();
    ::usleep(200000);
    ::raise(SIGTERM);
    if (twice)
        ::raise(SIGINT);
    ::sleep(5);
    ::_exit(3);
}

TEST(HeadlessDeathTest, TheGracePeriodEndsAStopThatNeverEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StopThatNeverEnds(), ::testing::ExitedWithCode(1), "^服务未能在1秒内停止，立即退出\n$");
}

TEST(HeadlessDeathTest, AStalledStandardOutputDoesNotHoldTheStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StopWhileALogLineIsStuck(true), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(StopWhileALogLineIsStuck(false), ::testing::ExitedWithCode(1), "");
}

// Ctrl-C twice while a log line goes out: the lines already written appear once and whole, then
// the line that says why the process ended.
TEST(HeadlessDeathTest, ASecondSignalDuringALogLineLeavesTheLinesWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogWhileStoppedTwice(), ::testing::ExitedWithCode(1),
                "^第一行\n第二行\n再次收到停止信号，立即退出\n$");
}

// A cycle stuck in a connection attempt to a server that accepts and never answers (FreeTDS
// probing protocol versions waits past its login time-out): a second signal ends it at once, with
// a line saying so (the first alone waits for the grace period, above).
TEST(Headless, StopWhileAConnectionAttemptHangs) {
    test::SilentServer silent;
    struct Copy {
        QTemporaryDir dir;
        QProcess process;
        QByteArray out;
    };
    Copy twice;
    const QString ini = twice.dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Q("[Server]\nDatabaseConnectionString=Driver=FreeTDS;Server=127.0.0.1;Port=%1;UID=sa;PWD=x;"
              "TDS_Version=auto\nSecNum=1\nSendFromHour=0\nSendToHour=23\n")
                .arg(silent.port())
                .toUtf8());
    f.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), twice.dir.path());
    twice.process.setProcessEnvironment(env);
    twice.process.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    ASSERT_TRUE(WaitForOutput(twice.process, twice.out, "[状态] 空闲", 10000)) << twice.out.toStdString();
    QThread::msleep(500); // into the connection attempt

    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(twice.process.processId()), SIGTERM);
    QThread::msleep(300);
    EXPECT_EQ(twice.process.state(), QProcess::Running) << "the first signal waits for the grace period";
    ::kill(pid_t(twice.process.processId()), SIGINT);
    ASSERT_TRUE(twice.process.waitForFinished(3000));
    EXPECT_LT(timer.elapsed(), 3000);
    twice.out += twice.process.readAllStandardOutput();
    EXPECT_EQ(twice.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(twice.process.exitCode(), 1);
    EXPECT_TRUE(twice.out.contains(Q("再次收到停止信号，立即退出").toUtf8())) << twice.out.toStdString();
}

namespace {

// A scrape of the centre's status server; status -1 when nothing answered.
std::pair<int, std::string> Scrape(int port, const std::string& raw) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    const auto res = client.Get(raw);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
}

// The value of one sample of the Prometheus text.
long long Metric(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
}

// Sends raw bytes and returns the status code of the answer (0 when none).
int RawRequest(int port, const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(2000))
        return 0;
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

} // namespace

// The status server during a real run: the counts equal what the store shows, /health follows the
// store, and bad requests are answered without harm.
TEST(Headless, MetricsAgreeWithTheStoreAndHealthFollowsIt) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    store->exec({Q("INSERT INTO cCtrSplr (comMode, QQ, CtmrContMan, LoginCode, LoginName, FollowID, "
                   "CtryCity, userCode) VALUES (120, '%1', '%2', 'demo', 'demo123', '', '1', '【V】')")
                     .arg(sim.url("/sms/send"), sim.url("/sms/inbox"))});
    store->queue(1, Q("13800000001"), Q("a"), now, 0, Q("NULL"), Q("2"));
    store->queue(2, Q("13800000002"), Q("b"), now, 0, Q("NULL"), Q("2"));
    store->queue(3, Q("10000000003"), Q("unreachable, no retry"), now, 0, Q("NULL"), Q("0"));
    store->queue(4, Q("10000000004"), Q("unreachable, one retry"), now, 0, Q("NULL"), Q("1"));
    const int port = test::ClosedPort();
    const QString ini = dir.filePath(Q("smscenter.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        Q("[Server]\nDatabaseConnectionString=%1\nSecNum=1\nSendPauseMs=0\nSendFromHour=0\nSendToHour=23\n"
          "StatusPort=%2\nSummarySeconds=1\n")
            .arg(store->connectionString())
            .arg(port)
            .toUtf8());
    f.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Q("XDG_RUNTIME_DIR"), dir.path());
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    ASSERT_TRUE(centre.waitForStarted(5000));

    // Until the queue is empty: two sent, one failed at once, one after its retry.
    for (int i = 0; i < 100 && !store->rows(Q("SELECT SysNo FROM SMS")).empty(); ++i)
        QThread::msleep(100);
    ASSERT_TRUE(store->rows(Q("SELECT SysNo FROM SMS")).empty());
    QThread::msleep(300); // the cycle that emptied it has ended
    const auto [status, metrics] = Scrape(port, "/metrics");
    ASSERT_EQ(status, 200);
    const auto count = [&](const char* where) {
        return (long long)(store->rows(Q("SELECT SysNo FROM SMSHis WHERE %1").arg(Q(where))).size());
    };
    EXPECT_EQ(Metric(metrics, "smscenter_messages_sent_total"), count("Status = 2"));
    EXPECT_EQ(Metric(metrics, "smscenter_messages_failed_total"), count("Status = -1"));
    EXPECT_EQ(Metric(metrics, "smscenter_messages_retried_total"), 1);
    EXPECT_EQ(Metric(metrics, "smscenter_messages_received_total"),
              (long long)store->rows(Q("SELECT * FROM SMSRecv")).size());
    EXPECT_EQ(Metric(metrics, "smscenter_running"), 1);
    EXPECT_GE(Metric(metrics, "smscenter_gateway_request_seconds_count"), 5);
    EXPECT_GT(Metric(metrics, "smscenter_last_successful_cycle_timestamp_seconds"), 0);
    EXPECT_GT(Metric(metrics, "smscenter_store_last_reached_timestamp_seconds"), 0);
    EXPECT_EQ(Scrape(port, "/health").first, 200);

    // Bad requests: answered, and the centre goes on.
    EXPECT_EQ(RawRequest(port, "POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), 400);
    EXPECT_EQ(RawRequest(port, "GET /nope HTTP/1.1\r\n\r\n"), 404);
    EXPECT_EQ(RawRequest(port, QByteArray(9000, 'x')), 400);
    EXPECT_EQ(RawRequest(port, "\x01\x02garbage\r\n\r\n"), 400);

    // A hundred clients that connect and say nothing take no more than the connection limit, and
    // a scrape still gets its answer at once.
    const auto openFiles = [&centre] {
        return QDir(Q("/proc/%1/fd").arg(centre.processId())).entryList(QDir::NoDotAndDotDot).size();
    };
    const qsizetype filesBefore = openFiles();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
        ASSERT_TRUE(idle.back()->waitForConnected(2000));
    }
    QThread::msleep(300);
    EXPECT_LE(openFiles(), filesBefore + 16 + 2);
    QElapsedTimer scraped;
    scraped.start();
    EXPECT_EQ(Scrape(port, "/metrics").first, 200);
    EXPECT_LT(scraped.elapsed(), 1000);
    idle.clear();

    // The store taken away: 503 after the next cycle, 200 again once it is back.
    store->exec({Q("ALTER TABLE cCtrSplr RENAME TO cCtrSplrAway")});
    int health = 0;
    for (int i = 0; i < 50 && (health = Scrape(port, "/health").first) != 503; ++i)
        QThread::msleep(100);
    EXPECT_EQ(health, 503);
    store->exec({Q("ALTER TABLE cCtrSplrAway RENAME TO cCtrSplr")});
    for (int i = 0; i < 50 && (health = Scrape(port, "/health").first) != 200; ++i)
        QThread::msleep(100);
    EXPECT_EQ(health, 200);
    EXPECT_GE(Metric(Scrape(port, "/metrics").second, "smscenter_database_errors_total"), 1);

    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    EXPECT_EQ(centre.exitCode(), 0);
    // The summary line, every second here, with the final counts in the last ones.
    const QString out = QString::fromUtf8(centre.readAllStandardOutput());
    const QStringList summaries = out.split(QLatin1Char('\n')).filter(QRegularExpression(Q("^运行状态：")));
    ASSERT_GE(summaries.size(), 2) << out.toStdString();
    EXPECT_TRUE(
        summaries.last().startsWith(Q("运行状态：已发送%1，失败%2，退回重试1，已接收0；上次发送周期：")
                                        .arg(count("Status = 2"))
                                        .arg(count("Status = -1"))))
        << summaries.last().toStdString();
}

// The status page in a real browser (headless Chromium): the state in the window's words, the
// counts, a masked number and the chart; a message text holding a script shows as text and runs
// nothing; with the gateway gone the page turns to the outage within a refresh.
TEST(Headless, TheStatusPageInABrowser) {
    const QString chromium = QStandardPaths::findExecutable(Q("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "needs chromium (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    auto sim = std::make_unique<test::SimProcess>();
    const int port = test::ClosedPort();
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, *sim, dir, 1, Q("StatusPort=%1\n").arg(port), &env);
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    store->queue(2, Q("13800000002"), Q("<script>document.title='pwned'</script>"), now, 0, Q("NULL"),
                 Q("2"));
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(centre, out, Q("提交成功1：<script>").toUtf8(), 10000)) << out.toStdString();
    const auto dom = [&] { return PageInBrowser(chromium, dir, port); };
    QString page = dom();
    EXPECT_TRUE(page.contains(Q("<div id=\"state\">正常</div>"))) << page.left(2000).toStdString();
    EXPECT_TRUE(page.contains(Q("<td>已发送</td><td>2</td>"))) << page.toStdString();
    EXPECT_TRUE(page.contains(Q("138****0001"))) << page.toStdString();
    EXPECT_FALSE(page.contains(Q("13800000001")));
    EXPECT_TRUE(page.contains(Q("<rect"))) << "the chart has its bars";
    EXPECT_TRUE(page.contains(Q("&lt;s…"))) << "the text shows as text";
    EXPECT_EQ(page.count(Q("<script")), 1) << "only the page's own script";
    EXPECT_TRUE(page.contains(Q("<title>短信中心状态</title>")));

    sim.reset(); // the gateway goes away; a row waits
    store->queue(3, Q("13800000003"), Q("later"), now, 0, Q("NULL"), Q("2"));
    ASSERT_TRUE(WaitForOutput(centre, out, Q("未能提交：短信网关无法连接").toUtf8(), 10000))
        << out.toStdString();
    page = dom();
    EXPECT_TRUE(
        page.contains(Q("<header id=\"head\" class=\"failing\"><div id=\"state\">短信网关无法连接</div>")))
        << page.left(2000).toStdString();
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
}

// A first cycle that takes long (a backlog behind a slow gateway): while it runs, the page shows
// the queue it works on and the cycle under way with what it sent, not "no cycle yet" and no queue.
TEST(Headless, ThePageIsTrueDuringALongFirstCycle) {
    const QString chromium = QStandardPaths::findExecutable(Q("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "needs chromium (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=200");
    const int port = test::ClosedPort();
    QProcessEnvironment env;
    const QString ini =
        HeadlessCentreOn(*store, sim, dir, 0, Q("StatusPort=%1\nSMSNum=1000\n").arg(port), &env);
    const QString now = QDateTime::currentDateTime().toString(Q("yyyy-MM-dd HH:mm:ss"));
    for (int i = 1; i <= 60; ++i)
        store->queue(i, Q("1380000%1").arg(i, 4, 10, QLatin1Char('0')), Q("m%1").arg(i), now, 0, Q("NULL"),
                     Q("2"));
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(centre, out, Q("提交成功1：m3\n").toUtf8(), 10000)) << out.toStdString();
    const QString page = PageInBrowser(chromium, dir, port);
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
    ASSERT_GE(sim.requests().size(), 3);
    EXPECT_LT(sim.requests().size(), 60) << "the cycle ended before the page was read";
    const QRegularExpressionMatch queue =
        QRegularExpression(Q("<td>队列</td><td>(\\d+)条，其中(\\d+)条待发")).match(page);
    ASSERT_TRUE(queue.hasMatch()) << page.toStdString();
    EXPECT_GE(queue.captured(2).toInt(), 30) << page.toStdString();
    EXPECT_TRUE(QRegularExpression(
                    Q("<td>上次发送周期</td><td>第一个周期进行中：自[-0-9 :]+起，成功\\d+，失败0</td>"))
                    .match(page)
                    .hasMatch())
        << page.toStdString();
    EXPECT_TRUE(page.contains(Q("<div id=\"state\">正在发送</div>"))) << page.left(2000).toStdString();
}

// Killed with four requests out: at the next start their rows are booked as of unknown fate, each
// one the gateway received, and written down before (a kill at that moment keeps them). The page
// (in a browser), /status.json
// and /metrics list them; the command line lists them too, and its acknowledgement, given while the
// centre runs, clears them everywhere.
TEST(Headless, RowsOfUnknownFateAfterAKillAreToldUntilChecked) {
    const QString chromium = QStandardPaths::findExecutable(Q("chromium"));
    if (chromium.isEmpty())
        GTEST_SKIP() << "needs chromium (scripts/install-deps.sh installs it)";
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    sim.post("/admin/latency", "ms=300");
    const int port = test::ClosedPort();
    QProcessEnvironment env;
    const QString ini =
        HeadlessCentreOn(*store, sim, dir, 8, Q("StatusPort=%1\nMaxInFlight=4\n").arg(port), &env);
    const auto launch = [&](QProcess& centre, const QStringList& args) {
        centre.setProcessEnvironment(env);
        centre.start(Q(SMSC_CENTER_PATH), args + QStringList{Q("--config"), ini});
        return centre.waitForStarted(5000);
    };
    {
        QProcess first;
        ASSERT_TRUE(launch(first, {Q("--headless")}));
        QElapsedTimer waited;
        waited.start();
        while (sim.requests().size() < 4 && waited.elapsed() < 10000)
            QThread::msleep(5);
        ASSERT_EQ(sim.requests().size(), 4);
        ::kill(pid_t(first.processId()), SIGKILL);
        ASSERT_TRUE(first.waitForFinished(5000));
    }
    const QString unknownQuery =
        Q("SELECT SysNo, CellNumber FROM SMSHis WHERE Status = -1 AND SendStatus = '") +
        dispatch::UnknownFateMessage() + Q("' ORDER BY SysNo");
    size_t bookedBefore = 0;
    {
        // Killed again the moment those rows are booked: they are written down before.
        QProcess second;
        ASSERT_TRUE(launch(second, {Q("--headless")}));
        QElapsedTimer waited;
        waited.start();
        while (store->rows(unknownQuery).empty() && waited.elapsed() < 10000)
            QThread::msleep(1);
        ::kill(pid_t(second.processId()), SIGKILL);
        ASSERT_TRUE(second.waitForFinished(5000));
        bookedBefore = store->rows(unknownQuery).size();
        ASSERT_GT(bookedBefore, 0u);
        cycle::CheckList list(cycle::CheckList::PathFor(ini));
        list.refresh();
        EXPECT_GE(cycle::RowsIn(list.unchecked()), int(bookedBefore)) << "a row booked before it was listed";
    }
    QProcess centre;
    ASSERT_TRUE(launch(centre, {Q("--headless")}));
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!store->rows(Q("SELECT SysNo FROM SMS")).empty() && waited.elapsed() < 10000)
        QThread::msleep(50);
    const auto unknown = store->rows(unknownQuery);
    ASSERT_EQ(unknown.size(), 4u);
    QStringList received;
    for (const auto& r : sim.requests())
        received << QUrlQuery(r.toObject()[Q("body")].toString()).queryItemValue(Q("mobile"));
    for (const QString& row : unknown)
        EXPECT_EQ(received.count(row.section(QLatin1Char('|'), 1)), 1)
            << "never received: " << row.toStdString();
    EXPECT_EQ(Metric(Scrape(port, "/metrics").second, "smscenter_unknown_fate_rows"), 4);
    EXPECT_EQ(Metric(Scrape(port, "/metrics").second, "smscenter_unknown_fate_total"), 4 - int(bookedBefore))
        << "booked by this run";
    const auto dom = [&] { return PageInBrowser(chromium, dir, port); };
    QString page = dom();
    EXPECT_TRUE(page.contains(
        Q("<header id=\"head\" class=\"warning\"><div id=\"state\">4条短信发送结果不明，请向网关核对")))
        << page.left(3000).toStdString();
    EXPECT_TRUE(page.contains(Q("<section class=\"wide\" id=\"checkBox\">")))
        << page.left(3000).toStdString();
    EXPECT_TRUE(page.contains(Q("SysNo ") + unknown[0].section(QLatin1Char('|'), 0, 0) + Q(" 138****000")));
    EXPECT_TRUE(page.contains(dispatch::KilledWithRequestOut()));

    QProcess list;
    ASSERT_TRUE(launch(list, {Q("--to-check")}));
    ASSERT_TRUE(list.waitForFinished(10000));
    const QString listed = QString::fromUtf8(list.readAllStandardOutput());
    EXPECT_EQ(listed.count(dispatch::KilledWithRequestOut()), 4) << listed.toStdString();
    EXPECT_TRUE(listed.contains(Q("共4条发送结果不明的短信、0次网关可能已交出的接收短信待向网关核对")))
        << listed.toStdString();
    QProcess checked;
    ASSERT_TRUE(launch(checked, {Q("--checked")}));
    ASSERT_TRUE(checked.waitForFinished(10000));
    EXPECT_EQ(checked.exitCode(), 0);
    EXPECT_TRUE(
        QString::fromUtf8(checked.readAllStandardOutput()).contains(Q("已向网关核对4条发送结果不明的短信")));
    ASSERT_TRUE(WaitForOutput(centre, out, Q("已向网关核对，待核对清单已清空").toUtf8(), 10000))
        << out.toStdString();
    EXPECT_EQ(Metric(Scrape(port, "/metrics").second, "smscenter_unknown_fate_rows"), 0);
    page = dom();
    EXPECT_TRUE(page.contains(Q("<section class=\"wide\" id=\"checkBox\" hidden=\"\">")))
        << page.left(3000).toStdString();
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
}

// The alert rules and the dashboard shipped in the package name only metrics a running centre
// exports (histograms with their _bucket, _sum and _count series).
TEST(Headless, TheShippedMonitoringNamesOnlyExportedMetrics) {
    QTemporaryDir dir;
    auto store = test::TestStore::Sqlite();
    test::SimProcess sim;
    const int port = test::ClosedPort();
    QProcessEnvironment env;
    const QString ini = HeadlessCentreOn(*store, sim, dir, 1, Q("StatusPort=%1\n").arg(port), &env);
    QProcess centre;
    centre.setProcessEnvironment(env);
    centre.start(Q(SMSC_CENTER_PATH), {Q("--headless"), Q("--config"), ini});
    QByteArray out;
    ASSERT_TRUE(WaitForOutput(centre, out, Q("[状态] 空闲").toUtf8(), 10000)) << out.toStdString();
    // The queue's figures come at the end of the first cycle.
    std::string metrics;
    QElapsedTimer waited;
    waited.start();
    do {
        int status = 0;
        std::tie(status, metrics) = Scrape(port, "/metrics");
        ASSERT_EQ(status, 200);
    } while (metrics.find("smscenter_queue_waiting_rows") == std::string::npos && waited.elapsed() < 10000 &&
             (QThread::msleep(50), true));
    QSet<QString> exported;
    static const QRegularExpression type(Q("^# TYPE (\\S+) (\\S+)$"), QRegularExpression::MultilineOption);
    for (auto it = type.globalMatch(QString::fromStdString(metrics)); it.hasNext();) {
        const auto m = it.next();
        exported << m.captured(1);
        if (m.captured(2) == Q("histogram"))
            exported << m.captured(1) + Q("_bucket") << m.captured(1) + Q("_sum")
                     << m.captured(1) + Q("_count");
    }
    ASSERT_GT(exported.size(), 10);
    for (const char* file : {"smscenter-alerts.yml", "smscenter-dashboard.json"}) {
        QFile f(Q(SMSC_SOURCE_DIR "/packaging/monitoring/") + Q(file));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file;
        const QString text = QString::fromUtf8(f.readAll());
        static const QRegularExpression name(Q("smscenter_[a-z_]+"));
        int named = 0;
        for (auto it = name.globalMatch(text); it.hasNext(); ++named) {
            const QString metric = it.next().captured(0);
            EXPECT_TRUE(exported.contains(metric)) << file << " names " << metric.toStdString();
        }
        EXPECT_GT(named, 5) << file;
    }
    ::kill(pid_t(centre.processId()), SIGTERM);
    ASSERT_TRUE(centre.waitForFinished(10000));
}
