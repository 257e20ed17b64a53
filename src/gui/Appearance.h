#pragma once

#include <QFont>
#include <QIcon>

namespace smsc::gui {

// The font of every window: 宋体 at 12 pixels where it is installed, else a CJK font that renders
// Chinese (the set-up installs WenQuanYi Zen Hei).
QFont WindowFont();

// The program's pictures, drawn here so that no image file has to travel with the program.
QIcon ApplicationIcon(); // the window, the tray and the desktop entry
QIcon StartIcon();       // "启动服务", and "退出软件" too
QIcon StopIcon();        // "停止服务"
QIcon TestIcon();        // "测试短信"

} // namespace smsc::gui
