#pragma once

#include "backend/vpn/openvpn/windows_vpn_status.h"

#include <QCoroTask>
#include <QObject>
#include <memory>
#include <optional>

namespace zelvo {

class WindowsOpenVPNService;

// The facade the connection controller calls for OpenVPN. Each engine creates its own helper
// controller on its first initialize.
class OVPNEngine : public QObject {
    Q_OBJECT
public:
    OVPNEngine();
    ~OVPNEngine() override;

    QCoro::Task<void> initialize();
    QCoro::Task<bool> connectopenvpn(QString profile, QString password, QString userName);
    // None while the helper controller does not exist yet.
    QCoro::Task<std::optional<WindowsVPNStatus>> getWindowsStatus();
    QCoro::Task<void> disconnectOpenVpn();

    // The status stream: present once the helper controller exists. Subscribers connect to
    // WindowsOpenVPNService::statusChanged through it.
    WindowsOpenVPNService* windowsStatusStream() const { return service.get(); }

    std::unique_ptr<WindowsOpenVPNService> service;
};

} // namespace zelvo
