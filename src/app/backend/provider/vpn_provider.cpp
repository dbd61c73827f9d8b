/*
 * Holds the VPN connection state that the screens share and keeps it in step with two engines: the
 * sing-box facade, whose status is read for every protocol but OpenVPN, and the OpenVPN engine.
 * Both report through callbacks that map the engine's words or states onto
 * ZelvoVpnConnectionStatus and clear the isConnecting and isDisconnecting flags once a final state
 * is reached. init() wires these callbacks and starts the kill-switch read and the check for a
 * connection already running; toggleVpn picks connect or disconnect from the current status.
 * Settings such as the kill switch, the China split and auto-connect live in Preferences.
 */
#include "backend/provider/vpn_provider.h"

#include "backend/vpn/openvpn/ovpn_engine.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

namespace zelvo {

using Status = ZelvoVpnConnectionStatus;

// The OpenVPN engine is created and owned by each provider; the sing-box facade comes from its
// shared instance.
VpnProvider::VpnProvider() : singbox(NetworkSingbox::instance()), openVpnEngine(std::make_unique<OVPNEngine>()) {}

VpnProvider::~VpnProvider() = default;

// Used only for states that end a sequence (connected, disconnected, error), so a finished connect
// or disconnect stops holding the OpenVPN callback in its own status.
void VpnProvider::setStatusAndClearFlags(Status newStatus) {
    status = newStatus;
    isConnecting = false;
    isDisconnecting = false;
}

void VpnProvider::init() {
    // The facade initialises the supervisor once per process; later calls do nothing.
    QCoro::Task<void> singboxInit = singbox.init();
    Q_UNUSED(singboxInit);

    // Subscription is skipped when already done, when another protocol is selected, or when the
    // engine offers no status stream.
    if (selectedProtocol == Protocol::openvpn && !m_openVpnListenerSubscribed &&
        openVpnEngine->windowsStatusStream() != nullptr) {
        subscribeOpenVpnStatus();
    }

    // The callback captures this and forwards every status text from the facade to
    // _onSingboxStatus.
    singbox.setStatusCallback([this](const QString& text, bool connected) { _onSingboxStatus(text, connected); });

    // Both tasks are created and not awaited, so init() does not wait for the stored kill switch
    // or the native status.
    QCoro::Task<bool> killSwitch = isKillSwitchEnabled();
    QCoro::Task<void> restore = restoreConnectionStateFromNative();
    Q_UNUSED(killSwitch);
    Q_UNUSED(restore);
}

void VpnProvider::_onSingboxStatus(const QString& statusText, bool connected) {
    debugLog(QStringLiteral("Windows Singbox status callback: %1 (connected: %2)")
                 .arg(statusText, connected ? QStringLiteral("true") : QStringLiteral("false")));
    // Compared in lower case, so "Connected" and "CONNECTED" count alike; any other word is
    // ignored, and the connected argument is only logged.
    const QString text = statusText.toLower();
    if (text == QStringLiteral("connected")) {
        if (status != Status::connected) {
            setStatusAndClearFlags(Status::connected);
            notifyListeners();
        }
    } else if (text == QStringLiteral("disconnected")) {
        if (status != Status::disconnected) {
            setStatusAndClearFlags(Status::disconnected);
            notifyListeners();
        }
    } else if (text == QStringLiteral("connecting")) {
        // Intermediate states set status directly and keep the sequence flags, since the connect
        // or disconnect is still running.
        if (status != Status::connecting) {
            status = Status::connecting;
            notifyListeners();
        }
    } else if (text == QStringLiteral("disconnecting")) {
        if (status != Status::disconnecting) {
            status = Status::disconnecting;
            notifyListeners();
        }
    } else if (text == QStringLiteral("error")) {
        // "error" resets to disconnected and notifies even when the status already was
        // disconnected.
        setStatusAndClearFlags(Status::disconnected);
        notifyListeners();
    }
}

void VpnProvider::_onOpenVpnStatus(const WindowsVPNStatus& report) {
    if (isConnecting || isDisconnecting) {
        // A running sequence keeps its own status whatever the helper reports.
        status = isDisconnecting ? Status::disconnecting : Status::connecting;
        // In this branch listeners are notified on each report, even when the status did not
        // change.
        notifyListeners();
        return;
    }
    // Starts as disconnected, so a state outside the four cases below counts as disconnected.
    Status mapped = Status::disconnected;
    switch (report.state) {
    case WindowsVPNState::disconnected:
        mapped = Status::disconnected;
        break;
    case WindowsVPNState::connecting:
        mapped = Status::connecting;
        break;
    case WindowsVPNState::connected:
        mapped = Status::connected;
        break;
    case WindowsVPNState::disconnecting:
        mapped = Status::disconnecting;
        break;
    }
    if (status == mapped) {
        return;
    }
    // Only the final states clear the sequence flags; connecting and disconnecting reports leave
    // them as they are.
    if (mapped == Status::disconnected || mapped == Status::connected) {
        setStatusAndClearFlags(mapped);
    } else {
        status = mapped;
    }
    notifyListeners();
}

QCoro::Task<void> VpnProvider::restoreConnectionStateFromNative() {
    try {
        // For OpenVPN a native status with connected set counts as running; for the others the
        // facade's word "started", in any case, does. A stored connect time is kept or else set to
        // now before the status becomes connected; finding nothing running leaves the status
        // untouched.
        if (selectedProtocol == Protocol::openvpn) {
            const std::optional<WindowsVPNStatus> native = co_await openVpnEngine->getWindowsStatus();
            if (native && native->connected) {
                co_await _ensureConnectTimeExists();
                if (status != Status::connected) {
                    setStatusAndClearFlags(Status::connected);
                    notifyListeners();
                }
            }
            co_return;
        }
        const QString native = co_await singbox.getVPNStatus();
        if (native.toLower() == QStringLiteral("started")) {
            co_await _ensureConnectTimeExists();
            if (status != Status::connected) {
                setStatusAndClearFlags(Status::connected);
                notifyListeners();
            }
        }
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error checking native VPN status on startup: ") + errorText(e));
    }
}

QString VpnProvider::formatConnectTime(const QDateTime& time) {
    QString text = time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // QDateTime keeps milliseconds only, so the microsecond digits are always zero here.
    return text;
}

QDateTime VpnProvider::parseConnectTime(const QString& text) {
    const QString trimmed = text.trimmed();
    // Accept the microsecond form written by other writers by cutting it to milliseconds.
    const qsizetype dot = trimmed.indexOf(QLatin1Char('.'));
    QString normalised = trimmed;
    // Only a fraction longer than three digits is cut: ".123456" becomes ".123", while ".12" stays
    // as is; the first dot is taken as the fraction's start.
    if (dot > 0 && trimmed.size() - dot - 1 > 3) {
        normalised = trimmed.left(dot + 4);
    }
    // The formats are tried in order and the first valid parse wins; when none fits, an invalid
    // QDateTime comes back, which callers can test with isValid().
    for (const char* format : {"yyyy-MM-dd HH:mm:ss.zzz", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss.zzz"}) {
        QDateTime parsed = QDateTime::fromString(normalised, QLatin1String(format));
        if (parsed.isValid()) {
            return parsed;
        }
    }
    return {};
}

QCoro::Task<void> VpnProvider::_ensureConnectTimeExists() {
    Preferences& prefs = Preferences::instance();
    const std::optional<QString> existing = co_await prefs.getString(QString(prefkey::connectTime));
    // The current time is written only when no connect time is stored, so an existing stored time
    // is kept.
    if (!existing) {
        co_await prefs.setString(QString(prefkey::connectTime), formatConnectTime(QDateTime::currentDateTime()));
    }
}

QCoro::Task<bool> VpnProvider::isKillSwitchEnabled() {
    const std::optional<bool> stored = co_await Preferences::instance().getBool(QString(prefkey::killSwitch));
    // A missing setting counts as enabled; listeners are notified even when the cached value did
    // not change.
    killSwitchEnabled = stored.value_or(true);
    debugLog(QStringLiteral("Kill Switch enabled from storage: ") +
             (killSwitchEnabled ? QStringLiteral("true") : QStringLiteral("false")));
    notifyListeners();
    co_return killSwitchEnabled;
}

QCoro::Task<void> VpnProvider::loadChinaSplit() {
    const std::optional<bool> stored = co_await Preferences::instance().getBool(QString(prefkey::chinaSplitEnabled));
    // A missing setting counts as off.
    chinaSplitEnabled = stored.value_or(false);
    notifyListeners();
}

QCoro::Task<void> VpnProvider::toggleChinaSplit() {
    // The flag flips in memory first, then the new value is stored and listeners are notified.
    chinaSplitEnabled = !chinaSplitEnabled;
    co_await Preferences::instance().setBool(QString(prefkey::chinaSplitEnabled), chinaSplitEnabled);
    debugLog(QStringLiteral("China split toggled: ") +
             (chinaSplitEnabled ? QStringLiteral("true") : QStringLiteral("false")));
    notifyListeners();
}

QCoro::Task<void> VpnProvider::autoC() {
    const std::optional<bool> stored = co_await Preferences::instance().getBool(QString(prefkey::autoConnect));
    autoConnect = stored.value_or(false);
    debugLog(QStringLiteral("Auto Connect on startup: ") +
             (autoConnect ? QStringLiteral("true") : QStringLiteral("false")));
    // Connects only when the setting is on and the status is disconnected; while a sequence runs
    // or a connection is up, the setting has no effect here.
    if (autoConnect && status == Status::disconnected) {
        co_await toggleVpn();
        notifyListeners();
    }
}

QCoro::Task<void> VpnProvider::toggleVpn() {
    // Requests during a running connect or disconnect are ignored; when connected, the disconnect
    // path follows the selected protocol, and only from disconnected does the connect sequence
    // start.
    switch (status) {
    case Status::connecting:
        debugLog(QStringLiteral("Already connecting, ignoring toggle request"));
        co_return;
    case Status::disconnecting:
        debugLog(QStringLiteral("Already disconnecting, ignoring toggle request"));
        co_return;
    case Status::connected:
        if (selectedProtocol == Protocol::openvpn) {
            co_await disconnectOpenVpn();
        } else {
            co_await disconnectHysteriaVlessTuic();
        }
        co_return;
    case Status::disconnected:
        break;
    }
    co_await connectFromDisconnected();
}

void VpnProvider::stopMonitor() {
    // No connection monitor runs in this client; kept for the account operations that call it.
}

} // namespace zelvo
