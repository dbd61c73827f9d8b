#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace zelvo {

struct AppConfig;

// The settings a tunnel configuration is built from. The builders take them as an argument and
// read nothing themselves; callers take them from the application's configuration.
struct SingboxSettings {
    QString backendDomainSuffix; // resolved locally and routed outside the tunnel
    QString adBlockDnsUrl;       // remote resolver with ad blocking on
    QString plainDnsUrl;         // remote resolver with ad blocking off
    QString geositeCnRuleSetUrl; // rule set "geosite-cn"
    QString geoipCnRuleSetUrl;   // rule set "geoip-cn"

    static SingboxSettings fromConfig(const AppConfig& config);
    // The process-wide configuration's values.
    static SingboxSettings current();
};

// Builds the complete sing-box configuration text for one set of protocol credentials: a TUN
// inbound capturing all traffic, a local mixed proxy inbound, the protocol's proxy outbound, DNS
// over an encrypted resolver reached through the tunnel, and the service's own domain and private
// addresses (and, with the China split, Chinese sites and ranges) kept outside the tunnel.
//
// Every text is written as an escaped JSON string and every port as an integer, so any credential
// yields valid JSON; the builders accept empty values and leave refusing them to sing-box.
class SingboxConfig {
public:
    // Ad blocking as passed, China split on.
    static QString getHysteriaConfig(bool adBlockEnabled, const QString& password, const QString& serverHost, int port,
                                     const SingboxSettings& settings);

    // Ad blocking always on, China split always off. The password also serves as the TUIC UUID.
    static QString getTuicConfig(const QString& password, const QString& serverHost, int port,
                                 const SingboxSettings& settings);

    // VLESS over REALITY with a uTLS fingerprint. Ad blocking as passed, China split on.
    static QString getVlessConfig(bool adBlockEnabled, const QString& publicKey, const QString& serverHost, int port,
                                  const QString& shortId, const QString& sni, const QString& uuid,
                                  const SingboxSettings& settings);

    // The "dns" member: servers, rules, final, strategy and independent_cache.
    static nlohmann::ordered_json _buildDns(bool adBlockEnabled, bool chinaSplit, const SingboxSettings& settings);

private:
    static QString _buildConfig(nlohmann::ordered_json proxyOutbound, bool adBlockEnabled, bool chinaSplit,
                                const SingboxSettings& settings);
};

} // namespace zelvo
