// smscenter: the SMS dispatch centre. Picks its front end: the window when a display is there,
// otherwise (or with --headless) the headless runner with the log on standard output.
#include "app/HeadlessRunner.h"
#include "app/SingleInstance.h"
#include "app/StatusServer.h"
#include "core/ApplicationTitle.h"
#include "core/Clock.h"
#include "core/LogFile.h"
#include "core/LogTimeStamp.h"
#include "cycle/CheckList.h"
#include "gateway/QtHttpSubmitter.h"
#include "gui/DesktopFrontEnd.h"
#include "gui/X11Display.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "store/ConnectionPools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] = R"(Usage: smscenter [--headless] [--config FILE] [--log-file FILE] [--version] [--help]
       smscenter --to-check | --checked [--config FILE]

Runs the SMS centre: queued messages in the store's SMS table go to the gateway, outcomes are
booked into SMSHis, and messages sent back by mobile users are stored in SMSRecv.

  --headless     run without a window; the log goes to standard output (SIGTERM, SIGINT or SIGHUP stop it)
                 (without a display the centre runs headless anyway)
  --config FILE  the settings file (default: the executable's path with ".ini" where that
                 file exists or its folder can be written, else
                 $XDG_CONFIG_HOME/smscenter/smscenter.ini)
  --log-file FILE  every line with its time into FILE (made 0600), rotated at 4 MB with 4 old
                 files kept (FILE.1 … FILE.4); headless, in place of standard output; with the
                 window, in place of $XDG_STATE_HOME/smscenter/smscenter.log
  --to-check     list what is left to check with the gateway: rows of unknown fate (booked as
                 failed with "短信中心未得到网关的回复，短信可能已经发出", never sent again) and inbox
                 answers that may have handed out replies the centre did not take
  --checked      say that all of it was checked: the list is emptied (also while the centre runs)
  --version      the version of the program
  --help         this text

Exit status: 0 when stopped (or when another copy already runs), 1 when the settings file or the
lock file cannot be used, 2 for a wrong command line.
)";

int RunHeadlessProgram(int& argc, char** argv, QString config, const QString& logFile) {
    QCoreApplication app(argc, argv);
    // The pool exists before anything else, also in a copy that the guard ends.
    smsc::store::TConnectionPools pool;

    const QString executable = QCoreApplication::applicationFilePath();
    smsc::app::SingleInstance instance(QFileInfo(executable).fileName());
    if (instance.state() == smsc::app::SingleInstance::State::HeldByOther) {
        std::puts("短信中心已经运行，不能同时打开多个服务！！！");
        return 0;
    }
    if (!instance.acquired()) {
        std::fprintf(stderr, "smscenter: %s\n", instance.error().toLocal8Bit().constData());
        return 1;
    }
    QCoreApplication::setApplicationName(smsc::ApplicationTitle());

    const bool given = !config.isEmpty();
    if (!given)
        config = smsc::settings::DefaultSettingsPath(executable);
    const QString problem = smsc::settings::SettingsFileProblem(config, !given);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "smscenter: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    std::unique_ptr<smsc::LogFile> file;
    if (!logFile.isEmpty())
        file = std::make_unique<smsc::LogFile>(logFile);
    smsc::app::StdoutLog log(stdout, file.get());
    smsc::gateway::QtHttpSubmitter http;
    smsc::service::SmsService service({pool, http, log, smsc::SystemClock::instance()},
                                      smsc::settings::IniFile(config));
    service.setErrorHandler([&log](const QString& text) {
        log.logProblem(QStringLiteral("错误: ") + text, smsc::LogSink::Severity::Error);
    });
    smsc::app::StatusServer statusServer(service);
    return smsc::app::RunHeadless(service, log);
}

// --to-check and --checked: the list beside the journals, read or acknowledged without the centre.
int RunCheckList(int& argc, char** argv, QString config, bool acknowledge) {
    QCoreApplication app(argc, argv);
    if (config.isEmpty())
        config = smsc::settings::DefaultSettingsPath(QCoreApplication::applicationFilePath());
    smsc::cycle::CheckList list(smsc::cycle::CheckList::PathFor(config));
    if (acknowledge) {
        QString error;
        const smsc::cycle::CheckedBy checked{
            QStringLiteral("命令行的用户%1").arg(smsc::cycle::CheckList::CurrentUser()),
            QDateTime::currentDateTime()};
        const smsc::cycle::CheckList::Acknowledged done = list.acknowledge(checked, &error);
        const QString said =
            error.isEmpty() ? smsc::service::AcknowledgedText(checked, done.rows, done.inbox) : error;
        std::fprintf(error.isEmpty() ? stdout : stderr, "%s\n", said.toUtf8().constData());
        return error.isEmpty() ? 0 : 1;
    }
    list.refresh();
    if (!list.lastError().isEmpty()) {
        std::fprintf(stderr, "smscenter: %s: %s\n", list.path().toUtf8().constData(),
                     list.lastError().toUtf8().constData());
        return 1;
    }
    for (const smsc::cycle::CheckItem& item : list.unchecked()) {
        QStringList rows;
        for (qint64 sysNo : item.sysNos)
            rows << QString::number(sysNo);
        const QString what = item.inbox()
                                 ? QStringLiteral("接收短信")
                                 : QStringLiteral("SysNo %1 %2").arg(rows.join(QLatin1Char(',')), item.cells);
        std::printf("%s\n", QStringLiteral("%1 %2：%3（%4）")
                                .arg(smsc::LogTimeStamp(item.at), what, item.why, item.centre)
                                .toUtf8()
                                .constData());
    }
    const QString summary =
        list.unchecked().isEmpty()
            ? QStringLiteral("没有待向网关核对的短信")
            : QStringLiteral("共%1条发送结果不明的短信、%"
                             "2次网关可能已交出的接收短信待向网关核对；核对后运行smscenter --checked")
                  .arg(smsc::cycle::RowsIn(list.unchecked()))
                  .arg(smsc::cycle::InboxAnswersIn(list.unchecked()));
    std::printf("%s\n", summary.toUtf8().constData());
    if (list.lastChecked().at.isValid())
        std::printf("%s\n", QStringLiteral("上次核对：%1，%2")
                                .arg(smsc::LogTimeStamp(list.lastChecked().at), list.lastChecked().by)
                                .toUtf8()
                                .constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(QStringLiteral(SMSC_VERSION));
    bool headless = false;
    int checkList = 0; // 1: --to-check, 2: --checked
    QString config;
    QString logFile;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(arg, "--version")) {
            std::printf("smscenter %s\n", SMSC_VERSION);
            return 0;
        } else if (!std::strcmp(arg, "--headless")) {
            headless = true;
        } else if (!std::strcmp(arg, "--to-check")) {
            checkList = 1;
        } else if (!std::strcmp(arg, "--checked")) {
            checkList = 2;
        } else if (!std::strcmp(arg, "--config")) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fputs("smscenter: --config needs a file name\n", stderr);
                return 2;
            }
            config = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(arg, "--log-file")) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fputs("smscenter: --log-file needs a file name\n", stderr);
                return 2;
            }
            logFile = QFileInfo(QString::fromLocal8Bit(argv[++i])).absoluteFilePath();
        } else {
            std::fprintf(stderr, "smscenter: unknown option %s (smscenter --help lists them)\n", arg);
            return 2;
        }
    }

    if (checkList)
        return RunCheckList(argc, argv, config, checkList == 2);
    if (!headless && !smsc::gui::DisplayAvailable()) {
        std::fputs(
            "smscenter: no display found (DISPLAY and WAYLAND_DISPLAY are not set), running headless\n",
            stderr);
        headless = true;
    } else if (!headless) {
        if (const QString display = smsc::gui::UnreachableX11Display(); !display.isEmpty()) {
            std::fputs(
                QStringLiteral("smscenter: 无法打开显示器%1（X服务器不在或拒绝连接），改为无窗口运行\n")
                    .arg(display)
                    .toUtf8()
                    .constData(),
                stderr);
            headless = true;
        }
    }
    return headless ? RunHeadlessProgram(argc, argv, config, logFile)
                    : smsc::gui::RunDesktop(argc, argv, config, logFile);
}
