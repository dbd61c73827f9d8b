#include "backend/vpn/openvpn/ovpn_engine.h"

namespace zelvo {

class WindowsOpenVPNService {};

OVPNEngine::OVPNEngine() = default;
OVPNEngine::~OVPNEngine() = default;

QCoro::Task<void> OVPNEngine::initialize() {
    co_return;
}

QCoro::Task<bool> OVPNEngine::connectopenvpn(QString profile, QString password, QString userName) {
    Q_UNUSED(profile);
    Q_UNUSED(password);
    Q_UNUSED(userName);
    co_return false;
}

QCoro::Task<std::optional<WindowsVPNStatus>> OVPNEngine::getWindowsStatus() {
    co_return std::nullopt;
}

QCoro::Task<void> OVPNEngine::disconnectOpenVpn() {
    co_return;
}

QString windowsVpnStateToText(WindowsVPNState state) {
    switch (state) {
    case WindowsVPNState::disconnected:
        return QStringLiteral("WindowsVPNState.disconnected");
    case WindowsVPNState::connecting:
        return QStringLiteral("WindowsVPNState.connecting");
    case WindowsVPNState::connected:
        return QStringLiteral("WindowsVPNState.connected");
    case WindowsVPNState::disconnecting:
        return QStringLiteral("WindowsVPNState.disconnecting");
    }
    return {};
}

} // namespace zelvo
