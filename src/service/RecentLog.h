#pragma once

#include "core/LogSink.h"

#include <QStringList>

namespace smsc::service {

// Passes every line on to the front end's log and keeps the last few, for the status page.
class RecentLog : public LogSink {
public:
    static constexpr int kKept = 50;

    explicit RecentLog(LogSink& next) : m_next(next) {}
    void logLine(const QString& line) override {
        m_lines << line.left(kMaxLogLineChars);
        if (m_lines.size() > kKept)
            m_lines.removeFirst();
        m_next.logLine(line);
    }
    void clearLog() override { m_next.clearLog(); } // the page keeps what the window lost
    int logLineCount() const override { return m_next.logLineCount(); }
    void setStatus(const QString& text) override { m_next.setStatus(text); }
    const QStringList& lines() const { return m_lines; }

private:
    LogSink& m_next;
    QStringList m_lines;
};

} // namespace smsc::service
