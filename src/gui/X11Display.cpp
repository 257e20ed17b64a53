#include "gui/X11Display.h"

#include <dlfcn.h>

namespace smsc::gui {

QString UnreachableX11Display() {
    const QString display = qEnvironmentVariable("DISPLAY");
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (display.isEmpty() || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb"))))
        return {};
    // The library the window's platform plugin uses itself, asked before the window exists: the
    // plugin ends the process when it cannot connect.
    void* xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!xcb)
        return {};
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool reachable = true;
    if (connect && hasError && disconnect) {
        void* connection = connect(nullptr, nullptr);
        reachable = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    ::dlclose(xcb);
    return reachable ? QString() : display;
}

} // namespace smsc::gui
