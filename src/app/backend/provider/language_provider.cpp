/*
 * Keeps the interface language: the backend's list of languages, the current language and its
 * translation table, a JSON object from key to text. Start-up restores the saved code and table
 * from Preferences, or loads the device language's packaged file, then fetches the backend's list,
 * which either picks a language or refreshes the saved one. Tables come from the backend first and
 * from the packaged files under assets/l10n otherwise, English last; each table loaded from either
 * is saved with its code. The coroutines that change members hold a QPointer to the provider and
 * stop after an await once it is destroyed.
 */
#include "backend/provider/language_provider.h"

#include "backend/api/backend_calls.h"
#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"

#include <QFile>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace zelvo {

namespace {

using namespace std::chrono_literals;

// changeLanguage notifies once more this long after the switch, for screens that redraw late.
constexpr std::chrono::milliseconds kLateNotifyDelay = 100ms;

// A function-local static shared by all providers; while it is empty, _getDeviceLanguageCode reads
// QLocale::system().
std::function<QLocale()>& systemLocaleSource() {
    static std::function<QLocale()> source;
    return source;
}

// Decodes a body in the charset that its Content-Type names; without a charset, UTF-8 for
// application/json and Latin-1 for every other type.
QString decodeBody(const api::HttpResponse& response) {
    // Example: "text/html; Charset=\"UTF-8\"" gives the type "text/html" and, after the
    // case-insensitive name match and the quotes are cut, the charset UTF-8; a later charset
    // parameter overrides an earlier one.
    const QList<QByteArray> parts = response.contentType.split(';');
    const QByteArray mimeType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts.at(i).trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            charset = param.mid(eq + 1).trimmed();
            // Quotes are removed only when both ends have one; a lone quote stays part of the name
            // passed to the decoder.
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
        }
    }
    if (charset.isEmpty()) {
        charset = mimeType == "application/json" ? QByteArray("utf-8") : QByteArray("iso-8859-1");
    }
    // An unknown charset name gives an invalid decoder, turned into an AppError that the fetch
    // callers catch and log.
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) {
        throw AppError(QStringLiteral("FormatException: unknown charset \"%1\"").arg(QString::fromLatin1(charset)));
    }
    return decoder.decode(response.body);
}

OrderedJson parseJson(const QString& text, const char* what) {
    try {
        // The library's parse exception is wrapped in an AppError naming the input, so the log
        // tells which text was bad.
        return OrderedJson::parse(text.toStdString());
    } catch (const std::exception& e) {
        throw AppError(QStringLiteral("FormatException: %1 is not JSON (%2)")
                           .arg(QLatin1String(what), QString::fromUtf8(e.what())));
    }
}

OrderedJson parseJsonObject(const QString& text, const char* what) {
    OrderedJson json = parseJson(text, what);
    if (!json.is_object()) {
        throw AppError(QStringLiteral("FormatException: %1 is not a JSON object").arg(QLatin1String(what)));
    }
    return json;
}

bool statusIsTrue(const OrderedJson& body) {
    const auto it = body.find("status");
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Strings come out without JSON quotes; any other value, such as 3 or true, comes out as its JSON
// text "3" or "true".
QString valueText(const OrderedJson& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

} // namespace

LanguageProvider::LanguageProvider(Start start, QObject* parent) : QObject(parent) {
    if (start == Start::Initialize) {
        _initializeLanguage();
    }
}

LanguageProvider::~LanguageProvider() = default;

void LanguageProvider::notify() {
    emit changed();
}

QString LanguageProvider::translate(const QString& key, const QString& fallback) const {
    try {
        // An empty table returns the fallback as given, even an empty one, while a loaded table
        // lacking the key returns the key when the fallback is empty: translate("ok", "") gives ""
        // before any table loads and "ok" after.
        if (m_translations.empty()) {
            return fallback;
        }
        const auto it = m_translations.find(key.toStdString());
        // A key mapped to JSON null counts as missing.
        if (it != m_translations.end() && !it->is_null()) {
            return valueText(*it);
        }
        return fallback.isEmpty() ? key : fallback;
    } catch (const std::exception&) {
        return key;
    }
}

void LanguageProvider::setSystemLocaleSource(std::function<QLocale()> source) {
    systemLocaleSource() = std::move(source);
}

QString LanguageProvider::_getDeviceLanguageCode() {
    const QLocale locale = systemLocaleSource() ? systemLocaleSource()() : QLocale::system();
    const QLocale::Language language = locale.language();
    // The C locale and AnyLanguage have no ISO code to give, so both map to English, as does an
    // empty code from languageToCode.
    if (language == QLocale::C || language == QLocale::AnyLanguage) {
        return QStringLiteral("en");
    }
    const QString code = QLocale::languageToCode(language).toLower();
    return code.isEmpty() ? QStringLiteral("en") : code;
}

// Runs only for Start::Initialize and is not awaited by the constructor; initialized() fires only
// when the provider outlives both steps.
QCoro::Task<void> LanguageProvider::_initializeLanguage() {
    QPointer<LanguageProvider> self(this);
    co_await loadLanguageFromPrefs();
    if (!self) {
        co_return;
    }
    co_await fetchLanguages();
    if (!self) {
        co_return;
    }
    m_initialized = true;
    emit initialized();
}

QCoro::Task<void> LanguageProvider::loadLanguageFromPrefs() {
    QPointer<LanguageProvider> self(this);
    bool loadDevice = false;
    bool loadFallback = false;
    try {
        Preferences& prefs = Preferences::instance();
        const std::optional<QString> code = co_await prefs.getString(prefkey::currentLanguageCode);
        const std::optional<QString> saved = co_await prefs.getString(prefkey::currentTranslations);
        if (!self) {
            co_return;
        }
        // A missing code or table, or an unreadable saved table, sends the provider to the device
        // language's packaged file; a failure of the preference reads themselves loads English
        // instead.
        if (!code || !saved) {
            loadDevice = true;
        } else {
            try {
                OrderedJson table = parseJsonObject(*saved, "the saved translation table");
                m_translations = std::move(table);
                // The restored language is built from the saved code alone with builtIn, not
                // looked up in m_languages.
                m_currentLanguage = LanguageModel::builtIn(*code);
                notify();
            } catch (const std::exception& e) {
                debugLog(QStringLiteral("⚠️ Saved translations unreadable (%1), using the device language")
                             .arg(errorText(e)));
                loadDevice = true;
            }
        }
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("❌ Error loading the saved language: %1").arg(errorText(e)));
        loadFallback = true;
    }
    // The flags carry the decision out of the try block, since C++ does not allow co_await inside
    // a catch handler; the same pattern recurs below.
    if (loadDevice) {
        co_await _loadLocalTranslations(normalizeLanguageCode(_getDeviceLanguageCode()));
    } else if (loadFallback) {
        co_await _loadFallbackLanguage();
    }
}

// Any failure (a rejected code, an unreadable file, text that is not a JSON object) is logged and
// the load is retried once with "en"; a failure for "en" itself returns false, which ends the
// chain. Example: a missing "de" file retries "en", and if that fails too the result is false.
QCoro::Task<bool> LanguageProvider::_loadLocalTranslations(QString code) {
    QPointer<LanguageProvider> self(this);
    const QString normalized = normalizeLanguageCode(code);
    bool loaded = false;
    try {
        if (!isSafeLanguageCode(normalized)) {
            throw AppError(QStringLiteral("not a language code: \"%1\"").arg(normalized));
        }
        const QString key = QStringLiteral("assets/l10n/") + normalized + QStringLiteral(".json");
        QFile file(paths::assetPath(key));
        if (!file.open(QIODevice::ReadOnly)) {
            throw AppError(QStringLiteral("cannot read %1: %2").arg(key, file.errorString()));
        }
        OrderedJson table = parseJsonObject(QString::fromUtf8(file.readAll()), qPrintable(key));
        // Copied, not moved, because the table is moved into the save below.
        m_translations = table;
        std::optional<LanguageModel> listed;
        // The current language is the list entry whose code equals either the given or the
        // normalised code, else a model built from the code alone.
        for (const LanguageModel& language : m_languages) {
            if (language.code == code || language.code == normalized) {
                listed = language;
                break;
            }
        }
        m_currentLanguage = listed ? *listed : LanguageModel::builtIn(normalized);
        // The table is saved before notify(); if the provider is destroyed meanwhile the result is
        // false although the save went through.
        co_await _saveLanguageToPrefs(normalized, std::move(table));
        if (!self) {
            co_return false;
        }
        notify();
        loaded = true;
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("❌ Error loading local translations for %1: %2").arg(code, errorText(e)));
    }
    if (loaded) {
        co_return true;
    }
    if (code == QLatin1String("en")) {
        co_return false;
    }
    debugLog(QStringLiteral("Falling back to English"));
    co_return co_await _loadLocalTranslations(QStringLiteral("en"));
}

QCoro::Task<void> LanguageProvider::_loadFallbackLanguage() {
    co_await _loadLocalTranslations(QStringLiteral("en"));
}

QCoro::Task<void> LanguageProvider::_saveLanguageToPrefs(QString code, OrderedJson translations) {
    try {
        Preferences& prefs = Preferences::instance();
        co_await prefs.setString(prefkey::currentLanguageCode, code);
        co_await prefs.setString(prefkey::currentTranslations, QString::fromStdString(translations.dump()));
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("❌ Error saving the language: %1").arg(errorText(e)));
    }
}

QCoro::Task<void> LanguageProvider::fetchLanguages() {
    // A call while one is running returns at once, so overlapping refreshes collapse into the
    // first.
    if (m_isLoading) {
        co_return;
    }
    QPointer<LanguageProvider> self(this);
    m_isLoading = true;
    notify();

    bool fallback = false;
    try {
        const api::HttpResponse response = co_await api::getLanguages();
        if (!self) {
            co_return;
        }
        if (response.statusCode != 200) {
            throw AppError(QStringLiteral("HTTP status %1").arg(response.statusCode));
        }
        const OrderedJson body = parseJsonObject(decodeBody(response), "the languages answer");
        const auto list = body.find("languages");
        // A status other than true or a missing or null "languages" member loads packaged English;
        // a member present but not an array throws, which ends the same way after logging.
        if (!statusIsTrue(body) || list == body.end() || list->is_null()) {
            debugLog(QStringLiteral("Invalid data format from server"));
            fallback = true;
        } else {
            if (!list->is_array()) {
                throw AppError(QStringLiteral("FormatException: \"languages\" is not an array"));
            }
            QList<LanguageModel> languages;
            // If converting any entry throws, the whole list is dropped and English is loaded.
            for (const OrderedJson& entry : *list) {
                languages.append(LanguageModel::fromJson(entry));
            }
            co_await _applyLanguageList(languages);
            if (!self) {
                co_return;
            }
        }
    } catch (const std::exception& e) {
        debugLog(QStringLiteral("❌ Error fetching languages: %1, falling back to English").arg(errorText(e)));
        fallback = true;
    }
    if (fallback && self) {
        co_await _loadFallbackLanguage();
    }
    if (!self) {
        co_return;
    }
    // m_isLoading is cleared only after any fallback load, so the guard above holds for the whole
    // call.
    m_isLoading = false;
    notify();
}

QCoro::Task<void> LanguageProvider::_applyLanguageList(QList<LanguageModel> languages) {
    QPointer<LanguageProvider> self(this);
    m_languages = std::move(languages);
    const std::optional<QString> savedCode = co_await Preferences::instance().getString(prefkey::currentLanguageCode);
    if (!self) {
        co_return;
    }
    // With no current language yet, the choice is the entry matching the device code, then "en",
    // then the first entry, compared in lower case. Example: device "fr" with the list de, en
    // picks en. With a current language and a saved code, that code's table is refreshed; without
    // a saved code nothing more happens.
    if (!m_currentLanguage) {
        if (m_languages.isEmpty()) {
            // An empty list with no current language throws; fetchLanguages catches it and loads
            // English.
            throw AppError(QStringLiteral("the backend lists no languages"));
        }
        const QString device = normalizeLanguageCode(_getDeviceLanguageCode());
        const LanguageModel* picked = nullptr;
        for (const LanguageModel& language : m_languages) {
            if (language.code.toLower() == device) {
                picked = &language;
                break;
            }
        }
        if (picked == nullptr) {
            for (const LanguageModel& language : m_languages) {
                if (language.code.toLower() == QLatin1String("en")) {
                    picked = &language;
                    break;
                }
            }
        }
        if (picked == nullptr) {
            picked = &m_languages.first();
        }
        co_await changeLanguage(picked->code);
    } else if (savedCode) {
        co_await fetchLanguageTranslations(*savedCode);
    }
}

QCoro::Task<bool> LanguageProvider::fetchLanguageTranslations(QString code, int loadingIndex) {
    QPointer<LanguageProvider> self(this);
    // loadingIndex is published to listeners while the fetch runs and reset to -1 when it ends,
    // whatever the result.
    m_loadingIndex = loadingIndex;
    notify();

    bool result = false;
    bool useLocal = false;
    try {
        result = co_await _fetchLanguageTranslationsFromBackend(code);
        // A false answer or a throw sends the same code to the packaged files, whose own English
        // fallback then applies.
        useLocal = !result;
    } catch (const std::exception& e) {
        debugLog(
            QStringLiteral("Backend translation fetch failed: %1, falling back to local assets").arg(errorText(e)));
        useLocal = true;
    }
    if (!self) {
        co_return false;
    }
    if (useLocal) {
        try {
            result = co_await _loadLocalTranslations(code);
        } catch (const std::exception& e) {
            debugLog(QStringLiteral("❌ Error loading local translations: %1").arg(errorText(e)));
            result = false;
        }
        if (!self) {
            co_return false;
        }
    }
    m_loadingIndex = -1;
    notify();
    co_return result;
}

// Answers true when the backend's table is now in place, false when the backend answered without
// success (the caller then loads the packaged table); throws on transport and format errors.
QCoro::Task<bool> LanguageProvider::_fetchLanguageTranslationsFromBackend(QString code) {
    QPointer<LanguageProvider> self(this);
    // The code goes to this check and to the request as given, without the normalising done for
    // packaged files.
    if (!isSafeLanguageCode(code)) {
        throw AppError(QStringLiteral("not a language code: \"%1\"").arg(code));
    }
    const api::HttpResponse response = co_await api::getLanguage(code);
    if (!self) {
        co_return false;
    }
    if (response.statusCode != 200) {
        debugLog(QStringLiteral("Backend translation fetch failed: HTTP status %1, falling back to local assets")
                     .arg(response.statusCode));
        co_return false;
    }
    const OrderedJson body = parseJsonObject(decodeBody(response), "the translations answer");
    if (!statusIsTrue(body)) {
        debugLog(
            QStringLiteral("Backend translation fetch failed: \"status\" is not true, falling back to local assets"));
        co_return false;
    }
    const auto member = body.find("translations");
    if (member == body.end()) {
        throw AppError(QStringLiteral("FormatException: the answer has no \"translations\""));
    }
    OrderedJson table;
    // "translations" may arrive as a nested object or as a string holding JSON; both become the
    // table, and a string that is not a JSON object throws.
    if (member->is_string()) {
        table = parseJsonObject(QString::fromStdString(member->get<std::string>()), "\"translations\"");
    } else if (member->is_object()) {
        table = *member;
    } else {
        throw AppError(QStringLiteral("FormatException: \"translations\" is not an object"));
    }
    // The model is built before any member changes, so a throw from fromTranslationAnswer leaves
    // the old language and table in place.
    LanguageModel language = LanguageModel::fromTranslationAnswer(body, code);
    m_currentLanguage = std::move(language);
    m_translations = table;
    notify();
    co_await _saveLanguageToPrefs(code, std::move(table));
    if (!self) {
        co_return true;
    }
    notify();
    co_return true;
}

QCoro::Task<bool> LanguageProvider::changeLanguage(QString code, int loadingIndex) {
    QPointer<LanguageProvider> self(this);
    m_loadingIndex = loadingIndex;
    notify();
    const bool result = co_await fetchLanguageTranslations(code, loadingIndex);
    if (!self) {
        co_return result;
    }
    notify();
    // The timer has this as its context object, so the late notify() is dropped if the provider is
    // destroyed first.
    QTimer::singleShot(scaled(kLateNotifyDelay), this, [this]() { notify(); });
    co_return result;
}

} // namespace zelvo
