/*
 * Converts interface-language records between the backend's JSON and LanguageModel, and supplies
 * helpers that canonicalise and vet language codes. Local readers look a member up, treat absent
 * or null as absent, and throw AppError with a FormatException message when the member has another
 * JSON type. The two factories then fill defaults from those optionals. builtIn describes a code
 * when no backend record is at hand, and toJson writes every member under the same keys the
 * readers use, so its output reads back through fromJson into an equal record.
 */
#include "backend/models/language_model.h"

#include "platform/app_error.h"

#include <QRegularExpression>

namespace zelvo {

namespace {

// Returns a pointer into json rather than a copy, so it is valid only while json lives unchanged;
// a member holding null maps to nullptr, so callers treat "x": null exactly like a missing key.
const OrderedJson* member(const OrderedJson& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw AppError(QStringLiteral("FormatException: language member \"%1\" is not %2")
                       .arg(QLatin1String(key), QLatin1String(expected)));
}

std::optional<QString> textMember(const OrderedJson& json, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, "a string");
    }
    return QString::fromStdString(value->get<std::string>());
}

std::optional<bool> boolMember(const OrderedJson& json, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(key, "a boolean");
    }
    return value->get<bool>();
}

std::optional<qint64> intMember(const OrderedJson& json, const char* key) {
    const OrderedJson* value = member(json, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // A whole number written as 3.0 is a float in JSON and is rejected here.
    if (!value->is_number_integer()) {
        wrongType(key, "an integer");
    }
    return value->get<qint64>();
}

void requireObject(const OrderedJson& json) {
    if (!json.is_object()) {
        throw AppError(QStringLiteral("FormatException: a language record is not a JSON object"));
    }
}

} // namespace

LanguageModel LanguageModel::fromJson(const OrderedJson& json) {
    requireObject(json);
    LanguageModel model;
    model.id = intMember(json, "id").value_or(0);
    model.code = textMember(json, "code").value_or(QString());
    model.name = textMember(json, "name").value_or(QString());
    // nativeName falls back to the already assigned name, so this line must stay after the name
    // line: {"name": "German"} gives nativeName "German", and with both absent both end empty.
    model.nativeName = textMember(json, "native_name").value_or(model.name);
    model.flag = textMember(json, "flag").value_or(QString());
    // A record without "is_active" counts as active.
    model.isActive = boolMember(json, "is_active").value_or(true);
    model.isDefault = boolMember(json, "is_default").value_or(false);
    return model;
}

LanguageModel LanguageModel::fromTranslationAnswer(const OrderedJson& json, const QString& requestedCode) {
    requireObject(json);
    LanguageModel model;
    model.id = intMember(json, "id").value_or(0);
    model.code = textMember(json, "code").value_or(requestedCode);
    const std::optional<QString> name = textMember(json, "name");
    // Example with requestedCode "de" and an empty object: code "de", name "DE", nativeName "de".
    model.name = name.value_or(requestedCode.toUpper());
    // Uses the raw name optional, not model.name, so a missing name gives nativeName the code as
    // passed rather than its upper-case form.
    model.nativeName = textMember(json, "native_name").value_or(name.value_or(requestedCode));
    model.flag = textMember(json, "flag").value_or(QString());
    model.isActive = boolMember(json, "is_active").value_or(true);
    model.isDefault = boolMember(json, "is_default").value_or(false);
    return model;
}

LanguageModel LanguageModel::builtIn(const QString& code) {
    LanguageModel model;
    model.code = code;
    if (code == QLatin1String("en")) {
        model.name = QStringLiteral("English");
        model.nativeName = QStringLiteral("English");
        model.flag = QStringLiteral("🇺🇸");
        // Only the English record is marked default.
        model.isDefault = true;
    } else if (code == QLatin1String("cn")) {
        model.name = QStringLiteral("Chinese");
        model.nativeName = QStringLiteral("中文");
        model.flag = QStringLiteral("🇨🇳");
    } else {
        // Only English and Chinese are known without the backend; another saved language is
        // described by its code until the backend's record replaces it.
        model.name = code.toUpper();
        model.nativeName = code;
    }
    return model;
}

OrderedJson LanguageModel::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["id"] = id;
    json["code"] = code.toStdString();
    json["name"] = name.toStdString();
    json["native_name"] = nativeName.toStdString();
    json["flag"] = flag.toStdString();
    json["is_active"] = isActive;
    json["is_default"] = isDefault;
    return json;
}

QString normalizeLanguageCode(const QString& code) {
    const QString lower = code.toLower();
    // Only the lowered copy is compared; any other code is returned with its case unchanged, so
    // "EN" stays "EN".
    if (lower == QLatin1String("zh") || lower == QLatin1String("zh-cn") || lower == QLatin1String("zh-hans")) {
        return QStringLiteral("cn");
    }
    return code;
}

bool isSafeLanguageCode(const QString& code) {
    // Static, so the pattern is compiled once and shared by every call. The anchors make the whole
    // string match, and the minimum of 1 rejects an empty code.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,35}$"));
    return pattern.match(code).hasMatch();
}

} // namespace zelvo
