#pragma once

#include <QString>
#include <optional>

namespace zelvo {

// The protocols the user can choose, in this order.
enum class Protocol { vless, tuic, hysteria, openvpn, automatic };

// The controller's connection status; held only in memory.
enum class ZelvoVpnConnectionStatus { disconnected, connecting, connected, disconnecting };

// Member name: "vless", "tuic", "hysteria", "openvpn", "auto".
QString protocolMemberName(Protocol protocol);
// Persisted text form: "Protocol." + member name.
QString protocolToText(Protocol protocol);
// Parses the persisted text form; none for anything else.
std::optional<Protocol> protocolFromText(const QString& text);
// The protocol word the catalogue uses: "vless", "tuic", "hysteria_v2", "openvpn", "auto".
QString protocolCatalogueName(Protocol protocol);
// The catalogue word (any case) back to the protocol; none when unknown.
std::optional<Protocol> protocolFromCatalogueName(const QString& word);
// Shown to the user in upper case: the member name upper-cased.
QString protocolDisplayName(Protocol protocol);

// "ZelvoVpnConnectionStatus." + member name, for diagnostic logs.
QString statusToText(ZelvoVpnConnectionStatus status);

} // namespace zelvo
