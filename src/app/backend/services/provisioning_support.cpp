/*
 * Supports the per-protocol services in three ways: UUID-based names and passwords cached in the
 * preferences store, the Hysteria2/TUIC account call with its error wrapping, and strict readers
 * over ordered JSON. The stored helpers read first and generate a value only when it is absent or
 * empty, so the first call persists what later calls return. addUser wraps addUserOnce so that
 * each failure is logged with the HTTP status and rethrown as one AppError. This covers a bad
 * status and a TUIC body that is not JSON. The readers share member(), which treats null like
 * absence.
 */
#include "backend/services/provisioning_support.h"

#include "backend/api/backend_calls.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QUuid>
#include <climits>

namespace zelvo::provisioning {

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QCoro::Task<QString> generateAndStoreShortName() {
    // left(8) keeps the UUID's first group of eight hex digits, the part before the first hyphen.
    // The name is therefore 13 characters, for example "user_" + "3f2a9c1e".
    const QString name = QStringLiteral("user_") + newUuid().left(8);
    co_await Preferences::instance().setString(QString(prefkey::name), name);
    debugLog(QStringLiteral("🆕 Made the protocol user name %1").arg(name));
    co_return name;
}

QCoro::Task<QString> storedOrNewShortName() {
    const std::optional<QString> stored = co_await Preferences::instance().getString(QString(prefkey::name));
    // An empty stored name counts as absent and is replaced by a newly stored one.
    if (stored && !stored->isEmpty()) {
        co_return *stored;
    }
    co_return co_await generateAndStoreShortName();
}

QCoro::Task<QString> generateAndStorePassword(QString key) {
    const QString password = newUuid();
    co_await Preferences::instance().setString(key, password);
    debugLog(QStringLiteral("🆕 Made a new password under \"%1\"").arg(key));
    co_return password;
}

QCoro::Task<QString> storedOrNewPassword(QString key) {
    const std::optional<QString> stored = co_await Preferences::instance().getString(key);
    // Same rule as for the short name: an empty stored value is overwritten with a new password.
    if (stored && !stored->isEmpty()) {
        co_return *stored;
    }
    co_return co_await generateAndStorePassword(key);
}

QString tunnelHost(const QString& serverAddress) {
    QString host = serverAddress;
    host.remove(QStringLiteral("http://"));
    host.remove(QStringLiteral(":5000"));
    return host;
}

QString bodyForError(const QByteArray& body, std::initializer_list<QString> secrets) {
    QString text = QString::fromUtf8(body);
    for (const QString& secret : secrets) {
        // An empty secret is skipped, so only non-empty values are replaced by "***".
        if (!secret.isEmpty()) {
            text.replace(secret, QStringLiteral("***"));
        }
    }
    return text;
}

namespace {

QCoro::Task<void> addUserOnce(AccountProtocol protocol, QString username, QString password, QString ip, int* status) {
    api::HttpResponse response;
    if (protocol == AccountProtocol::tuic) {
        response = co_await api::postTuicConfig(username, password, ip);
    } else {
        response = co_await api::postHysteriaConfig(username, password, ip);
    }
    *status = response.statusCode;
    if (response.statusCode != 200 && response.statusCode != 201) {
        throw AppError(QStringLiteral("Failed to add user: ") + QString::number(response.statusCode) +
                       QStringLiteral(" - ") + bodyForError(response.body, {password}));
    }
    if (protocol == AccountProtocol::tuic) {
        // The TUIC body is parsed only so that a non-JSON answer fails; the parsed value is
        // dropped.
        parseJson(response.body);
    }
}

} // namespace

QCoro::Task<void> addUser(AccountProtocol account, QString username, QString password, QString ip) {
    const QString protocol = account == AccountProtocol::tuic ? QStringLiteral("TUIC") : QStringLiteral("Hysteria2");
    debugLog(QStringLiteral("🔄 %1: adding user %2 on %3").arg(protocol, username, ip));
    int status = 0;
    try {
        co_await addUserOnce(account, username, password, ip, &status);
    } catch (const std::exception& e) {
        // Errors from this layer and JSON parse errors are wrapped alike. A 500, for example,
        // becomes "Error adding user: Failed to add user: 500 - ..." with the password masked in
        // the body.
        const QString text = QStringLiteral("Error adding user: ") + errorText(e);
        debugLog(QStringLiteral("❌ %1: adding user %2 on %3 failed (HTTP %4): %5")
                     .arg(protocol, username, ip, QString::number(status), text));
        throw AppError(text);
    }
    debugLog(
        QStringLiteral("✅ %1: user %2 ready on %3 (HTTP %4)").arg(protocol, username, ip, QString::number(status)));
}

Json parseJson(const QByteArray& body) {
    try {
        return Json::parse(body.toStdString());
    } catch (const Json::exception& e) {
        throw AppError(QStringLiteral("FormatException: the answer is not JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
}

namespace {

[[noreturn]] void typeError(const char* record, const char* key, const char* expected) {
    throw AppError(QStringLiteral("TypeError: %1 \"%2\" must be %3")
                       .arg(QLatin1String(record), QLatin1String(key), QLatin1String(expected)));
}

const Json* member(const Json& json, const char* key) {
    const auto it = json.find(key);
    // A null member is reported as absent, so every reader returns nullopt for it rather than
    // raising a type error.
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

} // namespace

void requireObject(const Json& json, const char* record) {
    if (!json.is_object()) {
        throw AppError(QStringLiteral("TypeError: %1 must be a JSON object").arg(QLatin1String(record)));
    }
}

std::optional<QString> readText(const Json& json, const char* key, const char* record) {
    const Json* value = member(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        typeError(record, key, "a string");
    }
    return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> readInteger(const Json& json, const char* key, const char* record) {
    const Json* value = member(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number_integer()) {
        typeError(record, key, "an integer");
    }
    // An unsigned value above INT64_MAX cannot fit qint64, so 9223372036854775808 is rejected.
    // Floats such as 8443.5 have already failed the check above.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        typeError(record, key, "an integer");
    }
    return value->get<qint64>();
}

std::optional<int> readInt(const Json& json, const char* key, const char* record) {
    const std::optional<qint64> value = readInteger(json, key, record);
    // 3000000000 passes readInteger but exceeds INT_MAX, so it is rejected with the same message.
    if (value && (*value < INT_MIN || *value > INT_MAX)) {
        typeError(record, key, "an integer");
    }
    return value ? std::optional<int>(int(*value)) : std::nullopt;
}

std::optional<bool> readBool(const Json& json, const char* key, const char* record) {
    const Json* value = member(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        typeError(record, key, "a boolean");
    }
    return value->get<bool>();
}

} // namespace zelvo::provisioning
