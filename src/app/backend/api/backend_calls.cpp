/*
 * Ties each backend endpoint to its request: a path under config().apiBaseUrl, its header set, its
 * body encoding and an optional time-out. Each one is then handed to send(). Account calls decode
 * the answer into a JsonResponse through toJsonResponse. The catalogue, languages, provisioning
 * and IP lookup calls return the raw HttpResponse. The session token is read from the preferences
 * through storedToken each time a request is built, so a changed token takes effect on the next
 * call without any other step.
 */
#include "backend/api/backend_calls.h"

#include "platform/config.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QJsonDocument>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace zelvo::api {

namespace {

// Plain string concatenation: the path must start with "/" and may carry a query, which QUrl then
// parses.
QUrl backendUrl(const QString& path) {
    return QUrl(config().apiBaseUrl + path);
}

// The token is awaited from the preferences store on every call that needs one. Nothing caches it
// here.
QCoro::Task<std::optional<QString>> storedToken() {
    co_return co_await Preferences::instance().getString(QString(prefkey::token));
}

HttpRequest get(const QString& path, Headers headers) {
    HttpRequest request;
    request.method = Method::Get;
    request.url = backendUrl(path);
    request.headers = std::move(headers);
    return request;
}

HttpRequest post(const QString& path, Headers headers, QByteArray body) {
    HttpRequest request;
    request.method = Method::Post;
    request.url = backendUrl(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// ordered_json keeps member order: username, the password if given, ip, then base64. A VLESS body
// with no password is {"username":"u","ip":"x"}.
QByteArray provisioningBody(const QString& username, const std::optional<QString>& password, const QString& ip,
                            bool withBase64Flag) {
    nlohmann::ordered_json body;
    body["username"] = username.toStdString();
    if (password) {
        body["password"] = password->toStdString();
    }
    body["ip"] = ip.toStdString();
    if (withBase64Flag) {
        body["base64"] = false;
    }
    const std::string text = body.dump();
    // The text is copied with its explicit length into the request body.
    return QByteArray(text.data(), qsizetype(text.size()));
}

QCoro::Task<JsonResponse> sendJson(HttpRequest request) {
    const HttpResponse response = co_await send(std::move(request));
    co_return toJsonResponse(response);
}

QCoro::Task<JsonResponse> accountGet(QString path) {
    const std::optional<QString> token = co_await storedToken();
    co_return co_await sendJson(get(path, accountJsonHeaders(token)));
}

QCoro::Task<JsonResponse> formPost(QString path, FormFields fields) {
    Headers headers = formHeaders();
    // Content-Type is appended after formHeaders' Accept, so it follows Accept on the wire.
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(kFormContentType)));
    co_return co_await sendJson(post(path, std::move(headers), encodeForm(fields)));
}

} // namespace

JsonResponse toJsonResponse(const HttpResponse& response) {
    JsonResponse decoded;
    decoded.statusCode = response.statusCode;
    // Decoding comes first and throws on a body that is not an object, so the caller never gets a
    // half-filled response.
    decoded.body = decodeJsonObject(response.body);
    decoded.rawBody = response.body;
    return decoded;
}

QCoro::Task<JsonResponse> postLogin(FormFields fields) {
    co_return co_await formPost(QStringLiteral("/login"), std::move(fields));
}

QCoro::Task<JsonResponse> postSignup(FormFields fields) {
    co_return co_await formPost(QStringLiteral("/signup"), std::move(fields));
}

QCoro::Task<JsonResponse> getUser() {
    co_return co_await accountGet(QStringLiteral("/user"));
}

QCoro::Task<JsonResponse> getActiveSubscription() {
    co_return co_await accountGet(QStringLiteral("/subscription/active"));
}

QCoro::Task<JsonResponse> getDevices() {
    co_return co_await accountGet(QStringLiteral("/devices"));
}

QCoro::Task<JsonResponse> getPlans() {
    co_return co_await sendJson(get(QStringLiteral("/plans"), publicJsonHeaders()));
}

QCoro::Task<JsonResponse> redeemVoucher(QString code) {
    const std::optional<QString> token = co_await storedToken();
    // A compact one-member body, {"code":"..."}, sent with the account headers.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("code"), code}}).toJson(QJsonDocument::Compact);
    co_return co_await sendJson(post(QStringLiteral("/vouchers/redeem"), accountJsonHeaders(token), body));
}

QCoro::Task<HttpResponse> getServers() {
    const std::optional<QString> token = co_await storedToken();
    // The platform query value is fixed here. The answer stays raw, for the caller to parse.
    co_return co_await send(
        get(QStringLiteral("/servers?platform=windows"), serversHeaders(config().serversApiKey, token)));
}

QCoro::Task<HttpResponse> getLanguages() {
    HttpRequest request = get(QStringLiteral("/languages"), {});
    request.timeout = scaled(kLanguagesTimeout);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> getLanguage(QString code) {
    // The code is percent-encoded so that a "/" or a space in it stays inside one path segment.
    HttpRequest request = get(QStringLiteral("/languages/") + QString::fromLatin1(QUrl::toPercentEncoding(code)), {});
    request.timeout = scaled(kLanguagesTimeout);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> postHysteriaConfig(QString username, QString password, QString ip) {
    co_return co_await send(post(QStringLiteral("/get-hysteria-config"),
                                 provisioningHeaders(config().provisioningToken, false),
                                 provisioningBody(username, password, ip, false)));
}

QCoro::Task<HttpResponse> postTuicConfig(QString username, QString password, QString ip) {
    co_return co_await send(post(QStringLiteral("/get-tuic-config"),
                                 provisioningHeaders(config().provisioningToken, false),
                                 provisioningBody(username, password, ip, false)));
}

QCoro::Task<HttpResponse> postVlessConfig(QString username, QString ip) {
    HttpRequest request =
        post(QStringLiteral("/get-vless-config"), provisioningHeaders(config().provisioningToken, true),
             provisioningBody(username, std::nullopt, ip, false));
    // Only this provisioning call has a time-out of its own. The other three rely on the HTTP
    // client's limits.
    request.timeout = scaled(kVlessAttemptTimeout);
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> postOpenVpnConfig(QString username, QString password, QString ip) {
    co_return co_await send(post(QStringLiteral("/get-openvpn-config"),
                                 provisioningHeaders(config().provisioningToken, false),
                                 provisioningBody(username, password, ip, true)));
}

QCoro::Task<HttpResponse> lookupIp() {
    // The request method stays at the default GET with no headers. The URL is taken whole from
    // config().ipLookupUrl, not built from apiBaseUrl.
    HttpRequest request;
    request.url = QUrl(config().ipLookupUrl);
    request.timeout = scaled(kIpLookupTimeout);
    co_return co_await send(std::move(request));
}

} // namespace zelvo::api
