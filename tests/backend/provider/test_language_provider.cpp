#include "backend/models/language_model.h"
#include "backend/provider/language_provider.h"
#include "backend/utils/tr.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;

namespace {

template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

void freshPreferences() {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QFile::remove(Preferences::instance().filePath());
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
}

std::optional<QString> savedText(QLatin1StringView key) {
    return run(Preferences::instance().getString(key));
}

void saveText(QLatin1StringView key, const QString& value) {
    run(Preferences::instance().setString(key, value));
}

QJsonObject packagedTable(const QString& code) {
    QFile file(QStringLiteral(ZELVO_SOURCE_DIR "/assets/l10n/") + code + QStringLiteral(".json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject savedTable() {
    return QJsonDocument::fromJson(savedText(prefkey::currentTranslations).value_or(QString()).toUtf8()).object();
}

void setDeviceLocale(const QString& name) {
    LanguageProvider::setSystemLocaleSource([name]() { return QLocale(name); });
}

// A backend address where nothing listens: every call fails at once.
void useUnreachableBackend() {
    AppConfig settings = config();
    settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
    setConfig(settings);
}

LanguageProvider& startRegisteredProvider() {
    LanguageProvider& provider = Registry::instance().languageProvider();
    if (!provider.isInitialized()) {
        QSignalSpy done(&provider, &LanguageProvider::initialized);
        done.wait(15000);
    }
    return provider;
}

} // namespace

class LanguageProviderTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Registry::instance().reset();
        freshPreferences();
        useUnreachableBackend();
        setDeviceLocale(QStringLiteral("en_US"));
        qunsetenv("ZELVO_TEST_DATA_OVERRIDE");
    }

    void cleanupTestCase() {
        Registry::instance().reset();
        LanguageProvider::setSystemLocaleSource(nullptr);
    }

    void languageRecordFromJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("expected"); // toJson of the parsed record
        QTest::newRow("complete") << QByteArray(R"({"id":3,"code":"de","name":"German","native_name":"Deutsch","flag":"🇩🇪","is_active":false,"is_default":true})")
                                  << true << QByteArray(R"({"id":3,"code":"de","name":"German","native_name":"Deutsch","flag":"🇩🇪","is_active":false,"is_default":true})");
        QTest::newRow("defaults") << QByteArray("{}") << true
                                  << QByteArray(R"({"id":0,"code":"","name":"","native_name":"","flag":"","is_active":true,"is_default":false})");
        QTest::newRow("native name from name") << QByteArray(R"({"code":"fr","name":"French","extra":[1]})") << true
                                               << QByteArray(R"({"id":0,"code":"fr","name":"French","native_name":"French","flag":"","is_active":true,"is_default":false})");
        QTest::newRow("null members take defaults") << QByteArray(R"({"id":null,"name":"Thai","native_name":null,"is_active":null})") << true
                                                    << QByteArray(R"({"id":0,"code":"","name":"Thai","native_name":"Thai","flag":"","is_active":true,"is_default":false})");
        QTest::newRow("id as text") << QByteArray(R"({"id":"1"})") << false << QByteArray();
        QTest::newRow("fractional id") << QByteArray(R"({"id":1.5})") << false << QByteArray();
        QTest::newRow("code as number") << QByteArray(R"({"code":5})") << false << QByteArray();
        QTest::newRow("is_active as text") << QByteArray(R"({"is_active":"yes"})") << false << QByteArray();
        QTest::newRow("not an object") << QByteArray(R"(["en"])") << false << QByteArray();
    }
    void languageRecordFromJson() {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(QByteArray, expected);
        try {
            const LanguageModel model = LanguageModel::fromJson(OrderedJson::parse(json.toStdString()));
            QVERIFY2(valid, "a malformed record was accepted");
            QCOMPARE(QByteArray::fromStdString(model.toJson().dump()), expected);
        } catch (const std::exception& e) {
            QVERIFY2(!valid, e.what());
        }
    }

    void translationAnswerRecordDefaultsToTheRequestedCode() {
        const LanguageModel bare = LanguageModel::fromTranslationAnswer(OrderedJson::parse(R"({"status":true,"translations":{}})"), "fr");
        QCOMPARE(bare.code, QStringLiteral("fr"));
        QCOMPARE(bare.name, QStringLiteral("FR"));
        QCOMPARE(bare.nativeName, QStringLiteral("fr"));
        QCOMPARE(bare.isActive, true);
        QCOMPARE(bare.isDefault, false);
        const LanguageModel named = LanguageModel::fromTranslationAnswer(OrderedJson::parse(R"({"id":7,"name":"French"})"), "fr");
        QCOMPARE(named.id, 7);
        QCOMPARE(named.nativeName, QStringLiteral("French"));
    }

    void codeNormalisation_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("zh") << "zh" << "cn";
        QTest::newRow("zh-cn") << "zh-cn" << "cn";
        QTest::newRow("zh-CN") << "zh-CN" << "cn";
        QTest::newRow("zh-hans") << "zh-hans" << "cn";
        QTest::newRow("zh-tw unchanged") << "zh-tw" << "zh-tw";
        QTest::newRow("cn unchanged") << "cn" << "cn";
        QTest::newRow("fr unchanged") << "fr" << "fr";
    }
    void codeNormalisation() {
        QFETCH(QString, code);
        QFETCH(QString, normalized);
        QCOMPARE(normalizeLanguageCode(code), normalized);
    }

    void onlyPlainCodesReachPathsAndFiles() {
        for (const char* ok : {"en", "pt-BR", "zh_Hant"}) {
            QVERIFY2(isSafeLanguageCode(QString::fromLatin1(ok)), ok);
        }
        for (const char* bad : {"", "../en", "en/../../x", "a b", "en?x=1", "%2e%2e"}) {
            QVERIFY2(!isSafeLanguageCode(QString::fromLatin1(bad)), bad);
        }
    }

    void deviceLanguageCode_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::newRow("Chinese") << "zh_CN" << "zh";
        QTest::newRow("Hebrew (legacy iw)") << "he_IL" << "he";
        QTest::newRow("Brazilian Portuguese") << "pt_BR" << "pt";
        QTest::newRow("C locale") << "C" << "en";
    }
    void deviceLanguageCode() {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        setDeviceLocale(locale);
        QCOMPARE(LanguageProvider::_getDeviceLanguageCode(), code);
    }

    // First start: nothing saved, so the device language picks the packaged table and is saved.
    void firstStartUsesTheDeviceLanguage_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("Chinese system") << "zh_CN" << "cn" << "Chinese";
        QTest::newRow("English system") << "en_GB" << "en" << "English";
        QTest::newRow("French system falls back to English") << "fr_FR" << "en" << "English";
    }
    void firstStartUsesTheDeviceLanguage() {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        QFETCH(QString, name);
        setDeviceLocale(locale);
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.loadLanguageFromPrefs());
        QVERIFY(provider.currentLanguage());
        QCOMPARE(provider.currentLanguage()->code, code);
        QCOMPARE(provider.currentLanguage()->name, name);
        QCOMPARE(provider.translate("sign_out", "sign_out"), packagedTable(code).value("sign_out").toString());
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(code));
        QCOMPARE(savedTable(), packagedTable(code));
    }

    void savedLanguageIsRestored() {
        saveText(prefkey::currentLanguageCode, QStringLiteral("cn"));
        saveText(prefkey::currentTranslations, QStringLiteral(R"({"home":"主页","n":5})"));
        LanguageProvider provider(LanguageProvider::Start::Idle);
        QSignalSpy changed(&provider, &LanguageProvider::changed);
        run(provider.loadLanguageFromPrefs());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(provider.currentLanguage()->nativeName, QStringLiteral("中文"));
        QCOMPARE(provider.translate("home", "home"), QStringLiteral("主页"));
        QCOMPARE(provider.translate("n", "n"), QStringLiteral("5"));
        QVERIFY(changed.count() >= 1);
    }

    void unreadableSavedTableFallsBackToTheDeviceLanguage_data() {
        QTest::addColumn<QString>("saved");
        QTest::newRow("not JSON") << "{broken";
        QTest::newRow("an array") << "[\"home\"]";
        QTest::newRow("a text") << "\"home\"";
    }
    void unreadableSavedTableFallsBackToTheDeviceLanguage() {
        QFETCH(QString, saved);
        setDeviceLocale(QStringLiteral("zh_CN"));
        saveText(prefkey::currentLanguageCode, QStringLiteral("en"));
        saveText(prefkey::currentTranslations, saved);
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.loadLanguageFromPrefs());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("cn")));
        QCOMPARE(savedTable(), packagedTable(QStringLiteral("cn")));
    }

    // Without any packaged English table nothing can be loaded: the state stays as it was.
    void missingEnglishTableLeavesTheStateAlone() {
        QTemporaryDir emptyData;
        const QByteArray previous = qgetenv("ZELVO_DATA_DIR");
        qputenv("ZELVO_DATA_DIR", emptyData.path().toLocal8Bit());
        setDeviceLocale(QStringLiteral("fr_FR"));
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.loadLanguageFromPrefs());
        const bool loaded = run(provider.changeLanguage(QStringLiteral("de")));
        if (previous.isEmpty()) {
            qunsetenv("ZELVO_DATA_DIR");
        } else {
            qputenv("ZELVO_DATA_DIR", previous);
        }
        QVERIFY(!loaded);
        QVERIFY(!provider.currentLanguage());
        QVERIFY(provider.translations().empty());
        QCOMPARE(provider.loadingIndex(), -1);
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::nullopt);
        QCOMPARE(provider.translate("sign_out", "sign_out"), QStringLiteral("sign_out"));
    }

    void lookupAnswers_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("translated"); // translate(key, fallback)
        QTest::addColumn<QString>("viaTr");      // tr(key)
        const QString table = QStringLiteral(R"({"home":"Start","count":5,"ratio":2.5,"big":12345678901234,"flag":true,"gone":null,"empty":""})");
        QTest::newRow("text") << table << "home" << "" << "Start" << "Start";
        QTest::newRow("integer") << table << "count" << "" << "5" << "5";
        QTest::newRow("decimal") << table << "ratio" << "" << "2.5" << "2.5";
        QTest::newRow("large integer") << table << "big" << "" << "12345678901234" << "12345678901234";
        QTest::newRow("boolean") << table << "flag" << "" << "true" << "true";
        QTest::newRow("empty text is a value") << table << "empty" << "x" << "" << "";
        QTest::newRow("null") << table << "gone" << "Gone" << "Gone" << "gone";
        QTest::newRow("missing key") << table << "sign_out" << "" << "sign_out" << "sign_out";
        QTest::newRow("missing key with fallback") << table << "sign_out" << "Sign out" << "Sign out" << "sign_out";
        QTest::newRow("empty table") << "{}" << "home" << "Home" << "Home" << "home";
    }
    void lookupAnswers() {
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, fallback);
        QFETCH(QString, translated);
        QFETCH(QString, viaTr);
        LanguageProvider& provider = startRegisteredProvider();
        saveText(prefkey::currentLanguageCode, QStringLiteral("en"));
        saveText(prefkey::currentTranslations, table);
        run(provider.loadLanguageFromPrefs());
        QCOMPARE(zelvo::translate(key, fallback), translated);
        QCOMPARE(zelvo::tr(key), viaTr);
    }

    void lookupBeforeTheLanguageStateExistsShowsTheKey() {
        QVERIFY(Registry::instance().findLanguageProvider() == nullptr);
        QCOMPARE(zelvo::tr("sign_out"), QStringLiteral("sign_out"));
        QCOMPARE(zelvo::translate("sign_out", u"Sign out"), QStringLiteral("Sign out"));
    }

    // With the backend unreachable the start-up ends in English and saves it, replacing a saved
    // choice of another language; the last list is kept.
    void unreachableBackendTurnsTheInterfaceEnglish() {
        saveText(prefkey::currentLanguageCode, QStringLiteral("cn"));
        saveText(prefkey::currentTranslations, QStringLiteral(R"({"home":"主页"})"));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("Error fetching languages: .*falling back to English")));
        LanguageProvider& provider = startRegisteredProvider();
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("en"));
        QCOMPARE(zelvo::tr("home"), packagedTable("en").value("home").toString());
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(!provider.isLoading());
        QVERIFY(provider.languages().isEmpty());
    }
};

ZELVO_TEST_MAIN(LanguageProviderTest)
#include "test_language_provider.moc"
