#pragma once

#include <QString>

namespace smsc::app {

// Start at logon through an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<file name>.desktop
// (~/.config when XDG_CONFIG_HOME is not set). On: the entry starts the executable by its full,
// quoted path. Off: the entry stays, empty and hidden, so the desktop skips it.
class AutoStart {
public:
    AutoStart(QString executablePath, QString applicationTitle);

    QString entryPath() const;

    // Raise smsc::Error, naming the entry's path, when the entry cannot be written.
    void SetAutoStart(bool on) const;

    // The Exec= value that starts path: quoted and escaped as desktop entries want it.
    static QString ExecValue(const QString& path);

private:
    QString m_executablePath;
    QString m_title;
};

} // namespace smsc::app
