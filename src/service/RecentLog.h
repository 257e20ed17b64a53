#pragma once

#include "core/LogSink.h"

#include <QStringList>

namespace smsc::service {

// Passes every line on to the front end's log and keeps the last few, for the status page: each
// whole, and as the page shows it when texts are hidden (the numbers and texts its producer marked
// masked; in any other line every run of seven digits or more).
class RecentLog : public LogSink {
public:
    static constexpr int kKept = 50;

    explicit RecentLog(LogSink& next) : m_next(next) {}
    void logLine(const QString& line) override {
        keep(line, MaskedNumbers(line));
        m_next.logLine(line);
    }
    void logShownAs(const QString& line, const QString& shown) override {
        keep(line, shown);
        m_next.logShownAs(line, shown);
    }
    void logProblem(const QString& line, Severity severity) override {
        keep(line, MaskedNumbers(line));
        m_next.logProblem(line, severity);
    }
    void clearLog() override { m_next.clearLog(); } // the page keeps what the window lost
    void flush() override { m_next.flush(); }
    int logLineCount() const override { return m_next.logLineCount(); }
    void setStatus(const QString& text) override { m_next.setStatus(text); }
    const QStringList& lines() const { return m_lines; }
    const QStringList& shownLines() const { return m_shown; }

private:
    void keep(const QString& line, const QString& shown) {
        m_lines << line.left(kMaxLogLineChars);
        m_shown << shown.left(kMaxLogLineChars);
        if (m_lines.size() > kKept) {
            m_lines.removeFirst();
            m_shown.removeFirst();
        }
    }

    LogSink& m_next;
    QStringList m_lines;
    QStringList m_shown;
};

} // namespace smsc::service
