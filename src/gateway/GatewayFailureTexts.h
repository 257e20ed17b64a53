#pragma once

#include "gateway/GatewayProxy.h"

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QString>

namespace smsc::gateway {

// Why a secure connection could not be made, in words that name the fix; Qt's own words after it.
QString TlsFailureText(const QList<QSslError>& errors, const QString& qtReason);

// A proxy that did not take the request on to the gateway: what it answered, and the fix.
QString ProxyRefusalText(const ProxyServer& proxy, int status, const QByteArray& reason);

} // namespace smsc::gateway
