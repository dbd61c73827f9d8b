#pragma once

#include <QString>
#include <nlohmann/json.hpp>

namespace zelvo {

using OrderedJson = nlohmann::ordered_json;

// One interface language as the backend lists it. fromJson checks the JSON types strictly: a
// member of the wrong type throws AppError; an absent or null member takes its default.
struct LanguageModel {
    qint64 id = 0;
    QString code;
    QString name;       // name in English
    QString nativeName; // name in the language itself
    QString flag;       // an emoji flag
    bool isActive = true;
    bool isDefault = false;

    static LanguageModel fromJson(const OrderedJson& json);

    // The record carried by a "/languages/<code>" answer, whose members default to values
    // derived from the requested code: "code" the code, "name" the code in upper case,
    // "native_name" the "name" member or else the code.
    static LanguageModel fromTranslationAnswer(const OrderedJson& json, const QString& requestedCode);

    // Describes a language without the backend's list: English for "en", Chinese for "cn".
    // Any other code gets a neutral record named after the code.
    static LanguageModel builtIn(const QString& code);

    // The seven members in the order "id", "code", "name", "native_name", "flag", "is_active",
    // "is_default".
    OrderedJson toJson() const;

    bool operator==(const LanguageModel&) const = default;
};

// "zh", "zh-cn" and "zh-hans" (any letter case) become "cn"; every other code is unchanged.
QString normalizeLanguageCode(const QString& code);

// Whether a code may be used in a request path or a packaged file name: 1 to 35 letters, digits,
// '-' or '_'. Codes come from the backend and the system locale.
bool isSafeLanguageCode(const QString& code);

} // namespace zelvo
