/*
 * Test helpers for sing-box: a finder of a loopback port and a builder of a full tunnel
 * configuration, as a JSON object or as compact text. tunnelConfigObject first builds the
 * Hysteria2 proxy outbound and applies the caller's overrides to it, then wraps it in fixed log,
 * DNS, inbound, outbound, route and cache sections. tunnelConfig only serializes that object. The
 * mixedPort argument is used twice, as the mixed inbound's listen port and as the TUN inbound's
 * HTTP proxy port, so the two always agree.
 */
#pragma once

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTcpServer>

namespace zelvo::test {

// A loopback port that was free a moment ago.
inline quint16 freeLoopbackPort() {
    // Port 0 lets the system choose the port. The probe is closed before returning, so another
    // socket can take the port before the caller binds it. If listen fails, serverPort gives 0.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A tunnel configuration of the shape the client generates: TUN and "mixed" inbounds with the
// legacy sniffing fields, a Hysteria2 proxy outbound, the special "dns" and "block" outbounds
// and DNS servers given as address URLs. `proxy` replaces members of the proxy outbound.
inline QJsonObject tunnelConfigObject(quint16 mixedPort, const QString& password, const QJsonObject& proxy = {}) {
    QJsonObject outbound{{"type", "hysteria2"},
                         {"tag", "proxy"},
                         {"server", "vpn.example.test"},
                         {"server_port", 443},
                         {"up_mbps", 50},
                         {"down_mbps", 150},
                         {"password", password},
                         {"tls", QJsonObject{{"enabled", true},
                                             {"insecure", false},
                                             {"server_name", "vpn.example.test"},
                                             {"alpn", QJsonArray{"h3"}}}}};
    // Override rule: a null value removes the member, and any other value adds it or replaces it.
    // For example, {"password": null} drops the password, and {"server_port": 8443} replaces 443.
    // The default empty object changes nothing.
    for (auto it = proxy.begin(); it != proxy.end(); ++it) {
        if (it.value().isNull()) {
            outbound.remove(it.key());
        } else {
            outbound.insert(it.key(), it.value());
        }
    }
    // The "detour" values "proxy" and "direct", and the route's "final" of "proxy", refer to
    // outbound tags. Overriding the proxy's "tag" leaves those references pointing at nothing.
    const QJsonObject dns{
        {"servers", QJsonArray{QJsonObject{{"tag", "dns-remote"},
                                           {"address", "https://9.9.9.9/dns-query"},
                                           {"address_resolver", "dns-local"},
                                           {"detour", "proxy"}},
                               QJsonObject{{"tag", "dns-local"}, {"address", "local"}, {"detour", "direct"}}}},
        {"rules", QJsonArray{QJsonObject{{"domain_suffix", QJsonArray{"example.test"}}, {"server", "dns-local"}},
                             QJsonObject{{"outbound", "any"}, {"server", "dns-local"}}}},
        {"final", "dns-remote"},
        {"strategy", "prefer_ipv4"},
        {"independent_cache", true}};
    const QJsonArray inbounds{
        QJsonObject{{"type", "tun"},
                    {"tag", "tun-in"},
                    {"address", QJsonArray{"172.19.0.1/30"}},
                    {"auto_route", true},
                    {"endpoint_independent_nat", true},
                    {"interface_name", "ZelvoVPN"},
                    {"mtu", 1200},
                    {"platform", QJsonObject{{"http_proxy", QJsonObject{{"enabled", true},
                                                                        {"server", "127.0.0.1"},
                                                                        {"server_port", mixedPort}}}}},
                    {"sniff", true},
                    {"sniff_override_destination", true},
                    {"stack", "gvisor"},
                    {"strict_route", true},
                    {"domain_strategy", "prefer_ipv4"}},
        QJsonObject{{"type", "mixed"},
                    {"tag", "mixed-in"},
                    {"listen", "127.0.0.1"},
                    {"listen_port", mixedPort},
                    {"sniff", true},
                    {"sniff_override_destination", true},
                    {"users", QJsonArray{}}}};
    // The proxy outbound always comes first, followed by the fixed dns, direct and block
    // outbounds.
    const QJsonArray outbounds{outbound, QJsonObject{{"type", "dns"}, {"tag", "dns-out"}},
                               QJsonObject{{"type", "direct"}, {"tag", "direct"}},
                               QJsonObject{{"type", "block"}, {"tag", "block"}}};
    const QJsonObject route{
        {"auto_detect_interface", true},
        {"rules", QJsonArray{QJsonObject{{"protocol", "dns"}, {"outbound", "dns-out"}},
                             QJsonObject{{"domain_suffix", QJsonArray{"example.test"}}, {"outbound", "direct"}},
                             QJsonObject{{"ip_is_private", true}, {"outbound", "direct"}}}},
        {"final", "proxy"}};
    return QJsonObject{
        {"log", QJsonObject{{"level", "warn"}, {"timestamp", true}}},
        {"dns", dns},
        {"inbounds", inbounds},
        {"outbounds", outbounds},
        {"route", route},
        {"experimental", QJsonObject{{"cache_file", QJsonObject{{"enabled", true}, {"store_rdrc", true}}}}}};
}

// Compact output, so the whole configuration is one line of UTF-8 text.
inline QString tunnelConfig(quint16 mixedPort, const QString& password, const QJsonObject& proxy = {}) {
    return QString::fromUtf8(
        QJsonDocument(tunnelConfigObject(mixedPort, password, proxy)).toJson(QJsonDocument::Compact));
}

} // namespace zelvo::test
