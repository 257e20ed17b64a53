#include "gui/MainForm.h"

#include "app/AutoStart.h"
#include "core/ApplicationTitle.h"
#include "core/Clock.h"
#include "core/LogFile.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "dispatch/PendingBookings.h"
#include "gui/Appearance.h"
#include "gui/MessageBoxes.h"
#include "gui/SettingsStrip.h"
#include "gui/TrayIcon.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "store/ConnectionString.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace smsc::gui {

namespace {

QToolButton* AddButton(QToolBar* bar, const char* name, const QString& text, const QIcon& icon) {
    auto* button = new QToolButton(bar);
    button->setObjectName(QLatin1String(name));
    button->setText(text);
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);  // flat
    button->setMinimumWidth(75); // wider only where the fall-back font needs it: never an elided caption
    bar->addWidget(button);
    return button;
}

QString HotlineText() {
    return QStringLiteral("Vantelo 客服热线 400-800-6600");
}

} // namespace

QString TSMSMainForm::ExitUrl() {
    return QStringLiteral("https://www.vantelo.com/");
}

TSMSMainForm::TSMSMainForm(Dependencies dependencies, QWidget* parent)
    : QMainWindow(parent), m_deps(std::move(dependencies)), m_errors(m_deps.boxes),
      m_trayAvailable(m_deps.trayAvailable) {
    if (!m_deps.logFilePath.isEmpty())
        m_logFile = std::make_unique<LogFile>(m_deps.logFilePath);
    setObjectName(QStringLiteral("SMSMainForm"));
    setFont(WindowFont());
    setWindowIcon(ApplicationIcon());
    // A system menu and a minimise button, no maximise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    resize(700, 415);

    buildToolBar();
    buildMenu();

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    GroupBox3 = new SettingsStrip(central);
    // Ticked only when the desktop would start the program at logon.
    GroupBox3->AutoStartCheckBox->setChecked(m_deps.autoStart.enabled());
    Memo2 = new QPlainTextEdit(central);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setReadOnly(true);
    Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(GroupBox3);
    layout->addWidget(Memo2, 1);
    setCentralWidget(central);

    buildStatusBar();
    RzTrayIcon = new TrayIcon(this);

    m_service = std::make_unique<service::SmsService>(
        service::SmsService::Dependencies{m_deps.pool, m_deps.http, *this, m_deps.clock},
        settings::IniFile(m_deps.settingsPath));
    m_service->setErrorHandler([this](const QString& text) { m_errors.ShowException(text); });
    m_service->setConnectionStringPrompt([this] {
        GroupBox3->load(m_service->settings()); // the boxes hold the file's values before the dialog shows
        return m_deps.dataSourcePrompt ? m_deps.dataSourcePrompt(this, QString()) : QString();
    });
    connectHandlers();
    // The desktop session ending stops the centre as "退出系统" does.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { endProgram(); });

    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TSMSMainForm::~TSMSMainForm() = default;

void TSMSMainForm::buildToolBar() {
    ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    StartServer = AddButton(ToolBar1, "StartServer", QStringLiteral("启动服务"), StartIcon());
    StopServer = AddButton(ToolBar1, "StopServer", QStringLiteral("停止服务"), StopIcon());
    ToolButton4 = AddButton(ToolBar1, "ToolButton4", QStringLiteral("测试短信"), TestIcon());
    ToolButton1 = AddButton(ToolBar1, "ToolButton1", QStringLiteral("退出软件"), StartIcon());
}

void TSMSMainForm::buildMenu() {
    QMenuBar* MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* system = MainMenu1->addMenu(QStringLiteral("系统"));
    N5 = system->addAction(QStringLiteral("数据连接..."));
    N5->setObjectName(QStringLiteral("N5"));
    Checked = system->addAction(QStringLiteral("已向网关核对..."));
    Checked->setObjectName(QStringLiteral("Checked"));
    Checked->setEnabled(false);
    system->addSeparator();
    N4 = system->addAction(QStringLiteral("退出"));
    N4->setObjectName(QStringLiteral("N4"));
    QMenu* test = MainMenu1->addMenu(QStringLiteral("测试"));
    N6 = test->addAction(QStringLiteral("测试短信..."));
    N6->setObjectName(QStringLiteral("N6"));
}

void TSMSMainForm::buildStatusBar() {
    QStatusBar* StatusBar1 = statusBar();
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    const auto panel = [StatusBar1](const char* name, const QString& text, int width, int stretch) {
        auto* label = new QLabel(text, StatusBar1);
        label->setObjectName(QLatin1String(name));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        if (stretch)
            label->setMinimumWidth(width); // the last panel takes the rest of the bar
        else
            label->setFixedWidth(width);
        StatusBar1->addWidget(label, stretch);
        return label;
    };
    StatusPanel1 = panel("StatusPanel1", QString(), 130, 0);
    StatusPanel2 = panel("StatusPanel2", QString(), 200, 0);
    StatusPanel3 = panel("StatusPanel3", HotlineText(), 50, 1);
}

void TSMSMainForm::connectHandlers() {
    const auto on = [this](auto* sender, auto signal, void (TSMSMainForm::*handler)()) {
        connect(sender, signal, this, m_errors.guard([this, handler] { (this->*handler)(); }));
    };
    on(StartServer, &QToolButton::clicked, &TSMSMainForm::StartServerClick);
    on(StopServer, &QToolButton::clicked, &TSMSMainForm::StopServerClick);
    on(ToolButton4, &QToolButton::clicked, &TSMSMainForm::N6Click);
    on(ToolButton1, &QToolButton::clicked, &TSMSMainForm::ToolButton1Click);
    on(N4, &QAction::triggered, &TSMSMainForm::N4Click);
    on(N5, &QAction::triggered, &TSMSMainForm::N5Click);
    on(N6, &QAction::triggered, &TSMSMainForm::N6Click);
    on(Checked, &QAction::triggered, &TSMSMainForm::CheckedClick);
    on(RzTrayIcon, &TrayIcon::doubleClicked, &TSMSMainForm::restoreFromTray);
    on(RzTrayIcon->mlShowForm(), &QAction::triggered, &TSMSMainForm::mlShowFormClick);
    on(RzTrayIcon->MenuItem4(), &QAction::triggered, &TSMSMainForm::MenuItem4Click);
    on(GroupBox3->cbSec, &QComboBox::editTextChanged, &TSMSMainForm::cbSecChange);
    on(GroupBox3->cbbHour, &QComboBox::editTextChanged, &TSMSMainForm::cbbHourChange);
    on(GroupBox3->cbSMSNum, &QComboBox::editTextChanged, &TSMSMainForm::cbSMSNumChange);
    on(GroupBox3->cbPack, &QCheckBox::toggled, &TSMSMainForm::cbPackClick);
    on(GroupBox3->AutoStartCheckBox, &QCheckBox::clicked, &TSMSMainForm::AutoStartCheckBoxClick);
    connect(&service(), &service::SmsService::statusChanged, this, [this] {
        RzTrayIcon->setStatusSummary(cycle::StatusSummary(service().status()));
        showToCheck();
    });
    showToCheck();
    // The sending window as the settings read at start give it; before, as the file gives it.
    showSendingHours(settings::ServiceSettings::load(service().settingsFile()));
    connect(&service(), &service::SmsService::runningChanged, this,
            [this] { showSendingHours(service().settings()); });
}

void TSMSMainForm::showToCheck() {
    const cycle::ServiceStatus& s = service().status();
    QStringList said;
    if (const int rows = s.rowsToCheck())
        said << cycle::UnknownFateProblem(rows);
    if (s.inboxToCheck() > 0)
        said << cycle::InboxToCheckProblem();
    Checked->setEnabled(!said.isEmpty());
    // Until the operator has checked, the panel says so in place of the hotline; its tooltip says
    // what they are and where to say they were checked.
    StatusPanel3->setText(said.isEmpty() ? HotlineText() : said.join(QStringLiteral("；")));
    StatusPanel3->setStyleSheet(said.isEmpty() ? QString()
                                               : QStringLiteral("color:#c62828;font-weight:bold"));
    QStringList lines;
    if (!said.isEmpty())
        lines << QStringLiteral("核对后点“系统 → 已向网关核对...”");
    for (const cycle::CheckItem& item : s.toCheck)
        lines << LogTimeStamp(item.at) + QLatin1Char(' ') +
                     (item.inbox() ? QStringLiteral("接收短信")
                                   : QStringLiteral("SysNo ") + dispatch::SysNoList(item.sysNos)) +
                     QStringLiteral("：") + item.why;
    StatusPanel3->setToolTip(lines.join(QLatin1Char('\n')));
}

void TSMSMainForm::CheckedClick() {
    // The list as it is asked about: what is added while the question is open stays.
    const QList<cycle::CheckItem> shown = service().status().toCheck;
    QStringList lines;
    for (const cycle::CheckItem& item : shown)
        lines << LogTimeStamp(item.at) + QLatin1Char(' ') +
                     (item.inbox() ? QStringLiteral("接收短信")
                                   : QStringLiteral("SysNo ") + dispatch::SysNoList(item.sysNos) + QLatin1Char(' ') +
                                         item.cells) +
                     QStringLiteral("：") + item.why;
    constexpr int kMostListed = 20;
    if (lines.size() > kMostListed)
        lines = lines.mid(0, kMostListed) << QStringLiteral("……另有%1项").arg(shown.size() - kMostListed);
    if (!m_deps.boxes.ask(
            this, ApplicationTitle(),
            QStringLiteral("已在网关的记录中核对了%1条发送结果不明的短信和%2次网关可能已交出的接收短信吗？\n%3\n"
                           "确认后这些记录移出待核对清单。")
                .arg(cycle::RowsIn(shown))
                .arg(cycle::InboxAnswersIn(shown))
                .arg(lines.join(QLatin1Char('\n')))))
        return;
    service().acknowledgeChecked(QStringLiteral("窗口的用户%1").arg(cycle::CheckList::CurrentUser()),
                                 cycle::CheckList::MarkOf(shown));
}

void TSMSMainForm::showSendingHours(const settings::ServiceSettings& s) {
    StatusPanel1->setText(settings::SendingHoursText(s.sendFromHour, s.sendToHour));
    StatusPanel1->setToolTip(settings::SendingHoursDetail(s.sendFromHour, s.sendToHour));
}

void TSMSMainForm::FormCreate() {
    setWindowTitle(ApplicationTitle());
    m_errors.run([this] { StartServerClick(); });
}

void TSMSMainForm::showAtStart() {
    // Shown also without a tray host: the icon appears as soon as one does.
    RzTrayIcon->show();
    if (m_trayAvailable)
        return; // the window itself stays hidden: the program is in the tray
    showMinimized();
    // A panel started after the program (both started at login): once it is there, the program
    // moves into it as if it had been there at the start.
    if (m_deps.watchForTray) {
        auto* watch = new QTimer(this);
        watch->setInterval(1000);
        connect(watch, &QTimer::timeout, this, [this, watch] {
            if (!TrayIcon::available())
                return;
            watch->stop();
            m_trayAvailable = true;
            RzTrayIcon->show();
            if (isMinimized())
                hide();
        });
        watch->start();
    }
}

// --- the log and the status bar -------------------------------------------------------------

void TSMSMainForm::logLine(const QString& line) {
    // A line of megabytes would stand the window still for seconds, in the log and every redraw.
    const QString shown =
        line.size() > kMaxLogLineChars
            ? line.left(kMaxLogLineChars) + QStringLiteral("…(共%1个字符，其余未显示)").arg(line.size())
            : line;
    if (m_logFile &&
        !m_logFile->write(m_deps.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), shown) &&
        !std::exchange(m_logFileFailed, true))
        Memo2->appendPlainText(
            QStringLiteral("无法写入日志文件%1：%2").arg(m_logFile->path(), m_logFile->error()));
    Memo2->appendPlainText(shown);
    // The caret waits at the start of the newest line, so showing the window scrolls the log
    // down to it, not out to the right end of a long line.
    QTextCursor caret = Memo2->textCursor();
    caret.movePosition(QTextCursor::End);
    caret.movePosition(QTextCursor::StartOfBlock);
    Memo2->setTextCursor(caret);
}

void TSMSMainForm::clearLog() {
    Memo2->clear();
    // The earlier lines are in the file: its place heads the log.
    if (m_logFile)
        Memo2->appendPlainText(QStringLiteral("日志文件：") + m_logFile->path());
}

int TSMSMainForm::logLineCount() const {
    return Memo2->document()->isEmpty() ? 0 : Memo2->document()->blockCount();
}

void TSMSMainForm::setStatus(const QString& text) {
    StatusPanel2->setText(text);
}

// --- service ---------------------------------------------------------------------------------

void TSMSMainForm::StartServerClick() {
    Memo2->setEnabled(true);
    const bool started = m_service->StartServerClick();
    GroupBox3->load(m_service->settings());
    if (started) {
        StartServer->setEnabled(false);
        StopServer->setEnabled(true);
    }
}

void TSMSMainForm::StopServerClick() {
    StartServer->setEnabled(true);
    StopServer->setEnabled(false);
    m_service->StopServerClick();
}

// --- settings strip --------------------------------------------------------------------------

void TSMSMainForm::cbSecChange() {
    if (!SettingsStrip::acceptable(GroupBox3->cbSec))
        return;
    m_service->cbSecChange(GroupBox3->cbSec->currentText());
    if (!m_intervalNote) {
        m_intervalNote = new QTimer(this);
        m_intervalNote->setSingleShot(true);
        m_intervalNote->setInterval(1500);
        connect(m_intervalNote, &QTimer::timeout, this, [this] {
            // The timer keeps the interval it was started with until the next start.
            const int inUse = m_service->SendTimer().interval() / 1000;
            const int chosen = m_service->settings().periodSeconds();
            if (m_service->isRunning() && chosen != inUse)
                logLine(QStringLiteral("每次间隔已改为%1秒，下次启动服务时生效（现在仍为%2秒）")
                            .arg(chosen)
                            .arg(inUse));
        });
    }
    m_intervalNote->start();
}

void TSMSMainForm::cbbHourChange() {
    if (SettingsStrip::acceptable(GroupBox3->cbbHour))
        m_service->cbbHourChange(GroupBox3->cbbHour->currentText());
}

void TSMSMainForm::cbSMSNumChange() {
    if (SettingsStrip::acceptable(GroupBox3->cbSMSNum))
        m_service->cbSMSNumChange(GroupBox3->cbSMSNum->currentText());
}

void TSMSMainForm::cbPackClick() {
    m_service->cbPackClick(GroupBox3->cbPack->isChecked());
}

void TSMSMainForm::AutoStartCheckBoxClick() {
    m_deps.autoStart.SetAutoStart(GroupBox3->AutoStartCheckBox->isChecked());
}

// --- windows, tray and the end ---------------------------------------------------------------

void TSMSMainForm::N6Click() {
    if (!m_testForm)
        return;
    m_testForm->show();
    m_testForm->raise();
    m_testForm->activateWindow();
}

void TSMSMainForm::N5Click() {
    const settings::IniFile& file = m_service->settingsFile();
    const QString section = QLatin1String(settings::keys::kSection);
    const QString key = QLatin1String(settings::keys::kDatabaseConnectionString);
    const QString current = file.readString(section, key, QString());
    const QString chosen = m_deps.dataSourcePrompt ? m_deps.dataSourcePrompt(this, current) : QString();
    if (chosen.isEmpty() || chosen == current)
        return;
    file.writeString(section, key, chosen);
    logLine(
        QStringLiteral("数据库连接已改为%1，下次启动服务时生效").arg(store::MaskConnectionString(chosen)));
    if (m_service->isRunning() &&
        m_deps.boxes.ask(this, ApplicationTitle(),
                         QStringLiteral("新的数据库连接在下次启动服务时生效。现在重新启动服务吗？"))) {
        StopServerClick();
        StartServerClick();
    }
}

void TSMSMainForm::N4Click() {
    close(); // FormClose turns this into hiding
}

void TSMSMainForm::closeEvent(QCloseEvent* event) {
    // FormClose: the window and the service stay alive.
    if (m_ending) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_trayAvailable)
        hide();
    else
        showMinimized();
}

void TSMSMainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimised with a tray: no taskbar entry, the tray icon brings it back.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_trayAvailable)
        QTimer::singleShot(0, this, &QWidget::hide);
}

void TSMSMainForm::restoreFromTray() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TSMSMainForm::mlShowFormClick() {
    restoreFromTray();
    showNormal();
}

void TSMSMainForm::endProgram() {
    m_ending = true;
    // As headless stops on a signal: the row in hand is finished and booked, nothing more is
    // submitted, then the program ends. Quitting first would end every later wait of the cycle at
    // once and send the rest of its batch in a burst.
    m_service->requestShutdown(m_deps.quit);
}

void TSMSMainForm::MenuItem4Click() {
    endProgram();
}

void TSMSMainForm::ToolButton1Click() {
    m_service->settingsFile().writeString(QLatin1String(settings::keys::kSection),
                                          QLatin1String(settings::keys::kUrl), ExitUrl());
    endProgram(); // only once the key is written: a write error keeps the program running
}

} // namespace smsc::gui
