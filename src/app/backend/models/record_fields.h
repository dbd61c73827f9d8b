#pragma once

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvo::fields {

using Json = nlohmann::ordered_json;

// Strict readers for the members of one decoded JSON object. A member that is absent or null
// counts as absent; a member of the wrong JSON type throws AppError naming the record and the key.
// Integers must be written as JSON integers (87, not 87.0 or 87.5).

// The member, or null when the object lacks it or holds null there. `object` must be an object.
const Json* find(const Json& object, const char* key);

// `json` must be an object; throws AppError("<record> is not a JSON object") otherwise.
void requireObject(const Json& json, const char* record);

std::optional<qint64> optInteger(const Json& object, const char* key, const char* record);
std::optional<QString> optText(const Json& object, const char* key, const char* record);
std::optional<bool> optBoolean(const Json& object, const char* key, const char* record);
// The member if it is an object; absent when absent or null; throws for any other type.
const Json* optObject(const Json& object, const char* key, const char* record);

// A string member's text.
QString text(const Json& string);

// The text form of any JSON value as the service's messages show it: strings as themselves,
// lists as "[a, b]", objects as "{key: value, ...}", null as "null", numbers and booleans as
// written.
QString displayText(const Json& value);

} // namespace zelvo::fields

namespace zelvo {

// ISO 8601 date-time text (with "T" or a space between date and time, optional fraction, "Z" or
// an offset). A text without a zone is local time. None when the text does not parse.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// Extended ISO 8601 with milliseconds: UTC (and fixed-offset) times in UTC with "Z" appended,
// local times without a zone designator.
QString toIsoText(const QDateTime& time);

// Whole days from `now` until `end`, truncated toward zero; never below 0.
qint64 wholeDaysUntil(const QDateTime& end, const QDateTime& now = QDateTime::currentDateTime());

} // namespace zelvo
