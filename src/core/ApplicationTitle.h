#pragma once

#include <QString>

namespace smsc {

// The application title: window caption, error boxes and the autostart entry's name.
inline QString ApplicationTitle() {
    return QStringLiteral("Vantelo短消息中心");
}

} // namespace smsc
