#pragma once

#include <QString>

namespace smsc {

// The longest line a log shows; a longer one is cut there and says how long it was.
inline constexpr qsizetype kMaxLogLineChars = 8192;

// Where the engine reports: the window's log and status bar, or standard output when headless.
class LogSink {
public:
    // How bad what a line tells is, for a log that keeps it (the system journal): a problem that
    // stops the centre from doing its work (an error), or one it works around (a warning).
    enum class Severity { Warning, Error };

    virtual ~LogSink() = default;
    virtual void logLine(const QString& line) = 0;
    // A line that tells of a problem; a sink that keeps no severity shows it as any other line.
    virtual void logProblem(const QString& line, Severity severity) {
        (void)severity;
        logLine(line);
    }
    // A line that carries mobile numbers or message texts, with `shown`: the same line with them
    // masked field by field, for a place that must not show them whole (the status page). Sinks
    // that show everything take the line itself.
    virtual void logShownAs(const QString& line, const QString& shown) {
        (void)shown;
        logLine(line);
    }
    virtual void clearLog() = 0;
    // The lines so far reach their file (or standard output) now: one that must survive the
    // centre's end, whatever ends it next.
    virtual void flush() {}
    virtual int logLineCount() const = 0;
    // The dispatch cycle's state, the second panel of the status bar.
    virtual void setStatus(const QString& text) = 0;
};

// A mobile number as a page may show it: the first three and the last four digits of every run of
// seven digits or more, the rest as "*" ("138****8001", "861******8001"), whatever single blanks,
// dashes or dots stand between its digits ("138-****-8001", "+86 1** **** 8001").
QString MaskedNumbers(const QString& text);
// A message text as a page may show it: its first two characters and "…".
QString MaskedText(const QString& text);

} // namespace smsc
