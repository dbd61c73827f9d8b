/*
 * Maps request paths and methods to handlers that imitate a VPN account backend. Accounts, tokens,
 * devices and vouchers are kept in an AccountStore created from the configured data folder. handle
 * tries exact paths first, then the provisioning pattern, the language-table prefix and the portal
 * prefix, and answers 404 otherwise. Authenticated routes resolve the bearer token through
 * authenticate and return its prepared 401 reply when that fails. Plans, languages, translations
 * and provisioning answers are computed from fixed tables or from the request itself, while the
 * server catalog is read or built once in the constructor and then served unchanged.
 */
#include "demo_routes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <stdexcept>

namespace zelvo::demo {

namespace {

// Shared JSON keys. Most answers carry a boolean status, but /ip and the active subscription
// object put a string there.
const QString kStatus = QStringLiteral("status");
const QString kMessage = QStringLiteral("message");

// Common error shape {status:false, message}; the HTTP status code and the JSON body are set
// independently.
Reply failure(int status, const QString& message) {
    return Reply::json(status, QJsonObject{{kStatus, false}, {kMessage, message}});
}

Reply validationFailure(const QJsonObject& errors) {
    // Validation answers carry "errors" only, so clients show the field messages.
    return Reply::json(422, QJsonObject{{kStatus, false}, {QStringLiteral("errors"), errors}});
}

// Throws rather than returning empty, so an unreadable catalog file makes Routes construction fail
// instead of serving an empty catalog.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    return file.readAll();
}

// Answers nullopt both for invalid JSON and for valid JSON that is not an object, such as an array
// or an empty body.
std::optional<QJsonObject> jsonBody(const Request& request) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

// Form fields of a sign-in or sign-up request; a JSON body is accepted as well.
QJsonObject formFields(const Request& request) {
    // The Content-Type prefix test is case-sensitive and ignores parameters such as charset. A
    // JSON body that fails to parse yields no fields at all, which the callers then report as
    // missing fields.
    if (request.header("Content-Type").startsWith("application/json")) {
        return jsonBody(request).value_or(QJsonObject());
    }
    QJsonObject fields;
    // Form values are flattened into a JSON object of strings; when a key repeats, insert keeps
    // the last value.
    for (const auto& [key, value] : request.formBody().queryItems(QUrl::FullyDecoded)) {
        fields.insert(key, value);
    }
    return fields;
}

// Missing fields and non-string JSON values both read as an empty string.
QString field(const QJsonObject& fields, const char* name) {
    return fields.value(QLatin1String(name)).toString();
}

QString hexDigest(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Prices stay strings. The two store identifiers are the slug behind fixed prefixes, and every
// plan gets the same fixed trial period.
QJsonObject planObject(int id, const QString& name, const QString& slug, const QString& description,
                       const QString& originalPrice, const QString& discountPrice, int period, const QString& interval,
                       bool bestDeal) {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("slug"), slug},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("original_price"), originalPrice},
                       {QStringLiteral("discount_price"), discountPrice},
                       {QStringLiteral("invoice_period"), period},
                       {QStringLiteral("invoice_interval"), interval},
                       {QStringLiteral("trial_period"), 7},
                       {QStringLiteral("trial_interval"), QStringLiteral("day")},
                       {QStringLiteral("paddle_price_id"), QStringLiteral("pri_demo_") + slug},
                       {QStringLiteral("appstore_product_id"), QStringLiteral("com.zelvovpn.") + slug},
                       {QStringLiteral("is_active"), true},
                       {QStringLiteral("is_best_deal"), bestDeal},
                       {QStringLiteral("created_at"), QStringLiteral("2025-01-15T09:30:00.000000Z")}};
}

struct LanguageInfo {
    const char* code;
    int id;
    const char* name;
    const char* nativeName;
    const char* flag;
    bool isDefault;
};
// Array order is the order /languages returns; only the first entry is marked default.
const LanguageInfo kLanguages[] = {
    {"en", 1, "English", "English", "🇺🇸", true},
    {"cn", 2, "Chinese", "中文", "🇨🇳", false},
};

// Every listed language is reported active; only is_default differs between entries.
QJsonObject languageObject(const LanguageInfo& info) {
    return QJsonObject{{QStringLiteral("id"), info.id},
                       {QStringLiteral("code"), QString::fromUtf8(info.code)},
                       {QStringLiteral("name"), QString::fromUtf8(info.name)},
                       {QStringLiteral("native_name"), QString::fromUtf8(info.nativeName)},
                       {QStringLiteral("flag"), QString::fromUtf8(info.flag)},
                       {QStringLiteral("is_active"), true},
                       {QStringLiteral("is_default"), info.isDefault}};
}

// Served until the packaged translation files exist.
QJsonObject builtInTable(const QString& code) {
    // Any code other than "cn" gets the English table.
    if (code == QStringLiteral("cn")) {
        return QJsonObject{{QStringLiteral("zelvo_vpn"), QStringLiteral("ZelvoVPN")},
                           {QStringLiteral("login"), QStringLiteral("登录")},
                           {QStringLiteral("sign_up"), QStringLiteral("注册")},
                           {QStringLiteral("username"), QStringLiteral("用户名")},
                           {QStringLiteral("password"), QStringLiteral("密码")},
                           {QStringLiteral("home"), QStringLiteral("首页")},
                           {QStringLiteral("settings"), QStringLiteral("设置")},
                           {QStringLiteral("language"), QStringLiteral("语言")}};
    }
    return QJsonObject{{QStringLiteral("zelvo_vpn"), QStringLiteral("ZelvoVPN")},
                       {QStringLiteral("login"), QStringLiteral("Login")},
                       {QStringLiteral("sign_up"), QStringLiteral("Sign Up")},
                       {QStringLiteral("username"), QStringLiteral("Username")},
                       {QStringLiteral("password"), QStringLiteral("Password")},
                       {QStringLiteral("home"), QStringLiteral("Home")},
                       {QStringLiteral("settings"), QStringLiteral("Settings")},
                       {QStringLiteral("language"), QStringLiteral("Language")}};
}

// profileFor fills %1 with the requesting host; it is the only placeholder, so arg() replaces just
// that one.
const QString kSampleProfile =
    QStringLiteral("# Sample profile of the ZelvoVPN demo service. It carries no keys and reaches no real server;\n"
                   "# start the service with --openvpn-profile FILE to hand out a working one.\n"
                   "client\n"
                   "dev tun\n"
                   "proto udp\n"
                   "remote %1 1194\n"
                   "resolv-retry infinite\n"
                   "nobind\n"
                   "persist-key\n"
                   "persist-tun\n"
                   "auth-user-pass\n"
                   "remote-cert-tls server\n"
                   "data-ciphers AES-256-GCM:AES-128-GCM\n"
                   "verb 3\n");

} // namespace

// The scheme match is case-sensitive and needs exactly "Bearer " (seven characters). "Bearer  abc
// " gives "abc" after trimming, while "bearer abc" gives an empty token.
QString bearerToken(const Request& request) {
    const QByteArray value = request.header("Authorization");
    if (!value.startsWith("Bearer ")) {
        return {};
    }
    return QString::fromUtf8(value.mid(7)).trimmed();
}

const QList<Routes::Voucher>& Routes::vouchers() {
    // Built once on first call. The last field marks a code that is recognised but always refused
    // as expired.
    static const QList<Voucher> list = {
        {"ZELVO-7DAYS", "Premium Weekly", 7, false},
        {"ZELVO-30DAYS", "Premium Monthly", 30, false},
        {"ZELVO-1YEAR", "Premium Yearly", 365, false},
        {"ZELVO-EXPIRED", "Premium Monthly", 30, true},
    };
    return list;
}

QString Routes::translateToChinese(const QString& english) {
    static const QHash<QString, QString> table = {
        {QStringLiteral("Welcome Back!"), QStringLiteral("欢迎回来！")},
        {QStringLiteral("Login successful"), QStringLiteral("登录成功")},
        {QStringLiteral("Login Failed"), QStringLiteral("登录失败")},
        {QStringLiteral("Account Created!"), QStringLiteral("账户已创建！")},
        {QStringLiteral("Please login to continue"), QStringLiteral("请登录以继续")},
        {QStringLiteral("Signup Failed"), QStringLiteral("注册失败")},
        {QStringLiteral("Signup Error"), QStringLiteral("注册错误")},
        {QStringLiteral("VPN Connection Failed"), QStringLiteral("VPN 连接失败")},
        {QStringLiteral("Unable to establish working connection with any available servers"),
         QStringLiteral("无法与任何可用服务器建立有效连接")},
        {QStringLiteral("Protocol Not Supported"), QStringLiteral("不支持该协议")},
        {QStringLiteral("Invalid credentials"), QStringLiteral("用户名或密码错误")},
        {QStringLiteral("Success"), QStringLiteral("成功")},
        {QStringLiteral("Error"), QStringLiteral("错误")},
        {QStringLiteral("Warning"), QStringLiteral("警告")},
        {QStringLiteral("Connected"), QStringLiteral("已连接")},
        {QStringLiteral("Disconnected"), QStringLiteral("已断开连接")},
        {QStringLiteral("Network error"), QStringLiteral("网络错误")},
    };
    // Lookup uses the trimmed text, but an unknown phrase comes back exactly as given, surrounding
    // blanks included.
    const QString key = english.trimmed();
    return table.value(key, english);
}

Routes::Routes(Options options) : m_options(std::move(options)) {
    // Checked before the store is created. A catalog file, when one is given, must be readable or
    // readFile throws out of the constructor.
    if (m_options.dataDir.isEmpty()) {
        throw StoreError("no data folder given");
    }
    m_accounts = std::make_unique<AccountStore>(m_options.dataDir, m_options.passwordIterations);
    m_catalog =
        m_options.catalogFile.isEmpty() ? buildCatalog(m_options.catalogShape) : readFile(m_options.catalogFile);
}

Routes::~Routes() = default;

// Exact paths are tried first, so "/languages" lists languages while "/languages/cn" falls through
// to the prefix rule below. A known path with the wrong method gets 405 rather than 404, and HEAD
// or any other method counts as neither GET nor POST.
Reply Routes::handle(const Request& request) {
    const QString& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    struct Route {
        const char* path;
        bool isPost;
        Reply (Routes::*handler)(const Request&);
    };
    static const Route routes[] = {
        {"/login", true, &Routes::login},      {"/signup", true, &Routes::signup},
        {"/user", false, &Routes::user},       {"/subscription/active", false, &Routes::subscription},
        {"/devices", false, &Routes::devices}, {"/plans", false, &Routes::plans},
        {"/servers", false, &Routes::servers}, {"/vouchers/redeem", true, &Routes::redeem},
        {"/logout", true, &Routes::logout},    {"/languages", false, &Routes::languages},
        {"/ip", false, &Routes::ipLookup},     {"/translate_a/single", false, &Routes::translate},
        {"/", false, &Routes::index},
    };
    for (const Route& route : routes) {
        if (path == QLatin1String(route.path)) {
            if ((route.isPost && !post) || (!route.isPost && !get)) {
                return failure(405, QStringLiteral("Method not allowed"));
            }
            return (this->*route.handler)(request);
        }
    }
    // Only the four listed protocols match, so "/get-foo-config" ends in 404. The captured name is
    // passed on unchanged.
    static const QRegularExpression provisioning(QStringLiteral("^/get-(hysteria|tuic|vless|openvpn)-config$"));
    if (const auto match = provisioning.match(path); match.hasMatch()) {
        if (!post) {
            return failure(405, QStringLiteral("Method not allowed"));
        }
        return provision(request, match.captured(1));
    }
    if (path.startsWith(QStringLiteral("/languages/"))) {
        if (!get) {
            return failure(405, QStringLiteral("Method not allowed"));
        }
        // mid(11) drops the eleven characters of "/languages/", so "/languages/cn" gives "cn". A
        // bare "/languages/" gives an empty code and a 404 from languageTable.
        return languageTable(request, path.mid(11));
    }
    // This rule accepts any method, unlike the routes above.
    if (path == QStringLiteral("/portal") || path.startsWith(QStringLiteral("/portal/"))) {
        return Reply::html(200, "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZelvoVPN</title></head>"
                                "<body><h1>ZelvoVPN plans</h1><p>This is the demo service's web portal. "
                                "Purchases are not possible here; redeem a demo code in the client instead.</p>"
                                "</body></html>");
    }
    return failure(404, QStringLiteral("Not found"));
}

// failureReply is written only when authentication fails, so callers must return it only in that
// case. Its 401 body has a message but no status field.
std::optional<qint64> Routes::authenticate(const Request& request, Reply& failureReply) const {
    const std::optional<qint64> user = m_accounts->userForToken(bearerToken(request));
    if (!user) {
        failureReply = Reply::json(401, QJsonObject{{kMessage, QStringLiteral("Unauthenticated.")}});
    }
    return user;
}

Reply Routes::login(const Request& request) {
    const QJsonObject fields = formFields(request);
    QJsonObject errors;
    // Email emptiness is judged after trimming and the password as sent. Both errors are collected
    // before a single 422 is returned.
    if (field(fields, "email").trimmed().isEmpty()) {
        errors.insert(QStringLiteral("email"), QJsonArray{QStringLiteral("The email field is required.")});
    }
    if (field(fields, "password").isEmpty()) {
        errors.insert(QStringLiteral("password"), QJsonArray{QStringLiteral("The password field is required.")});
    }
    if (!errors.isEmpty()) {
        return validationFailure(errors);
    }
    const QString email = field(fields, "email");
    if (!m_accounts->checkPassword(email, field(fields, "password"))) {
        return failure(401, QStringLiteral("Invalid credentials"));
    }
    // The password check has already passed, so the record is expected to exist; its id is read as
    // a JSON integer.
    const qint64 userId = m_accounts->findUserByEmail(email).value(QStringLiteral("id")).toInteger();
    QJsonObject device;
    // Device fields missing from the request are stored as empty strings.
    for (const char* key : {"device_id", "device_name", "device_type", "platform", "ip_address"}) {
        device.insert(QLatin1String(key), field(fields, key));
    }
    // The store decides whether this device fits under kDeviceLimit; on refusal no token is
    // issued.
    if (!m_accounts->registerDevice(userId, device)) {
        return failure(403, QStringLiteral("Device limit reached: this account already uses %1 devices. "
                                           "Remove one on the web portal.")
                                .arg(AccountStore::kDeviceLimit));
    }
    // The token is tied to the device id, so /devices can later mark the current device.
    const QString token = m_accounts->issueToken(userId, field(fields, "device_id"));
    return Reply::json(200, QJsonObject{{kStatus, true},
                                        {kMessage, QStringLiteral("Login successful")},
                                        {QStringLiteral("access_token"), token},
                                        {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                                        {QStringLiteral("user"), m_accounts->user(userId)}});
}

Reply Routes::signup(const Request& request) {
    const QJsonObject fields = formFields(request);
    const QString name = field(fields, "name").trimmed();
    const QString email = field(fields, "email").trimmed();
    const QString password = field(fields, "password");
    QJsonObject errors;
    if (name.isEmpty()) {
        errors.insert(QStringLiteral("name"), QJsonArray{QStringLiteral("The name field is required.")});
    } else if (name.size() > 255) {
        errors.insert(QStringLiteral("name"),
                      QJsonArray{QStringLiteral("The name must not be greater than 255 characters.")});
    }
    static const QRegularExpression emailPattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    QJsonArray emailErrors;
    // Only the first failing email check is reported, so a malformed address is never looked up in
    // the store.
    if (email.isEmpty()) {
        emailErrors.append(QStringLiteral("The email field is required."));
    } else if (!emailPattern.match(email).hasMatch()) {
        emailErrors.append(QStringLiteral("The email must be a valid email address."));
    } else if (!m_accounts->findUserByEmail(email).isEmpty()) {
        emailErrors.append(QStringLiteral("The email has already been taken."));
    }
    if (!emailErrors.isEmpty()) {
        errors.insert(QStringLiteral("email"), emailErrors);
    }
    // The length counts QString UTF-16 units, and an empty or missing password fails here too.
    if (password.size() < 6) {
        errors.insert(QStringLiteral("password"),
                      QJsonArray{QStringLiteral("The password must be at least 6 characters.")});
    }
    if (!errors.isEmpty()) {
        return validationFailure(errors);
    }
    // The configured trialDays sets the new account's trial, and the created user object comes
    // back with 201.
    const QJsonObject user = m_accounts->createUser(name, email, password, m_options.trialDays);
    return Reply::json(201, QJsonObject{{kStatus, true},
                                        {kMessage, QStringLiteral("Account created successfully")},
                                        {QStringLiteral("user"), user}});
}

Reply Routes::user(const Request& request) {
    Reply denied;
    const auto userId = authenticate(request, denied);
    if (!userId) {
        return denied;
    }
    return Reply::json(200, QJsonObject{{kStatus, true}, {QStringLiteral("user"), m_accounts->user(*userId)}});
}

Reply Routes::subscription(const Request& request) {
    Reply denied;
    const auto userId = authenticate(request, denied);
    if (!userId) {
        return denied;
    }
    // Timestamps are parsed as ISO with milliseconds. An empty or unparseable value gives an
    // invalid QDateTime, which counts as no trial or no subscription.
    const QJsonObject record = m_accounts->accountRecord(*userId);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString trialEndText = record.value(QStringLiteral("trial_ends_at")).toString();
    const QDateTime trialEnd = QDateTime::fromString(trialEndText, Qt::ISODateWithMs);
    const bool onTrial = trialEnd.isValid() && trialEnd > now;
    const QJsonObject trialInfo{{QStringLiteral("trial_ends_at"), trialEndText},
                                {QStringLiteral("days_left"), onTrial ? int(now.daysTo(trialEnd)) : 0}};
    const QJsonObject sub = record.value(QStringLiteral("subscription")).toObject();
    const QDateTime endsAt = QDateTime::fromString(sub.value(QStringLiteral("ends_at")).toString(), Qt::ISODateWithMs);
    // A paid subscription counts only while ends_at lies in the future; in that answer is_on_trial
    // is always false, even if a trial is still running.
    if (endsAt.isValid() && endsAt > now) {
        const QString planName = sub.value(QStringLiteral("plan_name")).toString();
        const QJsonObject subscription{{QStringLiteral("id"), *userId},
                                       {kStatus, QStringLiteral("active")},
                                       {QStringLiteral("plan"), QJsonObject{{QStringLiteral("name"), planName}}},
                                       {QStringLiteral("plan_name"), planName},
                                       {QStringLiteral("starts_at"), sub.value(QStringLiteral("starts_at"))},
                                       {QStringLiteral("ends_at"), sub.value(QStringLiteral("ends_at"))},
                                       {QStringLiteral("is_on_trial"), false}};
        return Reply::json(200, QJsonObject{{kStatus, true},
                                            {QStringLiteral("is_on_trial"), false},
                                            {QStringLiteral("subscription"), subscription}});
    }
    // No paid subscription: the answer says whether the trial still runs.
    return Reply::json(404, QJsonObject{{kStatus, false},
                                        {kMessage, QStringLiteral("No active subscription")},
                                        {QStringLiteral("is_on_trial"), onTrial},
                                        {QStringLiteral("trial_ends_at"), trialEndText},
                                        {QStringLiteral("trial_info"), trialInfo}});
}

Reply Routes::devices(const Request& request) {
    Reply denied;
    const auto userId = authenticate(request, denied);
    if (!userId) {
        return denied;
    }
    // A token without a recorded device gives an empty string, so no device is marked current
    // unless its own device_id is also empty.
    const QString current = m_accounts->deviceForToken(bearerToken(request)).value_or(QString());
    QJsonArray list;
    for (const QJsonValue& value : m_accounts->devices(*userId)) {
        QJsonObject device = value.toObject();
        device.insert(QStringLiteral("is_current"), device.value(QStringLiteral("device_id")).toString() == current);
        list.append(device);
    }
    return Reply::json(200, QJsonObject{{kStatus, true},
                                        {QStringLiteral("devices"), list},
                                        {QStringLiteral("device_limit"), AccountStore::kDeviceLimit}});
}

// The list is fixed; only the Yearly plan is flagged as the best deal.
Reply Routes::plans(const Request&) {
    const QJsonArray list{
        planObject(1, QStringLiteral("Weekly"), QStringLiteral("weekly"), QStringLiteral("Try every server for a week"),
                   QStringLiteral("2.99"), QStringLiteral("2.49"), 1, QStringLiteral("week"), false),
        planObject(2, QStringLiteral("Monthly"), QStringLiteral("monthly"), QStringLiteral("All servers and protocols"),
                   QStringLiteral("9.99"), QStringLiteral("7.99"), 1, QStringLiteral("month"), false),
        planObject(3, QStringLiteral("Quarterly"), QStringLiteral("quarterly"),
                   QStringLiteral("Three months of Premium"), QStringLiteral("29.97"), QStringLiteral("19.99"), 3,
                   QStringLiteral("month"), false),
        planObject(4, QStringLiteral("Half-yearly"), QStringLiteral("half-yearly"),
                   QStringLiteral("Six months of Premium"), QStringLiteral("59.94"), QStringLiteral("35.99"), 6,
                   QStringLiteral("month"), false),
        planObject(5, QStringLiteral("Yearly"), QStringLiteral("yearly"), QStringLiteral("Best value: save 40%"),
                   QStringLiteral("119.88"), QStringLiteral("59.99"), 1, QStringLiteral("year"), true),
    };
    return Reply::json(200, QJsonObject{{kStatus, true}, {QStringLiteral("plans"), list}});
}

Reply Routes::servers(const Request& request) {
    // An unset key refuses every request rather than admitting all of them. The header lookup
    // ignores the letter case of the name, not of the value.
    if (m_options.serversApiKey.isEmpty() ||
        !constantTimeEquals(request.header("x-api-key"), m_options.serversApiKey.toUtf8())) {
        return failure(401, QStringLiteral("Invalid or missing API key"));
    }
    // Only the exact lowercase value "windows" is served; a missing parameter reads as empty and
    // also gets 422.
    if (request.query.queryItemValue(QStringLiteral("platform")) != QStringLiteral("windows")) {
        return failure(422, QStringLiteral("Unsupported platform"));
    }
    // The catalog bytes go out exactly as loaded in the constructor.
    return Reply::raw(200, "application/json", m_catalog);
}

Reply Routes::redeem(const Request& request) {
    Reply denied;
    const auto userId = authenticate(request, denied);
    if (!userId) {
        return denied;
    }
    const auto body = jsonBody(request);
    if (!body) {
        return failure(400, QStringLiteral("The request body must be a JSON object"));
    }
    // Surrounding blanks are removed but letter case is kept when the code is compared with the
    // voucher list.
    const QString code = body->value(QStringLiteral("code")).toString().trimmed();
    if (code.isEmpty()) {
        return failure(422, QStringLiteral("The code field is required."));
    }
    for (const Voucher& voucher : vouchers()) {
        if (code != QLatin1String(voucher.code)) {
            continue; // codes are case-sensitive
        }
        // The checks run in order: an unknown code gets 404, an expired one 422, and one this user
        // already used 409. Use is tracked per user, so another account can still redeem the same
        // code.
        if (voucher.expired) {
            return failure(422, QStringLiteral("This code has expired"));
        }
        if (m_accounts->voucherUsed(*userId, code)) {
            return failure(409, QStringLiteral("This code has already been used"));
        }
        // The subscription is extended before the code is marked used; how the days combine with
        // an existing end date is up to the store.
        m_accounts->extendSubscription(*userId, QLatin1String(voucher.planName), voucher.days);
        m_accounts->markVoucherUsed(*userId, code);
        return Reply::json(200, QJsonObject{{kStatus, true},
                                            {kMessage, QStringLiteral("Code redeemed: %1 days of %2")
                                                           .arg(voucher.days)
                                                           .arg(QLatin1String(voucher.planName))}});
    }
    return failure(404, QStringLiteral("Invalid voucher code"));
}

Reply Routes::logout(const Request& request) {
    Reply denied;
    if (!authenticate(request, denied)) {
        return denied;
    }
    // Only the presented token is revoked; other sessions of the same user stay valid.
    m_accounts->revokeToken(bearerToken(request));
    return Reply::json(200, QJsonObject{{kStatus, true}, {kMessage, QStringLiteral("Logged out")}});
}

Reply Routes::languages(const Request&) {
    QJsonArray list;
    for (const LanguageInfo& info : kLanguages) {
        list.append(languageObject(info));
    }
    return Reply::json(200, QJsonObject{{kStatus, true}, {QStringLiteral("languages"), list}});
}

// A file named after the code in l10nDir wins when it opens and holds a JSON object. A missing,
// unreadable or non-object file falls back to the built-in table without reporting an error.
QJsonObject Routes::loadTable(const QString& code) const {
    if (!m_options.l10nDir.isEmpty()) {
        QFile file(QDir(m_options.l10nDir).filePath(code + QStringLiteral(".json")));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
            if (doc.isObject()) {
                return doc.object();
            }
        }
    }
    return builtInTable(code);
}

// Only codes listed in kLanguages are served. The answer is that language's object plus status and
// its translations.
Reply Routes::languageTable(const Request&, const QString& code) {
    for (const LanguageInfo& info : kLanguages) {
        if (code == QLatin1String(info.code)) {
            QJsonObject answer = languageObject(info);
            answer.insert(kStatus, true);
            answer.insert(QStringLiteral("translations"), loadTable(code));
            return Reply::json(200, answer);
        }
    }
    return failure(404, QStringLiteral("Language not found"));
}

QString Routes::profileFor(const QString& ip) const {
    if (!m_options.openVpnProfile.isEmpty()) {
        return m_options.openVpnProfile;
    }
    QString host = ip;
    host.remove(QStringLiteral("http://")).remove(QStringLiteral(":5000"));
    return kSampleProfile.arg(host);
}

Reply Routes::provision(const Request& request, const QString& protocol) {
    // An unset provisioning token refuses every request.
    if (m_options.provisioningToken.isEmpty() ||
        !constantTimeEquals(request.header("X-API-Token"), m_options.provisioningToken.toUtf8())) {
        return failure(401, QStringLiteral("Invalid or missing API token"));
    }
    const auto body = jsonBody(request);
    if (!body) {
        return failure(400, QStringLiteral("The request body must be a JSON object"));
    }
    const QString username = body->value(QStringLiteral("username")).toString();
    const QString ip = body->value(QStringLiteral("ip")).toString();
    // vless needs no password. For the other three protocols the password must be a non-empty JSON
    // string, so a number is rejected.
    const bool needsPassword = protocol != QStringLiteral("vless");
    const QJsonValue passwordValue = body->value(QStringLiteral("password"));
    if (username.isEmpty() || ip.isEmpty() ||
        (needsPassword && (!passwordValue.isString() || passwordValue.toString().isEmpty()))) {
        return failure(422, needsPassword ? QStringLiteral("username, password and ip are required")
                                          : QStringLiteral("username and ip are required"));
    }
    const std::optional<QString> password =
        needsPassword ? std::optional<QString>(passwordValue.toString()) : std::nullopt;
    // For vless the store receives nullopt rather than an empty password.
    const AccountStore::VpnAccount account = m_accounts->vpnAccount(protocol, username, password);
    QString host = ip;
    // Both substrings are removed wherever they occur in the ip field, not only at its ends.
    host.remove(QStringLiteral("http://")).remove(QStringLiteral(":5000"));

    // Status 201 marks a newly created account and 200 an existing one; hysteria and tuic differ
    // only in the port returned.
    if (protocol == QStringLiteral("hysteria") || protocol == QStringLiteral("tuic")) {
        return Reply::json(
            account.created ? 201 : 200,
            QJsonObject{
                {QStringLiteral("success"), true},
                {kMessage, account.created ? QStringLiteral("User created") : QStringLiteral("User already exists")},
                {QStringLiteral("username"), username},
                {QStringLiteral("server_address"), host},
                {QStringLiteral("server_port"), protocol == QStringLiteral("tuic") ? 8443 : 443}});
    }
    if (protocol == QStringLiteral("vless")) {
        const QString uuid = account.record.value(QStringLiteral("uuid")).toString();
        // The public key and short id are derived from the host alone, so each request naming the
        // same host gets the same values. The key is a 32-byte SHA-256 digest in unpadded
        // base64url, 43 characters, and the short id is the first 8 hex digits of a second digest.
        const QByteArray keySeed =
            QCryptographicHash::hash(("reality-public-" + host).toUtf8(), QCryptographicHash::Sha256);
        const QString publicKey =
            QString::fromLatin1(keySeed.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        const QString shortId = hexDigest(QStringLiteral("short-id-") + host).left(8);
        const QString sni = QStringLiteral("www.example.com");
        // arg() with six strings fills %1 to %6 in one pass, so a '%' inside the username is not
        // substituted again.
        const QString url = QStringLiteral("vless://%1@%2:443?encryption=none&flow=xtls-rprx-vision&security=reality"
                                           "&sni=%3&fp=chrome&pbk=%4&sid=%5&type=tcp#%6")
                                .arg(uuid, host, sni, publicKey, shortId, username);
        return Reply::json(200,
                           QJsonObject{{kStatus, true},
                                       {QStringLiteral("data"), QJsonObject{{QStringLiteral("username"), username},
                                                                            {QStringLiteral("port"), 443},
                                                                            {QStringLiteral("public_key"), publicKey},
                                                                            {QStringLiteral("server_ip"), host},
                                                                            {QStringLiteral("short_id"), shortId},
                                                                            {QStringLiteral("sni"), sni},
                                                                            {QStringLiteral("uuid"), uuid},
                                                                            {QStringLiteral("vless_url"), url}}}});
    }
    // openvpn
    const bool base64 = body->value(QStringLiteral("base64")).toBool(false);
    // base64 is false when missing or not a boolean. When it is set, the profile's UTF-8 bytes are
    // base64-encoded; otherwise the text is sent as is. profileFor gets the raw ip and strips it
    // itself.
    const QString profile = profileFor(ip);
    return Reply::json(
        200, QJsonObject{{kStatus, true},
                         {QStringLiteral("data"),
                          QJsonObject{{QStringLiteral("username"), username},
                                      {QStringLiteral("base64"), base64},
                                      {QStringLiteral("config"),
                                       base64 ? QString::fromLatin1(profile.toUtf8().toBase64()) : profile}}}});
}

Reply Routes::ipLookup(const Request& request) {
    QString address = request.peer.toString();
    bool isV4 = false;
    const quint32 v4 = request.peer.toIPv4Address(&isV4);
    if (isV4) {
        address = QHostAddress(v4).toString();
    }
    return Reply::json(200, QJsonObject{{kStatus, QStringLiteral("success")},
                                        {QStringLiteral("country"), QStringLiteral("Local network")},
                                        {QStringLiteral("countryCode"), QStringLiteral("ZZ")},
                                        {QStringLiteral("city"), QStringLiteral("Loopback")},
                                        {QStringLiteral("isp"), QStringLiteral("ZelvoVPN demo service")},
                                        {QStringLiteral("query"), address}});
}

Reply Routes::translate(const Request& request) {
    // The target is compared in lowercase; the source is only echoed back, defaulting to "en" when
    // empty or "auto".
    const QString target = request.query.queryItemValue(QStringLiteral("tl")).toLower();
    const QString source = request.query.queryItemValue(QStringLiteral("sl"), QUrl::FullyDecoded);
    QString text = request.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    // A '+' left in the decoded text is also turned into a space.
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    QString translated;
    // Chinese targets go through translateToChinese, English returns the text unchanged, and any
    // other target gets an HTML 400.
    if (target == QStringLiteral("zh-cn") || target == QStringLiteral("zh") || target == QStringLiteral("zh-hans")) {
        translated = translateToChinese(text);
    } else if (target == QStringLiteral("en")) {
        translated = text;
    } else {
        return Reply::html(400, "<!DOCTYPE html><html><head><title>Error 400 (Bad Request)</title></head>"
                                "<body><p><b>400.</b> That's an error.</p><p>The language is not supported.</p>"
                                "</body></html>");
    }
    // The answer nests as [[[translated, original, null, null, 10]], null, source].
    const QJsonArray sentence{translated, text, QJsonValue::Null, QJsonValue::Null, 10};
    const QJsonArray answer{QJsonArray{sentence}, QJsonValue::Null,
                            source.isEmpty() || source == QStringLiteral("auto") ? QStringLiteral("en") : source};
    Reply reply = Reply::json(200, QJsonDocument(answer));
    // Replaces the content type that Reply::json set, adding the charset parameter.
    reply.contentType = "application/json; charset=utf-8";
    return reply;
}

// The endpoint list is written out by hand and is not derived from the route table in handle.
Reply Routes::index(const Request&) {
    const QJsonArray endpoints{QStringLiteral("POST /login"),
                               QStringLiteral("POST /signup"),
                               QStringLiteral("GET /user"),
                               QStringLiteral("GET /subscription/active"),
                               QStringLiteral("GET /devices"),
                               QStringLiteral("GET /plans"),
                               QStringLiteral("GET /servers?platform=windows"),
                               QStringLiteral("POST /vouchers/redeem"),
                               QStringLiteral("POST /logout"),
                               QStringLiteral("GET /languages"),
                               QStringLiteral("GET /languages/{code}"),
                               QStringLiteral("POST /get-hysteria-config"),
                               QStringLiteral("POST /get-tuic-config"),
                               QStringLiteral("POST /get-vless-config"),
                               QStringLiteral("POST /get-openvpn-config"),
                               QStringLiteral("GET /ip"),
                               QStringLiteral("GET /translate_a/single"),
                               QStringLiteral("GET /portal")};
    return Reply::json(200, QJsonObject{{kStatus, true},
                                        {QStringLiteral("service"), QStringLiteral("ZelvoVPN demo service")},
                                        {QStringLiteral("endpoints"), endpoints}});
}

} // namespace zelvo::demo
