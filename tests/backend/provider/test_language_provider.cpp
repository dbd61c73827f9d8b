/*
 * Tests the language provider: parsing language records and translation answers, normalising and
 * vetting codes, reading the device language, restoring saved choices, and fetching the list and
 * tables from the backend with their fallbacks, plus lookups through translate and tr. Before each
 * test, init resets the registry, wipes the preferences, points the configuration at an
 * unreachable address, sets the device locale to en_US and clears the data override. Tests that
 * need answers create a FakeBackend and call installConfig after that. Most tests build an Idle
 * provider and call its steps one by one through run(). The rest use the registry's provider,
 * which starts itself and emits initialized. setTimeScale shortens the provider's time limits, so
 * replies that never come fail within the test.
 */
#include "backend/models/language_model.h"
#include "backend/provider/language_provider.h"
#include "backend/utils/tr.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using zelvo::test::FakeBackend;
using zelvo::test::FakeReply;
using zelvo::test::FakeRequest;

using namespace zelvo;

// Registers FakeReply as a metatype so it can serve as a QTest data column in
// translationAnswers_data and failingLanguageListTurnsTheInterfaceEnglish_data.
Q_DECLARE_METATYPE(zelvo::test::FakeReply)

namespace {

// Blocks until the coroutine finishes by running an event loop inside QCoro::waitFor, so network
// replies, timers and signals are processed while the test waits, and returns the task's result.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// The first reset gives an instance whose filePath names the preferences file. The file is
// removed, and the second reset builds a new instance after the file is gone, so no earlier test's
// saved language or table reaches this one.
void freshPreferences() {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QFile::remove(Preferences::instance().filePath());
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
}

// Reads one preference synchronously; an empty optional means the key was never written, which
// several tests compare against std::nullopt.
std::optional<QString> savedText(QLatin1StringView key) {
    return run(Preferences::instance().getString(key));
}

void saveText(QLatin1StringView key, const QString& value) {
    run(Preferences::instance().setString(key, value));
}

// Reads the shipped l10n table from the source tree. If the file can't be opened, readAll yields
// nothing, fromJson gives a null document and object() is empty, so a comparison fails instead of
// crashing.
QJsonObject packagedTable(const QString& code) {
    QFile file(QStringLiteral(ZELVO_SOURCE_DIR "/assets/l10n/") + code + QStringLiteral(".json"));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The saved translation table as an object; a missing key turns into an empty string and so an
// empty object.
QJsonObject savedTable() {
    return QJsonDocument::fromJson(savedText(prefkey::currentTranslations).value_or(QString()).toUtf8()).object();
}

// The lambda captures the name by value, so the locale source stays valid after this helper
// returns and keeps answering until it is replaced.
void setDeviceLocale(const QString& name) {
    LanguageProvider::setSystemLocaleSource([name]() { return QLocale(name); });
}

// A backend address where nothing listens: every call fails at once.
void useUnreachableBackend() {
    // Port 9 on the loopback address normally has no listener, so connections are refused at once
    // instead of waiting for a time limit.
    AppConfig settings = config();
    settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
    setConfig(settings);
}

// The registry builds and starts the provider on first access. If start-up isn't finished yet,
// this waits up to 15 seconds for initialized. A timeout is not checked here; the test's own
// comparisons catch it.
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
        // Resetting the registry first means no provider from an earlier test or data row is still
        // running. The scale is reset because translationAnswers and
        // failingLanguageListTurnsTheInterfaceEnglish shrink it.
        Registry::instance().reset();
        setTimeScale(1.0);
        freshPreferences();
        useUnreachableBackend();
        setDeviceLocale(QStringLiteral("en_US"));
        qunsetenv("ZELVO_TEST_DATA_OVERRIDE");
    }

    // Resets again after each test so a registry provider started by this test is gone before its
    // FakeBackend and the next test's preferences are set up.
    void cleanup() {
        Registry::instance().reset();
        setTimeScale(1.0);
    }

    void cleanupTestCase() {
        Registry::instance().reset();
        // Clears the locale source that setDeviceLocale installed for all tests in this class.
        LanguageProvider::setSystemLocaleSource(nullptr);
    }

    void languageRecordFromJson_data() {
        // expected is the dump of toJson, so defaults, member order and dropped members are all
        // checked as exact text.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("expected"); // toJson of the parsed record
        QTest::newRow("complete")
            << QByteArray(
                   R"({"id":3,"code":"de","name":"German","native_name":"Deutsch","flag":"🇩🇪","is_active":false,"is_default":true})")
            << true
            << QByteArray(
                   R"({"id":3,"code":"de","name":"German","native_name":"Deutsch","flag":"🇩🇪","is_active":false,"is_default":true})");
        // An empty object is valid: id 0, empty texts, is_active true and is_default false.
        QTest::newRow("defaults")
            << QByteArray("{}") << true
            << QByteArray(
                   R"({"id":0,"code":"","name":"","native_name":"","flag":"","is_active":true,"is_default":false})");
        // A missing native_name copies name, and the unknown "extra" member is not carried into
        // the record.
        QTest::newRow("native name from name")
            << QByteArray(R"({"code":"fr","name":"French","extra":[1]})") << true
            << QByteArray(
                   R"({"id":0,"code":"fr","name":"French","native_name":"French","flag":"","is_active":true,"is_default":false})");
        // A null member counts as absent and takes its default, including the native name copied
        // from "Thai".
        QTest::newRow("null members take defaults")
            << QByteArray(R"({"id":null,"name":"Thai","native_name":null,"is_active":null})") << true
            << QByteArray(
                   R"({"id":0,"code":"","name":"Thai","native_name":"Thai","flag":"","is_active":true,"is_default":false})");
        // Wrong member types make fromJson throw. A fractional id is rejected although it is a
        // number, and a top-level array is not a record.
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
        // Both parse errors and fromJson errors land in the catch. A valid row that throws fails
        // with the exception text, and an invalid row that parses fails through QVERIFY2(valid).
        try {
            const LanguageModel model = LanguageModel::fromJson(OrderedJson::parse(json.toStdString()));
            QVERIFY2(valid, "a malformed record was accepted");
            QCOMPARE(QByteArray::fromStdString(model.toJson().dump()), expected);
        } catch (const std::exception& e) {
            QVERIFY2(!valid, e.what());
        }
    }

    void translationAnswerRecordDefaultsToTheRequestedCode() {
        // With no name the record's name is the upper-cased code ("fr" gives "FR") and the native
        // name is the code itself. is_active defaults to true and is_default to false.
        const LanguageModel bare =
            LanguageModel::fromTranslationAnswer(OrderedJson::parse(R"({"status":true,"translations":{}})"), "fr");
        QCOMPARE(bare.code, QStringLiteral("fr"));
        QCOMPARE(bare.name, QStringLiteral("FR"));
        QCOMPARE(bare.nativeName, QStringLiteral("fr"));
        QCOMPARE(bare.isActive, true);
        QCOMPARE(bare.isDefault, false);
        const LanguageModel named =
            LanguageModel::fromTranslationAnswer(OrderedJson::parse(R"({"id":7,"name":"French"})"), "fr");
        QCOMPARE(named.id, 7);
        QCOMPARE(named.nativeName, QStringLiteral("French"));
    }

    // Every Simplified-Chinese spelling maps to "cn", whatever the case ("zh-CN" too). Traditional
    // "zh-tw", an already normal "cn" and other codes pass through unchanged.
    void codeNormalisation_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("zh") << "zh"
                            << "cn";
        QTest::newRow("zh-cn") << "zh-cn"
                               << "cn";
        QTest::newRow("zh-CN") << "zh-CN"
                               << "cn";
        QTest::newRow("zh-hans") << "zh-hans"
                                 << "cn";
        QTest::newRow("zh-tw unchanged") << "zh-tw"
                                         << "zh-tw";
        QTest::newRow("cn unchanged") << "cn"
                                      << "cn";
        QTest::newRow("fr unchanged") << "fr"
                                      << "fr";
    }
    void codeNormalisation() {
        QFETCH(QString, code);
        QFETCH(QString, normalized);
        QCOMPARE(normalizeLanguageCode(code), normalized);
    }

    // Letters, hyphens and underscores are accepted. The empty code, path parts, spaces, query
    // characters and percent escapes are rejected before a code is used in a URL or file name.
    void onlyPlainCodesReachPathsAndFiles() {
        for (const char* ok : {"en", "pt-BR", "zh_Hant"}) {
            QVERIFY2(isSafeLanguageCode(QString::fromLatin1(ok)), ok);
        }
        for (const char* bad : {"", "../en", "en/../../x", "a b", "en?x=1", "%2e%2e"}) {
            QVERIFY2(!isSafeLanguageCode(QString::fromLatin1(bad)), bad);
        }
    }

    // Only the bare language is returned ("zh_CN" gives "zh", not "cn"), so normalisation happens
    // later. The C locale reports "en".
    void deviceLanguageCode_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("code");
        QTest::newRow("Chinese") << "zh_CN"
                                 << "zh";
        QTest::newRow("Hebrew (legacy iw)") << "he_IL"
                                            << "he";
        QTest::newRow("Brazilian Portuguese") << "pt_BR"
                                              << "pt";
        QTest::newRow("C locale") << "C"
                                  << "en";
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
        // Chinese and English have packaged tables. French has none, so the provider falls back to
        // English and saves "en".
        QTest::newRow("Chinese system") << "zh_CN"
                                        << "cn"
                                        << "Chinese";
        QTest::newRow("English system") << "en_GB"
                                        << "en"
                                        << "English";
        QTest::newRow("French system falls back to English") << "fr_FR"
                                                             << "en"
                                                             << "English";
    }
    void firstStartUsesTheDeviceLanguage() {
        QFETCH(QString, locale);
        QFETCH(QString, code);
        QFETCH(QString, name);
        setDeviceLocale(locale);
        // Start::Idle builds a provider that stays inactive until a test calls it, so
        // loadLanguageFromPrefs is the only thing that runs here.
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.loadLanguageFromPrefs());
        QVERIFY(provider.currentLanguage());
        QCOMPARE(provider.currentLanguage()->code, code);
        QCOMPARE(provider.currentLanguage()->name, name);
        // The lookup must equal the packaged file's own entry, and below, the whole packaged table
        // must be what is saved.
        QCOMPARE(provider.translate("sign_out", "sign_out"), packagedTable(code).value("sign_out").toString());
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(code));
        QCOMPARE(savedTable(), packagedTable(code));
    }

    void savedLanguageIsRestored() {
        saveText(prefkey::currentLanguageCode, QStringLiteral("cn"));
        // The saved table mixes a text and a number, and translate turns the number 5 into "5".
        // The native name "中文" can't come from this table, so it comes from the provider's own
        // record for "cn".
        saveText(prefkey::currentTranslations, QStringLiteral(R"({"home":"主页","n":5})"));
        LanguageProvider provider(LanguageProvider::Start::Idle);
        QSignalSpy changed(&provider, &LanguageProvider::changed);
        run(provider.loadLanguageFromPrefs());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(provider.currentLanguage()->nativeName, QStringLiteral("中文"));
        QCOMPARE(provider.translate("home", "home"), QStringLiteral("主页"));
        QCOMPARE(provider.translate("n", "n"), QStringLiteral("5"));
        // The test expects at least one change notification from restoring, without fixing how
        // many.
        QVERIFY(changed.count() >= 1);
    }

    void unreadableSavedTableFallsBackToTheDeviceLanguage_data() {
        QTest::addColumn<QString>("saved");
        // Each row is saved text that does not parse as a JSON object: broken JSON, an array and a
        // bare string.
        QTest::newRow("not JSON") << "{broken";
        QTest::newRow("an array") << "[\"home\"]";
        QTest::newRow("a text") << "\"home\"";
    }
    void unreadableSavedTableFallsBackToTheDeviceLanguage() {
        QFETCH(QString, saved);
        // The device language (zh_CN, normalised to "cn") wins over the saved "en" once the saved
        // table is rejected, and both saved values are overwritten.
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
        // Points the data directory at an empty temporary folder so no packaged table can be
        // found. The old value is restored before any assertion, because a failing QVERIFY returns
        // at once and would otherwise leave the variable changed for later tests.
        const QByteArray previous = qgetenv("ZELVO_DATA_DIR");
        qputenv("ZELVO_DATA_DIR", emptyData.path().toLocal8Bit());
        setDeviceLocale(QStringLiteral("fr_FR"));
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.loadLanguageFromPrefs());
        // changeLanguage fails without any table to load. The assertions then check that nothing
        // was half set: no language, no table, loading index back at -1, nothing saved, and the
        // key used as the fallback.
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
        // One table holds every JSON value kind, so each row checks how one kind is rendered.
        const QString table = QStringLiteral(
            R"({"home":"Start","count":5,"ratio":2.5,"big":12345678901234,"flag":true,"gone":null,"empty":""})");
        QTest::newRow("text") << table << "home"
                              << ""
                              << "Start"
                              << "Start";
        QTest::newRow("integer") << table << "count"
                                 << ""
                                 << "5"
                                 << "5";
        QTest::newRow("decimal") << table << "ratio"
                                 << ""
                                 << "2.5"
                                 << "2.5";
        QTest::newRow("large integer") << table << "big"
                                       << ""
                                       << "12345678901234"
                                       << "12345678901234";
        QTest::newRow("boolean") << table << "flag"
                                 << ""
                                 << "true"
                                 << "true";
        // An empty string is a real value: it is returned even though the fallback "x" is given.
        QTest::newRow("empty text is a value") << table << "empty"
                                               << "x"
                                               << ""
                                               << "";
        // A null entry behaves like a missing key. translate returns the fallback "Gone", while
        // tr, which has no fallback, returns the key "gone".
        QTest::newRow("null") << table << "gone"
                              << "Gone"
                              << "Gone"
                              << "gone";
        // With an empty fallback, translate returns the key itself, unlike the empty stored value
        // above.
        QTest::newRow("missing key") << table << "sign_out"
                                     << ""
                                     << "sign_out"
                                     << "sign_out";
        QTest::newRow("missing key with fallback") << table << "sign_out"
                                                   << "Sign out"
                                                   << "Sign out"
                                                   << "sign_out";
        QTest::newRow("empty table") << "{}"
                                     << "home"
                                     << "Home"
                                     << "Home"
                                     << "home";
    }
    void lookupAnswers() {
        QFETCH(QString, table);
        QFETCH(QString, key);
        QFETCH(QString, fallback);
        QFETCH(QString, translated);
        QFETCH(QString, viaTr);
        // Uses the registry's provider because zelvo::translate and zelvo::tr are checked here,
        // not the provider's own method. Saving and then reloading makes this row's table the
        // active one.
        LanguageProvider& provider = startRegisteredProvider();
        saveText(prefkey::currentLanguageCode, QStringLiteral("en"));
        saveText(prefkey::currentTranslations, table);
        run(provider.loadLanguageFromPrefs());
        QCOMPARE(zelvo::translate(key, fallback), translated);
        QCOMPARE(zelvo::tr(key), viaTr);
    }

    void lookupBeforeTheLanguageStateExistsShowsTheKey() {
        // init reset the registry and nothing has asked for the provider yet, so lookups return
        // the key for tr and the fallback for translate.
        QVERIFY(Registry::instance().findLanguageProvider() == nullptr);
        QCOMPARE(zelvo::tr("sign_out"), QStringLiteral("sign_out"));
        QCOMPARE(zelvo::translate("sign_out", u"Sign out"), QStringLiteral("Sign out"));
    }

    // First start on a Chinese system: the packaged "cn" table is in place and saved before the
    // backend's list arrives; then the table is refreshed from "/languages/cn", once.
    void firstStartOnAChineseSystemRefreshesFromTheBackend() {
        FakeBackend backend;
        backend.installConfig();
        // Delays the list by 300 ms, leaving time to check that the packaged "cn" table is already
        // active and saved, and that no translation request has gone out yet.
        backend.setOverride("GET", "/languages", [&](const FakeRequest& r) {
            return backend.defaultReply(r).after(std::chrono::milliseconds(300));
        });
        setDeviceLocale(QStringLiteral("zh_CN"));
        LanguageProvider& provider = Registry::instance().languageProvider();
        // Polls until the self-starting provider has set its language from the packaged table.
        QTRY_VERIFY(provider.currentLanguage().has_value());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("cn")));
        QCOMPARE(savedTable(), packagedTable(QStringLiteral("cn")));
        QVERIFY(backend.requests("GET", "/languages/cn").isEmpty());

        QSignalSpy done(&provider, &LanguageProvider::initialized);
        // After the delayed list arrives, exactly one list request and one "cn" table request are
        // expected. The id 2 shows the backend's record replaced the built-in one.
        QVERIFY(done.wait(15000));
        QCOMPARE(backend.requests("GET", "/languages").size(), 1);
        QCOMPARE(backend.requests("GET", "/languages/cn").size(), 1);
        QCOMPARE(provider.languages().size(), 2);
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(provider.currentLanguage()->id, 2); // the backend's record, not the built-in one
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("cn")));
        QVERIFY(!provider.isLoading());
        // The languages calls carry no headers of the client's own.
        for (const FakeRequest& request : backend.requests()) {
            QVERIFY(!request.hasHeader("Authorization"));
            QVERIFY(!request.hasHeader("x-api-key"));
        }
    }

    // With no current language the backend's list picks one: the device language, else English,
    // else the first entry.
    void backendListPicksTheFirstLanguage_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("picked");
        // "zh_CN" normalises to "cn" and matches the list. Without a device match, English is
        // found however it is written ("EN"), and the listed spelling is what gets requested.
        // Without either, the first entry ("de") is taken.
        QTest::newRow("device language listed") << "zh_CN"
                                                << "en,cn"
                                                << "cn";
        QTest::newRow("English otherwise") << "fr_FR"
                                           << "cn,EN"
                                           << "EN";
        QTest::newRow("first entry last") << "fr_FR"
                                          << "de,cn"
                                          << "de";
    }
    void backendListPicksTheFirstLanguage() {
        QFETCH(QString, locale);
        QFETCH(QString, list);
        QFETCH(QString, picked);
        FakeBackend backend;
        backend.installConfig();
        QJsonArray languages;
        // Each listed entry has its code as its name; the list answer itself is fixed.
        for (const QString& code : list.split(QLatin1Char(','))) {
            languages.append(QJsonObject{{"code", code}, {"name", code}});
        }
        backend.setOverride("GET", "/languages", [&](const FakeRequest&) {
            return FakeReply::json(200, QJsonObject{{"status", true}, {"languages", languages}});
        });
        // Only the picked code gets a table answer. Exactly one request to it, plus the table
        // value "picked", proves which entry was chosen.
        backend.setOverride("GET", "/languages/" + picked, [&](const FakeRequest&) {
            return FakeReply::json(200,
                                   QJsonObject{{"status", true}, {"translations", QJsonObject{{"home", "picked"}}}});
        });
        setDeviceLocale(locale);
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.fetchLanguages());
        QCOMPARE(backend.requests("GET", "/languages/" + picked).size(), 1);
        QCOMPARE(provider.currentLanguage()->code, picked);
        QCOMPARE(provider.translate("home", "home"), QStringLiteral("picked"));
    }

    // Answers of "/languages/<code>": accepted ones install the backend's table and record;
    // everything else falls back to the packaged table of that language.
    void translationAnswers_data() {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("home"); // tr("home") afterwards; empty: the packaged table
        QTest::addColumn<QString>("name"); // currentLanguage name
        const QJsonObject table{{"home", "Inicio"}};
        // The backend's name and table are installed as they are.
        QTest::newRow("object") << FakeReply::json(
                                       200, QJsonObject{{"status", true}, {"name", "Spanish"}, {"translations", table}})
                                << "Inicio"
                                << "Spanish";
        // A translations member given as JSON text is parsed as an object. With no name in the
        // answer, the name falls back to the upper-cased code "ES".
        QTest::newRow("text holding an object")
            << FakeReply::json(200, QJsonObject{{"status", true}, {"translations", R"({"home":"Inicio"})"}}) << "Inicio"
            << "ES";
        // Without a charset, a text/plain body is read as Latin-1, so the single byte 0xE9 becomes
        // "é". An application/json body is read as UTF-8, and a named charset is applied.
        QTest::newRow("latin-1 without charset")
            << FakeReply::raw(200, "text/plain", "{\"status\":true,\"translations\":{\"home\":\"Caf\xe9\"}}") << "Café"
            << "ES";
        QTest::newRow("json without charset is utf-8")
            << FakeReply::raw(200, "application/json", "{\"status\":true,\"translations\":{\"home\":\"Caf\xc3\xa9\"}}")
            << "Café"
            << "ES";
        QTest::newRow("named charset") << FakeReply::raw(200, "application/json; charset=ISO-8859-1",
                                                         "{\"status\":true,\"translations\":{\"home\":\"Caf\xe9\"}}")
                                       << "Café"
                                       << "ES";
        // Every rejected answer falls back to the packaged Spanish table. None is shipped, so
        // English is active, with the name "English".
        QTest::newRow("status false") << FakeReply::json(200, QJsonObject{{"status", false}, {"translations", table}})
                                      << ""
                                      << "English";
        QTest::newRow("text that is no object")
            << FakeReply::json(200, QJsonObject{{"status", true}, {"translations", "[1,2]"}}) << ""
            << "English";
        QTest::newRow("translations missing") << FakeReply::json(200, QJsonObject{{"status", true}}) << ""
                                              << "English";
        // A text id makes the record invalid, and with it the whole answer, although the table is
        // fine.
        QTest::newRow("wrong member type")
            << FakeReply::json(200, QJsonObject{{"status", true}, {"id", "7"}, {"translations", table}}) << ""
            << "English";
        QTest::newRow("not found") << FakeReply::json(404, QJsonObject{{"status", true}, {"translations", table}}) << ""
                                   << "English";
        QTest::newRow("html page") << FakeReply::html(200, "<html><body>Maintenance</body></html>") << ""
                                   << "English";
        // An unknown charset is rejected before the body is read, even though "{}" would parse.
        QTest::newRow("unknown charset") << FakeReply::raw(200, "application/json; charset=x-nothing", "{}") << ""
                                         << "English";
        // Runs into the provider's time limit, which the shrunken time scale brings within the
        // test's reach.
        QTest::newRow("no answer") << FakeReply::neverAnswer() << ""
                                   << "English";
    }
    void translationAnswers() {
        QFETCH(FakeReply, reply);
        QFETCH(QString, home);
        QFETCH(QString, name);
        setTimeScale(0.02); // the 10-second limit becomes 200 ms
        FakeBackend backend;
        backend.installConfig();
        backend.setOverride("GET", "/languages/es", [&](const FakeRequest&) { return reply; });
        LanguageProvider provider(LanguageProvider::Start::Idle);
        // The second argument is stored as the loading index while the switch runs, and reset to
        // -1 at the end. The result is true even when the switch ends in a fallback.
        QCOMPARE(run(provider.changeLanguage(QStringLiteral("es"), 3)), true);
        QCOMPARE(provider.loadingIndex(), -1);
        QCOMPARE(provider.currentLanguage()->name, name);
        if (home.isEmpty()) {
            // No packaged Spanish: English, saved as "en".
            QCOMPARE(provider.translate("home", "home"), packagedTable("en").value("home").toString());
            QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("en")));
        } else {
            QCOMPARE(provider.translate("home", "home"), home);
            QCOMPARE(provider.currentLanguage()->code, QStringLiteral("es"));
            QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("es")));
            // On success, the saved table holds exactly the backend's table, with no packaged
            // entries merged in.
            QCOMPARE(savedTable(), (QJsonObject{{"home", home}}));
        }
    }

    // The requested code is saved as requested, and the packaged fallback of a listed language
    // takes the listed record.
    void failedFetchUsesThePackagedTableOfThatLanguage() {
        FakeBackend backend;
        backend.installConfig();
        // Only "zh-cn" is overridden, with an HTML error page. The code is normalised to "cn" both
        // for the active language and for the saved choice.
        backend.setOverride("GET", "/languages/zh-cn",
                            [](const FakeRequest&) { return FakeReply::html(502, "<html>Bad gateway</html>"); });
        LanguageProvider provider(LanguageProvider::Start::Idle);
        QCOMPARE(run(provider.fetchLanguageTranslations(QStringLiteral("zh-cn"))), true);
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("cn")));
        QCOMPARE(provider.translate("home", "home"), packagedTable("cn").value("home").toString());
    }

    // Whatever goes wrong with "/languages", the interface turns English, "en" is saved and the
    // list fetched before is kept.
    void failingLanguageListTurnsTheInterfaceEnglish_data() {
        QTest::addColumn<FakeReply>("reply");
        // Each row breaks the list answer in a different way: an error page, false status, a
        // missing member, truncated JSON, an entry with a text id, and a reply that never comes.
        QTest::newRow("server error page") << FakeReply::html(500, "<html><body>Internal Server Error</body></html>");
        QTest::newRow("status false") << FakeReply::json(200,
                                                         QJsonObject{{"status", false}, {"languages", QJsonArray{}}});
        QTest::newRow("no languages member") << FakeReply::json(200, QJsonObject{{"status", true}});
        QTest::newRow("not JSON") << FakeReply::raw(200, "application/json", "{\"status\":tru");
        QTest::newRow("malformed entry") << FakeReply::json(
            200, QJsonObject{{"status", true}, {"languages", QJsonArray{QJsonObject{{"id", "x"}}}}});
        QTest::newRow("no answer") << FakeReply::neverAnswer();
    }
    void failingLanguageListTurnsTheInterfaceEnglish() {
        QFETCH(FakeReply, reply);
        setTimeScale(0.02);
        FakeBackend backend;
        backend.installConfig();
        LanguageProvider provider(LanguageProvider::Start::Idle);
        // The first fetch uses the fake backend's default list of two languages, so there is a
        // list to keep, and a switch to "cn" that the failure must undo.
        run(provider.fetchLanguages());
        QCOMPARE(provider.languages().size(), 2);
        QVERIFY(run(provider.changeLanguage(QStringLiteral("cn"))));
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("cn")));

        backend.setOverride("GET", "/languages", [&](const FakeRequest&) { return reply; });
        // The failed second fetch ends with English active and saved, the old two-entry list kept
        // and loading cleared.
        run(provider.fetchLanguages());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("en"));
        QCOMPARE(provider.translate("home", "home"), packagedTable("en").value("home").toString());
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(provider.languages().size(), 2);
        QVERIFY(!provider.isLoading());
    }

    // A first start whose list is empty has nothing to pick from: English.
    void emptyListOnFirstStartGivesEnglish() {
        FakeBackend backend;
        backend.installConfig();
        // With an empty list there is nothing to pick, so the interface is English, "en" is saved
        // and the list stays empty.
        backend.setOverride("GET", "/languages", [](const FakeRequest&) {
            return FakeReply::json(200, QJsonObject{{"status", true}, {"languages", QJsonArray{}}});
        });
        LanguageProvider provider(LanguageProvider::Start::Idle);
        run(provider.fetchLanguages());
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("en"));
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(provider.languages().isEmpty());
    }

    void languageListIsNotFetchedTwiceAtOnce() {
        FakeBackend backend;
        backend.installConfig();
        backend.setOverride("GET", "/languages", [&](const FakeRequest& r) {
            return backend.defaultReply(r).after(std::chrono::milliseconds(200));
        });
        LanguageProvider provider(LanguageProvider::Start::Idle);
        // The task runs until its first suspension on creation, so loading is already true. The
        // second call sees it and returns without making a request.
        QCoro::Task<void> first = provider.fetchLanguages();
        QVERIFY(provider.isLoading());
        run(provider.fetchLanguages()); // returns at once
        QVERIFY(provider.isLoading());
        // Only after the first fetch ends is loading cleared, and exactly one list request was
        // sent.
        run(std::move(first));
        QVERIFY(!provider.isLoading());
        QCOMPARE(backend.requests("GET", "/languages").size(), 1);
    }

    // Two overlapping switches are not serialised: the one that finishes last decides.
    void overlappingSwitchesEndWithTheLastToFinish_data() {
        QTest::addColumn<QString>("slow");
        QTest::addColumn<QString>("fast");
        QTest::newRow("first call finishes last") << "cn"
                                                  << "en";
        QTest::newRow("second call finishes last") << "en"
                                                   << "cn";
    }
    void overlappingSwitchesEndWithTheLastToFinish() {
        QFETCH(QString, slow);
        QFETCH(QString, fast);
        FakeBackend backend;
        backend.installConfig();
        // The slow code's table is delayed by 400 ms, so it finishes last whichever call starts
        // first. Its code must be the active and saved one, and the loading index returns to -1.
        backend.setOverride("GET", "/languages/" + slow, [&](const FakeRequest& r) {
            return backend.defaultReply(r).after(std::chrono::milliseconds(400));
        });
        LanguageProvider provider(LanguageProvider::Start::Idle);
        // The data tag decides the start order: in the first row the slow code is requested first,
        // in the second it is requested after the fast one.
        const bool slowFirst = QTest::currentDataTag() == QByteArray("first call finishes last");
        QCoro::Task<bool> one = provider.changeLanguage(slowFirst ? slow : fast, 0);
        QCoro::Task<bool> two = provider.changeLanguage(slowFirst ? fast : slow, 1);
        QVERIFY(run(std::move(one)));
        QVERIFY(run(std::move(two)));
        QCOMPARE(provider.currentLanguage()->code, slow);
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(slow));
        QCOMPARE(provider.loadingIndex(), -1);
    }

    void switchNotifiesOnceMoreAfterwards() {
        FakeBackend backend;
        backend.installConfig();
        LanguageProvider provider(LanguageProvider::Start::Idle);
        QSignalSpy changed(&provider, &LanguageProvider::changed);
        // At least four change notifications are expected while the switch runs. Exactly one more
        // must follow after it returns, and none in the next 150 ms.
        QVERIFY(run(provider.changeLanguage(QStringLiteral("cn"), 1)));
        const int atEnd = changed.count();
        QVERIFY(atEnd >= 4);
        QTRY_COMPARE(changed.count(), atEnd + 1);
        QTest::qWait(150);
        QCOMPARE(changed.count(), atEnd + 1);
    }

    // With the backend unreachable the start-up ends in English and saves it, replacing a saved
    // choice of another language; the last list is kept.
    void unreachableBackendTurnsTheInterfaceEnglish() {
        saveText(prefkey::currentLanguageCode, QStringLiteral("cn"));
        saveText(prefkey::currentTranslations, QStringLiteral(R"({"home":"主页"})"));
        // Declares the debug line for the failed list fetch as expected, so it is matched instead
        // of being printed as test output.
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("Error fetching languages: .*falling back to English")));
        LanguageProvider& provider = startRegisteredProvider();
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("en"));
        QCOMPARE(zelvo::tr("home"), packagedTable("en").value("home").toString());
        QCOMPARE(savedText(prefkey::currentLanguageCode), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(!provider.isLoading());
        // The list is empty because no fetch in this test ever succeeded, and the saved "cn"
        // choice was replaced by "en".
        QVERIFY(provider.languages().isEmpty());
    }
};

ZELVO_TEST_MAIN(LanguageProviderTest)
#include "test_language_provider.moc"
