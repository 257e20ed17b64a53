#pragma once

#include <QIcon>

namespace smsc::gui {

// The program's pictures, drawn here so that no image file has to travel with the program.
QIcon ApplicationIcon(); // the window, the tray and the desktop entry
QIcon StartIcon();       // "启动服务", and "退出软件" too
QIcon StopIcon();        // "停止服务"
QIcon TestIcon();        // "测试短信"

} // namespace smsc::gui
