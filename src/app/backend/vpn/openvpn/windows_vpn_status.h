/*
 * Holds the status values passed from the OpenVPN helper controller to its subscribers: a tunnel
 * state with a connected flag, plus the result of the system check.
 */
#pragma once

#include <QMetaType>
#include <QString>

namespace zelvo {

// Connection states of the OpenVPN tunnel, in this order.
enum class WindowsVPNState { disconnected, connecting, connected, disconnecting };

QString windowsVpnStateToText(WindowsVPNState state);

struct WindowsVPNStatus {
    WindowsVPNState state = WindowsVPNState::disconnected;
    // True only together with the connected state; every factory below sets it false.
    bool connected = false;

    static WindowsVPNStatus disconnectedStatus() { return {WindowsVPNState::disconnected, false}; }
    static WindowsVPNStatus connectingStatus() { return {WindowsVPNState::connecting, false}; }
    static WindowsVPNStatus disconnectingStatus() { return {WindowsVPNState::disconnecting, false}; }

    bool operator==(const WindowsVPNStatus&) const = default;
};

struct WindowsCheckResult {
    bool driversInstalled = false;
};

} // namespace zelvo

// Registers the status with Qt's meta-type system so it can travel in QVariant and queued signals.
Q_DECLARE_METATYPE(zelvo::WindowsVPNStatus)
