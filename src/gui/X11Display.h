#pragma once

#include <QString>

namespace smsc::gui {

// The X display the window would open (DISPLAY) when it cannot be opened: the X server is not
// there, or refuses this user. Empty when it can, when the window would not use X (Wayland, or
// another platform asked for), or when the X client library cannot be found to ask.
QString UnreachableX11Display();

} // namespace smsc::gui
