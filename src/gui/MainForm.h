#pragma once

#include "core/LogSink.h"
#include "gui/ErrorHandling.h"

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QPlainTextEdit;
class QToolBar;
class QTimer;
class QToolButton;

namespace smsc {
class Clock;
class LogFile;
namespace app {
class AutoStart;
}
namespace gateway {
class HttpSubmitter;
}
namespace service {
class SmsService;
}
namespace settings {
struct ServiceSettings;
}
namespace store {
class TConnectionPools;
}
} // namespace smsc

namespace smsc::gui {

class MessageBoxes;
class SettingsStrip;
class TrayIcon;

// TSMSMainForm: the operator's window over the service. Its log (Memo2) and status panel 2 are
// where the engine reports; its creation starts the service.
class TSMSMainForm : public QMainWindow, public LogSink {
    Q_OBJECT
public:
    struct Dependencies {
        store::TConnectionPools& pool;
        gateway::HttpSubmitter& http;
        const Clock& clock;
        QString settingsPath;
        const app::AutoStart& autoStart;
        MessageBoxes& boxes;
        // The data-source dialog on the string in use (empty at a first start): a connection string,
        // or empty when the operator cancelled.
        std::function<QString(QWidget* owner, const QString& current)> dataSourcePrompt;
        // Without a tray the window is an ordinary one, minimised instead of hidden, until a tray
        // host appears (looked for every second when watchForTray).
        bool trayAvailable;
        // Ends the event loop; the program then destroys the window and the pool.
        std::function<void()> quit;
        // Where every line of the log goes as well (LogFile::DefaultPath()); empty: nowhere.
        QString logFilePath = QString();
        bool watchForTray = false;
    };

    explicit TSMSMainForm(Dependencies dependencies, QWidget* parent = nullptr);
    ~TSMSMainForm() override;

    // The test dialog opened by N6Click; created after the window, as the start-up order has it.
    void setTestForm(QWidget* testForm) { m_testForm = testForm; }
    // Shows the program the way it starts: in the tray, or minimised when there is no tray.
    void showAtStart();

    service::SmsService& service() { return *m_service; }
    ErrorHandling& errors() { return m_errors; }

    // LogSink
    void logLine(const QString& line) override;
    void clearLog() override;
    int logLineCount() const override;
    void setStatus(const QString& text) override;

    // Handlers, named after their control and event.
    void FormCreate();
    void StartServerClick();
    void StopServerClick();
    void N6Click();
    void N4Click();
    // 系统 → 数据连接…: the data-source dialog on the string in use; a new one is written to the
    // settings file, takes effect at the next start, and the service may be restarted for it now.
    void N5Click();
    // 系统 → 已向网关核对...: the operator checked the rows of unknown fate and the inbox answers.
    void CheckedClick();
    void mlShowFormClick();
    void MenuItem4Click();
    void ToolButton1Click();
    void cbSecChange();
    void cbbHourChange();
    void cbSMSNumChange();
    void cbPackClick();
    void AutoStartCheckBoxClick();

    // Controls, under their own names.
    QToolBar* ToolBar1;
    QToolButton* StartServer;
    QToolButton* StopServer;
    QToolButton* ToolButton4;
    QToolButton* ToolButton1;
    SettingsStrip* GroupBox3;
    QPlainTextEdit* Memo2;
    QLabel* StatusPanel1;
    QLabel* StatusPanel2;
    QLabel* StatusPanel3;
    QAction* N4;
    QAction* N5;
    QAction* N6;
    QAction* Checked;
    TrayIcon* RzTrayIcon;

    // The fixed address "退出软件" leaves in the settings file.
    static QString ExitUrl();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildToolBar();
    void buildMenu();
    void buildStatusBar();
    void connectHandlers();
    // The first panel and its tooltip: the sending hours of these settings.
    void showSendingHours(const settings::ServiceSettings& s);
    // The last panel: what the operator must check with the gateway, while anything is left.
    void showToCheck();
    void restoreFromTray();
    void endProgram();

    Dependencies m_deps;
    ErrorHandling m_errors;
    std::unique_ptr<service::SmsService> m_service;
    QWidget* m_testForm = nullptr;
    bool m_ending = false;
    bool m_trayAvailable; // the window goes into the tray when closed or minimised
    std::unique_ptr<LogFile> m_logFile;
    bool m_logFileFailed = false; // said once in the window
    // Once typing in 每次间隔 settles: says when a new interval takes effect.
    QTimer* m_intervalNote = nullptr;
};

} // namespace smsc::gui
