#pragma once

#include <QString>

namespace smsc::gateway {

// The two ways of speaking to the gateway; the account's supplier name chooses.
enum class GatewayDialect { DefaultGateway, EnterpriseGateway };

// "Tessaro", exactly (letter case included, no trimming), selects the enterprise gateway.
inline GatewayDialect DialectForSupplier(const QString& followId) {
    return followId == QLatin1String("Tessaro") ? GatewayDialect::EnterpriseGateway
                                                : GatewayDialect::DefaultGateway;
}

} // namespace smsc::gateway
