#pragma once

#include <QString>

namespace smsc {

// The longest line a log shows; a longer one is cut there and says how long it was.
inline constexpr qsizetype kMaxLogLineChars = 8192;

// Where the engine reports: the window's log and status bar, or standard output when headless.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void logLine(const QString& line) = 0;
    virtual void clearLog() = 0;
    virtual int logLineCount() const = 0;
    // The dispatch cycle's state, the second panel of the status bar.
    virtual void setStatus(const QString& text) = 0;
};

} // namespace smsc
