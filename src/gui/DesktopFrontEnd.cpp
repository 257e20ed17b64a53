/*
 * Tells whether a window can be shown, and runs the program with one: RunDesktop sets up what the
 * windows need, refuses to start on a guard or settings problem, then enters the event loop. Its
 * objects are locals that refer to one another, so the order of declaration matters: each is
 * destroyed before those declared above it, which it may still use.
 */
#include "gui/DesktopFrontEnd.h"

#include "app/AutoStart.h"
#include "app/SingleInstance.h"
#include "app/StatusServer.h"
#include "core/ApplicationTitle.h"
#include "core/Clock.h"
#include "core/LogFile.h"
#include "gateway/QtHttpSubmitter.h"
#include "gui/Appearance.h"
#include "gui/DataSourceDialog.h"
#include "gui/MainForm.h"
#include "gui/MessageBoxes.h"
#include "gui/TestForm.h"
#include "gui/TrayIcon.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "store/ConnectionPools.h"

#include <QApplication>
#include <QFileInfo>
#include <cstdio>

namespace smsc::gui {

bool DisplayAvailable() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

int RunDesktop(int& argc, char** argv, QString config, const QString& logFile) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // closing the window only hides it

    // The pool exists before anything else, also in a copy that the guard ends.
    store::TConnectionPools pool;
    QtMessageBoxes boxes;

    const QString executable = QCoreApplication::applicationFilePath();
    app::SingleInstance instance(QFileInfo(executable).fileName());
    if (instance.state() == app::SingleInstance::State::HeldByOther) {
        boxes.show(nullptr, MessageBoxes::Icon::Error, QStringLiteral("短信中心"),
                   QStringLiteral("短信中心已经运行，不能同时打开多个服务！！！"));
        // A second copy is told why it ends but counts as no failure: status 0, where refuse gives
        // 1.
        return 0;
    }
    // What keeps the centre from starting is said where the operator looks, and on standard error.
    const auto refuse = [&boxes](const QString& why) {
        std::fprintf(stderr, "smscenter: %s\n", why.toLocal8Bit().constData());
        boxes.show(nullptr, MessageBoxes::Icon::Error, QStringLiteral("短信中心"), why);
        return 1;
    };
    // Neither acquired nor held by another copy: the guard itself failed.
    if (!instance.acquired())
        return refuse(instance.error());

    QApplication::setApplicationName(ApplicationTitle());
    QApplication::setWindowIcon(ApplicationIcon());
    // Noted before config is filled in, since the settings check and AutoStart treat a path named
    // by the caller differently from the default.
    const bool given = !config.isEmpty();
    if (!given)
        config = settings::DefaultSettingsPath(executable);
    const QString problem = settings::SettingsFileProblem(config, !given);
    if (!problem.isEmpty())
        return refuse(problem);

    gateway::QtHttpSubmitter http;
    const app::AutoStart autoStart(executable, ApplicationTitle(), given ? config : QString());
    // The constructor already tries to start the service and may ask for a connection string, so
    // this can happen before the event loop runs and before the test form exists.
    TSMSMainForm mainForm({pool, http, SystemClock::instance(), config, autoStart, boxes,
                           &DataSourceDialog::Prompt, TrayIcon::available(),
                           [] { QCoreApplication::exit(0); }, logFile.isEmpty() ? LogFile::DefaultPath() : logFile, true});
    // A local with a parent: declared after mainForm, it is destroyed first and leaves the
    // parent's child list, so Qt does not delete it a second time.
    TTestForm testForm({mainForm.service().db(), mainForm.service().ADOCompany(), http, mainForm,
                        SystemClock::instance(), boxes, mainForm.errors()},
                       &mainForm);
    mainForm.setTestForm(&testForm);
    app::StatusServer statusServer(mainForm.service());
    mainForm.showAtStart();
    return QApplication::exec();
}

} // namespace smsc::gui
