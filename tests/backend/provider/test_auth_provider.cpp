// Sign-in and sign-up against the fake backend: the requests, the stored preferences, the loads
// that follow a sign-in, the banners and the failure texts.
#include "backend/provider/account_fixture.h"
#include "backend/provider/auth_provider.h"
#include "backend/provider/vpn_provider.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/device_facts.h"
#include "platform/pref_keys.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Reads the preferences file from disk; it is empty when nothing has been written since init()
// deleted it.
QJsonObject storedFile() {
    QFile file(Preferences::instance().filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Field names of the form body in the order sent, decoded, with repeated names kept.
QStringList fieldNames(const FakeRequest& request) {
    QStringList names;
    for (const auto& [name, value] : request.formBody().queryItems(QUrl::FullyDecoded)) {
        names.append(name);
    }
    return names;
}

// Decoded value of a form field. QUrlQuery gives an empty string for a name that is absent.
QString field(const FakeRequest& request, const QString& name) {
    return request.formBody().queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

// Records screens and banners globally across all test functions, and init() clears both recorders
// before each test.
class AuthProviderTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<FakeBackend> m_backend;
    RecordingNavigator m_navigator;
    RecordingBannerDisplay m_banners;
    int m_accounts = 0;

    AuthProvide& auth() { return Registry::instance().authProvider(); }
    VpnProvider& vpn() { return Registry::instance().vpnProvider(); }
    // The address login and sign-up are expected to send: the user name, "@", and the configured
    // domain.
    QString email(const QString& user) const { return user + QLatin1Char('@') + config().accountEmailDomain; }

    // A new account in the demo service; its user name.
    QString newAccount(const QString& password) {
        // user1, user2 and so on, so that the shared backend gets a new name each time.
        const QString user = QStringLiteral("user%1").arg(++m_accounts);
        m_backend->signUp(user, email(user), password);
        return user;
    }

    // Every recorded request except the /ip lookups, leaving only account calls for the order
    // checks.
    QList<FakeRequest> backendCalls() const {
        QList<FakeRequest> calls;
        for (const FakeRequest& r : m_backend->requests()) {
            if (r.path != QStringLiteral("/ip")) {
                calls.append(r);
            }
        }
        return calls;
    }

private slots:
    void initTestCase() {
        m_backend = std::make_unique<FakeBackend>();
        setNavigator(&m_navigator);
        setBannerDisplay(&m_banners);
    }

    void init() {
        Registry::instance().reset();
        freshPreferences();
        m_backend->installConfig();
        m_backend->clearOverrides();
        m_backend->clearRequests();
        m_navigator.screens.clear();
        // Cleared because the hook in signInAgainstTheDemoService captures that test's locals by
        // reference.
        m_navigator.onReplace = nullptr;
        m_banners.banners.clear();
        clearCapturedLogs();
    }

    void cleanupTestCase() {
        setBannerDisplay(nullptr);
        setNavigator(nullptr);
        Registry::instance().reset();
    }

    void signInAgainstTheDemoService() {
        // Non-ASCII, "&", "=", "+" and a trailing space all need form encoding, so the comparison
        // below proves a lossless round trip. "SENTINEL" is later searched for in the logs.
        const QString password = QStringLiteral("SENTINEL-pw-ä&=+ ");
        const QString user = newAccount(password);
        auth().usernameText = user;
        auth().passwordText = password;
        bool loadingWhenHomeOpened = false;
        // Records the loading flag at the moment home opens. It must still be true, so navigation
        // happens before loading ends.
        m_navigator.onReplace = [&](const QString&) { loadingWhenHomeOpened = auth().isLoading; };
        QList<bool> loadingSeen;
        // Records the loading flag at each change signal; the first must be true and the last
        // false.
        connect(&auth(), &AuthProvide::changed, this, [&] { loadingSeen.append(auth().isLoading); });

        QObject screen;
        run(auth().login(&screen));

        // The request: form fields in order, the e-mail made from the user name.
        const QList<FakeRequest> logins = m_backend->requests("POST", QStringLiteral("/login"));
        QCOMPARE(logins.size(), 1);
        const FakeRequest& login = logins.first();
        // The exact field order is part of the request.
        QCOMPARE(fieldNames(login), (QStringList{"email", "password", "device_id", "device_name", "platform",
                                                 "device_type", "ip_address"}));
        QCOMPARE(field(login, QStringLiteral("email")), email(user));
        QCOMPARE(field(login, QStringLiteral("password")), password);
        QCOMPARE(field(login, QStringLiteral("device_id")), device::machineId());
        // The platform is lower-case "windows" and the device type is capitalised "Windows".
        QCOMPARE(field(login, QStringLiteral("platform")), QStringLiteral("windows"));
        QCOMPARE(field(login, QStringLiteral("device_type")), QStringLiteral("Windows"));
        QVERIFY(!field(login, QStringLiteral("device_name")).isEmpty());
        const QString ip = field(login, QStringLiteral("ip_address"));
        QVERIFY2(!ip.isEmpty() && ip != QStringLiteral("0.0.0.0"), qPrintable(ip));
        QCOMPARE(login.header("Accept"), QByteArray("application/json"));
        QVERIFY(login.header("Content-Type").startsWith("application/x-www-form-urlencoded"));

        // Then the account loads, one after the other.
        QStringList paths;
        for (const FakeRequest& r : backendCalls()) {
            paths.append(r.path);
        }
        // /servers is dropped, so only the order of the four account calls is checked.
        paths.removeAll(QStringLiteral("/servers"));
        QCOMPARE(paths, (QStringList{"/login", "/user", "/subscription/active", "/devices"}));

        // The preferences: secrets in the secret store only.
        Preferences& prefs = Preferences::instance();
        const QJsonObject file = storedFile();
        // The token and password are absent from the file but readable through the store, so they
        // are held as secrets.
        QVERIFY(!file.contains(QStringLiteral("token")));
        QVERIFY(!file.contains(QStringLiteral("password")));
        const QString token = run(prefs.getString(QString(prefkey::token))).value_or(QString());
        QVERIFY(!token.isEmpty());
        QCOMPARE(run(prefs.getString(QString(prefkey::password))), std::optional(password));
        QCOMPARE(file.value(QStringLiteral("isLoggedIn")).toBool(), true);
        QCOMPARE(file.value(QStringLiteral("device_id")).toString(), device::machineId());
        // Defaulting to -1 makes a missing key fail instead of reading as 0.
        QCOMPARE(file.value(QStringLiteral("last_selected_index")).toInteger(-1), 0);
        const QJsonObject userObject =
            QJsonDocument::fromJson(file.value(QStringLiteral("user")).toString().toUtf8()).object();
        QCOMPARE(userObject.value(QStringLiteral("email")).toString(), email(user));
        // "name" stores the user's slug, and app_account_token is copied from the user record and
        // must not be empty.
        QCOMPARE(file.value(QStringLiteral("name")).toString(), userObject.value(QStringLiteral("slug")).toString());
        QCOMPARE(file.value(QStringLiteral("app_account_token")).toString(),
                 userObject.value(QStringLiteral("app_account_token")).toString());
        QVERIFY(!file.value(QStringLiteral("app_account_token")).toString().isEmpty());

        // The account is loaded: the demo account is on its 7-day trial.
        QCOMPARE(vpn().users.size(), 1);
        QVERIFY(vpn().isOnTrial);
        QCOMPARE(vpn().subscriptionPlanName, QStringLiteral("Free Trial"));
        // The 7-day trial has just under 7 days left when read, which rounds down to 6.
        QCOMPARE(vpn().trialDaysLeft, 6);
        QCOMPARE(vpn().devices.size(), 1);

        // The fields, the screen, the loading flag and the banner.
        QCOMPARE(auth().usernameText, user);
        // Success clears only the password field.
        QCOMPARE(auth().passwordText, QString());
        QCOMPARE(m_navigator.screens, QStringList{QString(screens::home)});
        QVERIFY(loadingWhenHomeOpened);
        QVERIFY(!auth().isLoading);
        QCOMPARE(loadingSeen.first(), true);
        QCOMPARE(loadingSeen.last(), false);
        // The banner is shown after the call returns, so the check polls.
        QTRY_COMPARE(m_banners.banners.size(), 1);
        QCOMPARE(m_banners.banners.first(), (Banner{BannerIcon::Success, QStringLiteral("Welcome Back!"),
                                                    QStringLiteral("Login successful"), bannercolor::green}));

        // Neither the password sentinel nor the token may appear in any captured log line.
        QCOMPARE(linesContaining({QStringLiteral("SENTINEL"), token}), QStringList());
    }

    void refusedSignInKeepsTheFields() {
        const QString user = newAccount(QStringLiteral("right-password"));
        auth().usernameText = user;
        auth().passwordText = QStringLiteral("wrong-password");
        QObject screen;
        run(auth().login(&screen));
        // A refused sign-in shows the server's message, keeps both fields, navigates nowhere and
        // writes no file at all.
        QTRY_COMPARE(m_banners.banners.size(), 1);
        QCOMPARE(m_banners.banners.first(), (Banner{BannerIcon::Error, QStringLiteral("Login Failed"),
                                                    QStringLiteral("Invalid credentials"), bannercolor::red}));
        QCOMPARE(auth().usernameText, user);
        QCOMPARE(auth().passwordText, QStringLiteral("wrong-password"));
        QVERIFY(!auth().isLoading);
        QVERIFY(m_navigator.screens.isEmpty());
        QVERIFY(storedFile().isEmpty());
        QCOMPARE(run(Preferences::instance().getString(QString(prefkey::password))), std::nullopt);
    }

    // Answers that end sign-in with a log line only: no banner, nothing stored, the screen stays.
    void brokenSignInAnswersEndSilently_data() {
        // Rows: an HTML error page, a non-text token, an answer without a user, and a non-text
        // message on a 401.
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("HTML error page") << 502 << QByteArray("text/html") << QByteArray("<html>Bad gateway</html>");
        QTest::newRow("token not text")
            << 200 << QByteArray("application/json")
            << QByteArray(R"({"status": true, "access_token": 5, "user": {"slug": "a", "app_account_token": "b"}})");
        QTest::newRow("no user") << 200 << QByteArray("application/json")
                                 << QByteArray(R"({"status": true, "access_token": "t"})");
        QTest::newRow("message not text")
            << 401 << QByteArray("application/json") << QByteArray(R"({"status": false, "message": ["no"]})");
    }
    void brokenSignInAnswersEndSilently() {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        m_backend->setOverride("POST", QStringLiteral("/login"),
                               [=](const FakeRequest&) { return FakeReply::raw(httpStatus, contentType, body); });
        auth().usernameText = QStringLiteral("someone");
        auth().passwordText = QStringLiteral("pw-123456");
        // The screen is parented to the test object, so it outlives the call. The 50 ms wait lets
        // any queued banner or navigation appear before the checks.
        run(auth().login(new QObject(this)));
        QVERIFY(!auth().isLoading);
        QTest::qWait(50);
        QVERIFY(m_banners.banners.isEmpty());
        QVERIFY(m_navigator.screens.isEmpty());
        QCOMPARE(auth().passwordText, QStringLiteral("pw-123456"));
        // A malformed success answer stores nothing, not even part of itself.
        QVERIFY(storedFile().isEmpty());
        QCOMPARE(run(Preferences::instance().getString(QString(prefkey::password))), std::nullopt);
        // Each broken answer leaves exactly one "Sign-in failed" log line.
        QCOMPARE(linesContaining({QStringLiteral("Sign-in failed")}).size(), 1);
    }

    void signInWithTheIpLookupDown() {
        m_backend->setOverride("GET", QStringLiteral("/ip"),
                               [](const FakeRequest&) { return FakeReply::neverAnswer(); });
        m_backend->setOverride("POST", QStringLiteral("/login"), [](const FakeRequest&) {
            return FakeReply::json(401,
                                   QJsonObject{{QStringLiteral("status"), false},
                                               {QStringLiteral("message"), QStringLiteral("Invalid credentials")}});
        });
        auth().usernameText = QStringLiteral("someone");
        auth().passwordText = QStringLiteral("pw-123456");
        QElapsedTimer clock;
        clock.start();
        run(auth().login(new QObject(this)));
        const qint64 elapsed = clock.elapsed();
        const QList<FakeRequest> logins = m_backend->requests("POST", QStringLiteral("/login"));
        QCOMPARE(logins.size(), 1);
        QCOMPARE(field(logins.first(), QStringLiteral("ip_address")), QStringLiteral("0.0.0.0"));
        // The lookup gives up after 5 s (the timer may fire a little early); slack for a busy machine.
        QVERIFY2(elapsed >= 4500 && elapsed < 9000, qPrintable(QString::number(elapsed)));
    }

    void signUp_data() {
        // reply picks the backend's behaviour; message is compared as a prefix.
        QTest::addColumn<QString>("reply"); // "demo", "taken", "html"
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("fieldsCleared");
        QTest::newRow("created") << "demo" << int(BannerIcon::Registration) << "Account Created!"
                                 << "Please login to continue" << true;
        QTest::newRow("name taken") << "taken" << int(BannerIcon::Error) << "Signup Failed"
                                    << "{username: The username has already been taken.}" << false;
        QTest::newRow("not JSON") << "html" << int(BannerIcon::Error) << "Signup Error"
                                  << "FormatException: the answer is not JSON" << false; // and the parser's reason
    }
    void signUp() {
        QFETCH(QString, reply);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(bool, fieldsCleared);
        QString user = QStringLiteral("fresh%1").arg(++m_accounts);
        // "taken" signs up the name first, so the backend refuses it. "html" replaces the answer
        // with a 500 page, and "demo" lets the backend create a new account.
        if (reply == QStringLiteral("taken")) {
            user = newAccount(QStringLiteral("pw-123456"));
        } else if (reply == QStringLiteral("html")) {
            m_backend->setOverride("POST", QStringLiteral("/signup"),
                                   [](const FakeRequest&) { return FakeReply::html(500, "<html>oops</html>"); });
        }
        auth().usernameText = user;
        auth().passwordText = QStringLiteral("pw-123456");
        run(auth().signup());

        const QList<FakeRequest> sent = m_backend->requests("POST", QStringLiteral("/signup"));
        QCOMPARE(sent.size(), 1);
        // Sign-up sends "name" ahead of the same fields as login.
        QCOMPARE(fieldNames(sent.first()), (QStringList{"name", "email", "password", "device_id", "device_name",
                                                        "platform", "device_type", "ip_address"}));
        QCOMPARE(field(sent.first(), QStringLiteral("name")), user);
        QCOMPARE(field(sent.first(), QStringLiteral("email")), email(user));

        QVERIFY(!auth().isLoading);
        QTRY_COMPARE(m_banners.banners.size(), 1);
        const Banner banner = m_banners.banners.first();
        QCOMPARE(int(banner.icon), icon);
        QCOMPARE(banner.title, title);
        QFETCH(QString, message);
        // A prefix check, because the not-JSON text goes on with the parser's own reason.
        QVERIFY2(banner.message.startsWith(message), qPrintable(banner.message));
        // Only a successful sign-up is green and clears both fields.
        QCOMPARE(banner.colour, fieldsCleared ? bannercolor::green : bannercolor::red);
        QCOMPARE(auth().usernameText.isEmpty(), fieldsCleared);
        QCOMPARE(auth().passwordText.isEmpty(), fieldsCleared);
        // Sign-up stores nothing and stays on its screen.
        QVERIFY(storedFile().isEmpty());
        QCOMPARE(run(Preferences::instance().getString(QString(prefkey::token))), std::nullopt);
        QVERIFY(m_navigator.screens.isEmpty());
    }
};

ZELVO_TEST_MAIN(AuthProviderTest)
#include "test_auth_provider.moc"
