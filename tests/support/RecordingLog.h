#pragma once

#include "core/LogSink.h"

#include <QStringList>

namespace smsc::test {

// Keeps the log lines; statuses are dropped.
struct RecordingLog : LogSink {
    QStringList lines;
    void logLine(const QString& line) override { lines << line; }
    void clearLog() override { lines.clear(); }
    int logLineCount() const override { return static_cast<int>(lines.size()); }
    void setStatus(const QString&) override {}
};

} // namespace smsc::test
