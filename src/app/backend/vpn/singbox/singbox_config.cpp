/*
 * Builds the complete sing-box configuration text from one protocol's credentials and a
 * SingboxSettings value. Each public builder makes an outbound tagged "proxy" and passes it to
 * _buildConfig, which adds the log, dns (from _buildDns), inbounds, outbounds, route and
 * experimental sections and prints the result. The sections are linked only by tag strings:
 * "proxy", "direct", "dns-out", "dns-local" and the "geosite-cn"/"geoip-cn" rule sets. Those tags
 * must match wherever they appear. Because ordered_json is used, members are printed in the order
 * they were inserted.
 */
#include "backend/vpn/singbox/singbox_config.h"

#include "platform/config.h"

namespace zelvo {

using Json = nlohmann::ordered_json;

namespace {

// Fixed values of the tunnel.
constexpr const char* kTunAddress = "172.19.0.1/30";
constexpr const char* kInterfaceName = "ZelvoVPN";
constexpr int kTunMtu = 1200;
constexpr const char* kLocalProxyHost = "127.0.0.1";
// The mixed inbound listens on this host and port, and the TUN inbound's platform HTTP proxy
// points at the same pair, so both inbounds must read the same constants.
constexpr int kLocalProxyPort = 2080;
constexpr int kHysteriaUpMbps = 50;
constexpr int kHysteriaDownMbps = 150;

// Converts to a UTF-8 std::string, which is how every QString value reaches the JSON tree.
std::string text(const QString& value) {
    return value.toStdString();
}

Json tunInbound() {
    return Json{
        {"type", "tun"},
        {"tag", "tun-in"},
        {"address", Json::array({kTunAddress})},
        {"auto_route", true},
        {"endpoint_independent_nat", true},
        {"interface_name", kInterfaceName},
        {"mtu", kTunMtu},
        {"platform",
         Json{{"http_proxy", Json{{"enabled", true}, {"server", kLocalProxyHost}, {"server_port", kLocalProxyPort}}}}},
        {"sniff", true},
        {"sniff_override_destination", true},
        {"stack", "gvisor"},
        {"strict_route", true},
        {"domain_strategy", "prefer_ipv4"},
    };
}

Json mixedInbound() {
    return Json{
        {"type", "mixed"},
        {"tag", "mixed-in"},
        {"listen", kLocalProxyHost},
        {"listen_port", kLocalProxyPort},
        {"sniff", true},
        {"sniff_override_destination", true},
        {"users", Json::array()},
    };
}

// download_detour "proxy" fetches each remote rule set through the proxy outbound, so a rule set
// is only usable once the tunnel's own outbound can connect.
Json ruleSet(const char* tag, const QString& url) {
    return Json{
        {"tag", tag}, {"type", "remote"}, {"format", "binary"}, {"url", text(url)}, {"download_detour", "proxy"},
    };
}

// Adds rules in a fixed order: DNS, the backend suffix, the two China sets, then private
// addresses. With chinaSplit false this yields three rules and no rule_set member; with it true,
// five rules plus the two sets the rules refer to.
Json route(bool chinaSplit, const SingboxSettings& settings) {
    Json result = Json::object();
    result["auto_detect_interface"] = true;
    if (chinaSplit) {
        result["rule_set"] = Json::array({
            ruleSet("geosite-cn", settings.geositeCnRuleSetUrl),
            ruleSet("geoip-cn", settings.geoipCnRuleSetUrl),
        });
    }
    Json rules = Json::array();
    rules.push_back(Json{{"protocol", "dns"}, {"outbound", "dns-out"}});
    rules.push_back(Json{{"domain_suffix", Json::array({text(settings.backendDomainSuffix)})}, {"outbound", "direct"}});
    if (chinaSplit) {
        rules.push_back(Json{{"rule_set", "geoip-cn"}, {"outbound", "direct"}});
        rules.push_back(Json{{"rule_set", "geosite-cn"}, {"outbound", "direct"}});
    }
    rules.push_back(Json{{"ip_is_private", true}, {"outbound", "direct"}});
    result["rules"] = std::move(rules);
    // Traffic that matches no rule leaves through the protocol's outbound.
    result["final"] = "proxy";
    return result;
}

} // namespace

// Aggregate initialisation follows the field order of SingboxSettings, so reordering those fields
// would silently swap URLs here.
SingboxSettings SingboxSettings::fromConfig(const AppConfig& config) {
    return SingboxSettings{
        config.backendDomainSuffix, config.adBlockDnsUrl,     config.plainDnsUrl,
        config.geositeCnRuleSetUrl, config.geoipCnRuleSetUrl,
    };
}

SingboxSettings SingboxSettings::current() {
    return fromConfig(config());
}

// The remote server uses the ad-blocking or the plain URL depending on the flag. Its own host name
// is resolved through dns-local ("address_resolver"), and its queries travel through the proxy.
// Backend names, China names (with the split) and the outbounds' own look-ups go to dns-local; any
// other query falls to dns-remote.
Json SingboxConfig::_buildDns(bool adBlockEnabled, bool chinaSplit, const SingboxSettings& settings) {
    Json rules = Json::array();
    rules.push_back(
        Json{{"domain_suffix", Json::array({text(settings.backendDomainSuffix)})}, {"server", "dns-local"}});
    if (chinaSplit) {
        rules.push_back(Json{{"rule_set", "geosite-cn"}, {"server", "dns-local"}});
    }
    // Look-ups the outbounds make for themselves (the proxy server's own name) stay local.
    rules.push_back(Json{{"outbound", "any"}, {"server", "dns-local"}});

    return Json{
        {"servers", Json::array({
                        Json{{"tag", "dns-remote"},
                             {"address", text(adBlockEnabled ? settings.adBlockDnsUrl : settings.plainDnsUrl)},
                             {"address_resolver", "dns-local"},
                             {"detour", "proxy"}},
                        Json{{"tag", "dns-local"}, {"address", "local"}, {"detour", "direct"}},
                    })},
        {"rules", std::move(rules)},
        {"final", "dns-remote"},
        {"strategy", "prefer_ipv4"},
        {"independent_cache", true},
    };
}

// proxyOutbound must carry the tag "proxy", because the route's final, dns-remote's detour and the
// rule-set downloads all name it. It is placed first in the outbounds, ahead of the fixed dns,
// direct and block outbounds.
QString SingboxConfig::_buildConfig(Json proxyOutbound, bool adBlockEnabled, bool chinaSplit,
                                    const SingboxSettings& settings) {
    Json config = Json::object();
    config["log"] = Json{{"level", "warn"}, {"timestamp", true}};
    config["dns"] = _buildDns(adBlockEnabled, chinaSplit, settings);
    config["inbounds"] = Json::array({tunInbound(), mixedInbound()});
    config["outbounds"] = Json::array({
        std::move(proxyOutbound),
        Json{{"type", "dns"}, {"tag", "dns-out"}},
        Json{{"type", "direct"}, {"tag", "direct"}},
        Json{{"type", "block"}, {"tag", "block"}},
    });
    config["route"] = route(chinaSplit, settings);
    config["experimental"] = Json{{"cache_file", Json{{"enabled", true}, {"store_rdrc", true}}}};
    // Non-ASCII text is kept as UTF-8; quotes, backslashes and control characters are escaped.
    return QString::fromStdString(config.dump(4, ' ', false, Json::error_handler_t::replace));
}

// Upload and download bandwidth come from fixed constants, and the TLS server name is the server
// host itself, so the certificate must be valid for the host the connection dials.
QString SingboxConfig::getHysteriaConfig(bool adBlockEnabled, const QString& password, const QString& serverHost,
                                         int port, const SingboxSettings& settings) {
    Json outbound{
        {"type", "hysteria2"},
        {"tag", "proxy"},
        {"server", text(serverHost)},
        {"server_port", port},
        {"up_mbps", kHysteriaUpMbps},
        {"down_mbps", kHysteriaDownMbps},
        {"password", text(password)},
        {"tls",
         Json{
             {"enabled", true}, {"insecure", false}, {"server_name", text(serverHost)}, {"alpn", Json::array({"h3"})}}},
    };
    // The China split is always on for Hysteria2, whatever the caller passes for ad blocking.
    return _buildConfig(std::move(outbound), adBlockEnabled, true, settings);
}

QString SingboxConfig::getTuicConfig(const QString& password, const QString& serverHost, int port,
                                     const SingboxSettings& settings) {
    Json outbound{
        {"type", "tuic"},
        {"tag", "proxy"},
        {"server", text(serverHost)},
        {"server_port", port},
        // The TUIC password is itself a UUID and serves as both.
        {"uuid", text(password)},
        {"congestion_control", "bbr"},
        {"udp_relay_mode", "native"},
        {"zero_rtt_handshake", false},
        {"password", text(password)},
        {"tls",
         Json{
             {"enabled", true}, {"insecure", false}, {"server_name", text(serverHost)}, {"alpn", Json::array({"h3"})}}},
    };
    // Both flags are fixed here: ad blocking on, China split off, so TUIC traffic to Chinese
    // addresses goes through the proxy.
    return _buildConfig(std::move(outbound), true, false, settings);
}

QString SingboxConfig::getVlessConfig(bool adBlockEnabled, const QString& publicKey, const QString& serverHost,
                                      int port, const QString& shortId, const QString& sni, const QString& uuid,
                                      const SingboxSettings& settings) {
    // Unlike the other two builders, the TLS server name comes from sni rather than serverHost.
    // The REALITY public key and short id are copied as given.
    Json outbound{
        {"type", "vless"},
        {"tag", "proxy"},
        {"server", text(serverHost)},
        {"server_port", port},
        {"uuid", text(uuid)},
        {"flow", "xtls-rprx-vision"},
        {"tls",
         Json{{"enabled", true},
              {"server_name", text(sni)},
              {"insecure", false},
              {"utls", Json{{"enabled", true}, {"fingerprint", "chrome"}}},
              {"reality", Json{{"enabled", true}, {"public_key", text(publicKey)}, {"short_id", text(shortId)}}}}},
    };
    return _buildConfig(std::move(outbound), adBlockEnabled, true, settings);
}

} // namespace zelvo
