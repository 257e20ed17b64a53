// smscenter: the SMS dispatch centre. Picks its front end: the window when a display is there,
// otherwise (or with --headless) the headless runner with the log on standard output.
#include "app/HeadlessRunner.h"
#include "app/SingleInstance.h"
#include "app/StatusServer.h"
#include "core/ApplicationTitle.h"
#include "core/Clock.h"
#include "core/LogFile.h"
#include "core/LogTimeStamp.h"
#include "cycle/CheckList.h"
#include "gateway/QtHttpSubmitter.h"
#include "gui/DesktopFrontEnd.h"
#include "gui/X11Display.h"
#include "service/SmsService.h"
#include "settings/IniFile.h"
#include "settings/Settings.h"
#include "store/ConnectionPools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Reads the command line into one value, and main then takes a single path from it. Help, the
// version or a wrong option end the program before anything is opened; the check-list commands
// work on the service's list file and never build a service; what remains goes to the headless or
// the desktop runner. The paths share no state but argc, argv and the settings path, and each
// function here that needs an application object makes its own. The two check-list commands meet
// through the list itself: listing records the mark that a later acknowledgement without a number
// relies on.
const char kUsage[] = R"(Usage: smscenter [--headless] [--config FILE] [--log-file FILE] [--version] [--help]
       smscenter --to-check | --checked [MARK] [--config FILE]

Runs the SMS centre: queued messages in the store's SMS table go to the gateway, outcomes are
booked into SMSHis, and messages sent back by mobile users are stored in SMSRecv.

  --headless     run without a window; the log goes to standard output (SIGTERM, SIGINT or SIGHUP stop it)
                 (without a display the centre runs headless anyway)
  --config FILE  the settings file (default: the executable's path with ".ini" where that
                 file exists or its folder can be written, else
                 $XDG_CONFIG_HOME/smscenter/smscenter.ini)
  --log-file FILE  every line with its time into FILE (made 0600), rotated at 4 MB with 4 old
                 files kept (FILE.1 … FILE.4); headless, in place of standard output; with the
                 window, in place of $XDG_STATE_HOME/smscenter/smscenter.log
  --to-check     list what is left to check with the gateway: rows of unknown fate (booked as
                 failed with "短信中心未得到网关的回复，短信可能已经发出", never sent again) and inbox
                 answers that may have handed out replies the centre did not take; ends with the
                 list's mark. The list is the service's: in $STATE_DIRECTORY when set, else the first
                 of the settings file's folder and /var/lib/smscenter that holds one
  --checked [MARK]  say that what --to-check listed (up to MARK, by default the last listing) was
                 checked: those items leave the list, later ones stay (also while the centre runs)
  --version      the version of the program
  --help         this text

Exit status: 0 when stopped (or when another copy already runs), 1 when the settings file or the
lock file cannot be used, 2 for a wrong command line.
)";

// The locals are built in the order they depend on each other and destroyed in reverse, so the
// status server goes before the service, and the service before the log, the submitter and the
// pool. Keep that order when adding one.
int RunHeadlessProgram(int& argc, char** argv, QString config, const QString& logFile) {
    // QCoreApplication keeps a reference to argc, which is why argc is passed by reference from
    // main and not copied into a parameter that ends sooner.
    QCoreApplication app(argc, argv);
    // The pool exists before anything else, also in a copy that the guard ends.
    smsc::store::TConnectionPools pool;

    // applicationFilePath needs the application object above.
    const QString executable = QCoreApplication::applicationFilePath();
    smsc::app::SingleInstance instance(QFileInfo(executable).fileName());
    // Tested before acquired(), because a copy already running is a normal end with status 0,
    // while any other failure to get the lock is an error with status 1.
    if (instance.state() == smsc::app::SingleInstance::State::HeldByOther) {
        std::puts("短信中心已经运行，不能同时打开多个服务！！！");
        return 0;
    }
    if (!instance.acquired()) {
        std::fprintf(stderr, "smscenter: %s\n", instance.error().toLocal8Bit().constData());
        return 1;
    }
    QCoreApplication::setApplicationName(smsc::ApplicationTitle());

    // Noted before config is filled in: afterwards a default path could not be told from one the
    // user gave, and the check below is passed that difference.
    const bool given = !config.isEmpty();
    if (!given)
        config = smsc::settings::DefaultSettingsPath(executable);
    const QString problem = smsc::settings::SettingsFileProblem(config, !given);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "smscenter: %s\n", problem.toLocal8Bit().constData());
        return 1;
    }
    // Stays null without --log-file. The log gets only a raw pointer, so this owner is declared
    // before it and outlives it.
    std::unique_ptr<smsc::LogFile> file;
    if (!logFile.isEmpty())
        file = std::make_unique<smsc::LogFile>(logFile);
    smsc::app::StdoutLog log(stdout, file.get());
    smsc::gateway::QtHttpSubmitter http;
    smsc::service::SmsService service({pool, http, log, smsc::SystemClock::instance()},
                                      smsc::settings::IniFile(config));
    // The handler holds the log by reference, which is sound because the log is declared before
    // the service and outlives it.
    service.setErrorHandler([&log](const QString& text) {
        log.logProblem(QStringLiteral("错误: ") + text, smsc::LogSink::Severity::Error);
    });
    smsc::app::StatusServer statusServer(service);
    return smsc::app::RunHeadless(service, log);
}

// Writes UTF-8 whatever the locale, and adds the newline itself.
void Say(FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", text.toUtf8().constData());
}

// The list the service writes: in its STATE_DIRECTORY when this command runs with it, else the
// first that exists of the settings file's folder and the packaged service's state folder. Empty,
// having said where it looked, when there is none: never read as an empty list.
QString FindCheckList(const QString& config) {
    // With STATE_DIRECTORY set, PathFor's answer is the only candidate, so a list of another
    // service is never picked up in its place. Unset or empty, the packaged folder is tried second
    // under the same file name: a first candidate /home/a/x.list gives /var/lib/smscenter/x.list.
    QStringList looked{smsc::cycle::CheckList::PathFor(config)};
    if (qEnvironmentVariableIsEmpty("STATE_DIRECTORY"))
        looked << QDir(QStringLiteral("/var/lib/smscenter"))
                      .filePath(QFileInfo(looked.constFirst()).fileName());
    for (const QString& path : looked)
        if (QFileInfo::exists(path))
            return path;
    Say(stderr, QStringLiteral("smscenter: 没有找到服务的待核对清单（找过：%1）。服务启动后即建立该清单；"
                               "请用--config指向服务所用的设置文件，或以STATE_DIRECTORY=服务的状态文件夹"
                               "运行本命令（软件包的服务：/var/lib/smscenter）")
                    .arg(looked.join(QStringLiteral("，"))));
    return {};
}

// --checked: the items up to the mark (by default the last that --to-check listed) are checked.
int AcknowledgeCheckList(smsc::cycle::CheckList& list, qint64 mark) {
    list.refresh();
    // A negative mark means none was given, so an explicit 0 is still taken as a mark and does not
    // fall back to the last listing.
    const qint64 upTo = mark >= 0 ? mark : list.lastListed();
    const QList<smsc::cycle::CheckItem> items = list.unchecked();
    const auto unseen = std::count_if(items.begin(), items.end(),
                                      [upTo](const smsc::cycle::CheckItem& i) { return i.seq > upTo; });
    // Without a mark the operator vouches for what was last listed, so items added since then stop
    // the whole command. With the last listing at 7 and items 5, 7 and 9, one is unseen: plain
    // --checked acknowledges nothing and returns 1, while --checked 7 passes 7 on and leaves 9 for
    // later.
    if (mark < 0 && unseen > 0) {
        Say(stderr, QStringLiteral("smscenter: 待核对清单中有%1项在上次列出之后才加入，没有确认任何一项："
                                   "请先运行smscenter --to-check查看，核对后运行它最后给出的smscenter --checked命令")
                        .arg(unseen));
        return 1;
    }
    QString error;
    const smsc::cycle::CheckedBy checked{
        QStringLiteral("命令行的用户%1").arg(smsc::cycle::CheckList::CurrentUser()), QDateTime::currentDateTime()};
    const smsc::cycle::CheckList::Acknowledged done = list.acknowledge(checked, upTo, &error);
    // An empty error means success; it decides the stream, the text and the exit status alike.
    Say(error.isEmpty() ? stdout : stderr, error.isEmpty() ? smsc::service::AcknowledgedText(checked, done) : error);
    return error.isEmpty() ? 0 : 1;
}

// --to-check and --checked: the service's list, read or acknowledged without the centre.
int RunCheckList(int& argc, char** argv, QString config, bool acknowledge, qint64 mark) {
    QCoreApplication app(argc, argv);
    // Found the same way as in the headless run, so both commands start from the same settings
    // path when --config is left out.
    if (config.isEmpty())
        config = smsc::settings::DefaultSettingsPath(QCoreApplication::applicationFilePath());
    const QString path = FindCheckList(config);
    if (path.isEmpty())
        return 1;
    smsc::cycle::CheckList list(path);
    // Branches off before the refresh below, since the acknowledgement does its own.
    if (acknowledge)
        return AcknowledgeCheckList(list, mark);
    list.refresh();
    // A list that could not be read must end here, or the summary below would report that nothing
    // is left to check.
    if (!list.lastError().isEmpty()) {
        std::fprintf(stderr, "smscenter: %s: %s\n", list.path().toUtf8().constData(),
                     list.lastError().toUtf8().constData());
        return 1;
    }
    const QList<smsc::cycle::CheckItem> items = list.unchecked();
    for (const smsc::cycle::CheckItem& item : items) {
        // One item can cover several rows; they are printed joined, as in 12,15.
        QStringList rows;
        for (qint64 sysNo : item.sysNos)
            rows << QString::number(sysNo);
        const QString what = item.inbox()
                                 ? QStringLiteral("接收短信")
                                 : QStringLiteral("SysNo %1 %2").arg(rows.join(QLatin1Char(',')), item.cells);
        // All four texts go into one arg call, which replaces the places in a single pass: a %1
        // inside a reason or a cell stays as it is. Chained calls would fill it in.
        std::printf("%s\n", QStringLiteral("%1 %2：%3（%4）")
                                .arg(smsc::LogTimeStamp(item.at), what, item.why, item.centre)
                                .toUtf8()
                                .constData());
    }
    // Taken from the items just printed, not from a fresh reading, so that an item the running
    // centre adds meanwhile is not covered by this mark.
    const qint64 shown = smsc::cycle::CheckList::MarkOf(items);
    const QString summary =
        items.isEmpty()
            ? QStringLiteral("没有待向网关核对的短信（%1）").arg(path)
            : QStringLiteral("共%1条发送结果不明的短信、%2次网关可能已交出的接收短信待向网关核对；"
                             "核对后运行smscenter --checked %3（只确认以上列出的各项）")
                  .arg(smsc::cycle::RowsIn(items))
                  .arg(smsc::cycle::InboxAnswersIn(items))
                  .arg(shown);
    std::printf("%s\n", summary.toUtf8().constData());
    // What was shown: --checked without a mark acknowledges this much and no more.
    if (!items.isEmpty()) {
        // Recorded only after the printing. A failure is reported but leaves the status at 0, as
        // the list itself was shown and the summary's command carries its mark explicitly.
        const QString error = list.listed(
            shown, {QStringLiteral("命令行的用户%1").arg(smsc::cycle::CheckList::CurrentUser()),
                   QDateTime::currentDateTime()});
        if (!error.isEmpty())
            Say(stderr, QStringLiteral("smscenter: ") + error);
    }
    // The time is invalid when no check has been recorded, and the line is then left out.
    if (list.lastChecked().at.isValid())
        std::printf("%s\n", QStringLiteral("上次核对：%1，%2")
                                .arg(smsc::LogTimeStamp(list.lastChecked().at), list.lastChecked().by)
                                .toUtf8()
                                .constData());
    return 0;
}

} // namespace

namespace {

struct CommandLine {
    // False does not promise a window: main still asks NoDisplay.
    bool headless = false;
    int checkList = 0; // 1: --to-check, 2: --checked
    // -1 stands for no mark; the parser refuses negative numbers, so it cannot come from the user.
    qint64 mark = -1;  // --checked MARK
    // Empty means the default path, worked out later because that needs the application object.
    QString config;
    QString logFile;
    // -1 lets the program go on; otherwise it is the exit status, 0 or 2.
    int exitNow = -1; // the program ends with this at once (help, version, a wrong command line)
};

// The next argument, the value of option; null when there is none.
const char* ValueOf(int& i, int argc, char** argv) {
    // Moves i onto the value so that the caller's loop does not read it again as an option. An
    // empty argument counts as missing and leaves i where it was.
    return i + 1 < argc && *argv[i + 1] ? argv[++i] : nullptr;
}

CommandLine ReadCommandLine(int argc, char** argv) {
    CommandLine c;
    // Marks the result as failed and returns a copy, so a caller can report and leave in one
    // statement.
    const auto wrong = [&c](const QByteArray& why) {
        std::fprintf(stderr, "smscenter: %s\n", why.constData());
        c.exitNow = 2;
        return c;
    };
    // Arguments are taken from left to right and the first that ends the program wins: --help
    // before an unknown option gives 0, after it 2. Of repeated or competing options the last one
    // counts.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            c.exitNow = 0;
            return c;
        } else if (arg == "--version") {
            std::printf("smscenter %s\n", SMSC_VERSION);
            c.exitNow = 0;
            return c;
        } else if (arg == "--headless") {
            c.headless = true;
        } else if (arg == "--to-check") {
            c.checkList = 1;
        } else if (arg == "--checked") {
            c.checkList = 2;
            // The mark is optional, so the next argument is taken only when it does not start with
            // a dash. In --checked --config FILE the option is left for the next round, and
            // --checked -5 ends as an unknown option -5.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                bool number = false;
                c.mark = QByteArray(argv[++i]).toLongLong(&number);
                if (!number || c.mark < 0)
                    return wrong("--checked takes the mark --to-check gave, not " + QByteArray(argv[i]));
            }
        } else if (arg == "--config" || arg == "--log-file") {
            const char* value = ValueOf(i, argc, argv);
            if (!value)
                return wrong(arg + " needs a file name");
            // The log path is made absolute now, against the folder the program was started in, so
            // a later change of working directory cannot move the log; the settings path is kept
            // as typed.
            if (arg == "--config")
                c.config = QString::fromLocal8Bit(value);
            else
                c.logFile = QFileInfo(QString::fromLocal8Bit(value)).absoluteFilePath();
        } else {
            return wrong("unknown option " + arg + " (smscenter --help lists them)");
        }
    }
    return c;
}

// Without a display that can be used the centre runs headless, and says why.
bool NoDisplay() {
    if (!smsc::gui::DisplayAvailable()) {
        std::fputs("smscenter: no display found (DISPLAY and WAYLAND_DISPLAY are not set), running headless\n",
                   stderr);
        return true;
    }
    // An empty name means there is no X11 display found to be unreachable, and the window can be
    // tried.
    if (const QString display = smsc::gui::UnreachableX11Display(); !display.isEmpty()) {
        std::fputs(QStringLiteral("smscenter: 无法打开显示器%1（X服务器不在或拒绝连接），改为无窗口运行\n")
                       .arg(display)
                       .toUtf8()
                       .constData(),
                   stderr);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationVersion(QStringLiteral(SMSC_VERSION));
    // Needs no application object, so help, the version and errors work without a display.
    const CommandLine c = ReadCommandLine(argc, argv);
    if (c.exitNow >= 0)
        return c.exitNow;
    // Comes before the display test: these commands need no window and should not print a message
    // about running headless.
    if (c.checkList)
        return RunCheckList(argc, argv, c.config, c.checkList == 2, c.mark);
    // With --headless the display is not probed at all, so no reason is printed for a choice the
    // user made.
    return c.headless || NoDisplay() ? RunHeadlessProgram(argc, argv, c.config, c.logFile)
                                     : smsc::gui::RunDesktop(argc, argv, c.config, c.logFile);
}
