#pragma once

#include "backend/models/language_model.h"

#include <QCoroTask>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace zelvo {

// The interface language: the backend's list of languages, the current language and its
// translation table. The table comes from the backend ("/languages/<code>") and falls back to the
// packaged files "assets/l10n/<code>.json", English last. Emits changed() after every change that
// a screen shows. No operation raises to its caller.
class LanguageProvider : public QObject {
    Q_OBJECT
public:
    enum class Start {
        Initialize, // restore the saved or device language, then refresh from the backend
        Idle,       // tests: leave the initial values until an operation is called
    };

    explicit LanguageProvider(Start start = Start::Initialize, QObject* parent = nullptr);
    ~LanguageProvider() override;

    const QList<LanguageModel>& languages() const { return m_languages; }
    const std::optional<LanguageModel>& currentLanguage() const { return m_currentLanguage; }
    // Translation key to value; values are normally texts.
    const OrderedJson& translations() const { return m_translations; }
    bool isLoading() const { return m_isLoading; }
    int loadingIndex() const { return m_loadingIndex; }
    // True once the start-up sequence (saved language, then the backend's list) has finished.
    bool isInitialized() const { return m_initialized; }

    // The current language's text for a key: the fallback when the table is empty or lacks the
    // key (the key itself when the fallback is empty). Never fails.
    QString translate(const QString& key, const QString& fallback) const;

    QCoro::Task<void> fetchLanguages();
    QCoro::Task<bool> fetchLanguageTranslations(QString code, int loadingIndex = -1);
    QCoro::Task<bool> changeLanguage(QString code, int loadingIndex = -1);
    QCoro::Task<void> loadLanguageFromPrefs();

    // The system's user-interface language, lower-case ISO code; "en" when it cannot be read.
    static QString _getDeviceLanguageCode();
    // Tests: replaces the source of the system locale (null restores QLocale::system()).
    static void setSystemLocaleSource(std::function<QLocale()> source);

signals:
    void changed();
    void initialized();

private:
    QCoro::Task<void> _initializeLanguage();
    QCoro::Task<bool> _loadLocalTranslations(QString code);
    QCoro::Task<void> _loadFallbackLanguage();
    QCoro::Task<void> _saveLanguageToPrefs(QString code, OrderedJson translations);
    QCoro::Task<bool> _fetchLanguageTranslationsFromBackend(QString code);
    QCoro::Task<void> _applyLanguageList(QList<LanguageModel> languages);
    void notify();

    QList<LanguageModel> m_languages;
    std::optional<LanguageModel> m_currentLanguage;
    OrderedJson m_translations = OrderedJson::object();
    bool m_isLoading = false;
    int m_loadingIndex = -1;
    bool m_initialized = false;
};

} // namespace zelvo
