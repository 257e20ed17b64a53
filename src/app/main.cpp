// smscenter: the SMS dispatch centre.
#include "app/HeadlessRunner.h"
#include "app/IniFile.h"
#include "app/Settings.h"
#include "app/SingleInstance.h"
#include "app/SmsService.h"
#include "core/Clock.h"
#include "gateway/QtHttpSubmitter.h"
#include "store/ConnectionPools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

namespace {

const char kUsage[] = R"(Usage: smscenter [--headless] [--config FILE]

Runs the SMS centre: queued messages in the store's SMS table go to the gateway, outcomes are
booked into SMSHis, and messages sent back by mobile users are stored in SMSRecv.

  --headless     run without a window; the log goes to standard output (SIGTERM or SIGINT stop it)
  --config FILE  the settings file (default: the executable's path with ".ini")
  --help         this text
)";

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vantelo短消息中心"));

    QString config;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == QLatin1String("--headless")) {
            // The window is not part of this build: the centre always runs headless.
        } else if (arg == QLatin1String("--config") && i + 1 < args.size()) {
            config = args[++i];
        } else {
            std::fprintf(stderr, "smscenter: unknown option %s\n%s", arg.toLocal8Bit().constData(), kUsage);
            return 2;
        }
    }

    // The pool exists before anything else, also in a copy that the guard ends.
    smsc::store::TConnectionPools pool;

    const QString executable = QCoreApplication::applicationFilePath();
    smsc::app::SingleInstance instance(QFileInfo(executable).fileName());
    if (!instance.acquired()) {
        std::puts("短信中心已经运行，不能同时打开多个服务！！！");
        return 0;
    }

    if (config.isEmpty())
        config = smsc::app::SettingsPathFor(executable);
    smsc::app::StdoutLog log;
    smsc::gateway::QtHttpSubmitter http;
    smsc::app::SmsService service({pool, http, log, smsc::SystemClock::instance()},
                                  smsc::app::IniFile(config));
    service.setErrorHandler([&log](const QString& text) { log.logLine(QStringLiteral("错误: ") + text); });
    return smsc::app::RunHeadless(service);
}
