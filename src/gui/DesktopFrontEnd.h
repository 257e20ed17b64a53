#pragma once

#include <QString>

namespace smsc::gui {

// True when a window can be shown: an X11 or Wayland display is named, or a Qt platform is
// chosen explicitly (offscreen, for instance).
bool DisplayAvailable();

// The program with its window, from the pool's creation to its destruction. Returns the exit
// status. config is the settings file; empty means the one beside the executable. logFile: where
// the log is kept on disk; empty means LogFile::DefaultPath().
int RunDesktop(int& argc, char** argv, QString config, const QString& logFile = {});

} // namespace smsc::gui
