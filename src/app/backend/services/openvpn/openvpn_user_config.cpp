/*
 * Builds a log line from the user name, the profile's QString size and the base64 flag.
 */
#include "backend/services/openvpn/openvpn_user_config.h"

namespace zelvo {

QString OpenVpnUserConfig::toString() const {
    return QStringLiteral("OpenVpnUserConfig(username: ") + username + QStringLiteral(", configLength: ") +
           QString::number(config.size()) + QStringLiteral(" bytes, isBase64: ") +
           (isBase64 ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')');
}

} // namespace zelvo
