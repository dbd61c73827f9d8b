#pragma once

#include "backend/models/device_model.h"
#include "backend/models/plan_model.h"
#include "backend/models/server.h"
#include "backend/models/user_model.h"
#include "backend/provider/protocol.h"
#include "backend/vpn/openvpn/windows_vpn_status.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QWidget;

namespace zelvo {

class NetworkSingbox;
class OVPNEngine;

// The one connection controller: connection status, the server catalogue, the user's selection of
// server and protocol, the user's flags and the account data. Its operations are split over
// several files by concern (vpn_provider_*.cpp).
class VpnProvider : public QObject {
    Q_OBJECT
public:
    VpnProvider();
    ~VpnProvider() override;

    // ---- state and lifecycle (vpn_provider.cpp) ----
    void init();
    QCoro::Task<void> restoreConnectionStateFromNative();
    QCoro::Task<void> _ensureConnectTimeExists();
    QCoro::Task<bool> isKillSwitchEnabled();
    QCoro::Task<void> loadChinaSplit();
    QCoro::Task<void> toggleChinaSplit();
    QCoro::Task<void> autoC();
    QCoro::Task<void> toggleVpn();
    void stopMonitor();

    // The two status listeners.
    void _onSingboxStatus(const QString& status, bool connected);
    void _onOpenVpnStatus(const WindowsVPNStatus& status);

    // "connectTime" text for a local date-time: yyyy-MM-dd HH:mm:ss.zzz plus microseconds when
    // they are not zero.
    static QString formatConnectTime(const QDateTime& time);
    static QDateTime parseConnectTime(const QString& text);

    // ---- server catalogue (vpn_provider_catalog.cpp) ----
    QCoro::Task<void> getLocations();
    QCoro::Task<void> getLocationsCacheFirst();
    QCoro::Task<bool> _loadServersFromCache();

    // ---- selection (vpn_provider_selection.cpp) ----
    QCoro::Task<void> loadSelectedServer();
    void _validateServerForProtocol();
    void _autoSelectServerForProtocol(const QString& name);
    QCoro::Task<void> _saveSelectedServer();
    std::optional<QString> getRequiredServerDomain();
    QCoro::Task<void> _selectRandomServer();
    // `context` is the calling screen (the banner is shown over it); may be null.
    QCoro::Task<void> changeServer(qint64 serverId, QWidget* context = nullptr);
    QCoro::Task<void> changeProtocol(Protocol protocol);
    void selectAutoMode();
    std::optional<Server> getSelectedServer() const;

    // ---- proxy connect sequence (vpn_provider_proxy.cpp) ----
    QCoro::Task<void> connectHysteriaVlessTuic();
    QCoro::Task<void> disconnectHysteriaVlessTuic();

    // ---- OpenVPN connect sequence (vpn_provider_openvpn.cpp) ----
    QCoro::Task<void> connectOpenVpn(QString address);
    QCoro::Task<void> disconnectOpenVpn();

    // ---- account data (vpn_provider_account.cpp) ----
    QCoro::Task<void> getUser();
    QCoro::Task<void> getPremium();
    QCoro::Task<void> getDevices();
    QCoro::Task<void> getPlans();
    QCoro::Task<void> restorePremiumFromCache();
    QCoro::Task<void> _savePremiumToCache();
    QCoro::Task<void> _clearPremiumCache();
    void resetUserState();
    // `context` is the calling screen; the sign-in screen is opened only while it still exists.
    QCoro::Task<void> logout(QPointer<QObject> context);
    // Sign-out forced by an expired session: from the user call (keeps the account's other
    // preferences) and from the subscription call (clears the whole store).
    QCoro::Task<void> _forceSignOutFromUser();
    QCoro::Task<void> _forceSignOutFromSubscription();
    QCoro::Task<void> _disconnectBeforeSignOut();
    void _forgetAccountInMemory();

    // ---- fields ----
    QList<Server> servers;
    ZelvoVpnConnectionStatus status = ZelvoVpnConnectionStatus::disconnected;
    qint64 selectedServerIndex = 0;
    qint64 selectedSubServerId = 0;
    bool isAutoMode = false;
    Protocol selectedProtocol = Protocol::vless;
    bool isConnecting = false;
    bool isDisconnecting = false;
    NetworkSingbox& singbox;
    std::unique_ptr<OVPNEngine> openVpnEngine;
    bool autoConnect = false;
    bool killSwitchEnabled = false;
    bool chinaSplitEnabled = false;
    QList<UserModel> users;
    bool isPremium = false;
    QString subscriptionPlanName;
    qint64 premiumDaysLeft = 0;
    qint64 trialDaysLeft = 0;
    bool isOnTrial = false;
    std::optional<QDateTime> subscriptionEndsAt;
    std::optional<QDateTime> trialEndsAt;
    QList<PlanModel> plans;
    QList<DeviceModel> devices;
    qint64 deviceLimit = 5;

signals:
    // "Notify listeners": screens redraw on it.
    void changed();

private:
    // Connect branch of toggleVpn (vpn_provider_connect.cpp).
    QCoro::Task<void> connectFromDisconnected();
    // Proxy sequence (vpn_provider_proxy.cpp): every connect run takes a new number and a
    // disconnect also bumps it, so an older run notices it was superseded and stops quietly.
    quint64 m_proxyRun = 0;
    enum class MachineOutcome { connected, failed, superseded };
    QCoro::Task<MachineOutcome> tryProxyMachine(quint64 run, VpsServer machine, int number, int total);
    bool proxyRunSuperseded(quint64 run) const { return m_proxyRun != run; }
    // Subscribes _onOpenVpnStatus to the OpenVPN engine's status stream (vpn_provider_openvpn.cpp).
    void subscribeOpenVpnStatus();
    // Cache fallback of getLocations after a failed load (vpn_provider_catalog.cpp).
    QCoro::Task<void> loadCacheAfterFailure();

    void notifyListeners() { emit changed(); }
    void setStatusAndClearFlags(ZelvoVpnConnectionStatus newStatus);
    bool m_openVpnListenerSubscribed = false;
    friend class VpnProviderTest;
};

} // namespace zelvo
