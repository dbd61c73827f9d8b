/*
 * Builds the header lists for the backend calls, form-encodes sign-in and sign-up bodies, and
 * turns a failure answer into the text shown to the user. The anonymous textForm renders a parsed
 * value in a compact brace-and-bracket form, and both failureText and jsonTextForm go through it.
 * parseObject turns a body that is not a JSON object into AppError. Every JSON value here is an
 * ordered_json, so object members come out in the order of the body.
 */
#include "backend/api/api_headers.h"

#include "platform/app_error.h"

#include <nlohmann/json.hpp>

namespace zelvo::api {

namespace {

using Json = nlohmann::ordered_json;

// Recursive, and strings and keys are written without quotes, so {"a":[1,"x"]} becomes {a: [1,
// x]}. Floats keep 17 significant digits, so 0.1 prints as 0.10000000000000001. Any remaining
// value type falls to dump().
QString textForm(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float:
        return QString::number(value.get<double>(), 'g', 17);
    case Json::value_t::array: {
        QStringList items;
        for (const Json& item : value) {
            items << textForm(item);
        }
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        QStringList entries;
        for (const auto& [key, item] : value.items()) {
            entries << QString::fromStdString(key) + QStringLiteral(": ") + textForm(item);
        }
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    default:
        return QString::fromStdString(value.dump());
    }
}

Json parseObject(const QByteArray& body) {
    // With exceptions turned off, a parse error gives a discarded value instead of a throw, and it
    // is then mapped to AppError.
    Json json = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (json.is_discarded()) {
        throw AppError(QStringLiteral("FormatException: the answer is not JSON"));
    }
    if (!json.is_object()) {
        throw AppError(QStringLiteral("FormatException: the answer is not a JSON object"));
    }
    return json;
}

} // namespace

Headers formHeaders() {
    return {{"Accept", "application/json"}};
}

Headers publicJsonHeaders() {
    return {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
}

Headers accountJsonHeaders(const std::optional<QString>& token) {
    // A missing token gives the header "Bearer null".
    const QByteArray value = token ? token->toUtf8() : QByteArray("null");
    return {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer " + value}};
}

Headers serversHeaders(const QString& serversApiKey, const std::optional<QString>& token) {
    return {{"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"x-api-key", serversApiKey.toUtf8()},
            {"Authorization", "Bearer " + (token ? token->toUtf8() : QByteArray())}};
}

Headers provisioningHeaders(const QString& provisioningToken, bool noCache) {
    Headers headers{{"Content-Type", "application/json"}, {"X-API-Token", provisioningToken.toUtf8()}};
    if (noCache) {
        // Added last, after the token, so it is also last on the wire.
        headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
    }
    return headers;
}

QByteArray encodeForm(const FormFields& fields) {
    QByteArray body;
    for (const auto& [key, value] : fields) {
        // The separator goes only between fields, so an empty list gives an empty body.
        if (!body.isEmpty()) {
            body += '&';
        }
        // toPercentEncoding with its defaults keeps only letters, digits and -._~, so "a+b c"
        // becomes "a%2Bb%20c". A space becomes %20, not "+".
        body += key.toUtf8().toPercentEncoding() + '=' + value.toUtf8().toPercentEncoding();
    }
    return body;
}

QString jsonTextForm(const QByteArray& valueJson) {
    // Unlike parseObject, this accepts any JSON value, so a bare array or string is rendered too.
    const Json json = Json::parse(valueJson.constBegin(), valueJson.constEnd(), nullptr, false);
    if (json.is_discarded()) {
        throw AppError(QStringLiteral("FormatException: not JSON"));
    }
    return textForm(json);
}

QString failureText(const QByteArray& body, int statusCode) {
    const Json answer = parseObject(body);
    const auto message = answer.find("message");
    // A null "message" is treated as absent, and control falls through to "errors".
    if (message != answer.end() && !message->is_null()) {
        if (!message->is_string()) {
            throw AppError(QStringLiteral("TypeError: \"message\" is not text"));
        }
        return QString::fromStdString(message->get<std::string>());
    }
    const auto errors = answer.find("errors");
    if (errors == answer.end() || errors->is_null()) {
        // For example, a 500 with an empty object gives "The request failed (HTTP 500) and the
        // server gave no reason."
        return QStringLiteral("The request failed (HTTP %1) and the server gave no reason.").arg(statusCode);
    }
    QString text = textForm(*errors);
    // Brackets are removed after rendering, so brackets inside string values go too. Braces stay,
    // so {"email":["taken"]} becomes "{email: taken}" and then "{username: taken}".
    text.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    text.replace(QStringLiteral("Email"), QStringLiteral("Username"));
    text.replace(QStringLiteral("email"), QStringLiteral("username"));
    return text;
}

} // namespace zelvo::api
