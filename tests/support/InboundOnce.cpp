// One inbound cycle of the centre on the settings file given, in a process of its own: what a
// centre does once a minute, run at once so that a test can kill it while it stores an answer
// and run it again as the restarted centre.
#include "core/Clock.h"
#include "core/LogSink.h"
#include "gateway/QtHttpSubmitter.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "store/ConnectionPools.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>

namespace {

class StdoutLog : public smsc::LogSink {
public:
    void logLine(const QString& line) override {
        std::fputs(line.left(200).toUtf8().append('\n').constData(), stdout);
        std::fflush(stdout);
    }
    void clearLog() override {}
    int logLineCount() const override { return 0; }
    void setStatus(const QString&) override {}
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: smsc-inbound-once SETTINGS_FILE\n", stderr);
        return 2;
    }
    smsc::store::TConnectionPools pool;
    smsc::gateway::QtHttpSubmitter http;
    StdoutLog log;
    smsc::service::SmsService service({pool, http, log, smsc::SystemClock::instance()},
                                      smsc::settings::IniFile(QString::fromLocal8Bit(argv[1])));
    if (!service.StartServerClick())
        return 1;
    QEventLoop cycle;
    QObject::connect(&service, &smsc::service::SmsService::statusChanged, &cycle, [&] {
        if (!service.inboundBusy())
            cycle.quit();
    });
    service.Timer1Timer();
    if (service.inboundBusy())
        cycle.exec();
    service.StopServerClick();
    std::fputs("inbound cycle done\n", stdout);
    return 0;
}
