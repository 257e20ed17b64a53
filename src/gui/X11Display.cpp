#include "gui/X11Display.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace smsc::gui {

namespace {
void* heldConnection = nullptr; // kept reachable, never closed: see below
} // namespace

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
    if (!connect || !hasError || !disconnect) {
        ::dlclose(xcb);
        return {};
    }
    // An X server resets itself when its last client leaves and refuses connections for that
    // moment: a few tries a quarter of a second apart. The connection that answered stays open
    // (and the library loaded) for the life of the process, so that this probe leaving never
    // makes the server reset under the window's own connection a moment later.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        void* connection = connect(nullptr, nullptr);
        if (connection && hasError(connection) == 0) {
            heldConnection = connection;
            return {};
        }
        if (connection)
            disconnect(connection);
    }
    ::dlclose(xcb);
    return display;
}

} // namespace smsc::gui
