/*
 * Drives OpenVPN connections through a WindowsOpenVPNService that is created on first use.
 * connectopenvpn initializes the service, saves the profile to a file and connects with that
 * file's path. The status and disconnect calls do nothing until a service exists. Methods that
 * suspend keep a QPointer to the engine, so a destroyed engine ends the call instead of being
 * used. Connect and disconnect errors are logged, and connectopenvpn reports them as false.
 */
#include "backend/vpn/openvpn/ovpn_engine.h"

#include "backend/vpn/openvpn/windows_openvpn_service.h"
#include "platform/app_error.h"
#include "platform/log.h"

#include <QPointer>

namespace zelvo {

OVPNEngine::OVPNEngine() = default;
OVPNEngine::~OVPNEngine() = default;

QCoro::Task<void> OVPNEngine::initialize() {
    // The service is made once and reused; a later initialize only reruns its initialization.
    if (!service) {
        service = std::make_unique<WindowsOpenVPNService>();
    }
    QPointer<OVPNEngine> self(this);
    const bool ok = co_await service->initialize();
    if (self && !ok) {
        debugLog(QStringLiteral("Failed to initialize Windows OpenVPN service"));
    }
}

QCoro::Task<bool> OVPNEngine::connectopenvpn(QString profile, QString password, QString userName) {
    QPointer<OVPNEngine> self(this);
    try {
        co_await initialize();
        // Stops if the engine was destroyed during initialize. A failed initialization alone does
        // not stop the connect.
        if (!self || !service) {
            co_return false;
        }
        const std::optional<QString> path = service->saveConfigContent(profile);
        if (!path) {
            debugLog(QStringLiteral("Failed to save config file"));
            co_return false;
        }
        co_return co_await service->connect(*path, password, userName);
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("VPN Connection Error: ") + errorText(e));
        co_return false;
    }
}

QCoro::Task<std::optional<WindowsVPNStatus>> OVPNEngine::getWindowsStatus() {
    if (!service) {
        co_return std::nullopt;
    }
    co_return co_await service->getStatus();
}

QCoro::Task<void> OVPNEngine::disconnectOpenVpn() {
    if (!service) {
        co_return;
    }
    try {
        co_await service->disconnect();
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("VPN Disconnection Error: ") + errorText(e));
    }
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
    // Reached only for a value outside the four enumerators; the caller then gets an empty string.
    return {};
}

} // namespace zelvo
