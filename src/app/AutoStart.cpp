/*
 * Writes and reads the desktop entry that starts the program at logon. SetAutoStart builds the
 * whole text anew, with the Exec value from command(), which quotes each path through ExecValue;
 * enabled() reads the same file back. Both get its place from entryPath(), which uses the
 * executable's file name but not its folder.
 */
#include "app/AutoStart.h"

#include "core/Error.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace smsc::app {

AutoStart::AutoStart(QString executablePath, QString applicationTitle, QString configPath)
    : m_executablePath(std::move(executablePath)), m_title(std::move(applicationTitle)),
      m_configPath(std::move(configPath)) {}

bool AutoStart::enabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool hidden = false;
    bool command = false;
    // When a key is repeated the last line wins, whichever group it stands in.
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("Hidden="))
            hidden = line.mid(7).trimmed() == "true";
        else if (line.startsWith("Exec="))
            command = !line.mid(5).trimmed().isEmpty();
    }
    return command && !hidden;
}

QString AutoStart::entryPath() const {
    return settings::UserConfigFolder() + QStringLiteral("/autostart/") +
           QFileInfo(m_executablePath).fileName() + QStringLiteral(".desktop");
}

QString AutoStart::ExecValue(const QString& path) {
    // Inside the quotes a backslash escapes ", `, $ and itself; the entry's own string rules then
    // double every backslash again, and a literal % is written %%.
    QString quoted;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Runs after the loop so that the backslashes added there are doubled too: a$b becomes a\$b,
    // then a\\$b, and one backslash in the path ends up as four.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString AutoStart::command() const {
    QString exec = ExecValue(m_executablePath);
    // A relative path could be resolved against another working directory at logon, so the
    // absolute one is stored.
    if (!m_configPath.isEmpty())
        exec += QStringLiteral(" --config ") + ExecValue(QFileInfo(m_configPath).absoluteFilePath());
    return exec;
}

void AutoStart::SetAutoStart(bool on) const {
    const QString path = entryPath();
    const auto fail = [&path](const QString& reason) {
        throw Error(QStringLiteral("无法写入开机启动项 %1：%2").arg(path, reason));
    };
    if (!QDir().mkpath(QFileInfo(path).path()))
        fail(QStringLiteral("无法创建目录"));

    QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + m_title +
                    QStringLiteral("\nExec=") + (on ? command() : QString()) +
                    QStringLiteral("\nTerminal=false\nHidden=") +
                    (on ? QStringLiteral("false") : QStringLiteral("true")) + QLatin1Char('\n');
    // The text goes to a temporary file that commit() renames over the entry, so a failed write
    // leaves the old entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
        fail(file.errorString());
}

} // namespace smsc::app
