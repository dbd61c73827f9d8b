/*
 * Signs the user in and up against the backend. Both operations build the same form from the typed
 * user name (turned into an address with the configured domain), the password and a description of
 * the device, including a public address from an IP lookup. An answer counts as success only when
 * it is a JSON object whose "status" member is the boolean true. A successful sign-in is checked
 * in full before the token, user record and credentials are written to Preferences; the VPN
 * provider then reloads its data, and the navigator replaces every screen with the home screen.
 * The loading flag and changed() keep the screens in step, and banners report results.
 */
#include "backend/provider/auth_provider.h"

#include "backend/api/api_headers.h"
#include "backend/api/backend_calls.h"
#include "backend/models/record_fields.h"
#include "backend/provider/vpn_provider.h"
#include "controls/snack_bar.h"
#include "main/navigator.h"
#include "main/registry.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/device_facts.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QUrl>

namespace zelvo {

using Json = nlohmann::ordered_json;

namespace {

// Returned by getIpAddress whenever the lookup fails or gives no usable address, so the form
// always carries an ip_address value.
const QString kNoAddress = QStringLiteral("0.0.0.0");

using api::FormFields;

// The sign-in fields in the order the service expects; sign-up puts "name" in front.
FormFields loginFields(const QString& email, const QString& password, const QString& deviceId,
                       const QString& deviceName, const QString& deviceType, const QString& ipAddress) {
    // The platform member is fixed at "windows" whatever getDeviceType returns; device_type
    // carries that separate value.
    return {{QStringLiteral("email"), email},
            {QStringLiteral("password"), password},
            {QStringLiteral("device_id"), deviceId},
            {QStringLiteral("device_name"), deviceName},
            {QStringLiteral("platform"), QStringLiteral("windows")},
            {QStringLiteral("device_type"), deviceType},
            {QStringLiteral("ip_address"), ipAddress}};
}

// The answer as an ordered JSON object (member order and exact number types kept).
Json decodeObject(const QByteArray& body) {
    // Parsing runs with exceptions off, so malformed input yields a discarded value instead of a
    // throw; that value and any top level that is not an object, such as an array, both become the
    // same AppError.
    Json json = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw AppError(QStringLiteral("FormatException: the answer is not a JSON object"));
    }
    return json;
}

// Only a JSON boolean true counts: a missing member, the string "true" or the number 1 all give
// false, and such an answer is handled as a refusal.
bool statusIsTrue(const Json& body) {
    const Json* status = fields::find(body, "status");
    return status != nullptr && status->is_boolean() && status->get<bool>();
}

// What a successful sign-in answer must carry before anything is stored.
struct SignInAnswer {
    QString accessToken;
    QString userJson;
    QString slug;
    QString appAccountToken;
};

// All four members are checked before the struct is built, so an answer lacking any of them throws
// before anything is stored; the user object is kept whole as its one-line JSON text for the user
// preference.
SignInAnswer readSignInAnswer(const Json& body) {
    constexpr const char* record = "sign-in answer";
    const std::optional<QString> token = fields::optText(body, "access_token", record);
    const Json* user = fields::optObject(body, "user", record);
    if (!token || user == nullptr) {
        throw AppError(QStringLiteral("TypeError: the sign-in answer lacks \"access_token\" or \"user\""));
    }
    const std::optional<QString> slug = fields::optText(*user, "slug", record);
    const std::optional<QString> appToken = fields::optText(*user, "app_account_token", record);
    if (!slug || !appToken) {
        throw AppError(
            QStringLiteral("TypeError: the user of the sign-in answer lacks \"slug\" or \"app_account_token\""));
    }
    return {*token, QString::fromStdString(user->dump()), *slug, *appToken};
}

} // namespace

// Every change of the flag emits changed(), so a view bound to isLoading redraws at once.
void AuthProvide::setLoading(bool loading) {
    isLoading = loading;
    emit changed();
}

QString AuthProvide::accountEmail() const {
    return usernameText + QLatin1Char('@') + config().accountEmailDomain;
}

QCoro::Task<QString> AuthProvide::getDeviceId() {
    co_return device::machineId();
}

QCoro::Task<QString> AuthProvide::getDeviceName() {
    const QString name = device::hostName();
    // An empty host name is replaced, so device_name is never sent empty.
    co_return name.isEmpty() ? QStringLiteral("Unknown Device") : name;
}

QCoro::Task<QString> AuthProvide::getDeviceType() {
    co_return QStringLiteral("Windows");
}

QCoro::Task<QString> AuthProvide::getIpAddress() {
    try {
        // Any status but 200, a body without a non-empty string "query", or any thrown network or
        // format error ends in kNoAddress, so sign-in and sign-up go on without an address.
        const api::HttpResponse response = co_await api::lookupIp();
        if (response.statusCode == 200) {
            const Json body = decodeObject(response.body);
            const Json* query = fields::find(body, "query");
            if (query != nullptr && query->is_string() && !query->get_ref<const std::string&>().empty()) {
                co_return fields::text(*query);
            }
        }
        debugLog(QStringLiteral("⚠️ IP lookup gave no address (HTTP %1)").arg(response.statusCode));
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("⚠️ IP lookup failed: ") + errorText(e));
    }
    co_return kNoAddress;
}

// The loading flag is raised first and lowered on every exit: refusal, success and any exception.
// An exception is only logged here, with no banner.
QCoro::Task<void> AuthProvide::login(QPointer<QObject> context) {
    setLoading(true);
    try {
        const QString email = accountEmail();
        const QString password = passwordText;
        const QString deviceId = co_await getDeviceId();
        const QString deviceName = co_await getDeviceName();
        const QString deviceType = co_await getDeviceType();
        const QString ipAddress = co_await getIpAddress();

        const FormFields fields = loginFields(email, password, deviceId, deviceName, deviceType, ipAddress);
        const api::JsonResponse response = co_await api::postLogin(fields);
        const Json body = decodeObject(response.rawBody);

        // A refusal keeps the typed fields; failureText turns the raw body and the status code
        // into the banner's text.
        if (!statusIsTrue(body)) {
            const QString reason = api::failureText(response.rawBody, response.statusCode);
            setLoading(false);
            debugLog(QStringLiteral("❌ Sign-in refused (HTTP %1)").arg(response.statusCode));
            showCustomSnackBar(BannerIcon::Error, QStringLiteral("Login Failed"), reason, bannercolor::red);
            co_return;
        }

        setLoading(true);
        // Check the whole answer before storing any of it.
        const SignInAnswer answer = readSignInAnswer(body);
        // Each value is written with its own await; if a later write throws, the earlier ones stay
        // stored and the catch only lowers the loading flag.
        Preferences& prefs = Preferences::instance();
        co_await prefs.setString(QString(prefkey::deviceId), co_await getDeviceId());
        co_await prefs.setString(QString(prefkey::user), answer.userJson);
        co_await prefs.setString(QString(prefkey::password), password);
        co_await prefs.setString(QString(prefkey::token), answer.accessToken);
        co_await prefs.setBool(QString(prefkey::isLoggedIn), true);
        co_await prefs.setString(QString(prefkey::name), answer.slug);
        co_await prefs.setString(QString(prefkey::appAccountToken), answer.appAccountToken);
        debugLog(QStringLiteral("✅ Signed in; loading the catalogue and the account"));

        // The VPN provider's user state is reset, then refilled in a fixed order: locations,
        // selected server, user, premium state and devices.
        VpnProvider& vpn = Registry::instance().vpnProvider();
        vpn.resetUserState();
        co_await vpn.getLocations();
        co_await vpn.loadSelectedServer();
        co_await vpn.getUser();
        co_await vpn.getPremium();
        co_await vpn.getDevices();

        // The password field is cleared only after the whole sequence succeeded, so after an error
        // the typed text is still there for another try.
        passwordText.clear();
        emit changed();
        co_await prefs.setInt(QString(prefkey::lastSelectedIndex), 0);

        // The QPointer is null when the calling screen was destroyed during the awaits above;
        // then, or without a navigator, the screen change is skipped but the success banner still
        // shows.
        if (!context.isNull()) {
            if (Navigator* navigator = navigatorKey()) {
                navigator->replaceAllWith(QString(screens::home));
            }
        }
        setLoading(false);
        showCustomSnackBar(BannerIcon::Success, QStringLiteral("Welcome Back!"), QStringLiteral("Login successful"),
                           bannercolor::green);
    } catch (const std::exception& e) {
        setLoading(false);
        debugLog(QStringLiteral("❌ Sign-in failed: ") + errorText(e));
    }
}

// Sends the sign-in form with "name" (the raw user name) put in front. Success clears both typed
// fields and stores nothing, so the user must then sign in.
QCoro::Task<void> AuthProvide::signup() {
    setLoading(true);
    try {
        const QString name = usernameText;
        const QString email = accountEmail();
        const QString password = passwordText;
        const QString deviceId = co_await getDeviceId();
        const QString deviceName = co_await getDeviceName();
        const QString deviceType = co_await getDeviceType();
        const QString ipAddress = co_await getIpAddress();

        FormFields fields = loginFields(email, password, deviceId, deviceName, deviceType, ipAddress);
        fields.prepend({QStringLiteral("name"), name});
        const api::JsonResponse response = co_await api::postSignup(fields);
        const Json body = decodeObject(response.rawBody);
        // The loading flag drops as soon as a parsable answer arrives, before either branch.
        setLoading(false);

        if (statusIsTrue(body)) {
            usernameText.clear();
            passwordText.clear();
            emit changed();
            debugLog(QStringLiteral("✅ Account created"));
            showCustomSnackBar(BannerIcon::Registration, QStringLiteral("Account Created!"),
                               QStringLiteral("Please login to continue"), bannercolor::green);
            co_return;
        }
        debugLog(QStringLiteral("❌ Sign-up refused (HTTP %1)").arg(response.statusCode));
        showCustomSnackBar(BannerIcon::Error, QStringLiteral("Signup Failed"),
                           api::failureText(response.rawBody, response.statusCode), bannercolor::red);
    } catch (const std::exception& e) {
        // Unlike login, signup also shows the error text in a banner.
        setLoading(false);
        debugLog(QStringLiteral("❌ Sign-up failed: ") + errorText(e));
        showCustomSnackBar(BannerIcon::Error, QStringLiteral("Signup Error"), errorText(e), bannercolor::red);
    }
}

} // namespace zelvo
