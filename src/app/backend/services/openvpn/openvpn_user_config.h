#pragma once

#include <QString>

namespace zelvo {

// The OpenVPN account on one server: the credentials sent and the profile received.
struct OpenVpnUserConfig {
    QString username;
    QString password;
    QString config;        // the OpenVPN profile text as received
    bool isBase64 = false; // always false: the profile is requested as plain text

    // Text form without the password or the profile.
    QString toString() const;
};

} // namespace zelvo
