#pragma once

#include "core/LogSink.h"

#include <QStringList>
#include <cstdio>

namespace smsc::service {
class SmsService;
}

namespace smsc::app {

// The log of a service without a window: every line, and every change of the status text, goes to
// standard output as it happens.
class StdoutLog : public LogSink {
public:
    explicit StdoutLog(std::FILE* out = stdout) : m_out(out) {}
    void logLine(const QString& line) override;
    void clearLog() override { m_lines = 0; }
    int logLineCount() const override { return m_lines; }
    void setStatus(const QString& text) override;

private:
    std::FILE* m_out;
    int m_lines = 0;
    QString m_status;
};

// How long a stop may take before the process ends without waiting further (status 1, with a log
// line): a cycle stuck in a driver call must not hold a stop for ever.
inline constexpr unsigned kStopGraceSeconds = 10;

// Runs the service until SIGTERM or SIGINT, which stop it between bookkeeping batches; a second
// signal, or the grace period running out, ends the process at once. Writes the status summary to
// log every SummarySeconds (a minute by default). Returns the process's exit status.
int RunHeadless(service::SmsService& service, LogSink& log);

} // namespace smsc::app
