// sms-gateway-sim as a test tool: it refuses what it cannot do, with a reason and a status.
#include "support/SimProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace smsc;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

struct SimRun {
    // Stays -1 when the program was killed after the time limit or crashed, a value that no case
    // expects.
    int status = -1;
    QString err;
};

SimRun RunSim(const QStringList& args) {
    QProcess p;
    p.start(Q(SMSC_SIM_PATH), args);
    SimRun run;
    // A simulator that accepts its arguments goes on serving and would never end by itself. It is
    // killed after five seconds, and the second wait lets the process go before QProcess is
    // destroyed.
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
        return run;
    }
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return run;
}

} // namespace

TEST(GatewaySim, RefusesWhatItCannotServe) {
    // Holds a port for the whole test, so that the first case finds it taken.
    test::SimProcess running;
    QTemporaryDir dir;
    QFile corrupt(dir.filePath(Q("corrupt.json")));
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
    // Valid JSON up to the point where it breaks off inside the array, which is the reason the
    // last case expects.
    corrupt.write("{\"nextId\": 3, \"sent\": [");
    corrupt.close();
    const QString port = QString::number(running.port());
    // The parent folder does not exist, so the file cannot be created, whoever runs the test.
    const QString unwritable = dir.filePath(Q("no/such/state.json"));
    struct Case {
        QStringList args;
        int status;
        QString err; // the first line of standard error
    };
    // Status 2 stands for a wrong command line, 1 for a port or state file that cannot be used.
    // The state file cases pass port 0, which lets the system choose a free port, so only the file
    // can be at fault.
    const Case cases[] = {
        // It used to share the port with the running simulator, each taking half of the requests.
        {{Q("--port"), port},
         1,
         Q("sms-gateway-sim: cannot listen on 127.0.0.1:%1: Address already in use").arg(port)},
        {{Q("--port"), Q("abc")},
         2,
         Q("sms-gateway-sim: --port must be a number from 0 to 65535, not \"abc\"")},
        {{Q("--port"), Q("70000")},
         2,
         Q("sms-gateway-sim: --port must be a number from 0 to 65535, not \"70000\"")},
        {{Q("--port")}, 2, Q("sms-gateway-sim: --port needs a value")},
        {{Q("--port"), Q("0"), Q("--state"), unwritable},
         1,
         Q("sms-gateway-sim: cannot write state file %1: No such file or directory").arg(unwritable)},
        {{Q("--port"), Q("0"), Q("--state"), corrupt.fileName()},
         1,
         Q("sms-gateway-sim: cannot read state file %1: not a state file of this simulator (unterminated "
           "array)")
             .arg(corrupt.fileName())},
    };
    for (const Case& c : cases) {
        const SimRun run = RunSim(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.join(Q(" ")).toStdString();
        EXPECT_EQ(run.err.section(QLatin1Char('\n'), 0, 0), c.err);
    }
    EXPECT_EQ(running.requests().size(), 0) << "the running simulator is untouched";
}

TEST(GatewaySim, AStateFileThatCannotBeWrittenEndsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(Q("state")));
    const QString state = dir.filePath(Q("state/sim.json"));
    QProcess p;
    p.start(Q(SMSC_SIM_PATH), {Q("--port"), Q("0"), Q("--state"), state});
    ASSERT_TRUE(p.waitForReadyRead(5000));
    const QByteArray line = p.readAllStandardOutput();
    // The port follows the last colon of the start line. Text that is no number gives 0, which the
    // next check catches.
    const int port = line.mid(line.lastIndexOf(':') + 1).trimmed().toInt();
    ASSERT_GT(port, 0) << line.toStdString();
    ASSERT_TRUE(QFile::exists(state)) << "written at start";

    // The whole folder goes, not just the file, because a missing file could simply be created
    // again.
    ASSERT_TRUE(QDir(dir.filePath(Q("state"))).removeRecursively());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    // A new inbox message changes the state and so makes the simulator write it. The result is
    // ignored, since the process may end before it answers.
    client.Post("/admin/inbox", "from=13800000001&content=hi", "application/x-www-form-urlencoded");
    ASSERT_TRUE(p.waitForFinished(5000)) << "it goes on without its state";
    EXPECT_EQ(p.exitCode(), 1);
    // Only the start is compared, which leaves the system's reason after the path open.
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError())
                    .startsWith(Q("sms-gateway-sim: cannot write state file ") + state));
}
