/*
 * Checks a configuration text the way sing-box does when it loads one, and fills a CheckResult
 * with deprecation warnings, the "mixed" inbounds, the log settings and at most one fatal message.
 * checkConfiguration parses the JSON, and a Checker then walks log, dns, inbounds, outbounds and
 * route, then the DNS detours. The last two come after the outbounds because they look up the
 * outbound and DNS server tags collected earlier. Every fatal condition throws Fatal, which
 * checkConfiguration catches, so only the first error is kept. report removes duplicate
 * deprecations and reads ENABLE_DEPRECATED_ variables through the injected EnvLookup.
 */
#include "config_check.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QUuid>
#include <cmath>

namespace standin {

namespace {

// sing-box's own list of deprecated features, as far as a tunnel configuration can touch them.
// Impending means: removed in the release after 1.12, so 1.12 refuses it without the variable.
const DeprecatedFeature kSpecialOutbounds{
    "legacy special outbounds",
    "1.11.0",
    "1.13.0",
    "SPECIAL_OUTBOUNDS",
    "https://sing-box.sagernet.org/migration/#migrate-legacy-special-outbounds-to-rule-actions",
    true};
// Impending, like the other features whose last field is true: report makes it fatal unless its
// variable is set to true.
const DeprecatedFeature kInboundOptions{
    "legacy inbound fields",
    "1.11.0",
    "1.13.0",
    "INBOUND_OPTIONS",
    "https://sing-box.sagernet.org/migration/#migrate-legacy-inbound-fields-to-rule-actions",
    true};
const DeprecatedFeature kDestinationOverride{
    "destination override fields in direct outbound",
    "1.11.0",
    "1.13.0",
    "DESTINATION_OVERRIDE_FIELDS",
    "https://sing-box.sagernet.org/migration/#migrate-destination-override-fields-to-route-options",
    true};
const DeprecatedFeature kWireGuardOutbound{
    "legacy wireguard outbound",
    "1.11.0",
    "1.13.0",
    "WIREGUARD_OUTBOUND",
    "https://sing-box.sagernet.org/migration/#migrate-wireguard-outbound-to-endpoint",
    true};
// Removal is due in 1.12.0 itself, yet it is still marked impending, so report handles it the same
// way as the 1.13.0 removals.
const DeprecatedFeature kTunAddressX{"legacy tun address fields",
                                     "1.10.0",
                                     "1.12.0",
                                     "TUN_ADDRESS_X",
                                     "https://sing-box.sagernet.org/migration/#tun-address-fields-are-merged",
                                     true};
const DeprecatedFeature kTunGso{"GSO option in tun",
                                "1.11.0",
                                "1.12.0",
                                "TUN_GSO",
                                "https://sing-box.sagernet.org/deprecated/#gso-option-in-tun",
                                true};
// The three features not marked impending only add a warning and never stop the check.
const DeprecatedFeature kLegacyDnsServers{"legacy DNS servers",
                                          "1.12.0",
                                          "1.14.0",
                                          "LEGACY_DNS_SERVERS",
                                          "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats",
                                          false};
const DeprecatedFeature kOutboundDnsRuleItem{
    "outbound DNS rule item",
    "1.12.0",
    "1.14.0",
    "OUTBOUND_DNS_RULE_ITEM",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver",
    false};
const DeprecatedFeature kMissingDomainResolver{
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
    "1.12.0",
    "1.14.0",
    "MISSING_DOMAIN_RESOLVER",
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver",
    false};

// Any inbound or outbound type outside these sets is a decode error that names the type.
const QSet<QString> kInboundTypes{"direct", "mixed",  "socks",    "http",      "shadowsocks", "vmess",
                                  "trojan", "naive",  "hysteria", "shadowtls", "tuic",        "hysteria2",
                                  "vless",  "anytls", "tun",      "redirect",  "tproxy"};
const QSet<QString> kOutboundTypes{"direct",      "block",     "dns",    "selector",  "urltest",  "socks", "http",
                                   "shadowsocks", "vmess",     "trojan", "wireguard", "hysteria", "vless", "shadowtls",
                                   "tuic",        "hysteria2", "tor",    "ssh",       "anytls"};

// Thrown inside the check to stop at the first fatal error, as sing-box does.
struct Fatal {
    // Complete text that ends up in CheckResult::fatal, already formatted by whoever throws.
    QString message;
};

// Built once per checkConfiguration call; its tag sets fill up as the sections are visited, so the
// order of the calls in check matters.
class Checker {
public:
    Checker(const QString& path, const EnvLookup& env, CheckResult& result)
        : m_path(path), m_env(env), m_result(result) {}

    // For path "cfg.json", where "inbounds[0]" and what "missing inbound type", the message is
    // "decode config at cfg.json: inbounds[0]: missing inbound type". An empty where drops the
    // middle part and its ": ".
    [[noreturn]] void decodeError(const QString& where, const QString& what) const {
        throw Fatal{QStringLiteral("decode config at %1: %2%3")
                        .arg(m_path, where.isEmpty() ? QString() : where + QStringLiteral(": "), what)};
    }

    void report(const DeprecatedFeature& feature) {
        // Removes duplicates by envName, so a feature found in several places gives one warning or
        // one fatal error.
        if (m_reported.contains(QLatin1String(feature.envName))) {
            return;
        }
        m_reported.insert(QLatin1String(feature.envName));
        const QString message = QStringLiteral("%1 is deprecated in sing-box %2 and will be removed in sing-box %3, "
                                               "checkout documentation for migration: %4")
                                    .arg(QLatin1String(feature.description), QLatin1String(feature.deprecatedIn),
                                         QLatin1String(feature.removedIn), QLatin1String(feature.migration));
        if (!feature.impending) {
            m_result.warnings.append(message);
            return;
        }
        const QString variable = QStringLiteral("ENABLE_DEPRECATED_") + QLatin1String(feature.envName);
        bool ok = false;
        // A value that parseGoBool rejects, or one that parses as false, leaves the feature fatal.
        const bool enabled = parseGoBool(m_env(variable), &ok);
        if (ok && enabled) {
            m_result.warnings.append(message);
            return;
        }
        // The message names the exact variable, for example ENABLE_DEPRECATED_TUN_GSO=true.
        throw Fatal{message + QStringLiteral("; to continuing using this feature, set environment variable ") +
                    variable + QStringLiteral("=true")};
    }

    // log and dns are checked before the required members are looked at, so an error there is
    // reported ahead of a missing "inbounds".
    void check(const QJsonObject& root) {
        checkLog(root.value(QStringLiteral("log")));
        checkDns(root.value(QStringLiteral("dns")));
        if (!root.contains(QStringLiteral("inbounds"))) {
            decodeError(QString(), QStringLiteral("missing required member \"inbounds\""));
        }
        if (!root.contains(QStringLiteral("outbounds"))) {
            decodeError(QString(), QStringLiteral("missing required member \"outbounds\""));
        }
        const QJsonValue inbounds = root.value(QStringLiteral("inbounds"));
        if (!inbounds.isArray()) {
            decodeError(QStringLiteral("inbounds"),
                        QStringLiteral("json: cannot unmarshal %1 into []option.Inbound").arg(typeName(inbounds)));
        }
        const QJsonValue outbounds = root.value(QStringLiteral("outbounds"));
        if (!outbounds.isArray()) {
            decodeError(QStringLiteral("outbounds"),
                        QStringLiteral("json: cannot unmarshal %1 into []option.Outbound").arg(typeName(outbounds)));
        }
        const QJsonArray inboundList = inbounds.toArray();
        // The index gives the error path and also serves as the key for an untagged inbound.
        for (qsizetype i = 0; i < inboundList.size(); ++i) {
            checkInbound(inboundList.at(i), i);
        }
        const QJsonArray outboundList = outbounds.toArray();
        for (qsizetype i = 0; i < outboundList.size(); ++i) {
            checkOutbound(outboundList.at(i), i);
        }
        // Runs after the outbounds so that "final" and rule outbounds can be matched against every
        // outbound tag.
        checkRoute(root.value(QStringLiteral("route")));
        // Runs last because DNS detours refer to outbound tags. checkDns has already made sure
        // "dns" is an object, so a plain toObject is enough here.
        checkDnsDetours(root.value(QStringLiteral("dns")));
    }

private:
    // Go-style JSON type names, used so the messages read like those of Go's decoder.
    static QString typeName(const QJsonValue& value) {
        switch (value.type()) {
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return QStringLiteral("bool");
        case QJsonValue::Double:
            return QStringLiteral("number");
        case QJsonValue::String:
            return QStringLiteral("string");
        case QJsonValue::Array:
            return QStringLiteral("array");
        case QJsonValue::Object:
            return QStringLiteral("object");
        default:
            return QStringLiteral("undefined");
        }
    }

    // A legacy field counts as used only when its value is set to something: "sniff": false, 0, ""
    // or an empty array or object does not trigger a report, and null or missing never does.
    static bool isTruthy(const QJsonValue& value) {
        switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            return value.toDouble() != 0;
        case QJsonValue::String:
            return !value.toString().isEmpty();
        case QJsonValue::Array:
            return !value.toArray().isEmpty();
        case QJsonValue::Object:
            return !value.toObject().isEmpty();
        default:
            return false;
        }
    }

    QJsonObject requireObject(const QJsonValue& value, const QString& where) const {
        if (!value.isObject()) {
            decodeError(where, QStringLiteral("json: cannot unmarshal %1 into an object").arg(typeName(value)));
        }
        return value.toObject();
    }

    // Missing or null gives an empty string. Any other non-string is a decode error with a dotted
    // path such as "inbounds[2].tag".
    QString optionalString(const QJsonObject& object, const QString& key, const QString& where) const {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull()) {
            return {};
        }
        if (!value.isString()) {
            decodeError(where + QLatin1Char('.') + key,
                        QStringLiteral("json: cannot unmarshal %1 into string").arg(typeName(value)));
        }
        return value.toString();
    }

    // Traced values: 8080 returns 8080, while 80.5 fails the floor test and 70000 fails the range
    // test. The string "80" is not a double and is refused. When the port is required, a missing
    // value or 0 is a "missing" fatal error instead of a decode error.
    int port(const QJsonObject& object, const QString& key, const QString& where, bool required) const {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull()) {
            if (required) {
                throw Fatal{QStringLiteral("create service: initialize %1: missing %2").arg(where, key)};
            }
            return 0;
        }
        // The -1 fallback makes any non-number fall outside the range as well.
        const double number = value.toDouble(-1);
        if (!value.isDouble() || number != std::floor(number) || number < 0 || number > 65535) {
            decodeError(where + QLatin1Char('.') + key,
                        QStringLiteral("json: cannot unmarshal %1 into uint16").arg(typeName(value)));
        }
        if (required && number == 0) {
            throw Fatal{QStringLiteral("create service: initialize %1: missing %2").arg(where, key)};
        }
        return int(number);
    }

    void checkLog(const QJsonValue& value) {
        if (value.isUndefined() || value.isNull()) {
            return;
        }
        const QJsonObject log = requireObject(value, QStringLiteral("log"));
        const QString level = optionalString(log, QStringLiteral("level"), QStringLiteral("log"));
        // "warning" is accepted as an alias and stored as "warn", the spelling the runner ranks.
        static const QStringList levels{"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};
        if (!level.isEmpty()) {
            if (!levels.contains(level)) {
                throw Fatal{QStringLiteral("create service: parse log level: not a valid log level: %1").arg(level)};
            }
            m_result.logLevel = level == QStringLiteral("warning") ? QStringLiteral("warn") : level;
        }
        // toBool gives false for a missing or non-bool value, so these fields never cause errors.
        m_result.logTimestamp = log.value(QStringLiteral("timestamp")).toBool();
        m_result.logDisabled = log.value(QStringLiteral("disabled")).toBool();
    }

    void checkDns(const QJsonValue& value) {
        if (value.isUndefined() || value.isNull()) {
            return;
        }
        const QJsonObject dns = requireObject(value, QStringLiteral("dns"));
        // toArray returns an empty array for a missing or non-array value, so such a "servers"
        // member is skipped without error.
        const QJsonArray servers = dns.value(QStringLiteral("servers")).toArray();
        for (qsizetype i = 0; i < servers.size(); ++i) {
            const QString where = QStringLiteral("dns.servers[%1]").arg(i);
            const QJsonObject server = requireObject(servers.at(i), where);
            // A server given by "address" (no "type") is the format that 1.12 replaced.
            if (!server.contains(QStringLiteral("type"))) {
                // A legacy server without an address is a decode error, raised before the
                // deprecation is reported.
                if (optionalString(server, QStringLiteral("address"), where).isEmpty()) {
                    decodeError(where, QStringLiteral("missing address"));
                }
                report(kLegacyDnsServers);
            }
            // These tags are what "address_resolver" and "final" are checked against later.
            const QString tag = optionalString(server, QStringLiteral("tag"), where);
            if (!tag.isEmpty()) {
                m_dnsServerTags.insert(tag);
            }
        }
        const QJsonArray rules = dns.value(QStringLiteral("rules")).toArray();
        for (qsizetype i = 0; i < rules.size(); ++i) {
            const QJsonObject rule = requireObject(rules.at(i), QStringLiteral("dns.rules[%1]").arg(i));
            // The presence of the key alone triggers the report, whatever its value.
            if (rule.contains(QStringLiteral("outbound"))) {
                report(kOutboundDnsRuleItem);
            }
        }
    }

    void checkDnsDetours(const QJsonValue& value) {
        const QJsonObject dns = value.toObject();
        const QJsonArray servers = dns.value(QStringLiteral("servers")).toArray();
        for (qsizetype i = 0; i < servers.size(); ++i) {
            const QJsonObject server = servers.at(i).toObject();
            const QString detour = server.value(QStringLiteral("detour")).toString();
            // The lookup includes the index keys of untagged outbounds, so a detour "0" matches an
            // untagged first outbound.
            if (!detour.isEmpty() && !m_outboundTags.contains(detour)) {
                throw Fatal{QStringLiteral("create service: initialize DNS server[%1]: outbound detour not found: %2")
                                .arg(i)
                                .arg(detour)};
            }
            const QString resolver = server.value(QStringLiteral("address_resolver")).toString();
            if (!resolver.isEmpty() && !m_dnsServerTags.contains(resolver)) {
                throw Fatal{QStringLiteral("create service: initialize DNS server[%1]: address resolver not found: %2")
                                .arg(i)
                                .arg(resolver)};
            }
        }
        const QString final = dns.value(QStringLiteral("final")).toString();
        // "final" has to name a DNS server tag, not an outbound.
        if (!final.isEmpty() && !m_dnsServerTags.contains(final)) {
            throw Fatal{
                QStringLiteral("create service: initialize DNS router: default DNS server not found: %1").arg(final)};
        }
    }

    void checkInbound(const QJsonValue& value, qsizetype index) {
        const QString where = QStringLiteral("inbounds[%1]").arg(index);
        const QJsonObject inbound = requireObject(value, where);
        const QString type = optionalString(inbound, QStringLiteral("type"), where);
        if (type.isEmpty()) {
            decodeError(where, QStringLiteral("missing inbound type"));
        }
        if (!kInboundTypes.contains(type)) {
            decodeError(where, QStringLiteral("unknown inbound type: %1").arg(type));
        }
        const QString tag = optionalString(inbound, QStringLiteral("tag"), where);
        // An untagged inbound is keyed by its index: an untagged inbounds[1] takes "1", so a later
        // inbound tagged "1" counts as a duplicate.
        const QString key = tag.isEmpty() ? QString::number(index) : tag;
        if (m_inboundTags.contains(key)) {
            decodeError(QString(), QStringLiteral("duplicate inbound tag: %1").arg(key));
        }
        m_inboundTags.insert(key);
        // Only tun inbounds are checked for the legacy address fields and gso, and they skip the
        // listen checks.
        if (type == QStringLiteral("tun")) {
            static const QStringList legacyAddress{"inet4_address",
                                                   "inet6_address",
                                                   "inet4_route_address",
                                                   "inet6_route_address",
                                                   "inet4_route_exclude_address",
                                                   "inet6_route_exclude_address"};
            for (const QString& field : legacyAddress) {
                if (inbound.contains(field)) {
                    report(kTunAddressX);
                }
            }
            if (isTruthy(inbound.value(QStringLiteral("gso")))) {
                report(kTunGso);
            }
        } else {
            const QJsonValue listen = inbound.value(QStringLiteral("listen"));
            // "listen" has to be an IP literal that QHostAddress accepts, so a host name such as
            // "localhost" is a decode error.
            if (!listen.isUndefined() && !listen.isNull() &&
                (!listen.isString() || QHostAddress(listen.toString()).isNull())) {
                decodeError(where + QStringLiteral(".listen"), QStringLiteral("not a valid IP address"));
            }
            const int listenPort = port(inbound, QStringLiteral("listen_port"), where, false);
            if (type == QStringLiteral("mixed")) {
                // The tag may be empty, and listen is empty when the member is absent. Both are
                // passed on to the runner as they are.
                m_result.mixedInbounds.append(MixedInbound{tag, listen.toString(), listenPort});
            }
        }
        // These legacy fields are checked on every inbound type, tun included.
        static const QStringList legacyInboundFields{"sniff", "sniff_override_destination", "sniff_timeout",
                                                     "domain_strategy", "udp_disable_domain_unmapping"};
        for (const QString& field : legacyInboundFields) {
            if (isTruthy(inbound.value(field))) {
                report(kInboundOptions);
            }
        }
    }

    void checkOutbound(const QJsonValue& value, qsizetype index) {
        const QString where = QStringLiteral("outbounds[%1]").arg(index);
        const QJsonObject outbound = requireObject(value, where);
        const QString type = optionalString(outbound, QStringLiteral("type"), where);
        if (type.isEmpty()) {
            decodeError(where, QStringLiteral("missing outbound type"));
        }
        if (!kOutboundTypes.contains(type)) {
            decodeError(where, QStringLiteral("unknown outbound type: %1").arg(type));
        }
        const QString tag = optionalString(outbound, QStringLiteral("tag"), where);
        const QString key = tag.isEmpty() ? QString::number(index) : tag;
        if (m_outboundTags.contains(key)) {
            decodeError(QString(), QStringLiteral("duplicate outbound/endpoint tag: %1").arg(key));
        }
        m_outboundTags.insert(key);

        // Only block and dns count as special outbounds here. wireguard and direct have their own
        // features.
        if (type == QStringLiteral("block") || type == QStringLiteral("dns")) {
            report(kSpecialOutbounds);
        } else if (type == QStringLiteral("wireguard")) {
            report(kWireGuardOutbound);
        } else if (type == QStringLiteral("direct")) {
            if (outbound.contains(QStringLiteral("override_address")) ||
                outbound.contains(QStringLiteral("override_port"))) {
                report(kDestinationOverride);
            }
        }

        // Errors from the create stage use the singular "outbound[i]", while decode errors use
        // "outbounds[i]".
        const QString init = QStringLiteral("outbound[%1]").arg(index);
        if (type == QStringLiteral("hysteria2") || type == QStringLiteral("tuic") || type == QStringLiteral("vless")) {
            const QString server = optionalString(outbound, QStringLiteral("server"), where);
            if (server.trimmed().isEmpty()) {
                throw Fatal{QStringLiteral("create service: initialize %1: missing server address").arg(init)};
            }
            port(outbound, QStringLiteral("server_port"), init, true);
            // A server that is not an IP literal needs a resolver. If the outbound has none, the
            // need is recorded and settled in checkRoute.
            if (QHostAddress(server).isNull() && !outbound.contains(QStringLiteral("domain_resolver"))) {
                m_needsDomainResolver = true;
            }
        }
        if (type == QStringLiteral("hysteria2")) {
            if (optionalString(outbound, QStringLiteral("password"), where).isEmpty()) {
                throw Fatal{QStringLiteral("create service: initialize %1: missing password").arg(init)};
            }
        } else if (type == QStringLiteral("tuic") || type == QStringLiteral("vless")) {
            const QString uuid = optionalString(outbound, QStringLiteral("uuid"), where);
            if (uuid.isEmpty()) {
                throw Fatal{QStringLiteral("create service: initialize %1: missing uuid").arg(init)};
            }
            // QUuid::fromString gives a null UUID for text it cannot parse, and that is reported
            // as an invalid format.
            if (QUuid::fromString(uuid).isNull()) {
                throw Fatal{QStringLiteral("create service: initialize %1: parse uuid: invalid UUID format").arg(init)};
            }
            if (type == QStringLiteral("tuic")) {
                // For tuic the password is only type-checked and may be empty.
                optionalString(outbound, QStringLiteral("password"), where);
            }
        }
    }

    void checkRoute(const QJsonValue& value) {
        if (value.isUndefined() || value.isNull()) {
            return;
        }
        const QJsonObject route = requireObject(value, QStringLiteral("route"));
        const QString final = optionalString(route, QStringLiteral("final"), QStringLiteral("route"));
        // "final" has to match an outbound tag or the index key of an untagged outbound.
        if (!final.isEmpty() && !m_outboundTags.contains(final)) {
            throw Fatal{QStringLiteral("create service: initialize router: default outbound not found: %1").arg(final)};
        }
        const QJsonArray rules = route.value(QStringLiteral("rules")).toArray();
        for (qsizetype i = 0; i < rules.size(); ++i) {
            const QJsonObject rule = requireObject(rules.at(i), QStringLiteral("route.rules[%1]").arg(i));
            const QString outbound = rule.value(QStringLiteral("outbound")).toString();
            if (!outbound.isEmpty() && !m_outboundTags.contains(outbound)) {
                throw Fatal{QStringLiteral("create service: initialize router: route.rules[%1]: outbound not found: %2")
                                .arg(i)
                                .arg(outbound)};
            }
        }
        // The deprecation is reported only if some outbound needed a resolver and the route
        // supplies no default.
        if (m_needsDomainResolver && !route.contains(QStringLiteral("default_domain_resolver"))) {
            report(kMissingDomainResolver);
        }
    }

    QString m_path;
    // Holds a reference: the EnvLookup has to outlive the Checker, which checkConfiguration
    // ensures by keeping both on its stack.
    const EnvLookup& m_env;
    CheckResult& m_result;
    // Holds envNames, not descriptions, so the check for duplicates matches the variable names.
    QSet<QString> m_reported;
    QSet<QString> m_inboundTags;
    // Holds both tags and the index keys of untagged outbounds. checkRoute and checkDnsDetours
    // look names up here.
    QSet<QString> m_outboundTags;
    QSet<QString> m_dnsServerTags;
    // Set by checkOutbound and read only by checkRoute.
    bool m_needsDomainResolver = false;
};

} // namespace

// Only the twelve listed spellings parse. "yes", " true" and an empty value give false with *ok
// set to false.
bool parseGoBool(const QString& value, bool* ok) {
    static const QStringList yes{"1", "t", "T", "TRUE", "true", "True"};
    static const QStringList no{"0", "f", "F", "FALSE", "false", "False"};
    *ok = true;
    if (yes.contains(value)) {
        return true;
    }
    if (no.contains(value)) {
        return false;
    }
    *ok = false;
    return false;
}

CheckResult checkConfiguration(const QByteArray& text, const QString& path, const EnvLookup& env) {
    CheckResult result;
    QJsonParseError error{};
    // Parsed before the try block, and a failure is reported through the checker so that it gets
    // the same "decode config at" format.
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    try {
        Checker checker(path, env, result);
        if (error.error != QJsonParseError::NoError) {
            // Example: a missing brace gives "decode config at cfg.json: <Qt error text> at offset
            // 57".
            checker.decodeError(QString(),
                                QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
        }
        if (!document.isObject()) {
            checker.decodeError(QString(),
                                QStringLiteral("json: cannot unmarshal array into Go value of type option._Options"));
        }
        checker.check(document.object());
    } catch (const Fatal& fatal) {
        // Warnings and log settings collected before the error stay in result, but callers treat a
        // non-empty fatal as the outcome.
        result.fatal = fatal.message;
    }
    return result;
}

} // namespace standin
