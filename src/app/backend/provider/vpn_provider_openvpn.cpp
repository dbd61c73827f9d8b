/*
 * Runs VpnProvider's OpenVPN connect and disconnect sequences. Connecting waits for any disconnect
 * and marks the status connecting. It then initialises the engine, fetches credentials under a
 * time limit, starts the engine and polls the helper until it reports connected. Disconnecting
 * waits for a connect to settle before stopping the engine. Both read isConnecting,
 * isDisconnecting and status to refuse duplicates or wait on each other, and each change of state
 * is followed by notifyListeners. The connect time is stored in preferences when an attempt starts
 * and removed on stop, both in background tasks.
 */
#include "backend/provider/vpn_provider.h"

#include "backend/services/openvpn/openvpn_service.h"
#include "backend/vpn/openvpn/ovpn_engine.h"
#include "backend/vpn/openvpn/windows_openvpn_service.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QCoroSignal>
#include <QPointer>
#include <exception>
#include <memory>

namespace zelvo {

using Status = ZelvoVpnConnectionStatus;
using namespace std::chrono_literals;

namespace {

// The sequence's fixed values.
constexpr auto kDisconnectWaitStep = 100ms;
// 30 steps of 100 ms: a connect waits at most about 3 s for a disconnect in progress.
constexpr int kDisconnectWaitSteps = 30;
constexpr auto kConfigFetchLimit = 10s;
// 30 checks one second apart give the helper about 30 s to report connected.
constexpr int kStatusChecks = 30;
constexpr auto kStatusCheckPause = 1s;
constexpr auto kConnectWaitStep = 100ms;
// 20 steps of 100 ms: a disconnect waits at most about 2 s for a connect in progress.
constexpr int kConnectWaitSteps = 20;
constexpr auto kAfterStopPause = 1s;

QString helperStateName(WindowsVPNState state) {
    switch (state) {
    case WindowsVPNState::disconnected:
        return QStringLiteral("Disconnected");
    case WindowsVPNState::connecting:
        return QStringLiteral("Connecting");
    case WindowsVPNState::connected:
        return QStringLiteral("Connected");
    case WindowsVPNState::disconnecting:
        return QStringLiteral("Disconnecting");
    }
    // Reached only for a value outside the four listed states; the log then shows an empty name.
    return {};
}

// Result slot of a credential fetch that may outlive the wait for it.
class ConfigFetch : public QObject {
    Q_OBJECT
public:
    // Set only when the fetch succeeds; error holds the exception otherwise, and finished becomes
    // true in both cases before done is emitted.
    std::optional<OpenVpnUserConfig> result;
    std::exception_ptr error;
    bool finished = false;
signals:
    void done();
};

// The shared pointer is taken by value, so the slot outlives fetchConfigWithLimit when that gives
// up first.
QCoro::Task<void> runConfigFetch(std::shared_ptr<ConfigFetch> fetch, QString address) {
    try {
        fetch->result = co_await OpenVpnService::getUserConfig(address);
    } catch (...) {
        fetch->error = std::current_exception();
    }
    fetch->finished = true;
    emit fetch->done();
}

// The credentials and profile for `address`, waiting at most the fetch limit.
QCoro::Task<OpenVpnUserConfig> fetchConfigWithLimit(QString address) {
    auto fetch = std::make_shared<ConfigFetch>();
    QCoro::Task<void> running = runConfigFetch(fetch, address);
    Q_UNUSED(running);
    // The fetch starts running as soon as it is created and may already be finished here; only
    // then is the wait skipped.
    if (!fetch->finished) {
        // Resumes on done or when the time runs out, whichever comes first.
        co_await qCoro(fetch.get(), &ConfigFetch::done, scaled(kConfigFetchLimit));
    }
    // Still unfinished means the wait ended by time-out; the message reports the unscaled limit,
    // "after 10 s".
    if (!fetch->finished) {
        throw AppError(QStringLiteral("Timed out fetching the OpenVPN configuration after %1 s")
                           .arg(std::chrono::duration_cast<std::chrono::seconds>(kConfigFetchLimit).count()));
    }
    if (fetch->error) {
        std::rethrow_exception(fetch->error);
    }
    co_return *fetch->result;
}

QCoro::Task<void> saveConnectTime() {
    co_await Preferences::instance().setString(QString(prefkey::connectTime),
                                               VpnProvider::formatConnectTime(QDateTime::currentDateTime()));
}

QCoro::Task<void> removeConnectTime() {
    co_await Preferences::instance().remove(QString(prefkey::connectTime));
}

} // namespace

void VpnProvider::subscribeOpenVpnStatus() {
    WindowsOpenVPNService* stream = openVpnEngine->windowsStatusStream();
    // Without a stream yet, the flag stays false so a later call can still subscribe; once it is
    // set, repeat calls add no second connection.
    if (stream == nullptr || m_openVpnListenerSubscribed) {
        return;
    }
    connect(stream, &WindowsOpenVPNService::statusChanged, this, &VpnProvider::_onOpenVpnStatus);
    m_openVpnListenerSubscribed = true;
}

QCoro::Task<void> VpnProvider::connectOpenVpn(QString address) {
    debugLog(QStringLiteral("Starting OpenVPN connection"));
    if (status == Status::connecting) {
        debugLog(QStringLiteral("Already connecting, ignoring duplicate request"));
        co_return;
    }
    // The loop ends after 30 steps whether or not the disconnect finished, and the connect
    // proceeds either way.
    if (isDisconnecting || status == Status::disconnecting) {
        debugLog(QStringLiteral("Disconnect in progress, waiting for it to complete..."));
        for (int step = 0; step < kDisconnectWaitSteps && (isDisconnecting || status == Status::disconnecting);
             ++step) {
            co_await pause(kDisconnectWaitStep);
        }
        debugLog(QStringLiteral("Disconnect completed, proceeding with connection"));
    }

    // Set before the first await, so a second call sees connecting and returns at once.
    isConnecting = true;
    status = Status::connecting;
    notifyListeners();

    try {
        co_await openVpnEngine->initialize();

        // The start time is when the attempt begins; written in the background.
        QCoro::Task<void> savingTime = saveConnectTime();
        Q_UNUSED(savingTime);

        debugLog(QStringLiteral("Fetching OpenVPN config from ") + address);
        // A time-out or a failed request throws into the catch below, which leaves the status
        // disconnected.
        const OpenVpnUserConfig userConfig = co_await fetchConfigWithLimit(address);
        if (userConfig.config.isEmpty()) {
            debugLog(QStringLiteral("OpenVPN config is empty"));
            throw AppError(QStringLiteral("OpenVPN configuration is empty"));
        }
        debugLog(QStringLiteral("OpenVPN config fetched successfully, length: ") +
                 QString::number(userConfig.config.size()));
        debugLog(QStringLiteral("Connecting to OpenVPN..."));
        debugLog(QStringLiteral("Username: ") + userConfig.username);

        const bool started =
            co_await openVpnEngine->connectopenvpn(userConfig.config, userConfig.password, userConfig.username);
        if (!started) {
            debugLog(QStringLiteral("Windows OpenVPN connection initiation failed"));
            throw AppError(QStringLiteral("OpenVPN connection failed to initiate"));
        }

        // Each check follows a one-second pause; a missing report counts as not connected and is
        // logged as "none".
        bool connected = false;
        for (int check = 0; check < kStatusChecks; ++check) {
            co_await pause(kStatusCheckPause);
            const std::optional<WindowsVPNStatus> report = co_await openVpnEngine->getWindowsStatus();
            debugLog(QStringLiteral("Windows OpenVPN Status check #%1: %2")
                         .arg(check)
                         .arg(report ? helperStateName(report->state) : QStringLiteral("none")));
            if (report && report->connected) {
                connected = true;
                break;
            }
        }

        if (!connected) {
            // Nothing may keep trying in the background once the attempt is reported failed: a
            // tunnel that came up later would carry traffic while the client shows it down.
            co_await openVpnEngine->disconnectOpenVpn();
        }
        isConnecting = false;
        if (!connected) {
            status = Status::disconnected;
            notifyListeners();
            debugLog(QStringLiteral("❌ OpenVPN connection failed - status remained disconnected"));
            // Caught just below, which sets disconnected and notifies a second time.
            throw AppError(QStringLiteral("OpenVPN connection timeout"));
        }
        status = Status::connected;
        notifyListeners();
        debugLog(QStringLiteral("✅ OpenVPN connected successfully!"));
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        debugLog(QStringLiteral("Error connecting OpenVPN: ") + text);
        // The 404 and 405 matches only choose an extra log line; the state afterwards is the same.
        if (text.contains(QStringLiteral("404")) || text.contains(QStringLiteral("Not Found"))) {
            debugLog(QStringLiteral("OpenVPN not supported on this server"));
        } else if (text.contains(QStringLiteral("405")) || text.contains(QStringLiteral("Method Not Allowed"))) {
            debugLog(QStringLiteral("OpenVPN endpoint not available"));
        }
        isConnecting = false;
        status = Status::disconnected;
        notifyListeners();
    }
    // Follow the helper's reports from now on (the engine has a stream after its first initialize).
    if (selectedProtocol == Protocol::openvpn) {
        // Runs after success and failure alike, but only while OpenVPN is still the selected
        // protocol.
        subscribeOpenVpnStatus();
    }
}

QCoro::Task<void> VpnProvider::disconnectOpenVpn() {
    if (status == Status::disconnecting) {
        debugLog(QStringLiteral("Already disconnecting, ignoring duplicate request"));
        co_return;
    }
    // Waits up to about 2 s, then stops the tunnel even if the connect is still running.
    if (isConnecting || status == Status::connecting) {
        debugLog(QStringLiteral("Connection in progress, waiting before disconnect..."));
        for (int step = 0; step < kConnectWaitSteps && (isConnecting || status == Status::connecting); ++step) {
            co_await pause(kConnectWaitStep);
        }
    }
    try {
        debugLog(QStringLiteral("Disconnecting OpenVPN"));
        isDisconnecting = true;
        status = Status::disconnecting;
        notifyListeners();

        // Removing the stored connect time runs in the background while the engine stops.
        QCoro::Task<void> removingTime = removeConnectTime();
        Q_UNUSED(removingTime);

        co_await openVpnEngine->disconnectOpenVpn();
        // The status turns disconnected only after this extra one-second pause.
        co_await pause(kAfterStopPause);

        status = Status::disconnected;
        isDisconnecting = false;
        notifyListeners();
        debugLog(QStringLiteral("OpenVPN disconnected successfully"));
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error disconnecting OpenVPN: ") + errorText(e));
        // Whether or not the engine stop threw, the provider ends disconnected with
        // isDisconnecting cleared.
        status = Status::disconnected;
        isDisconnecting = false;
        notifyListeners();
    }
}

} // namespace zelvo

#include "vpn_provider_openvpn.moc"
