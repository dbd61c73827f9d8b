#pragma once

#include "backend/api/http_client.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <optional>

namespace zelvo::api {

// The client's own limits on whole requests; none for the other calls.
inline constexpr std::chrono::milliseconds kIpLookupTimeout{5000};
inline constexpr std::chrono::milliseconds kLanguagesTimeout{10000};
inline constexpr std::chrono::milliseconds kVlessAttemptTimeout{20000};

// The header sets of the backend calls; names are sent exactly as written here.

// Sign-in and sign-up: "Accept" only (the form encoding supplies the content type).
Headers formHeaders();
// Plans.
Headers publicJsonHeaders();
// User, subscription, devices, voucher redeem. A missing token is written as the text "null",
// which the backend rejects as unauthenticated like any unknown token.
Headers accountJsonHeaders(const std::optional<QString>& token);
// Server catalogue: a missing token leaves "Bearer " with nothing after it.
Headers serversHeaders(const QString& serversApiKey, const std::optional<QString>& token);
// The four provisioning calls; the VLESS call adds "Cache-Control: no-cache".
Headers provisioningHeaders(const QString& provisioningToken, bool noCache);

using FormFields = QList<QPair<QString, QString>>;

// application/x-www-form-urlencoded, UTF-8, fields in the given order. Every byte outside the
// unreserved set is percent-encoded (so "+" and "&" in a password survive).
QByteArray encodeForm(const FormFields& fields);
inline constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";

// The text shown when sign-in or sign-up fails, from the raw answer body: "message" when present
// and not null; otherwise the text form of "errors" ({key: value, ...}, lists as [a, b]) with
// every "[" and "]" removed, then "Email" replaced by "Username" and "email" by "username".
// A "message" that is not text, or a body that is not a JSON object, throws AppError.
// With neither member the answer is described by its HTTP status.
QString failureText(const QByteArray& body, int statusCode);

// The text form of a decoded JSON value as the failure text writes it (members in the order of
// the answer).
QString jsonTextForm(const QByteArray& valueJson);

} // namespace zelvo::api
