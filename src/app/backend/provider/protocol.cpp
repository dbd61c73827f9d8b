/*
 * Maps Protocol values to and from three text forms through one table: the member name, the
 * persisted "Protocol.<member>" form and the catalogue word; each lookup scans the table in order
 * and takes the first match.
 */
#include "backend/provider/protocol.h"

namespace zelvo {

namespace {
struct ProtocolInfo {
    Protocol protocol;
    const char* member;
    const char* catalogue;
};
// Only hysteria has a catalogue word that differs from its member name ("hysteria_v2"); automatic
// is "auto" in both columns.
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::vless, "vless", "vless"},
    {Protocol::tuic, "tuic", "tuic"},
    {Protocol::hysteria, "hysteria", "hysteria_v2"},
    {Protocol::openvpn, "openvpn", "openvpn"},
    {Protocol::automatic, "auto", "auto"},
};
} // namespace

QString protocolMemberName(Protocol protocol) {
    for (const auto& info : kProtocols) {
        if (info.protocol == protocol) {
            return QString::fromLatin1(info.member);
        }
    }
    // A value absent from the table gives empty text, so protocolToText then gives "Protocol."
    // alone.
    return {};
}

QString protocolToText(Protocol protocol) {
    return QStringLiteral("Protocol.") + protocolMemberName(protocol);
}

std::optional<Protocol> protocolFromText(const QString& text) {
    for (const auto& info : kProtocols) {
        // Matched exactly, case included: "Protocol.vless" parses but "protocol.VLESS" does not.
        if (text == QStringLiteral("Protocol.") + QLatin1String(info.member)) {
            return info.protocol;
        }
    }
    return std::nullopt;
}

QString protocolCatalogueName(Protocol protocol) {
    for (const auto& info : kProtocols) {
        if (info.protocol == protocol) {
            return QString::fromLatin1(info.catalogue);
        }
    }
    return {};
}

std::optional<Protocol> protocolFromCatalogueName(const QString& word) {
    // Only the input is lower-cased; the table's words are already lower case, so "HYSTERIA_V2"
    // gives hysteria.
    const QString lower = word.toLower();
    for (const auto& info : kProtocols) {
        if (lower == QLatin1String(info.catalogue)) {
            return info.protocol;
        }
    }
    return std::nullopt;
}

QString protocolDisplayName(Protocol protocol) {
    // Upper-cases the member name, not the catalogue word: hysteria shows as "HYSTERIA", automatic
    // as "AUTO".
    return protocolMemberName(protocol).toUpper();
}

QString statusToText(ZelvoVpnConnectionStatus status) {
    switch (status) {
    case ZelvoVpnConnectionStatus::disconnected:
        return QStringLiteral("ZelvoVpnConnectionStatus.disconnected");
    case ZelvoVpnConnectionStatus::connecting:
        return QStringLiteral("ZelvoVpnConnectionStatus.connecting");
    case ZelvoVpnConnectionStatus::connected:
        return QStringLiteral("ZelvoVpnConnectionStatus.connected");
    case ZelvoVpnConnectionStatus::disconnecting:
        return QStringLiteral("ZelvoVpnConnectionStatus.disconnecting");
    }
    return {};
}

} // namespace zelvo
