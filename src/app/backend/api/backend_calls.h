#pragma once

#include "backend/api/api_headers.h"
#include "backend/api/http_client.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

namespace zelvo::api {

// A backend answer decoded as a JSON object whatever its HTTP status. Decoding a body that is not
// a JSON object throws AppError ("FormatException: ..."), like a transport failure.
struct JsonResponse {
    int statusCode = 0;
    QJsonObject body;
    QByteArray rawBody; // as received, for readers that need member order or exact number types
};

// One coroutine per backend endpoint, with the header set, body encoding and time-out of that
// endpoint. URLs are config().apiBaseUrl + path. The session token is read from the preferences
// store when each request is built. Transport failures and time-outs throw AppError; every HTTP
// status is answered. Callers decide success by their own rules.

// ---- accounts ----
QCoro::Task<JsonResponse> postLogin(FormFields fields);  // POST /login, form
QCoro::Task<JsonResponse> postSignup(FormFields fields); // POST /signup, form
QCoro::Task<JsonResponse> getUser();                     // GET /user
QCoro::Task<JsonResponse> getActiveSubscription();       // GET /subscription/active
QCoro::Task<JsonResponse> getDevices();                  // GET /devices
QCoro::Task<JsonResponse> getPlans();                    // GET /plans (no token)
QCoro::Task<JsonResponse> redeemVoucher(QString code);   // POST /vouchers/redeem {"code"}

// ---- server catalogue ----
// GET /servers?platform=windows. Raw: the catalogue reads it with exact number types.
QCoro::Task<HttpResponse> getServers();

// ---- languages (10 s each, no headers of the client's own) ----
QCoro::Task<HttpResponse> getLanguages();            // GET /languages
QCoro::Task<HttpResponse> getLanguage(QString code); // GET /languages/<code>

// ---- provisioning (X-API-Token) ----
QCoro::Task<HttpResponse> postHysteriaConfig(QString username, QString password, QString ip);
QCoro::Task<HttpResponse> postTuicConfig(QString username, QString password, QString ip);
// One attempt, limited to kVlessAttemptTimeout (scaled); the retry loop is the caller's.
QCoro::Task<HttpResponse> postVlessConfig(QString username, QString ip);
QCoro::Task<HttpResponse> postOpenVpnConfig(QString username, QString password, QString ip);

// ---- outside the backend ----
// GET config().ipLookupUrl, no headers of the client's own, kIpLookupTimeout (scaled).
QCoro::Task<HttpResponse> lookupIp();

// Decodes a response as a JSON object (throws AppError when it is not one).
JsonResponse toJsonResponse(const HttpResponse& response);

} // namespace zelvo::api
