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

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;

namespace {

template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// Records what the banner service asks of the display; a banner stays visible until the test
// lets it go (finish) or the service removes it.
class RecordingDisplay : public BannerDisplay {
public:
    void showBanner(const Banner& banner) override {
        shown.append(banner);
        visible = true;
    }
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

class TestNavigator : public Navigator {
public:
    bool hasCurrentScreen() const override { return screen; }
    void replaceAllWith(const QString&) override {}
    bool screen = true;
};

void freshPreferences() {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QFile::remove(Preferences::instance().filePath());
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
}

const Banner kFailed{BannerIcon::Error, QStringLiteral("Login Failed"), QStringLiteral("Wrong password"), bannercolor::red};
const Banner kWelcome{BannerIcon::Success, QStringLiteral("Welcome Back!"), QStringLiteral("Login successful"), bannercolor::green};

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
        settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
        settings.translationServiceHost = QStringLiteral("http://127.0.0.1:9");
        setConfig(settings);
        LanguageProvider::setSystemLocaleSource([]() { return QLocale(QStringLiteral("en_US")); });
        m_display = std::make_unique<RecordingDisplay>();
        m_navigator.screen = true;
        setNavigator(&m_navigator);
        setBannerDisplay(m_display.get());
        setTimeScale(1.0);
    }

    void cleanup() {
        setBannerDisplay(nullptr);
        setNavigator(nullptr);
        Registry::instance().reset();
        setTimeScale(1.0);
    }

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
        QCOMPARE(m_display->shown, QList<Banner>{kFailed});
        run(Registry::instance().languageProvider().changeLanguage(QStringLiteral("en")));
        show(kWelcome);
        QCOMPARE(m_display->shown, (QList<Banner>{kFailed, kWelcome}));
    }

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
        QVERIFY(m_display->shown.isEmpty()); // translation first
        QTRY_COMPARE(m_display->shown, QList<Banner>{kFailed});
    }

    void translationAnswerIsRead_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text"); // empty: the answer is refused
        QTest::newRow("one segment") << QByteArray(R"([[["登录失败","Login Failed",null,null,10]],null,"en"])") << "登录失败";
        QTest::newRow("segments joined") << QByteArray(R"([[["第一句。","First.",null],["第二句。","Second.",null]],null,"en"])") << "第一句。第二句。";
        QTest::newRow("html error page") << QByteArray("<html><body>400. That's an error.</body></html>") << "";
        QTest::newRow("empty array") << QByteArray("[]") << "";
        QTest::newRow("no segments") << QByteArray("[null,null,\"en\"]") << "";
        QTest::newRow("segment without text") << QByteArray("[[[5,\"x\"]]]") << "";
        QTest::newRow("object") << QByteArray(R"({"text":"x"})") << "";
    }
    void translationAnswerIsRead() {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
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
