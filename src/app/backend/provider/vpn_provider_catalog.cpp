/*
 * Loads the server catalogue for VpnProvider, from the API or from a copy kept in preferences, and
 * keeps the provider's servers list sorted by location name. getLocations fetches the catalogue.
 * When the answer has a true status, it replaces the list and stores the answer as compact JSON.
 * When anything in that path throws, loadCacheAfterFailure falls back to the stored copy.
 * getLocationsCacheFirst shows the stored copy at once when it yields any servers, then refreshes
 * in the background. Each coroutine holds a QPointer to the provider and stops after any await
 * that the provider did not survive.
 */
#include "backend/provider/vpn_provider.h"

#include "backend/api/backend_calls.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QPointer>
#include <algorithm>

namespace zelvo {

namespace {

// Bodies and cached catalogues can be megabytes long; log lines show their beginning only.
constexpr qsizetype kLoggedTextLimit = 2000;

// Texts of at most 2000 characters pass unchanged; a 5000-character body becomes its first 2000
// characters followed by "... (5000 characters in all)".
QString shortened(const QString& text) {
    if (text.size() <= kLoggedTextLimit) {
        return text;
    }
    return text.left(kLoggedTextLimit) + QStringLiteral("... (%1 characters in all)").arg(text.size());
}

OrderedJson decodeObject(const QByteArray& text) {
    // Parsing with exceptions turned off yields a discarded value on malformed text, which is
    // turned into an AppError here; valid JSON that is an array or a number fails the object check
    // instead.
    OrderedJson json = OrderedJson::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (json.is_discarded()) {
        throw AppError(QStringLiteral("FormatException: the catalogue is not JSON"));
    }
    if (!json.is_object()) {
        throw AppError(QStringLiteral("FormatException: the catalogue is not a JSON object"));
    }
    return json;
}

// Locations by name, compared after lower-casing both; sub-servers and machines keep the order
// of the answer.
void sortByName(QList<Server>& servers) {
    std::stable_sort(servers.begin(), servers.end(),
                     [](const Server& a, const Server& b) { return a.name.toLower() < b.name.toLower(); });
}

QList<Server> parseSorted(const OrderedJson& answer) {
    QList<Server> servers = ServersResponse::fromJson(answer).servers;
    sortByName(servers);
    return servers;
}

} // namespace

QCoro::Task<void> VpnProvider::getLocations() {
    QPointer<VpnProvider> self(this);
    // Listeners hear once before the request and once at the end, on every path where the provider
    // still exists.
    notifyListeners();
    // The URL is only written to the log; the request itself is made by api::getServers.
    const QString url = config().apiBaseUrl + QStringLiteral("/servers?platform=windows");
    std::optional<QByteArray> body;
    std::optional<QString> failure;
    try {
        debugLog(QStringLiteral("Fetching servers from API: ") + url);
        const api::HttpResponse response = co_await api::getServers();
        if (!self) {
            co_return;
        }
        // Kept before decoding, so that a body that fails to parse can still be logged below.
        body = response.body;
        const OrderedJson answer = decodeObject(response.body);
        const auto status = answer.find("status");
        // Only a boolean status that is true replaces the list; a missing or false status changes
        // nothing, takes no cache fallback, and still ends with a notification.
        if (status != answer.end() && status->is_boolean() && status->get<bool>()) {
            QList<Server> parsed = ServersResponse::fromJson(answer).servers;
            debugLog(QStringLiteral("Parsed %1 servers from API").arg(parsed.size()));
            sortByName(parsed);
            servers = std::move(parsed);
            debugLog(QStringLiteral("Set servers list with %1 servers").arg(servers.size()));
            const std::string compact = answer.dump();
            // Both cache readers later parse this stored copy. A throw while storing also reaches
            // the failure path, so the stored copy then replaces the list just assigned.
            co_await Preferences::instance().setString(QString(prefkey::servers), QString::fromStdString(compact));
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        debugLog(QStringLiteral("Network/Parsing error: ") + *failure);
        debugLog(QStringLiteral("Response body was: ") +
                 (body ? shortened(QString::fromUtf8(*body)) : QStringLiteral("No response")));
        co_await loadCacheAfterFailure();
        if (!self) {
            co_return;
        }
    }
    notifyListeners();
}

QCoro::Task<void> VpnProvider::loadCacheAfterFailure() {
    QPointer<VpnProvider> self(this);
    std::optional<QString> cached;
    try {
        // A read failure is logged and leaves the current list as it is.
        cached = co_await Preferences::instance().getString(QString(prefkey::servers));
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error parsing cached servers: ") + errorText(e));
        co_return;
    }
    if (!self) {
        co_return;
    }
    debugLog(QStringLiteral("Attempting to load servers from cache after network failure ") +
             shortened(cached.value_or(QStringLiteral("null"))));
    if (!cached) {
        co_return;
    }
    try {
        // A stored copy that no longer parses is logged and leaves the list unchanged.
        servers = parseSorted(decodeObject(cached->toUtf8()));
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error parsing cached servers: ") + errorText(e));
    }
}

QCoro::Task<void> VpnProvider::getLocationsCacheFirst() {
    QPointer<VpnProvider> self(this);
    const bool fromCache = co_await _loadServersFromCache();
    if (!self) {
        co_return;
    }
    if (fromCache) {
        // Show the cached catalogue now; the fresh one replaces it when it arrives.
        notifyListeners();
        // The refresh runs on its own from the moment it is created, so dropping the handle does
        // not stop it; it notifies listeners again when it ends.
        QCoro::Task<void> refresh = getLocations();
        Q_UNUSED(refresh);
        co_return;
    }
    // With nothing usable stored, the caller waits for the network fetch, which itself falls back
    // to the cache on failure.
    co_await getLocations();
}

QCoro::Task<bool> VpnProvider::_loadServersFromCache() {
    QPointer<VpnProvider> self(this);
    try {
        const std::optional<QString> cached = co_await Preferences::instance().getString(QString(prefkey::servers));
        if (!self || !cached) {
            co_return false;
        }
        // Assigned even when empty, in which case false sends the caller to the network fetch.
        servers = parseSorted(decodeObject(cached->toUtf8()));
        co_return !servers.isEmpty();
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Error parsing cached servers: ") + errorText(e));
        co_return false;
    }
}

} // namespace zelvo
