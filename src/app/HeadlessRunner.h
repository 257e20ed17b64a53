#pragma once

#include "core/LogSink.h"

#include <QString>

#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace smsc::service {
class SmsService;
}

namespace smsc {
class LogFile;
}

namespace smsc::app {

// The log of a service without a window: every line, and every change of the status text, goes to
// standard output; to the system journal's stream, each with its priority (error, warning, info);
// with a log file, to that file instead, each with its time. Output is flushed kFlushDelay after
// the first unflushed line by a thread of its own, so many lines share one write and none waits
// longer, not even while a driver call holds the event loop; a stop flushes at once.
class StdoutLog : public LogSink {
public:
    static constexpr std::chrono::milliseconds kFlushDelay{100};

    explicit StdoutLog(std::FILE* out = stdout, LogFile* file = nullptr);
    ~StdoutLog() override;
    StdoutLog(const StdoutLog&) = delete;
    StdoutLog& operator=(const StdoutLog&) = delete;

    void logLine(const QString& line) override;
    void logProblem(const QString& line, Severity severity) override;
    void clearLog() override { m_lines = 0; }
    void flush() override;
    int logLineCount() const override { return m_lines; }
    void setStatus(const QString& text) override;

private:
    void written();
    void flushLater();
    // A line with its priority when standard output is the system journal's stream.
    void write(const char* priority, const QString& line);
    // To the log file, with the time; false when it cannot be written (then said once).
    bool toFile(const QString& line);

    std::FILE* m_out;
    LogFile* m_file;
    bool m_fileFailed = false;
    qint64 m_stampSecond = -1; // the second m_stamp shows
    QString m_stamp;
    bool m_journal = false; // JOURNAL_STREAM names this output: "<6>" and the like lead each line
    int m_lines = 0;
    QString m_status;
    std::mutex m_mutex; // guards the two flags
    std::condition_variable m_wake;
    bool m_unflushed = false;
    bool m_stopping = false;
    std::thread m_flusher;
};

// Runs the service until SIGTERM or SIGINT, which stop it between bookkeeping batches; a second
// signal, or the grace period running out, ends the process at once. Writes the status summary to
// log every SummarySeconds (a minute by default). Returns the process's exit status.
int RunHeadless(service::SmsService& service, LogSink& log);

} // namespace smsc::app
