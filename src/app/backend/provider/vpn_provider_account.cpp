// Account data of the controller: the user record, the subscription and trial state with its
// cache, the devices and the plans, and the ways of forgetting the account.

#include "backend/provider/vpn_provider.h"

#include "backend/api/api_headers.h"
#include "backend/api/backend_calls.h"
#include "backend/api/http_client.h"
#include "backend/models/record_fields.h"
#include "main/navigator.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QTimer>

namespace zelvo {

using Json = nlohmann::ordered_json;
using Status = ZelvoVpnConnectionStatus;

namespace {

// Label used as the plan name when the account is on a trial with no named plan;
// restorePremiumFromCache compares against it to tell that label apart from a real plan name.
const QString kFreeTrial = QStringLiteral("Free Trial");
// The exact "message" text that marks an expired session. The comparison in isUnauthenticated is
// case-sensitive.
const QString kUnauthenticated = QStringLiteral("Unauthenticated.");

// Where a failure of the subscription request came from, for its log prefix.
enum class FailureKind { Network, Client, Format, Other };

// A status code paired with its decoded body, so the checks below can look at both. getPremium
// default-constructs one before its try block (code 0, null body) and fills it only when both the
// request and the decoding succeed.
struct Answer {
    int statusCode = 0;
    Json body;
};

QString yesNo(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The answer as an ordered JSON object (member order and exact number types kept).
Json decodeObject(const QByteArray& body) {
    // With a null callback and exceptions turned off, parse returns a discarded value instead of
    // throwing. Malformed text and valid non-object JSON (for example an array) therefore end in
    // the same AppError. getPremium checks that error's "FormatException" prefix to choose its log
    // prefix.
    Json json = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw AppError(QStringLiteral("FormatException: the answer is not a JSON object"));
    }
    return json;
}

// Devices and plans look at the HTTP status before the body, so that an error page is reported
// with its status code.
QCoro::Task<api::HttpResponse> rawGet(QString path, api::Headers headers) {
    // The path is joined to config().apiBaseUrl as plain text, for example "/devices". The
    // response comes back whatever its status; nothing is decoded here.
    api::HttpRequest request;
    request.method = api::Method::Get;
    request.url = QUrl(config().apiBaseUrl + path);
    request.headers = std::move(headers);
    co_return co_await api::send(std::move(request));
}

// True only for a JSON boolean true. A string "true" or the number 1 gives false.
bool statusIsTrue(const Json& body) {
    const Json* status = fields::find(body, "status");
    return status != nullptr && status->is_boolean() && status->get<bool>();
}

// Either signal is enough: the "Unauthenticated." message with any status code, or HTTP 401 with
// any body.
bool isUnauthenticated(const Answer& answer) {
    const Json* message = fields::find(answer.body, "message");
    const bool unauthenticated =
        message != nullptr && message->is_string() && fields::text(*message) == kUnauthenticated;
    return unauthenticated || answer.statusCode == 401;
}

// Any JSON value in its text form, "null" for none (how a missing "status" compares).
QString textForm(const Json* value) {
    // Used where a missing "status" must compare as text: in readInactiveAnswer it becomes "null",
    // which never equals "trial".
    return value == nullptr ? QStringLiteral("null") : fields::displayText(*value);
}

// The subscription fields, computed apart from the controller so that an answer that fails while
// it is being read leaves the controller as it was.
struct PremiumState {
    // getPremium seeds these fields from the controller's current values. Any field a reader does
    // not write keeps its old value, for example premiumDaysLeft when an active answer has no
    // "ends_at".
    bool isPremium = false;
    QString subscriptionPlanName;
    qint64 premiumDaysLeft = 0;
    qint64 trialDaysLeft = 0;
    bool isOnTrial = false;
    std::optional<QDateTime> subscriptionEndsAt;
    std::optional<QDateTime> trialEndsAt;

    // Leaves subscriptionPlanName alone; every caller clears or sets the name separately.
    void clearTrial() {
        isOnTrial = false;
        trialDaysLeft = 0;
        trialEndsAt.reset();
    }
};

constexpr const char* kSubscriptionAnswer = "subscription answer";

// Last fallback for the trial end: "trial_info"."trial_ends_at". Returns nullopt when "trial_info"
// is absent.
std::optional<QString> trialInfoEnd(const Json& body) {
    const Json* info = fields::optObject(body, "trial_info", kSubscriptionAnswer);
    return info != nullptr ? fields::optText(*info, "trial_ends_at", kSubscriptionAnswer) : std::nullopt;
}

// The active answer: "status" true or HTTP 200.
void readActiveAnswer(const Json& body, PremiumState& state, const QDateTime& now) {
    using namespace fields;
    // An active answer always sets premium, even when it carries no "subscription" object.
    state.isPremium = true;
    std::optional<QString> trialEnd;
    const Json* subscription = optObject(body, "subscription", kSubscriptionAnswer);
    // Without a "subscription" object, the trial flag and trial end come from the top level. The
    // plan name keeps its seeded value unless the trial rule at the end of this function applies.
    if (subscription == nullptr) {
        state.isOnTrial = optBoolean(body, "is_on_trial", kSubscriptionAnswer).value_or(false);
        trialEnd = optText(body, "trial_ends_at", kSubscriptionAnswer);
        if (!trialEnd) {
            trialEnd = trialInfoEnd(body);
        }
    } else {
        const Json& s = *subscription;
        std::optional<QString> planName;
        if (const Json* plan = optObject(s, "plan", kSubscriptionAnswer)) {
            planName = optText(*plan, "name", kSubscriptionAnswer);
        }
        // "plan"."name" is preferred, then "plan_name". When neither is present the name becomes
        // empty and overwrites the previous one.
        if (!planName) {
            planName = optText(s, "plan_name", kSubscriptionAnswer);
        }
        state.subscriptionPlanName = planName.value_or(QString());

        // The trial flag is looked up in order: top-level "is_on_trial", the subscription's
        // "is_on_trial", then the subscription "status" equal to "trial" in any case ("Trial"
        // counts). The third step always yields a value, so the dereference below is sound.
        std::optional<bool> onTrial = optBoolean(body, "is_on_trial", kSubscriptionAnswer);
        if (!onTrial) {
            onTrial = optBoolean(s, "is_on_trial", kSubscriptionAnswer);
        }
        if (!onTrial) {
            const Json* status = find(s, "status");
            onTrial = status != nullptr && displayText(*status).toLower() == QStringLiteral("trial");
        }
        state.isOnTrial = *onTrial;

        // When "ends_at" is absent, subscriptionEndsAt and premiumDaysLeft keep their seeded
        // values. When it parses, the days are counted from the single "now" that getPremium
        // passes in.
        if (const std::optional<QString> endsAt = optText(s, "ends_at", kSubscriptionAnswer)) {
            state.subscriptionEndsAt = parseIsoDateTime(*endsAt);
            if (state.subscriptionEndsAt) {
                state.premiumDaysLeft = wholeDaysUntil(*state.subscriptionEndsAt, now);
            }
        }
        // The trial end is looked up in order: the subscription object, the top level, then
        // trial_info.
        trialEnd = optText(s, "trial_ends_at", kSubscriptionAnswer);
        if (!trialEnd) {
            trialEnd = optText(body, "trial_ends_at", kSubscriptionAnswer);
        }
        if (!trialEnd) {
            trialEnd = trialInfoEnd(body);
        }
    }
    // trialDaysLeft is recomputed only when the end text parses; otherwise it keeps its seeded
    // value.
    if (trialEnd) {
        state.trialEndsAt = parseIsoDateTime(*trialEnd);
        if (state.trialEndsAt) {
            state.trialDaysLeft = wholeDaysUntil(*state.trialEndsAt, now);
        }
    }
    // The "Free Trial" label is applied only when no plan name was found, so a named plan keeps
    // its name during a trial.
    if (state.isOnTrial && state.subscriptionPlanName.isEmpty()) {
        state.subscriptionPlanName = kFreeTrial;
    }
}

// Any other answer: no active subscription; the trial is decided by its end time when one is given.
void readInactiveAnswer(const Json& body, PremiumState& state, const QDateTime& now) {
    using namespace fields;
    // Any answer without "status" true and not HTTP 200 lands here, for example a 404 or a 500
    // with a JSON body.
    state.isPremium = false;
    const Json* subscription = optObject(body, "subscription", kSubscriptionAnswer);

    // Same three-step trial lookup as the active case. With no subscription object the status
    // becomes "null", so the flag ends up false unless the top-level flag says otherwise.
    std::optional<bool> onTrial = optBoolean(body, "is_on_trial", kSubscriptionAnswer);
    if (!onTrial && subscription != nullptr) {
        onTrial = optBoolean(*subscription, "is_on_trial", kSubscriptionAnswer);
    }
    if (!onTrial) {
        const Json* status = subscription != nullptr ? find(*subscription, "status") : nullptr;
        onTrial = textForm(status).toLower() == QStringLiteral("trial");
    }
    state.isOnTrial = *onTrial;

    std::optional<QString> trialEnd = optText(body, "trial_ends_at", kSubscriptionAnswer);
    if (!trialEnd && subscription != nullptr) {
        trialEnd = optText(*subscription, "trial_ends_at", kSubscriptionAnswer);
    }
    if (!trialEnd) {
        trialEnd = trialInfoEnd(body);
    }

    // With no trial end, the flag alone decides. On trial, the label is set while days and end
    // keep their seeded values; otherwise the trial fields and the plan name are cleared.
    if (!trialEnd) {
        if (state.isOnTrial) {
            state.subscriptionPlanName = kFreeTrial;
        } else {
            state.clearTrial();
            state.subscriptionPlanName.clear();
        }
        return;
    }
    // If the end text does not parse, only trialEndsAt is reset. The flag set above and the seeded
    // plan name and days stay as they are.
    const std::optional<QDateTime> end = parseIsoDateTime(*trialEnd);
    if (!end) {
        state.trialEndsAt.reset();
        return;
    }
    state.trialEndsAt = end;
    // A parsed end time overrides the flag. A future end means on trial even if "is_on_trial" was
    // false. With now 10:00 and end 09:00 (or exactly 10:00), the trial is cleared.
    if (now < *end) {
        state.isOnTrial = true;
        state.trialDaysLeft = wholeDaysUntil(*end, now);
        state.subscriptionPlanName = kFreeTrial;
    } else {
        state.clearTrial();
        state.subscriptionPlanName.clear();
    }
}

// A failure of the HTTP transport: the connection could not be made or was lost (network), or
// the HTTP facility itself failed (TLS, protocol, redirect: client).
FailureKind classifyTransport(const std::exception& error) {
    // Classification is by case-insensitive keyword in the error text. "certificate verify failed"
    // becomes Client; text without any keyword, such as a timeout message, becomes Network.
    const QString text = errorText(error);
    for (const char* word : {"SSL", "TLS", "certificate", "protocol", "redirect"}) {
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive)) {
            return FailureKind::Client;
        }
    }
    return FailureKind::Network;
}

// Other leaves the switch and reaches the "unexpected" prefix below.
QString premiumFailurePrefix(FailureKind kind) {
    switch (kind) {
    case FailureKind::Network:
        return QStringLiteral("getPremium network error: ");
    case FailureKind::Client:
        return QStringLiteral("getPremium client error: ");
    case FailureKind::Format:
        return QStringLiteral("getPremium invalid JSON: ");
    case FailureKind::Other:
        break;
    }
    return QStringLiteral("getPremium unexpected error: ");
}

// A zero-delay single shot runs the navigation from the event loop, after the current call stack
// and its notifyListeners redraw. The view is copied into a QString so the lambda owns its text.
// If no navigator exists at that point, nothing happens.
void navigateAfterThisFrame(QLatin1StringView screen) {
    QTimer::singleShot(0, [name = QString(screen)] {
        if (Navigator* navigator = navigatorKey()) {
            navigator->replaceAllWith(name);
        }
    });
}

// Written after the removals or the full clear in each sign-out path, so both flags are set once
// sign-out finishes.
QCoro::Task<void> writeSignOutFlags(Preferences& prefs) {
    co_await prefs.setBool(QString(prefkey::hasOnboarded), true);
    co_await prefs.setBool(QString(prefkey::initialProtocolDetected), true);
}

} // namespace

// There is no try block here: a request failure or a FormatException from decodeObject propagates
// to the caller. The expired-session check runs before the success check.
QCoro::Task<void> VpnProvider::getUser() {
    const api::JsonResponse response = co_await api::getUser();
    const Answer answer{response.statusCode, decodeObject(response.rawBody)};
    if (isUnauthenticated(answer)) {
        debugLog(QStringLiteral("⚠️ Session expired on the user call; signing out"));
        co_await _forceSignOutFromUser();
        co_return;
    }
    // Success needs either "status" true or HTTP 200, so a 200 with "status": false still counts
    // as success.
    if (statusIsTrue(answer.body) || answer.statusCode == 200) {
        const Json* user = fields::find(answer.body, "user");
        const UserModel model = UserModel::fromJson(user != nullptr ? *user : Json());
        // The user list is replaced by one entry rather than appended to.
        users = {model};
        co_await Preferences::instance().setString(QString(prefkey::user), QString::fromStdString(user->dump()));
        notifyListeners();
        co_return;
    }
    const Json* message = fields::find(answer.body, "message");
    debugLog(QStringLiteral("❌ Failed to load user: ") + textForm(message));
}

// Every request or decoding failure is logged and swallowed, leaving the subscription fields
// unchanged.
QCoro::Task<void> VpnProvider::getPremium() {
    Answer answer;
    try {
        const api::JsonResponse response = co_await api::getActiveSubscription();
        answer = Answer{response.statusCode, decodeObject(response.rawBody)};
    } catch (const AppError& e) {
        // An AppError whose message starts with "FormatException" comes from decodeObject. Any
        // other AppError is sorted by keyword. Other std::exception types are logged as
        // unexpected.
        const FailureKind kind =
            e.message().startsWith(QStringLiteral("FormatException")) ? FailureKind::Format : classifyTransport(e);
        debugLog(premiumFailurePrefix(kind) + errorText(e));
        co_return;
    } catch (const std::exception& e) {
        debugLog(premiumFailurePrefix(FailureKind::Other) + errorText(e));
        co_return;
    }
    if (isUnauthenticated(answer)) {
        debugLog(QStringLiteral("⚠️ Session expired on the subscription call; signing out"));
        co_await _forceSignOutFromSubscription();
        co_return;
    }

    // The readers run outside the try block, so anything they throw leaves getPremium before the
    // copy-back below and before the cache write.
    PremiumState state{isPremium, subscriptionPlanName, premiumDaysLeft, trialDaysLeft,
                       isOnTrial, subscriptionEndsAt,   trialEndsAt};
    const QDateTime now = QDateTime::currentDateTime();
    if (statusIsTrue(answer.body) || answer.statusCode == 200) {
        readActiveAnswer(answer.body, state, now);
    } else {
        readInactiveAnswer(answer.body, state, now);
    }
    // All seven fields are copied back together only after reading finished.
    isPremium = state.isPremium;
    subscriptionPlanName = state.subscriptionPlanName;
    premiumDaysLeft = state.premiumDaysLeft;
    trialDaysLeft = state.trialDaysLeft;
    isOnTrial = state.isOnTrial;
    subscriptionEndsAt = state.subscriptionEndsAt;
    trialEndsAt = state.trialEndsAt;
    debugLog(QStringLiteral("✅ Subscription: premium %1, plan \"%2\", %3 days left, trial %4 (%5 days left)")
                 .arg(yesNo(isPremium), subscriptionPlanName)
                 .arg(premiumDaysLeft)
                 .arg(yesNo(isOnTrial))
                 .arg(trialDaysLeft));
    // The cache is written before listeners are notified.
    co_await _savePremiumToCache();
    notifyListeners();
}

QCoro::Task<void> VpnProvider::getDevices() {
    try {
        // A missing token is passed on as nullopt to the header builder.
        const std::optional<QString> token = co_await Preferences::instance().getString(QString(prefkey::token));
        const api::HttpResponse response = co_await rawGet(QStringLiteral("/devices"), api::accountJsonHeaders(token));
        // A non-200 status is logged and returns. A 200 whose "status" is not true returns
        // silently. In both cases the devices and the limit are unchanged.
        if (response.statusCode != 200) {
            debugLog(QStringLiteral("Failed to load devices: %1").arg(response.statusCode));
            co_return;
        }
        const Json body = decodeObject(response.body);
        if (!statusIsTrue(body)) {
            co_return;
        }
        const Json* list = fields::find(body, "devices");
        if (list == nullptr || !list->is_array()) {
            // Thrown only to reach the catch below and be logged; the devices and the limit stay
            // as they were.
            throw AppError(QStringLiteral("TypeError: \"devices\" is not a list"));
        }
        QList<DeviceModel> loaded;
        for (const Json& item : *list) {
            loaded.append(DeviceModel::fromJson(item));
        }
        // A missing "device_limit" falls back to 5, the same as the field's initial value.
        const qint64 limit = fields::optInteger(body, "device_limit", "devices answer").value_or(5);
        // Assigned only after the whole list is built, so an exception from DeviceModel::fromJson
        // leaves the old list in place.
        devices = loaded;
        deviceLimit = limit;
        notifyListeners();
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Exception in getDevices: ") + errorText(e));
    }
}

QCoro::Task<void> VpnProvider::getPlans() {
    try {
        // Sent with the public headers, without the token. Unlike devices, the body's "status" is
        // not checked.
        const api::HttpResponse response = co_await rawGet(QStringLiteral("/plans"), api::publicJsonHeaders());
        if (response.statusCode != 200) {
            debugLog(QStringLiteral("Failed to load plans: %1").arg(response.statusCode));
            co_return;
        }
        const Json body = decodeObject(response.body);
        const Json* list = fields::find(body, "plans");
        if (list == nullptr || !list->is_array()) {
            throw AppError(QStringLiteral("TypeError: \"plans\" is not a list"));
        }
        QList<PlanModel> loaded;
        for (const Json& item : *list) {
            loaded.append(PlanModel::fromJson(item));
        }
        // Replaced only after every item parsed; an exception anywhere keeps the previous plans.
        plans = loaded;
        notifyListeners();
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("Exception in getPlans: ") + errorText(e));
    }
}

// An unset end time writes nothing, so any text already stored under that key stays.
QCoro::Task<void> VpnProvider::_savePremiumToCache() {
    Preferences& prefs = Preferences::instance();
    co_await prefs.setBool(QString(prefkey::cachedIsPremium), isPremium);
    co_await prefs.setString(QString(prefkey::cachedSubscriptionPlanName), subscriptionPlanName);
    co_await prefs.setInt(QString(prefkey::cachedPremiumDaysLeft), premiumDaysLeft);
    co_await prefs.setInt(QString(prefkey::cachedTrialDaysLeft), trialDaysLeft);
    co_await prefs.setBool(QString(prefkey::cachedIsOnTrial), isOnTrial);
    if (subscriptionEndsAt) {
        co_await prefs.setString(QString(prefkey::cachedSubscriptionEndsAt), toIsoText(*subscriptionEndsAt));
    }
    if (trialEndsAt) {
        co_await prefs.setString(QString(prefkey::cachedTrialEndsAt), toIsoText(*trialEndsAt));
    }
}

// Removes the same seven keys that _savePremiumToCache writes, one at a time.
QCoro::Task<void> VpnProvider::_clearPremiumCache() {
    Preferences& prefs = Preferences::instance();
    for (const QLatin1StringView key :
         {prefkey::cachedIsPremium, prefkey::cachedSubscriptionPlanName, prefkey::cachedPremiumDaysLeft,
          prefkey::cachedTrialDaysLeft, prefkey::cachedIsOnTrial, prefkey::cachedSubscriptionEndsAt,
          prefkey::cachedTrialEndsAt}) {
        co_await prefs.remove(QString(key));
    }
}

QCoro::Task<void> VpnProvider::restorePremiumFromCache() {
    Preferences& prefs = Preferences::instance();
    // If the user is not logged in or the token is missing or empty, the users, the in-memory
    // subscription and the cache are all wiped.
    const bool loggedIn = (co_await prefs.getBool(QString(prefkey::isLoggedIn))).value_or(false);
    const std::optional<QString> token = co_await prefs.getString(QString(prefkey::token));
    if (!loggedIn || !token || token->isEmpty()) {
        users.clear();
        isPremium = false;
        isOnTrial = false;
        subscriptionPlanName.clear();
        premiumDaysLeft = 0;
        trialDaysLeft = 0;
        subscriptionEndsAt.reset();
        trialEndsAt.reset();
        co_await _clearPremiumCache();
        co_return;
    }

    const std::optional<bool> cachedPremium = co_await prefs.getBool(QString(prefkey::cachedIsPremium));
    const std::optional<bool> cachedOnTrial = co_await prefs.getBool(QString(prefkey::cachedIsOnTrial));
    // If neither flag was ever cached, nothing is restored and the in-memory values stay as they
    // were.
    if (!cachedPremium && !cachedOnTrial) {
        co_return;
    }
    isPremium = cachedPremium.value_or(false);
    subscriptionPlanName = (co_await prefs.getString(QString(prefkey::cachedSubscriptionPlanName))).value_or(QString());
    premiumDaysLeft = (co_await prefs.getInt(QString(prefkey::cachedPremiumDaysLeft))).value_or(0);
    trialDaysLeft = (co_await prefs.getInt(QString(prefkey::cachedTrialDaysLeft))).value_or(0);
    isOnTrial = cachedOnTrial.value_or(false);

    const QDateTime now = QDateTime::currentDateTime();
    // Days left are recomputed from the current time. An end that has already passed turns premium
    // off, sets the days to 0 and drops the end.
    if (const std::optional<QString> endsText = co_await prefs.getString(QString(prefkey::cachedSubscriptionEndsAt))) {
        subscriptionEndsAt = parseIsoDateTime(*endsText);
        if (subscriptionEndsAt) {
            premiumDaysLeft = wholeDaysUntil(*subscriptionEndsAt, now);
            if (now > *subscriptionEndsAt) {
                isPremium = false;
                premiumDaysLeft = 0;
                subscriptionEndsAt.reset();
            }
        }
    }

    // Unlike PremiumState::clearTrial, this also removes the "Free Trial" label, but only when
    // that label is the current plan name.
    const auto clearTrial = [this] {
        isOnTrial = false;
        trialDaysLeft = 0;
        trialEndsAt.reset();
        if (subscriptionPlanName == kFreeTrial) {
            subscriptionPlanName.clear();
        }
    };
    const std::optional<QString> trialText = co_await prefs.getString(QString(prefkey::cachedTrialEndsAt));
    // With no cached trial end, a trial indicated by the flag or the label is dropped.
    if (!trialText) {
        if (subscriptionPlanName == kFreeTrial || isOnTrial) {
            clearTrial();
        }
    } else if (const std::optional<QDateTime> trialEnd = parseIsoDateTime(*trialText)) {
        trialEndsAt = trialEnd;
        trialDaysLeft = wholeDaysUntil(*trialEnd, now);
        // An end equal to now counts as ended. Unparseable text (the else branch) also clears the
        // trial.
        if (!(now < *trialEnd)) {
            clearTrial();
        }
    } else {
        clearTrial();
    }

    // Final rule: with no trial, no plan name and no future subscription end, the account is not
    // premium.
    if (!isOnTrial && subscriptionPlanName.isEmpty() && (!subscriptionEndsAt || *subscriptionEndsAt < now)) {
        isPremium = false;
    }
    debugLog(QStringLiteral("🔄 Restored subscription from cache: premium %1, plan \"%2\", %3 days left, trial %4 "
                            "(%5 days left)")
                 .arg(yesNo(isPremium), subscriptionPlanName)
                 .arg(premiumDaysLeft)
                 .arg(yesNo(isOnTrial))
                 .arg(trialDaysLeft));
}

// Affects memory only: no preferences are touched, status and protocol stay as they are, and
// listeners are not notified.
void VpnProvider::_forgetAccountInMemory() {
    users.clear();
    isPremium = false;
    subscriptionPlanName.clear();
    premiumDaysLeft = 0;
    trialDaysLeft = 0;
    isOnTrial = false;
    subscriptionEndsAt.reset();
    trialEndsAt.reset();
    plans.clear();
    devices.clear();
    servers.clear();
    selectedServerIndex = 0;
    selectedSubServerId = 0;
}

void VpnProvider::resetUserState() {
    _forgetAccountInMemory();
    // resetUserState is a plain function and does not await this task, so notifyListeners fires
    // without waiting for the cache removals.
    QCoro::Task<void> clearing = _clearPremiumCache();
    Q_UNUSED(clearing);
    notifyListeners();
}

QCoro::Task<void> VpnProvider::_disconnectBeforeSignOut() {
    // Runs only while connected or connecting. It tears down OpenVPN first, then the proxy,
    // whichever one is in use.
    if (status == Status::connected || status == Status::connecting) {
        debugLog(QStringLiteral("🔄 Disconnecting the tunnel before signing out"));
        co_await disconnectOpenVpn();
        co_await disconnectHysteriaVlessTuic();
    }
}

// Navigation happens immediately, not deferred, and only while the calling screen still exists.
// The teardown, the full store clear and the flag rewrite follow.
QCoro::Task<void> VpnProvider::logout(QPointer<QObject> context) {
    if (!context.isNull()) {
        if (Navigator* navigator = navigatorKey()) {
            navigator->replaceAllWith(QString(screens::login));
        }
    }
    co_await _disconnectBeforeSignOut();
    stopMonitor();
    _forgetAccountInMemory();
    Preferences& prefs = Preferences::instance();
    co_await prefs.clear();
    co_await writeSignOutFlags(prefs);
    debugLog(QStringLiteral("✅ Signed out"));
    notifyListeners();
}

// Only the token and user keys are removed and the logged-out state is recorded, so other
// preferences stay. The subscription fields stay in memory, while the servers, the selection and
// the users are cleared.
QCoro::Task<void> VpnProvider::_forceSignOutFromUser() {
    co_await _disconnectBeforeSignOut();
    stopMonitor();
    Preferences& prefs = Preferences::instance();
    co_await prefs.remove(QString(prefkey::token));
    co_await prefs.remove(QString(prefkey::user));
    co_await prefs.setBool(QString(prefkey::isLoggedIn), false);
    co_await writeSignOutFlags(prefs);
    servers.clear();
    selectedServerIndex = 0;
    selectedSubServerId = 0;
    users.clear();
    notifyListeners();
    navigateAfterThisFrame(screens::loginView);
}

// resetUserState already notifies once; a second notification follows after the full store clear,
// and then the login screen opens after this frame.
QCoro::Task<void> VpnProvider::_forceSignOutFromSubscription() {
    co_await _disconnectBeforeSignOut();
    stopMonitor();
    resetUserState();
    Preferences& prefs = Preferences::instance();
    co_await prefs.clear();
    co_await writeSignOutFlags(prefs);
    notifyListeners();
    navigateAfterThisFrame(screens::login);
}

} // namespace zelvo
