// smscenter: the SMS dispatch centre. Picks its front end: the window when a display is there,
// otherwise (or with --headless) the headless runner with the log on standard output.
#include "app/HeadlessRunner.h"
#include "app/SingleInstance.h"
#include "app/StatusServer.h"
#include "core/ApplicationTitle.h"
#include "core/Clock.h"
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

const char kUsage[] = R"(Usage: smscenter [--headless] [--config FILE] [--version] [--help]

Runs the SMS centre: queued messages in the store's SMS table go to the gateway, outcomes are
booked into SMSHis, and messages sent back by mobile users are stored in SMSRecv.

  --headless     run without a window; the log goes to standard output (SIGTERM, SIGINT or SIGHUP stop it)
                 (without a display the centre runs headless anyway)
  --config FILE  the settings file (default: the executable's path with ".ini" where that
                 file exists or its folder can be written, else
                 $XDG_CONFIG_HOME/smscenter/smscenter.ini)
  --version      the version of the program
  --help         this text

Exit status: 0 when stopped (or when another copy already runs), 1 when the settings file or the
lock file cannot be used, 2 for a wrong command line.
)";

int RunHeadlessProgram(int& argc, char** argv, QString config) {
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
    smsc::app::StdoutLog log;
    smsc::gateway::QtHttpSubmitter http;
    smsc::service::SmsService service({pool, http, log, smsc::SystemClock::instance()},
                                      smsc::settings::IniFile(config));
    service.setErrorHandler([&log](const QString& text) { log.logLine(QStringLiteral("错误: ") + text); });
    smsc::app::StatusServer statusServer(service);
    return smsc::app::RunHeadless(service, log);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(QStringLiteral(SMSC_VERSION));
    bool headless = false;
    QString config;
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
        } else if (!std::strcmp(arg, "--config")) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fputs("smscenter: --config needs a file name\n", stderr);
                return 2;
            }
            config = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "smscenter: unknown option %s (smscenter --help lists them)\n", arg);
            return 2;
        }
    }

    if (!headless && !smsc::gui::DisplayAvailable()) {
        std::fputs(
            "smscenter: no display found (DISPLAY and WAYLAND_DISPLAY are not set), running headless\n",
            stderr);
        headless = true;
    } else if (!headless) {
        if (const QString display = smsc::gui::UnreachableX11Display(); !display.isEmpty()) {
            std::fputs(QStringLiteral("smscenter: 无法打开显示器%1（X服务器不在或拒绝连接），改为无窗口运行\n")
                           .arg(display)
                           .toUtf8()
                           .constData(),
                       stderr);
            headless = true;
        }
    }
    return headless ? RunHeadlessProgram(argc, argv, config) : smsc::gui::RunDesktop(argc, argv, config);
}
