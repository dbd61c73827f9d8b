// The VLESS / TUIC / Hysteria2 connect sequence and its disconnect: work out the protocol the
// selected endpoint needs, list its machines (primary first, fallbacks last) and bring sing-box up
// on the first machine that works.

#include "backend/provider/vpn_provider.h"

#include "backend/services/hysteria/hysteria_service.h"
#include "backend/services/tuic/tuic_service.h"
#include "backend/services/vless/vless_service.h"
#include "backend/vpn/singbox/connectivity_check.h"
#include "controls/snack_bar.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <memory>

namespace zelvo {

using Status = ZelvoVpnConnectionStatus;
using namespace std::chrono_literals;

namespace {

// Connect sequence.
constexpr auto kLeftoverTunnelPause = 500ms; // after stopping a tunnel still up at the start
// Pause before the catalogue lookup, after any leftover tunnel has been handled.
constexpr auto kBeforeCataloguePause = 300ms;
// VLESS configurations get 20 s; Hysteria and TUIC configurations get 15 s.
constexpr auto kVlessConfigLimit = 20s;
constexpr auto kOtherConfigLimit = 15s;
// 20 checks 800 ms apart give sing-box about 16 s per machine to report started.
constexpr int kStatusChecks = 20;
constexpr auto kStatusCheckPause = 800ms;
constexpr auto kRoutingWait = 1s;
// The traffic probe through the local proxy gets at most 5 s.
constexpr auto kConnectivityLimit = 5s;
constexpr auto kAfterFailedMachinePause = 1s;
constexpr auto kErrorRecoveryPause = 500ms; // after stopping a running tunnel, then once more

// Disconnect sequence.
constexpr auto kWaitForConnectStep = 100ms;
// 20 steps of 100 ms: a disconnect waits at most about 2 s for a connect in progress.
constexpr int kWaitForConnectSteps = 20;
constexpr auto kAfterStopPause = 2s;

// Compared with sing-box's status answer after lower-casing that answer.
const QString kStarted = QStringLiteral("started");

template <typename T> void startInBackground(QCoro::Task<T>&& task) {
    // QCoro tasks run eagerly; dropping the handle lets the work finish on its own. An error it
    // raises stays inside it (the facade logs its own failures).
    QCoro::Task<T> detached = std::move(task);
    Q_UNUSED(detached);
}

// ---- a time limit on a configuration fetch ----

struct Race {
    // One timer serves as both the deadline and the wake-up, because settleRace restarts it with
    // zero delay when the fetch ends.
    QTimer deadline;
    std::optional<QString> value;
    std::exception_ptr error;
    // Tells the waiter whether the timer fired because the fetch ended or because the limit ran
    // out.
    bool done = false;
};

// Task and race are held by value, so both live on after withTimeLimit has given up and returned.
QCoro::Task<void> settleRace(QCoro::Task<QString> task, std::shared_ptr<Race> race) {
    try {
        race->value = co_await std::move(task);
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done = true;
    // Wake the waiter at once (harmless when it has already given up).
    race->deadline.start(0);
}

// Waits for `task` at most `limit`; past it, fails with a time-out error. The abandoned fetch runs
// to its end in the background and its answer is dropped.
QCoro::Task<QString> withTimeLimit(QCoro::Task<QString> task, std::chrono::milliseconds limit) {
    auto race = std::make_shared<Race>();
    race->deadline.setSingleShot(true);
    // Started before the fetch, so the limit covers the whole request.
    race->deadline.start(scaled(limit));
    startInBackground(settleRace(std::move(task), race));
    // An answer that is already in at this point skips the wait.
    if (!race->done) {
        // Resumes on the timer's first timeout, which is either the limit or settleRace's
        // zero-delay restart.
        co_await race->deadline;
    }
    if (!race->done) {
        // The message reports the unscaled limit in whole seconds, for example "after 20 s" for a
        // VLESS fetch.
        throw AppError(QStringLiteral("TimeoutException after %1 s: configuration request did not complete")
                           .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (race->error) {
        std::rethrow_exception(race->error);
    }
    // A fetch that finished without error has set value; the fallback is an empty string.
    co_return race->value.value_or(QString());
}

// ---- the protocol services ----

void showConnectionFailedBanner() {
    showCustomSnackBar(BannerIcon::Error, QStringLiteral("VPN Connection Failed"),
                       QStringLiteral("Unable to establish working connection with any available servers"),
                       bannercolor::red);
}

// The configuration for one machine, by the machine's own protocol; none when this client cannot
// serve that protocol.
QCoro::Task<std::optional<QString>> fetchMachineConfiguration(VpsServer machine) {
    // Lower-cased once, so "VLESS" and "vless" take the same branch.
    const QString p = machine.protocol.toLower();
    const QString address = machine.ipAddress;
    // Any protocol containing "vless" takes this branch. An empty answer counts as a failure here.
    // Every failure is logged and rethrown with the same text, so the caller sees an error rather
    // than an unsupported protocol.
    if (p == QStringLiteral("vless") || p.contains(QStringLiteral("vless"))) {
        debugLog(QStringLiteral("Attempting VLESS connection to ") + address);
        QString failure;
        try {
            const QString configuration =
                co_await withTimeLimit(VlessService::getVlessConfigJson(address), kVlessConfigLimit);
            if (configuration.isEmpty()) {
                throw AppError(QStringLiteral("VLESS config is empty"));
            }
            co_return configuration;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        debugLog(QStringLiteral("Error fetching VLESS config: ") + failure);
        debugLog(QStringLiteral("Stack trace: not available"));
        throw AppError(failure);
    }
    if (p == QStringLiteral("hysteria_v2") || p == QStringLiteral("hysteria") ||
        p.contains(QStringLiteral("hysteria"))) {
        // Hysteria and TUIC answers are returned as they come, and an empty string is not rejected
        // here; errors and time-outs propagate to the caller.
        co_return co_await withTimeLimit(HysteriaService::getHysteriaConfigJson(address, address), kOtherConfigLimit);
    }
    if (p == QStringLiteral("tuic")) {
        co_return co_await withTimeLimit(TuicService::getTuicConfigJson(address), kOtherConfigLimit);
    }
    // WireGuard only adds a log line. It and any protocol matched by no branch return none, which
    // the caller treats as a failed machine.
    if (p == QStringLiteral("wireguard")) {
        // There is no WireGuard provisioning; another protocol's account would not work there.
        debugLog(QStringLiteral("WireGuard servers are not supported by this client, skipping ") + address);
    }
    co_return std::nullopt;
}

// ---- the candidate list ----

bool servesProtocol(const QString& requiredProtocol, const QString& machineProtocol) {
    // The first listed word found in the required protocol decides, and the machine passes only if
    // its protocol contains that same word. Required "hysteria_v2" finds "hysteria", so a
    // "hysteria" machine passes and a "vless" one does not. A required protocol containing none of
    // the words, even an empty one, accepts every machine.
    for (const char* word : {"hysteria", "vless", "tuic", "wireguard", "openvpn"}) {
        const QLatin1String w(word);
        if (requiredProtocol.contains(w)) {
            return machineProtocol.contains(w);
        }
    }
    return true;
}

QList<VpsServer> candidateList(const SubServer& sub, const QList<VpsServer>& machines,
                               const QString& requiredProtocol) {
    QList<VpsServer> kept;
    for (const VpsServer& machine : machines) {
        const QString p = machine.protocol.toLower();
        debugLog(QStringLiteral("Checking server %1 with protocol: %2 against required: %3")
                     .arg(machine.name, p, requiredProtocol));
        if (servesProtocol(requiredProtocol, p)) {
            kept.append(machine);
        }
    }
    debugLog(QStringLiteral("Filtered primary servers count: %1").arg(kept.size()));

    // Only VLESS gets a second chance. Every machine whose protocol contains "vless" is collected;
    // if there is none, the whole group is kept regardless of protocol.
    if (kept.isEmpty() && requiredProtocol.contains(QStringLiteral("vless"))) {
        debugLog(QStringLiteral("No VLESS servers found in primary servers, using fallback"));
        for (const VpsServer& machine : machines) {
            if (machine.protocol.toLower().contains(QStringLiteral("vless"))) {
                kept.append(machine);
            }
        }
        debugLog(QStringLiteral("Found VLESS servers in all servers: %1").arg(kept.size()));
        if (kept.isEmpty()) {
            debugLog(QStringLiteral("No VLESS servers found at all, will try with any available server"));
            kept = machines;
        }
    }

    // Primaries move to the front and each group keeps its order: backup A, primary B, backup C
    // becomes B, A, C. Only roles equal to "primary" after lower-casing count.
    std::stable_sort(kept.begin(), kept.end(), [](const VpsServer& a, const VpsServer& b) {
        const bool aPrimary = a.role.toLower() == QStringLiteral("primary");
        const bool bPrimary = b.role.toLower() == QStringLiteral("primary");
        return aPrimary && !bPrimary;
    });
    // Fallback servers go last, not filtered by protocol and not sorted.
    kept.append(sub.fallbackServers);
    return kept;
}

// The protocol word the machines must serve: the sub-server name's suffix, else the first
// machine's protocol; a user's VLESS choice overrides the catalogue.
QString requiredProtocolFor(const SubServer& sub, const QList<VpsServer>& machines, Protocol selected) {
    QString required;
    const QString separator = QStringLiteral(" - ");
    if (sub.name.contains(separator)) {
        // Takes the text after the last " - ", lower-cased: "Frankfurt - Hysteria_v2" gives
        // "hysteria_v2", and "A - B - TUIC" gives "tuic".
        const QString suffix = sub.name.mid(sub.name.lastIndexOf(separator) + separator.size()).toLower();
        if (suffix != QStringLiteral("unknown")) {
            required = suffix;
            debugLog(QStringLiteral("Protocol from sub-server name: ") + required);
        }
    }
    // With no usable suffix the first machine decides; with no machines either, required stays
    // empty and every machine passes the filter.
    if ((required.isEmpty() || required == QStringLiteral("unknown")) && !machines.isEmpty()) {
        required = machines.first().protocol.toLower();
        debugLog(QStringLiteral("Protocol from first VPS server: ") + required);
    }
    // A VLESS selection replaces any other value, even one that merely contains "vless".
    if (selected == Protocol::vless && required != QStringLiteral("vless")) {
        debugLog(QStringLiteral("User selected VLESS protocol but sub-server protocol is ") + required);
        debugLog(QStringLiteral("Forcing protocol to vless based on user selection"));
        required = QStringLiteral("vless");
    }
    debugLog(QStringLiteral("Final required protocol: ") + required);
    return required;
}

} // namespace

QCoro::Task<void> VpnProvider::connectHysteriaVlessTuic() {
    // Only an attempt already in the connecting state is refused; a disconnect in progress is not
    // waited for here.
    if (status == Status::connecting) {
        debugLog(QStringLiteral("Already connecting, ignoring duplicate request"));
        co_return;
    }
    // A new run supersedes any older one still winding down.
    const quint64 run = ++m_proxyRun;
    isConnecting = true;
    status = Status::connecting;
    notifyListeners();

    QString failure;
    try {
        const QString native = co_await singbox.getVPNStatus();
        if (proxyRunSuperseded(run)) {
            co_return;
        }
        // A status answer of "started" in any letter case counts as a running tunnel.
        if (native.toLower() == kStarted) {
            // A tunnel is still up (for example one adopted at start-up): take it down first and
            // wait for that, so that the new start is not refused by a stop still in progress.
            co_await singbox.disconnect();
            co_await pause(kLeftoverTunnelPause);
        }
        co_await pause(kBeforeCataloguePause);
        if (proxyRunSuperseded(run)) {
            co_return;
        }

        // The location is matched by its id against selectedServerIndex, then the sub-server by
        // selectedSubServerId. Either miss throws into the catch, which ends disconnected.
        auto location = std::find_if(servers.cbegin(), servers.cend(),
                                     [this](const Server& s) { return s.id == selectedServerIndex; });
        if (location == servers.cend()) {
            throw AppError(QStringLiteral("Server with ID %1 not found").arg(selectedServerIndex));
        }
        auto found = std::find_if(location->subServers.cbegin(), location->subServers.cend(),
                                  [this](const SubServer& s) { return s.id == selectedSubServerId; });
        if (found == location->subServers.cend()) {
            throw AppError(QStringLiteral("SubServer with ID %1 not found").arg(selectedSubServerId));
        }
        // A copy: the catalogue may be replaced while the machines are tried.
        const SubServer sub = *found;
        // A sub-server without a VPS group contributes no machines, so only its fallback servers
        // can then be candidates.
        const QList<VpsServer> machines = sub.vpsGroup ? sub.vpsGroup->servers : QList<VpsServer>();
        debugLog(QStringLiteral("Sub-server name: ") + sub.name);
        debugLog(QStringLiteral("Total VPS servers available: %1").arg(machines.size()));

        const QString requiredProtocol = requiredProtocolFor(sub, machines, selectedProtocol);
        const QList<VpsServer> candidates = candidateList(sub, machines, requiredProtocol);
        if (candidates.isEmpty()) {
            throw AppError(QStringLiteral("No servers available for protocol: ") + requiredProtocol);
        }
        debugLog(QStringLiteral("Found %1 server(s) matching protocol '%2' (filtered from %3 vpsGroup + %4 fallback)")
                     .arg(candidates.size())
                     .arg(requiredProtocol)
                     .arg(machines.size())
                     .arg(sub.fallbackServers.size()));

        for (int i = 0; i < candidates.size(); ++i) {
            // Machines are tried one at a time in candidate order, and the log numbers them from
            // 1.
            if (status != Status::connecting || !isConnecting) {
                // A failed start or stop lowered the status: the sequence is still at work.
                isConnecting = true;
                status = Status::connecting;
                notifyListeners();
            }
            const MachineOutcome outcome =
                co_await tryProxyMachine(run, candidates.at(i), i + 1, int(candidates.size()));
            // Connected and superseded both end the sequence; only failed moves on to the next
            // candidate.
            if (outcome != MachineOutcome::failed) {
                co_return;
            }
        }

        debugLog(QStringLiteral("All %1 server(s) failed to establish working connection").arg(candidates.size()));
        setStatusAndClearFlags(Status::disconnected);
        notifyListeners();
        showConnectionFailedBanner();
        // Thrown into the catch below, so after the banner the failure is logged and the status is
        // set disconnected once more.
        throw AppError(QStringLiteral("Failed to establish working connection with all %1 available servers")
                           .arg(candidates.size()));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (proxyRunSuperseded(run)) {
        // A disconnect or a newer connect took over; the state is theirs now.
        co_return;
    }
    debugLog(QStringLiteral("Error connecting Singbox: ") + failure);
    isConnecting = false;
    status = Status::disconnected;
    notifyListeners();
}

// Returns connected once sing-box is up and, where this can be checked, traffic flows. Returns
// failed when this machine did not work and the tunnel was stopped. Returns superseded as soon as
// a newer run took over, without touching the status.
QCoro::Task<VpnProvider::MachineOutcome> VpnProvider::tryProxyMachine(quint64 run, VpsServer machine, int number,
                                                                      int total) {
    const QString address = machine.ipAddress;
    debugLog(QStringLiteral("Attempting connection with server %1/%2: %3 (%4)")
                 .arg(number)
                 .arg(total)
                 .arg(address, machine.role));

    QString failure;
    try {
        const std::optional<QString> configuration = co_await fetchMachineConfiguration(machine);
        if (proxyRunSuperseded(run)) {
            co_return MachineOutcome::superseded;
        }
        // No configuration for this protocol means nothing was started, so there is nothing to
        // stop.
        if (!configuration) {
            debugLog(QStringLiteral("Failed to retrieve config for ") + address);
            co_return MachineOutcome::failed;
        }
        // Read from the configuration before the start; when it is absent, the traffic check below
        // is skipped.
        const std::optional<LocalProxy> localProxy = mixedInboundOf(*configuration);

        debugLog(QStringLiteral("Config retrieved, starting VPN connection..."));
        // Not awaited; whether sing-box came up is judged only from its status answers below.
        startInBackground(singbox.connect(*configuration));

        bool started = false;
        // Stops at the first "started" answer or after 20 checks, about 16 s.
        for (int n = 1; n <= kStatusChecks && !started; ++n) {
            co_await pause(kStatusCheckPause);
            if (proxyRunSuperseded(run)) {
                co_return MachineOutcome::superseded;
            }
            const QString answer = co_await singbox.getVPNStatus();
            if (proxyRunSuperseded(run)) {
                co_return MachineOutcome::superseded;
            }
            debugLog(QStringLiteral("VPN Status check %1/%2: %3").arg(n).arg(kStatusChecks).arg(answer));
            started = answer.toLower() == kStarted;
            if (!started) {
                debugLog(QStringLiteral("VPN status is %1, waiting or retrying...").arg(answer));
            }
        }

        bool trafficFails = false;
        if (started) {
            debugLog(QStringLiteral("VPN successfully started!"));
            debugLog(QStringLiteral("✓ VPN tunnel established with %1 (%2)").arg(address, machine.role));
            debugLog(QStringLiteral("Waiting for routing to stabilize (1000ms)..."));
            co_await pause(kRoutingWait);
            if (proxyRunSuperseded(run)) {
                co_return MachineOutcome::superseded;
            }

            // sing-box running does not yet mean traffic flows: one bounded request through the
            // tunnel's local proxy decides.
            const QUrl probe(config().connectivityProbeUrl);
            // Without a local proxy or a usable probe URL, a started tunnel counts as working.
            if (localProxy && probe.isValid() && !probe.isEmpty()) {
                debugLog(QStringLiteral("🔍 Checking traffic through the tunnel (proxy %1:%2, target %3)...")
                             .arg(localProxy->host)
                             .arg(localProxy->port)
                             .arg(probe.host()));
                const ConnectivityResult check = co_await checkConnectivity(*localProxy, probe, kConnectivityLimit);
                if (proxyRunSuperseded(run)) {
                    co_return MachineOutcome::superseded;
                }
                if (check.ok) {
                    debugLog(QStringLiteral("✅ Traffic flows through the tunnel (") + check.detail +
                             QStringLiteral(")"));
                } else {
                    debugLog(QStringLiteral("❌ No traffic through the tunnel: ") + check.detail);
                    trafficFails = true;
                }
            }

            if (!trafficFails) {
                debugLog(QStringLiteral("✓ Connection established successfully!"));
                debugLog(QStringLiteral("🎉 Setting connection status to CONNECTED"));
                // The connect time is saved in the background; listeners are told only after both
                // isConnecting and status change.
                startInBackground(Preferences::instance().setString(QString(prefkey::connectTime),
                                                                    formatConnectTime(QDateTime::currentDateTime())));
                isConnecting = false;
                status = Status::connected;
                notifyListeners();
                debugLog(QStringLiteral("VPN Connected successfully!"));
                co_return MachineOutcome::connected;
            }
        }

        if (trafficFails) {
            debugLog(QStringLiteral("VPN started but carries no traffic, disconnecting before trying next server..."));
        } else {
            debugLog(QStringLiteral(
                         "VPN did not start successfully after %1 attempts, disconnecting before trying next server...")
                         .arg(kStatusChecks));
        }
        // Every failed machine clears the stored connect time and stops sing-box; the status read
        // afterwards is only logged.
        startInBackground(Preferences::instance().remove(QString(prefkey::connectTime)));
        co_await singbox.disconnect();
        debugLog(QStringLiteral("Waiting for VPN to fully disconnect..."));
        co_await pause(kAfterFailedMachinePause);
        const QString after = co_await singbox.getVPNStatus();
        debugLog(QStringLiteral("VPN status after disconnect: ") + after);
        if (proxyRunSuperseded(run)) {
            co_return MachineOutcome::superseded;
        }
        co_return MachineOutcome::failed;
    } catch (const std::exception& e) {
        // Errors from fetching, starting or checking end here, configuration time-outs included.
        failure = errorText(e);
    }

    debugLog(QStringLiteral("Error with server %1: %2").arg(address, failure));
    try {
        // sing-box is stopped only while this run is current and it reports started. That stop
        // adds a pause, and one more pause follows in every case, so a stopped tunnel waits about
        // 1 s before the next machine.
        if (!proxyRunSuperseded(run)) {
            const QString answer = co_await singbox.getVPNStatus();
            if (answer.toLower() == kStarted && !proxyRunSuperseded(run)) {
                co_await singbox.disconnect();
                co_await pause(kErrorRecoveryPause);
            }
        }
        co_await pause(kErrorRecoveryPause);
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error disconnecting after failed attempt: ") + errorText(e));
    }
    co_return proxyRunSuperseded(run) ? MachineOutcome::superseded : MachineOutcome::failed;
}

QCoro::Task<void> VpnProvider::disconnectHysteriaVlessTuic() {
    if (status == Status::disconnecting) {
        debugLog(QStringLiteral("Already disconnecting, ignoring duplicate request"));
        co_return;
    }
    // Waits up to about 2 s, then takes over even if the connect is still running.
    if (isConnecting || status == Status::connecting) {
        debugLog(QStringLiteral("Connection in progress, waiting before disconnect..."));
        for (int step = 0; step < kWaitForConnectSteps && (isConnecting || status == Status::connecting); ++step) {
            co_await pause(kWaitForConnectStep);
        }
    }
    // A connect still running from here on must not declare success or start another machine.
    ++m_proxyRun;
    isConnecting = false;
    isDisconnecting = true;
    status = Status::disconnecting;
    notifyListeners();

    try {
        // The status becomes disconnected only after sing-box has stopped and a further 2 s have
        // passed; the status read is only logged.
        co_await singbox.disconnect();
        co_await pause(kAfterStopPause);
        const QString after = co_await singbox.getVPNStatus();
        debugLog(QStringLiteral("VPN status after disconnect: ") + after);
        status = Status::disconnected;
        isDisconnecting = false;
        notifyListeners();
        debugLog(QStringLiteral("Singbox disconnected successfully"));
        co_return;
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error disconnecting Singbox: ") + errorText(e));
    }
    // A failed stop still ends disconnected with isDisconnecting cleared.
    status = Status::disconnected;
    isDisconnecting = false;
    notifyListeners();
}

} // namespace zelvo
