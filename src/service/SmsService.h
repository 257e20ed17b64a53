#pragma once

#include "cycle/CheckList.h"
#include "cycle/Journal.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/DispatchCycle.h"
#include "inbound/InboundCycle.h"
#include "service/QueueWatch.h"
#include "service/RecentLog.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace smsc {
class Clock;
class LogSink;
namespace gateway {
class HttpSubmitter;
}
namespace store {
class TConnectionPools;
}
} // namespace smsc

namespace smsc::service {

// The service: settings, the hand-over of the connection string to the pool, and the two timers
// whose handlers are the dispatch and the inbound cycle. No widgets: the window and the headless
// runner are front ends over it.
class SmsService : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        store::TConnectionPools& pool;
        gateway::HttpSubmitter& http;
        LogSink& log;
        const Clock& clock;
    };

    SmsService(Dependencies dependencies, settings::IniFile settingsFile, QObject* parent = nullptr);
    ~SmsService() override;

    // Starts the service; true when both timers are armed.
    bool StartServerClick();
    // Disarms both timers, nothing else. A dispatch cycle under way starts no new request; those
    // out are answered and booked, and it ends without re-arming its timer.
    void StopServerClick();
    bool isRunning() const { return m_running; }
    // The clock the cycles stamp their outcomes with.
    const Clock& clock() const { return m_deps.clock; }

    // Stop, and call done once no cycle is under way (at once when none is).
    void requestShutdown(std::function<void()> done);
    bool cycleBusy() const { return m_dispatchBusy || m_inboundBusy; }
    bool dispatchBusy() const { return m_dispatchBusy; }
    bool inboundBusy() const { return m_inboundBusy; }

    // Asked for a connection string when the settings file has none; empty means none was given.
    // Without it (headless) an empty setting leaves the service stopped.
    void setConnectionStringPrompt(std::function<QString()> prompt) { m_prompt = std::move(prompt); }
    // What escapes a cycle goes here; the program keeps running.
    void setErrorHandler(std::function<void(const QString&)> handler) { m_errorHandler = std::move(handler); }

    const settings::ServiceSettings& settings() const { return m_settings; }
    const settings::IniFile& settingsFile() const { return m_file; }
    // The settings boxes: each change is written to the file at once.
    void cbSecChange(const QString& text);
    void cbbHourChange(const QString& text);
    void cbSMSNumChange(const QString& text);
    void cbPackClick(bool on);

    // The database operations and the account dataset, shared with the test dialog.
    store::DbOperations& db() { return m_db; }
    store::DataSet& ADOCompany() { return m_ADOCompany; }

    // What was booked since the program started, and the last dispatch cycle.
    const cycle::ServiceStatus& status() const { return m_status; }
    // A line for the log from a part of the program beside the cycles (the status server).
    void logLine(const QString& line) { m_log.logLine(line); }
    void logProblem(const QString& line, LogSink::Severity severity) { m_log.logProblem(line, severity); }
    // The last lines of the log, oldest first.
    const QStringList& recentLog() const { return m_log.lines(); }
    // The same with mobile numbers and message texts masked, field by field.
    const QStringList& recentLogShown() const { return m_log.shownLines(); }

    // The operator checked with the gateway the items of the list of rows of unknown fate and inbox
    // answers up to the mark (CheckList::MarkOf the list as shown): those leave the list, later
    // ones stay, and the line said (and returned) names who, when, how many and what is left; the
    // reason when the list could not be written.
    QString acknowledgeChecked(const QString& by, qint64 mark);

    QTimer& SendTimer() { return m_SendTimer; }
    QTimer& Timer1() { return m_Timer1; }

public Q_SLOTS:
    // Start a cycle and return; it runs on completions and re-arms its timer when it ends.
    void SendTimerTimer();
    void Timer1Timer();
    // Rows were queued (WakeOnQueue): a dispatch cycle now, inside the sending window, or one more
    // right after the cycle under way; wake-ups meanwhile make no further cycles, and none while
    // the gateway cannot be reached. A cycle that read
    // as many rows as it may and sent some is followed by another at once.
    void RowsQueued();

Q_SIGNALS:
    void runningChanged(bool running);
    // After every cycle, and when the service starts or stops.
    void statusChanged();

private:
    cycle::CycleContext context();
    void reportError(const QString& text);
    void afterCycle();
    // A cycle's end: the timer re-armed unless the service was stopped meanwhile.
    void dispatchEnded(const QString& escaped);
    void inboundEnded(const QString& escaped);
    void warnIfNotWal(const QString& connectionString);
    // With WakeOnQueue, watches the store for queued rows; otherwise (and when stopped) nothing.
    void watchQueue(bool on);
    // Reads the list of what is left to check again when another program (the command line)
    // changed it.
    void refreshToCheck();
    // The steps of a start, in order: a connection string (asked for when there is none), the
    // store it names taken into use, said, the gateway's client set up, the timers armed.
    bool haveConnectionString();
    bool useStore();
    void sayStore();
    void setUpGateway();
    void startTimers();
    // Right after a start: what the journal holds of requests that were out when a centre ended.
    void bookLeftIntents();

    Dependencies m_deps;
    RecentLog m_log; // the front end's log, through which every line goes
    settings::IniFile m_file;
    settings::ServiceSettings m_settings;
    store::DbOperations m_db;
    store::DataSet m_ADOCompany;
    cycle::ServiceStatus m_status;
    cycle::Journal m_journal;
    cycle::Journal m_inboundJournal;
    cycle::CheckList m_toCheck;
    QString m_centre;
    std::unique_ptr<dispatch::DispatchCycle> m_dispatch;
    std::unique_ptr<inbound::InboundCycle> m_inbound;
    QTimer m_SendTimer;
    QTimer m_gatewayWaitOver; // the end of a wait of minutes the gateway asked for: the next cycle
    QTimer m_Timer1;
    QTimer m_toCheckWatch;
    bool m_running = false;
    bool m_dispatchBusy = false;
    bool m_inboundBusy = false;
    std::function<QString()> m_prompt;
    std::function<void(const QString&)> m_errorHandler;
    std::function<void()> m_onIdle;
    // A Start during a cycle: the connection string the pool takes once no cycle runs.
    std::optional<QString> m_nextConnectionString;
    // Store files already said to be outside WAL mode.
    QSet<QString> m_walWarned;
    std::unique_ptr<QueueWatch> m_watch;
    std::atomic<bool> m_wakePosted = false; // a wake-up is on its way to RowsQueued
    bool m_wakeAgain = false;               // rows were queued during the dispatch cycle under way
    bool m_dispatchAfterInbound = false;    // a dispatch tick came while the inbound cycle ran
};

// The line of an acknowledgement: who, how much it covered, when.
QString AcknowledgedText(const cycle::CheckedBy& checked, const cycle::CheckList::Acknowledged& done);

} // namespace smsc::service
