#pragma once

#include <QString>

namespace smsc::app {

// Start at logon through an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<file name>.desktop
// (~/.config when XDG_CONFIG_HOME is not set). On: the entry starts the executable by its full,
// quoted path, with the settings file it was started with when one was named. Off: the entry
// stays, empty and hidden, so the desktop skips it.
class AutoStart {
public:
    // configPath: the --config the program was started with; empty when none was given.
    AutoStart(QString executablePath, QString applicationTitle, QString configPath = {});

    QString entryPath() const;

    // An entry exists that the desktop starts: not hidden, with a command.
    bool enabled() const;

    // Raise smsc::Error, naming the entry's path, when the entry cannot be written.
    void SetAutoStart(bool on) const;

    // The Exec= value that starts path: quoted and escaped as desktop entries want it.
    static QString ExecValue(const QString& path);

private:
    QString command() const;

    QString m_executablePath;
    QString m_title;
    QString m_configPath;
};

} // namespace smsc::app
