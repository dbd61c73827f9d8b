#pragma once

#include "backend/api/http_client.h"

#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// What the four protocol provisioning services share: the protocol user name and passwords kept in
// the preferences store, the request of a provisioning call, and strict reading of answer records.
namespace zelvo::provisioning {

using Json = nlohmann::ordered_json;

// The suffix that marks this platform in every protocol user name.
inline constexpr QLatin1StringView kPlatformSuffix{"_windows"};

// The short name stored under "name"; when it is absent or empty a new one is made and stored.
QCoro::Task<QString> storedOrNewShortName();

// A new short name, "user_" followed by 8 hexadecimal digits, stored under "name".
QCoro::Task<QString> generateAndStoreShortName();

// The protocol password kept under `key` (a secret key, so it lives in the keyring); made on
// first use.
QCoro::Task<QString> storedOrNewPassword(QString key);

// A new random password (a version 4 UUID in canonical lower-case form), stored under `key`.
QCoro::Task<QString> generateAndStorePassword(QString key);

// A random version 4 UUID, canonical 36-character lower-case form.
QString newUuid();

// The host for the tunnel: the server address with every "http://" and ":5000" removed.
QString tunnelHost(const QString& serverAddress);

enum class AccountProtocol { hysteria, tuic };

// The account call shared by Hysteria2 and TUIC: POSTs {"username", "password", "ip"} and returns
// on status 200 or 201. The TUIC answer must be JSON (it is parsed and discarded); the Hysteria2
// answer is not looked at. Every failure is thrown as "Error adding user: " + the caught error's
// text; another status fails as "Failed to add user: " + code + " - " + body.
QCoro::Task<void> addUser(AccountProtocol protocol, QString username, QString password, QString ip);

// The answer body as text for an error message, with any of the given secrets that the server
// echoed masked, so that the message can be logged.
QString bodyForError(const QByteArray& body, std::initializer_list<QString> secrets);

// Parses an answer body as JSON of any kind; throws AppError ("FormatException: ...") otherwise.
Json parseJson(const QByteArray& body);

// Strict readers for answer records: a member that is absent or null gives nullopt; a member of
// another JSON type throws AppError naming the record and the member.
std::optional<QString> readText(const Json& json, const char* key, const char* record);
std::optional<qint64> readInteger(const Json& json, const char* key, const char* record);
// As readInteger, for values that must fit an int (ports).
std::optional<int> readInt(const Json& json, const char* key, const char* record);
std::optional<bool> readBool(const Json& json, const char* key, const char* record);

// Throws AppError unless `json` is an object.
void requireObject(const Json& json, const char* record);

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

} // namespace zelvo::provisioning
