/*
 * Tests the snack-bar banner service against a recording display and a switchable navigator. Each
 * test starts from a reset registry, fresh preferences, an en_US system locale and loopback
 * service addresses. Banners in English go to the display at once. Banners in other languages
 * first have their title and then their message machine-translated through a fake backend, and
 * fall back to the English texts on any failure. A translated banner that arrives while another is
 * visible waits for it to go, or for a time limit that setTimeScale shrinks.
 */
#include "backend/provider/language_provider.h"
#include "controls/machine_translation.h"
#include "controls/snack_bar.h"
#include "main/navigator.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;
using zelvo::test::FakeBackend;
using zelvo::test::FakeReply;
using zelvo::test::FakeRequest;

// Registers FakeReply with Qt's meta-type system so it can be a column type in
// failedTranslationShowsEnglish_data.
Q_DECLARE_METATYPE(zelvo::test::FakeReply)

namespace {

// Blocks until the coroutine finishes, running the event loop meanwhile, so a test can use the
// result of an asynchronous call such as changeLanguage directly.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// Records what the banner service asks of the display; a banner stays visible until the test
// lets it go (finish) or the service removes it.
class RecordingDisplay : public BannerDisplay {
public:
    // Only records the banner. It stays visible until removeBanner or finish clears it.
    void showBanner(const Banner& banner) override {
        shown.append(banner);
        visible = true;
    }
    // Counts removals so tests can check that a new banner replaced the visible one.
    void removeBanner() override {
        visible = false;
        ++removed;
    }
    bool isBannerVisible() const override { return visible; }

    // The visible banner goes by itself (its three seconds are over, or it was swiped).
    void finish() {
        visible = false;
        emit bannerGone();
    }

    QList<Banner> shown;
    int removed = 0;
    bool visible = false;
};

// Navigator whose hasCurrentScreen answer the test flips, so it can check that banners need a
// current screen.
class TestNavigator : public Navigator {
public:
    bool hasCurrentScreen() const override { return screen; }
    void replaceAllWith(const QString&) override {}
    bool screen = true;
};

// Resets once to learn the preferences file path, deletes that file, then resets again, so the
// instance the test uses is built after the stored file is gone.
void freshPreferences() {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QFile::remove(Preferences::instance().filePath());
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
}

const Banner kFailed{BannerIcon::Error, QStringLiteral("Login Failed"), QStringLiteral("Wrong password"),
                     bannercolor::red};
const Banner kWelcome{BannerIcon::Success, QStringLiteral("Welcome Back!"), QStringLiteral("Login successful"),
                      bannercolor::green};

// Sends a banner through the public showCustomSnackBar entry point, the way app code does.
void show(const Banner& banner) {
    showCustomSnackBar(banner.icon, banner.title, banner.message, banner.colour);
}

} // namespace

class SnackBarTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Registry::instance().reset();
        freshPreferences();
        AppConfig settings = config();
        // Loopback addresses keep tests off any real service.
        // unreachableTranslationServiceShowsEnglish relies on the translation host not answering
        // here; tests that need answers install a FakeBackend.
        settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
        settings.translationServiceHost = QStringLiteral("http://127.0.0.1:9");
        setConfig(settings);
        // Pins the system locale so the starting language does not depend on the machine running
        // the tests.
        LanguageProvider::setSystemLocaleSource([]() { return QLocale(QStringLiteral("en_US")); });
        m_display = std::make_unique<RecordingDisplay>();
        m_navigator.screen = true;
        setNavigator(&m_navigator);
        setBannerDisplay(m_display.get());
        // Some tests shrink the time scale, so init and cleanup both restore it to 1.0.
        setTimeScale(1.0);
    }

    void cleanup() {
        // Detaches the display before the next init replaces m_display, so the service never holds
        // a pointer to a destroyed display.
        setBannerDisplay(nullptr);
        setNavigator(nullptr);
        Registry::instance().reset();
        setTimeScale(1.0);
    }

    // Covers both cases: no navigator at all, then a navigator without a current screen. The 50 ms
    // wait gives any asynchronous path time to show something.
    void nothingWithoutACurrentScreen() {
        setNavigator(nullptr);
        show(kFailed);
        m_navigator.screen = false;
        setNavigator(&m_navigator);
        show(kFailed);
        QTest::qWait(50);
        QVERIFY(m_display->shown.isEmpty());
    }

    // No language state yet, or English: the caller's texts at once.
    void englishIsShownAtOnce() {
        show(kFailed);
        // Compared with no wait, so the English path must show the banner synchronously.
        QCOMPARE(m_display->shown, QList<Banner>{kFailed});
        run(Registry::instance().languageProvider().changeLanguage(QStringLiteral("en")));
        show(kWelcome);
        QCOMPARE(m_display->shown, (QList<Banner>{kFailed, kWelcome}));
    }

    // The second show must remove the first banner exactly once, then show the new one and leave
    // it visible.
    void aNewRequestRemovesTheVisibleBanner() {
        show(kFailed);
        QCOMPARE(m_display->removed, 0);
        show(kWelcome);
        QCOMPARE(m_display->removed, 1);
        QCOMPARE(m_display->shown.last(), kWelcome);
        QVERIFY(m_display->visible);
    }

    // Chinese with the translation service unreachable: the English texts appear.
    void unreachableTranslationServiceShowsEnglish() {
        LanguageProvider& provider = Registry::instance().languageProvider();
        run(provider.changeLanguage(QStringLiteral("cn")));
        QCOMPARE(provider.currentLanguage()->code, QStringLiteral("cn"));
        show(kFailed);
        // Checked at once: a non-English banner is not shown before its translation attempt
        // finishes.
        QVERIFY(m_display->shown.isEmpty()); // translation first
        QTRY_COMPARE(m_display->shown, QList<Banner>{kFailed});
    }

    void englishMakesNoTranslationRequest() {
        FakeBackend backend;
        backend.installConfig();
        LanguageProvider& provider = Registry::instance().languageProvider();
        QVERIFY(run(provider.changeLanguage(QStringLiteral("en"))));
        show(kFailed);
        show(kWelcome);
        QCOMPARE(m_display->shown, (QList<Banner>{kFailed, kWelcome}));
        // Waits so that any late asynchronous translation request would have reached the backend
        // before the check.
        QTest::qWait(100);
        QVERIFY(backend.requests("GET", "/translate_a/single").isEmpty());
    }

    // The current language's code as the service knows it; title first, then message.
    void textsAreTranslatedIntoTheCurrentLanguage_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("target");
        // The service target for cn and zh is zh-cn; other codes such as de pass through
        // unchanged.
        QTest::newRow("cn") << "cn"
                            << "zh-cn";
        QTest::newRow("zh") << "zh"
                            << "zh-cn";
        QTest::newRow("other codes unchanged") << "de"
                                               << "de";
    }
    void textsAreTranslatedIntoTheCurrentLanguage() {
        QFETCH(QString, code);
        QFETCH(QString, target);
        FakeBackend backend;
        backend.installConfig();
        // Makes language loading succeed for whatever code the row uses, with a minimal
        // translation table.
        backend.setOverride("GET", "/languages/" + code, [&](const FakeRequest&) {
            return FakeReply::json(
                200, QJsonObject{{"status", true}, {"code", code}, {"translations", QJsonObject{{"home", "x"}}}});
        });
        // For de, echoes the text back in the nested-array answer shape with a DE: prefix, so the
        // test can check which text landed where. Other targets get the backend's default reply.
        backend.setOverride("GET", "/translate_a/single", [&](const FakeRequest& r) {
            if (r.query.queryItemValue("tl") == QLatin1String("de")) {
                const QString text = r.query.queryItemValue("q", QUrl::FullyDecoded);
                return FakeReply::json(200, QJsonDocument(QJsonArray{QJsonArray{QJsonArray{"DE:" + text, text}}}));
            }
            return backend.defaultReply(r);
        });
        LanguageProvider& provider = Registry::instance().languageProvider();
        QVERIFY(run(provider.changeLanguage(code)));
        QCOMPARE(provider.currentLanguage()->code, code);
        const Banner banner{BannerIcon::Warning, QStringLiteral("Login Failed"),
                            QStringLiteral("Please login to continue & try again?"), bannercolor::orange};
        show(banner);
        QTRY_COMPARE(m_display->shown.size(), 1);
        const QList<FakeRequest> requests = backend.requests("GET", "/translate_a/single");
        // Exactly two requests, title first and then message. Both come from en and go to the
        // mapped target.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].query.queryItemValue("sl"), QStringLiteral("en"));
        QCOMPARE(requests[0].query.queryItemValue("tl"), target);
        QCOMPARE(requests[0].query.queryItemValue("q", QUrl::FullyDecoded), banner.title);
        QCOMPARE(requests[1].query.queryItemValue("tl"), target);
        QCOMPARE(requests[1].query.queryItemValue("q", QUrl::FullyDecoded), banner.message);
        const Banner shown = m_display->shown.first();
        QCOMPARE(shown.icon, banner.icon);
        QCOMPARE(shown.colour, banner.colour);
        // For zh-cn only the title is compared against the known default translation.
        if (target == QLatin1String("zh-cn")) {
            QCOMPARE(shown.title, QStringLiteral("登录失败"));
        } else {
            QCOMPARE(shown.title, "DE:" + banner.title);
            QCOMPARE(shown.message, "DE:" + banner.message);
        }
    }

    // Any failure of the translation service shows the English texts.
    void failedTranslationShowsEnglish_data() {
        // Names which of the two requests gets the failing reply; the other gets the default
        // answer.
        QTest::addColumn<QString>("failing"); // which request fails: "title" or "message"
        QTest::addColumn<FakeReply>("reply");
        QTest::newRow("service error page")
            << "title" << FakeReply::html(500, "<html><body>Server Error</body></html>");
        QTest::newRow("unknown language")
            << "title" << FakeReply::html(400, "<html><body>400. That's an error.</body></html>");
        QTest::newRow("garbage") << "title" << FakeReply::raw(200, "application/json", ")]}'\n[[garbage");
        QTest::newRow("no text in answer")
            << "message" << FakeReply::json(200, QJsonDocument(QJsonArray{QJsonValue::Null}));
        // A reply that never comes can only end through the time limit, which is why the test
        // shrinks the time scale.
        QTest::newRow("no answer") << "message" << FakeReply::neverAnswer();
    }
    void failedTranslationShowsEnglish() {
        QFETCH(QString, failing);
        QFETCH(FakeReply, reply);
        setTimeScale(0.05); // the translation limit becomes 250 ms
        FakeBackend backend;
        backend.installConfig();
        backend.setOverride("GET", "/translate_a/single", [&](const FakeRequest& r) {
            const bool isTitle = r.query.queryItemValue("q", QUrl::FullyDecoded) == kFailed.title;
            // The request whose q matches the failing side gets the row's reply; the other request
            // gets a normal one.
            return isTitle == (failing == QLatin1String("title")) ? reply : backend.defaultReply(r);
        });
        LanguageProvider& provider = Registry::instance().languageProvider();
        QVERIFY(run(provider.changeLanguage(QStringLiteral("cn"))));
        show(kFailed);
        QTRY_COMPARE(m_display->shown, QList<Banner>{kFailed});
        // When the title fails, the message is never requested (1 request); when the message
        // fails, both were sent (2).
        QCOMPARE(backend.requests("GET", "/translate_a/single").size(), failing == QLatin1String("title") ? 1 : 2);
    }

    // A translated banner that arrives while another is visible waits for it to go, or at most
    // three seconds.
    void translatedBannerWaitsForTheVisibleOne_data() {
        QTest::addColumn<bool>("visibleOneGoes");
        QTest::newRow("visible banner goes") << true;
        QTest::newRow("visible banner stays") << false;
    }
    void translatedBannerWaitsForTheVisibleOne() {
        QFETCH(bool, visibleOneGoes);
        // With the scale at 0.5, the three-second wait becomes 1.5 s, which is well inside the
        // 3000 ms timeout used below.
        setTimeScale(0.5); // waits at most 1.5 s
        FakeBackend backend;
        backend.installConfig();
        backend.setOverride("GET", "/translate_a/single", [&](const FakeRequest& r) {
            // Each of the two translation requests is delayed 150 ms, so a cn banner takes about
            // 300 ms to be ready.
            return backend.defaultReply(r).after(std::chrono::milliseconds(150));
        });
        LanguageProvider& provider = Registry::instance().languageProvider();
        QVERIFY(run(provider.changeLanguage(QStringLiteral("cn"))));
        show(kFailed); // translating, about 300 ms, while an English banner is shown
        QVERIFY(run(provider.changeLanguage(QStringLiteral("en"))));
        show(kWelcome);
        // Only the English banner so far; the cn banner is still being translated.
        QCOMPARE(m_display->shown, QList<Banner>{kWelcome});
        QTRY_COMPARE(backend.requests("GET", "/translate_a/single").size(), 2);
        // The second request answers 150 ms after it was sent, so 400 ms leaves the translated
        // banner waiting behind the visible one.
        QTest::qWait(400); // the second translation is back by now
        QCOMPARE(m_display->shown.size(), 1);
        if (visibleOneGoes) {
            // finish emits bannerGone, and the waiting banner must appear synchronously, with no
            // wait before the compare.
            m_display->finish();
            QCOMPARE(m_display->shown.size(), 2);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_display->shown.size(), 2, 3000);
            // When the wait runs out, the waiting banner removes the visible one before showing
            // itself.
            QVERIFY(m_display->removed >= 1);
        }
        QCOMPARE(m_display->shown.last().title, QStringLiteral("登录失败"));
        QVERIFY(m_display->visible);
    }

    void translationAnswerIsRead_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text"); // empty: the answer is refused
        // The text is the first element of each segment, concatenated. An empty expected text
        // means the parser must throw.
        QTest::newRow("one segment") << QByteArray(R"([[["登录失败","Login Failed",null,null,10]],null,"en"])")
                                     << "登录失败";
        QTest::newRow("segments joined")
            << QByteArray(R"([[["第一句。","First.",null],["第二句。","Second.",null]],null,"en"])")
            << "第一句。第二句。";
        QTest::newRow("html error page") << QByteArray("<html><body>400. That's an error.</body></html>") << "";
        QTest::newRow("empty array") << QByteArray("[]") << "";
        QTest::newRow("no segments") << QByteArray("[null,null,\"en\"]") << "";
        QTest::newRow("segment without text") << QByteArray("[[[5,\"x\"]]]") << "";
        QTest::newRow("object") << QByteArray(R"({"text":"x"})") << "";
    }
    void translationAnswerIsRead() {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        // A refusal must be a throw: returning an empty string matches the compare but then fails
        // the non-empty check.
        try {
            QCOMPARE(parseMachineTranslation(body), text);
            QVERIFY2(!text.isEmpty(), "an unreadable answer was accepted");
        } catch (const std::exception& e) {
            QVERIFY2(text.isEmpty(), e.what());
        }
    }

private:
    std::unique_ptr<RecordingDisplay> m_display;
    TestNavigator m_navigator;
};

ZELVO_TEST_MAIN(SnackBarTest)
#include "test_snack_bar.moc"
