// The user's choice of location, protocol endpoint and protocol: loading and repairing it against
// the catalogue, the automatic choice by health score, and the switches the screens ask for.

#include "backend/provider/vpn_provider.h"

#include "backend/utils/tr.h"
#include "controls/snack_bar.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QStringList>

namespace zelvo {

using Status = ZelvoVpnConnectionStatus;
using namespace std::chrono_literals;

namespace {

// changeServer: how long it waits for the tunnel to go down before switching, and the pause
// before it connects to the new location.
constexpr auto kSwitchPollStep = 100ms;
// With kSwitchPollStep, changeServer polls at most 30 times at 100 ms, so it waits about 3 seconds
// at most for the disconnected status. The loop ends early as soon as the status reads
// disconnected.
constexpr int kSwitchPollSteps = 30;
constexpr auto kSwitchSettle = 300ms;

// A sub-server offers a protocol when its catalogue word matches, ignoring case.
bool offers(const SubServer& sub, const QString& catalogueName) {
    // Both sides are lowercased, so a catalogue word "VLESS" matches the name "vless". An empty
    // protocol word only matches an empty name.
    return sub.protocol.toLower() == catalogueName.toLower();
}

// A linear search by id, where the first match wins if ids repeat. The pointer goes into the list
// and is only usable while that list is neither replaced nor changed.
const Server* findServer(const QList<Server>& servers, qint64 id) {
    for (const Server& server : servers) {
        if (server.id == id) {
            return &server;
        }
    }
    return nullptr;
}

// The same search over one location's sub-servers; null when the id is not among them.
const SubServer* findSubServer(const Server& server, qint64 id) {
    for (const SubServer& sub : server.subServers) {
        if (sub.id == id) {
            return &sub;
        }
    }
    return nullptr;
}

// Catalogue order decides ties: the earliest sub-server that offers the protocol is returned, or
// null when none does.
const SubServer* firstOffering(const Server& server, const QString& catalogueName) {
    for (const SubServer& sub : server.subServers) {
        if (offers(sub, catalogueName)) {
            return &sub;
        }
    }
    return nullptr;
}

// The address the OpenVPN sequence connects to: the domain of the first machine of the group.
// None when the sub-server has no group; a group without machines is an error.
std::optional<QString> subServerAddress(const SubServer& sub) {
    if (!sub.vpsGroup) {
        return std::nullopt;
    }
    // Callers such as getRequiredServerDomain catch this AppError and end with no address.
    if (sub.vpsGroup->servers.isEmpty()) {
        throw AppError(QStringLiteral("No machines in the group of sub-server %1").arg(sub.name));
    }
    return sub.vpsGroup->servers.first().domain;
}

// Best health score of a sub-server's machines, never below 0.
qint64 healthScoreOf(const SubServer& sub) {
    // Starting at 0 means an absent group, an empty group or only negative scores all give 0. For
    // example, machines scoring -5 and 40 give 40.
    qint64 best = 0;
    if (sub.vpsGroup) {
        for (const VpsServer& machine : sub.vpsGroup->servers) {
            best = std::max(best, machine.healthScore);
        }
    }
    return best;
}

// Warning banner for a location that lacks the selected protocol. The translated text may lack
// the placeholders; it is then shown as it is.
void showProtocolNotSupported(const QString& locationName, Protocol protocol) {
    // QString::replace does nothing when a placeholder is missing, so the message still shows.
    QString message = zelvo::tr("server_no_protocol_support");
    message.replace(QStringLiteral("{server}"), locationName);
    message.replace(QStringLiteral("{protocol}"), protocolDisplayName(protocol));
    showCustomSnackBar(BannerIcon::Warning, QStringLiteral("Protocol Not Supported"), message, bannercolor::orange);
}

// Lets synchronous methods such as _validateServerForProtocol and selectAutoMode start a save that
// they cannot co_await.
void startInBackground(QCoro::Task<void>&& task) {
    // QCoro tasks run eagerly; dropping the handle lets the write finish on its own.
    QCoro::Task<void> detached = std::move(task);
    Q_UNUSED(detached);
}

} // namespace

// selectedServerIndex holds a location id, not a list position, and is written under the
// selectedServerId key. The three writes run in order, each awaited.
QCoro::Task<void> VpnProvider::_saveSelectedServer() {
    Preferences& prefs = Preferences::instance();
    co_await prefs.setInt(QString(prefkey::selectedServerId), selectedServerIndex);
    co_await prefs.setInt(QString(prefkey::selectedSubServerId), selectedSubServerId);
    co_await prefs.setBool(QString(prefkey::isAutoMode), isAutoMode);
}

QCoro::Task<void> VpnProvider::loadSelectedServer() {
    Preferences& prefs = Preferences::instance();
    // Absent values fall back to 0, 0 and false; a location id of 0 means that no location is
    // chosen.
    selectedServerIndex = (co_await prefs.getInt(QString(prefkey::selectedServerId))).value_or(0);
    selectedSubServerId = (co_await prefs.getInt(QString(prefkey::selectedSubServerId))).value_or(0);
    isAutoMode = (co_await prefs.getBool(QString(prefkey::isAutoMode))).value_or(false);

    // When no location is stored, the user ends up in auto mode and this is saved, so later loads
    // read true.
    if (selectedServerIndex == 0 && !isAutoMode) {
        isAutoMode = true;
        co_await prefs.setBool(QString(prefkey::isAutoMode), true);
        debugLog(QStringLiteral("No server selected - enabling Auto mode by default"));
    }

    const std::optional<QString> storedProtocol = co_await prefs.getString(QString(prefkey::selectedProtocol));
    if (storedProtocol) {
        // Tested in this order; a text containing none of them keeps the current protocol.
        for (Protocol candidate :
             {Protocol::vless, Protocol::hysteria, Protocol::tuic, Protocol::openvpn, Protocol::automatic}) {
            // The test uses containment, not equality: the stored text only needs to include
            // protocolToText of a candidate.
            if (storedProtocol->contains(protocolToText(candidate))) {
                selectedProtocol = candidate;
                break;
            }
        }
        debugLog(QStringLiteral("Loaded Protocol: ") + protocolToText(selectedProtocol));
    }

    debugLog(
        QStringLiteral("Loaded Server ID: %1, Sub-Server ID: %2").arg(selectedServerIndex).arg(selectedSubServerId));

    // The repair runs before listeners are notified, so screens first see the corrected selection.
    // The repair may also start background saves.
    _validateServerForProtocol();
    co_await restorePremiumFromCache();
    notifyListeners();
}

void VpnProvider::_validateServerForProtocol() {
    // Nothing is checked without a catalogue or a chosen location. Nothing is checked for the
    // automatic protocol either, since it accepts any sub-server.
    if (servers.isEmpty() || selectedServerIndex == 0 || selectedProtocol == Protocol::automatic) {
        return;
    }
    const QString name = protocolCatalogueName(selectedProtocol);
    const Server* server = findServer(servers, selectedServerIndex);
    if (server == nullptr) {
        debugLog(QStringLiteral("Saved server ID %1 not found in server list, finding compatible server...")
                     .arg(selectedServerIndex));
        _autoSelectServerForProtocol(name);
        return;
    }
    // A stored sub-server that still exists and offers the protocol is kept. Otherwise another
    // sub-server of the same location is tried, and only after that another location.
    if (selectedSubServerId != 0) {
        const SubServer* sub = findSubServer(*server, selectedSubServerId);
        if (sub != nullptr && offers(*sub, name)) {
            return;
        }
    }
    // The location stays the same; only the sub-server id changes, and it is saved in the
    // background.
    if (const SubServer* sub = firstOffering(*server, name)) {
        selectedSubServerId = sub->id;
        startInBackground(_saveSelectedServer());
        debugLog(QStringLiteral("Auto-corrected sub-server to %1 (ID: %2) for protocol %3")
                     .arg(sub->name)
                     .arg(sub->id)
                     .arg(name));
        return;
    }
    debugLog(
        QStringLiteral("Saved server %1 does not support %2, finding compatible server...").arg(server->name, name));
    _autoSelectServerForProtocol(name);
}

// Goes through the catalogue in order and takes the first location with a sub-server that offers
// the protocol. When none has one, both ids stay as they were and nothing is saved.
void VpnProvider::_autoSelectServerForProtocol(const QString& name) {
    for (const Server& server : servers) {
        if (server.subServers.isEmpty()) {
            continue;
        }
        if (const SubServer* sub = firstOffering(server, name)) {
            selectedServerIndex = server.id;
            selectedSubServerId = sub->id;
            startInBackground(_saveSelectedServer());
            debugLog(QStringLiteral("Auto-selected server: %1 (ID: %2), sub-server: %3 (ID: %4)")
                         .arg(server.name)
                         .arg(server.id)
                         .arg(sub->name)
                         .arg(sub->id));
            return;
        }
    }
    debugLog(QStringLiteral("No server found supporting protocol ") + name);
}

// Despite the name, the choice is not random: it keeps the sub-server with the highest health
// score among those allowed by the protocol.
QCoro::Task<void> VpnProvider::_selectRandomServer() {
    if (servers.isEmpty()) {
        debugLog(QStringLiteral("No servers available for auto selection"));
        co_return;
    }
    struct Candidate {
        qint64 score;
        const Server* server;
        const SubServer* sub;
    };
    // With the automatic protocol, every sub-server of every location is a candidate.
    const bool anyProtocol = selectedProtocol == Protocol::automatic;
    const QString name = protocolCatalogueName(selectedProtocol);
    std::optional<Candidate> best;
    for (const Server& server : servers) {
        for (const SubServer& sub : server.subServers) {
            if (!anyProtocol && !offers(sub, name)) {
                continue;
            }
            // Example: with candidate scores 40, 70 and 70 in catalogue order, the first 70 is
            // kept and the second does not replace it.
            const Candidate candidate{healthScoreOf(sub), &server, &sub};
            // Only a strictly higher score replaces the earlier candidate.
            if (!best || candidate.score > best->score) {
                best = candidate;
            }
        }
    }
    // With no candidate, the selection, the stored values and the listeners are all left alone.
    if (!best) {
        debugLog(QStringLiteral("No servers available for protocol: ") + protocolToText(selectedProtocol));
        co_return;
    }
    // Copy what the log needs: the catalogue may be replaced while the writes are pending.
    const QString serverName = best->server->name;
    const QString subName = best->sub->name;
    const QString subProtocol = best->sub->protocol;
    const qint64 score = best->score;
    // Both ids are set before the awaited save, and the pointers in best are not used after it.
    selectedServerIndex = best->server->id;
    selectedSubServerId = best->sub->id;
    co_await _saveSelectedServer();
    debugLog(QStringLiteral("Auto mode: Selected fastest server %1 - %2 (%3) with health score %4")
                 .arg(serverName, subName, subProtocol)
                 .arg(score));
    notifyListeners();
}

// Resolves the address the tunnel should use. It takes the stored sub-server when one is set;
// otherwise the first sub-server that offers the protocol; otherwise the location's first
// sub-server. Any error becomes no address after the catalogue is logged.
std::optional<QString> VpnProvider::getRequiredServerDomain() {
    try {
        const Server* server = findServer(servers, selectedServerIndex);
        if (server == nullptr) {
            throw AppError(QStringLiteral("Server not found"));
        }
        debugLog(QStringLiteral("Found server: %1 (ID: %2)").arg(server->name).arg(server->id));

        // With a stored sub-server id, the protocol is not checked; that sub-server is used as it
        // is.
        if (selectedSubServerId != 0) {
            const SubServer* sub = findSubServer(*server, selectedSubServerId);
            if (sub == nullptr) {
                throw AppError(QStringLiteral("Sub-server not found"));
            }
            debugLog(QStringLiteral("Found sub-server: %1 (ID: %2)").arg(sub->name).arg(sub->id));
            const std::optional<QString> address = subServerAddress(*sub);
            debugLog(QStringLiteral("Domain: ") + address.value_or(QStringLiteral("null")));
            return address;
        }

        const QString name = protocolCatalogueName(selectedProtocol);
        debugLog(QStringLiteral("Looking for sub-server with protocol: ") + name);
        if (server->subServers.isEmpty()) {
            debugLog(QStringLiteral("No sub-servers available for this server"));
            return std::nullopt;
        }
        const SubServer* sub = firstOffering(*server, name);
        // Example: a location whose sub-servers offer hysteria and then openvpn, with tuic
        // selected, falls through to the next block. That block returns the address of the
        // hysteria sub-server's group.
        if (sub == nullptr && selectedProtocol == Protocol::automatic) {
            sub = &server->subServers.first();
            debugLog(QStringLiteral("Auto mode: using first available sub-server: ") + sub->name);
        }
        if (sub == nullptr) {
            debugLog(QStringLiteral("No sub-server found with protocol %1, using first available").arg(name));
            // subServerAddress throws for a group without machines; the catch below turns this
            // into no address.
            const std::optional<QString> address = subServerAddress(server->subServers.first());
            debugLog(QStringLiteral("Domain (first sub-server): ") + address.value_or(QStringLiteral("null")));
            return address;
        }
        debugLog(QStringLiteral("Found matching sub-server: %1 with protocol: %2").arg(sub->name, sub->protocol));
        return subServerAddress(*sub);
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error getting server domain: ") + errorText(e));
        // Every catalogue entry is logged as "ID:n name" so that a missing id can be compared
        // against what was loaded.
        QStringList available;
        for (const Server& server : servers) {
            available << QStringLiteral("ID:%1 %2").arg(server.id).arg(server.name);
        }
        debugLog(QStringLiteral("Available servers: ") + available.join(QStringLiteral(", ")));
        return std::nullopt;
    }
}

// Free users without a trial cannot switch. For everyone else, it picks the sub-server for the
// current protocol, disconnects if needed, saves the choice, waits, and then connects.
QCoro::Task<void> VpnProvider::changeServer(qint64 serverId, QWidget* context) {
    // Banners find the current screen themselves; the caller's screen is not needed for them.
    Q_UNUSED(context);
    if (!isPremium && !isOnTrial) {
        debugLog(QStringLiteral("User is free - server change blocked"));
        co_return;
    }
    debugLog(QStringLiteral("Changing server to ID: %1, sub-ID: %2").arg(serverId).arg(0));

    const Server* location = findServer(servers, serverId);
    if (location == nullptr && !servers.isEmpty()) {
        // An unknown id borrows the first location's sub-servers.
        location = &servers.first();
    }
    if (location == nullptr) {
        // No catalogue at all: there is nothing to choose from.
        debugLog(QStringLiteral("Error: Server with ID %1 not found, no servers loaded").arg(serverId));
        co_return;
    }
    // Copy what is needed after the waits below: a catalogue load may replace the list meanwhile.
    const QString locationName = location->name;

    // A location without sub-servers is stored with sub-server id 0.
    qint64 subId = 0;
    if (!location->subServers.isEmpty()) {
        const QString name = protocolCatalogueName(selectedProtocol);
        debugLog(QStringLiteral("Auto-selecting sub-server with protocol: ") + name);
        const SubServer* sub = firstOffering(*location, name);
        // Protocols other than automatic that the location does not offer stop here with a banner,
        // and the selection is left unchanged.
        if (sub == nullptr && selectedProtocol == Protocol::automatic) {
            sub = &location->subServers.first();
            debugLog(QStringLiteral("Auto mode: using first available sub-server: ") + sub->name);
        }
        if (sub == nullptr) {
            debugLog(QStringLiteral("Error: Server %1 does not support %2 protocol")
                         .arg(locationName, protocolMemberName(selectedProtocol)));
            showProtocolNotSupported(locationName, selectedProtocol);
            co_return;
        }
        subId = sub->id;
    }

    // Re-selecting the current location and sub-server does nothing while connected. When not
    // connected, it falls through and connects.
    if (serverId == selectedServerIndex && subId == selectedSubServerId) {
        debugLog(QStringLiteral("Already on this server"));
        if (status == Status::connected) {
            debugLog(QStringLiteral("Already connected to this server, no action needed"));
            co_return;
        }
    }

    if (status == Status::connected || status == Status::connecting) {
        debugLog(QStringLiteral("VPN is connected/connecting, disconnecting before switching server..."));
        // toggleVpn is used here to take down a connected or connecting tunnel, and the loop then
        // polls for the result.
        co_await toggleVpn();
        for (int step = 0; step < kSwitchPollSteps && status != Status::disconnected; ++step) {
            co_await pause(kSwitchPollStep);
        }
        debugLog(QStringLiteral("Disconnected, now switching to new server..."));
    }

    // This runs once the poll ends, whether or not the status reached disconnected. Choosing a
    // location turns auto mode off.
    selectedServerIndex = serverId;
    selectedSubServerId = subId;
    isAutoMode = false;
    Preferences& prefs = Preferences::instance();
    co_await prefs.setInt(QString(prefkey::selectedServerId), serverId);
    co_await prefs.setInt(QString(prefkey::selectedSubServerId), subId);
    co_await prefs.setBool(QString(prefkey::isAutoMode), false);
    notifyListeners();

    // After the pause, it connects only from disconnected. A tunnel still up after the poll is not
    // toggled, because toggling it would turn it off.
    co_await pause(kSwitchSettle);

    if (status == Status::disconnected) {
        debugLog(QStringLiteral("Auto-connecting to new server: ") + locationName);
        co_await toggleVpn();
    }
}

// Picking the same protocol again returns at once and leaves the selection as it is. Auto mode is
// not changed here.
QCoro::Task<void> VpnProvider::changeProtocol(Protocol protocol) {
    if (protocol == selectedProtocol) {
        co_return;
    }
    selectedProtocol = protocol;
    debugLog(QStringLiteral("Protocol changed to: ") + protocolToText(protocol));
    Preferences& prefs = Preferences::instance();
    co_await prefs.setString(QString(prefkey::selectedProtocol), protocolToText(protocol));

    const QString name = protocolCatalogueName(protocol);
    debugLog(QStringLiteral("Looking for first server with protocol: ") + name);
    for (const Server& server : servers) {
        // Locations without sub-servers are skipped; for the automatic protocol, calling first()
        // on an empty list would not be valid.
        if (server.subServers.isEmpty()) {
            continue;
        }
        const SubServer* sub =
            protocol == Protocol::automatic ? &server.subServers.first() : firstOffering(server, name);
        if (sub == nullptr) {
            continue;
        }
        // The names are copied before the awaited writes, because the catalogue may be replaced in
        // the meantime.
        const QString serverName = server.name;
        const QString subName = sub->name;
        selectedServerIndex = server.id;
        selectedSubServerId = sub->id;
        co_await prefs.setInt(QString(prefkey::selectedServerId), selectedServerIndex);
        co_await prefs.setInt(QString(prefkey::selectedSubServerId), selectedSubServerId);
        debugLog(QStringLiteral("Auto-selected server: %1 (ID: %2)").arg(serverName).arg(selectedServerIndex));
        debugLog(QStringLiteral("Auto-selected sub-server: %1 (ID: %2)").arg(subName).arg(selectedSubServerId));
        notifyListeners();
        co_return;
    }

    debugLog(QStringLiteral("No server found for protocol %1, clearing selection").arg(name));
    // Clearing both ids and removing them means that, if auto mode is off, the next
    // loadSelectedServer reads 0 and turns auto mode on.
    selectedServerIndex = 0;
    selectedSubServerId = 0;
    co_await prefs.remove(QString(prefkey::selectedServerId));
    co_await prefs.remove(QString(prefkey::selectedSubServerId));
    notifyListeners();
}

// Only the flag changes. The stored ids are kept and written again together with it.
void VpnProvider::selectAutoMode() {
    isAutoMode = true;
    startInBackground(_saveSelectedServer());
    debugLog(QStringLiteral("Auto mode enabled - will randomly select server on connect"));
    notifyListeners();
}

std::optional<Server> VpnProvider::getSelectedServer() const {
    // Auto mode hides a manual choice: no location is returned even when an id is stored. When one
    // is found, a copy is returned.
    if (isAutoMode || selectedServerIndex == 0 || servers.isEmpty()) {
        return std::nullopt;
    }
    if (const Server* server = findServer(servers, selectedServerIndex)) {
        return *server;
    }
    debugLog(QStringLiteral("Selected server not found: no location with ID %1").arg(selectedServerIndex));
    return std::nullopt;
}

} // namespace zelvo
