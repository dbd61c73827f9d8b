/*
 * Implements the shared strict member readers used by record decoders such as PlanModel and
 * UserModel, plus date helpers. Each opt reader goes through find, so null and missing collapse to
 * nullopt, and a present member of the wrong type throws AppError naming key and record through
 * wrongType. displayText renders any JSON value for messages by recursing through arrays and
 * objects. The date functions convert between ISO text and QDateTime and count remaining days.
 */
#include "backend/models/record_fields.h"

#include "platform/app_error.h"

#include <QStringList>

namespace zelvo::fields {

namespace {

[[noreturn]] void wrongType(const char* key, const char* record, const char* expected) {
    throw AppError(QStringLiteral("TypeError: \"%1\" of %2 is not %3")
                       .arg(QLatin1String(key), QLatin1String(record), QLatin1String(expected)));
}

} // namespace

const Json* find(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

void requireObject(const Json& json, const char* record) {
    if (!json.is_object()) {
        throw AppError(QStringLiteral("TypeError: %1 is not a JSON object").arg(QLatin1String(record)));
    }
}

std::optional<qint64> optInteger(const Json& object, const char* key, const char* record) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        // nlohmann keeps non-negative parsed integers as unsigned, and above qint64's maximum
        // get<qint64> would not give the written value. Such values are rejected, so
        // 9223372036854775808 throws "an integer in range".
        if (value->is_number_unsigned() && value->get<quint64>() > quint64(std::numeric_limits<qint64>::max())) {
            wrongType(key, record, "an integer in range");
        }
        return value->get<qint64>();
    }
    // Reached for floats, strings, arrays and other non-integers. wrongType never returns, so no
    // return is needed.
    wrongType(key, record, "an integer");
}

std::optional<QString> optText(const Json& object, const char* key, const char* record) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, record, "a text");
    }
    return text(*value);
}

std::optional<bool> optBoolean(const Json& object, const char* key, const char* record) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(key, record, "a boolean");
    }
    return value->get<bool>();
}

const Json* optObject(const Json& object, const char* key, const char* record) {
    const Json* value = find(object, key);
    if (value != nullptr && !value->is_object()) {
        wrongType(key, record, "an object");
    }
    // A pointer into object, or nullptr when the member is absent or null.
    return value;
}

QString text(const Json& string) {
    // get_ref throws nlohmann's type_error for a non-string, so callers check is_string first. The
    // reference avoids copying the std::string before conversion.
    return QString::fromStdString(string.get_ref<const std::string&>());
}

QString displayText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return text(value);
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::array: {
        QStringList items;
        for (const Json& item : value) {
            items.append(displayText(item));
        }
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        QStringList entries;
        // ordered_json keeps insertion order, so entries appear as in the source. Example:
        // {"a":1,"b":[true,null]} gives "{a: 1, b: [true, null]}".
        for (const auto& [key, item] : value.items()) {
            entries.append(QString::fromStdString(key) + QStringLiteral(": ") + displayText(item));
        }
        return QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    default:
        // Numbers and booleans as JSON writes them.
        return QString::fromStdString(value.dump());
    }
}

} // namespace zelvo::fields

namespace zelvo {

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    const QString trimmed = text.trimmed();
    // Whitespace-only text also counts as none.
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    const QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed;
}

QString toIsoText(const QDateTime& time) {
    // Local times stay without a zone, so parseIsoDateTime reads them back as local. Other times
    // are converted: 10:00+02:00 becomes "…T08:00:00.000Z".
    if (time.timeSpec() == Qt::LocalTime) {
        return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    }
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

qint64 wholeDaysUntil(const QDateTime& end, const QDateTime& now) {
    constexpr qint64 msPerDay = 86'400'000;
    // Example: 36 hours ahead gives 1; 12 hours past gives 0; 30 hours past gives -1, which the
    // next line clamps to 0.
    const qint64 days = now.msecsTo(end) / msPerDay; // C++ division truncates toward zero
    return days < 0 ? 0 : days;
}

} // namespace zelvo
