// Account data of the controller against the fake backend: subscription answers and their cache,
// the user, devices and plans, and the three ways of forgetting the account.
#include "backend/provider/account_fixture.h"
#include "backend/provider/vpn_provider.h"
#include "main/registry.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/pref_keys.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTcpServer>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Reads the preferences file straight from disk, so tests see what was actually persisted rather
// than what the store holds in memory. It returns an empty object when the file cannot be opened
// or does not hold a JSON object. Because freshPreferences() deletes the file, an empty result
// means nothing was written since init().
QJsonObject storedFile() {
    QFile file(Preferences::instance().filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Sends the body bytes unchanged under a JSON content type. This lets a test serve answers that a
// typed JSON builder could not produce, such as a top-level list or a field of the wrong type.
FakeReply rawJson(int status, const QByteArray& body) {
    return FakeReply::raw(status, "application/json", body);
}

} // namespace

// Each test function starts from init(): a reset registry, an empty preferences store, the fake
// backend's config, and no overrides, recorded requests, screens or captured logs. The backend and
// navigator are built once in initTestCase() and shared by every test function.
class AccountDataTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<FakeBackend> m_backend;
    RecordingNavigator m_navigator;
    // Token from the last signIn(); the subscription test expects it in the Authorization header.
    QString m_token;
    QString m_email;
    // Counts sign-ups so that each one gets a new address, since the same backend object serves
    // every test function.
    int m_accounts = 0;

    // Looked up on every use rather than kept, because init() resets the registry before each
    // test.
    VpnProvider& vpn() { return Registry::instance().vpnProvider(); }
    Preferences& prefs() { return Preferences::instance(); }

    // A signed-in state: an account in the demo service and its token stored.
    void signIn() {
        const qint64 id =
            m_backend->signUp(QStringLiteral("alice"), m_email = QStringLiteral("alice%1@x.test").arg(++m_accounts),
                              QStringLiteral("secret-pw"));
        // The token and the logged-in flag are written directly instead of going through the login
        // flow. As a result, the only backend calls recorded are the ones the test itself makes.
        m_token = m_backend->signIn(id);
        run(prefs().setString(QString(prefkey::token), m_token));
        run(prefs().setBool(QString(prefkey::isLoggedIn), true));
    }

    // Overrides only GET /subscription/active. The status and body are captured by value, so the
    // reply stays valid after this helper returns.
    void answerSubscription(int status, QByteArray body) {
        m_backend->setOverride("GET", QStringLiteral("/subscription/active"),
                               [status, body](const FakeRequest&) { return rawJson(status, body); });
    }

private slots:
    void initTestCase() {
        m_backend = std::make_unique<FakeBackend>();
        // Installed globally so that any screen change the provider makes lands in
        // m_navigator.screens.
        setNavigator(&m_navigator);
    }

    void init() {
        Registry::instance().reset();
        freshPreferences();
        // Reinstalled before every test because subscriptionFailuresKeepState points apiBaseUrl at
        // a closed port. Without this, later tests would talk to that port.
        m_backend->installConfig();
        m_backend->clearOverrides();
        m_backend->clearRequests();
        m_navigator.screens.clear();
        clearCapturedLogs();
    }

    void cleanupTestCase() {
        // Unset before the test object, and with it m_navigator, is destroyed, so no global
        // pointer is left to the member.
        setNavigator(nullptr);
        Registry::instance().reset();
    }

    // planBefore seeds the plan name before the call, which shows whether a row keeps it or
    // replaces it. Day counts are whole days rounded down. In the "trial exactly ten days ahead"
    // row, a few milliseconds pass between withTimes() and parsing, so just under 10 days remain
    // and the expected count is 9.
    void subscriptionAnswers_data() {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("planBefore");
        QTest::addColumn<bool>("premium");
        QTest::addColumn<bool>("onTrial");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<qint64>("premiumDays");
        QTest::addColumn<qint64>("trialDays");
        QTest::addColumn<bool>("hasTrialEnd");

        // When both are present, plan.name wins over plan_name ("x"). An end 3.5 days ahead gives
        // premiumDays 3, and with no trial the trial fields stay empty.
        QTest::newRow("active with plan and end date")
            << 200
            << R"({"status": true, "subscription": {"plan": {"name": "Pro Monthly"}, "plan_name": "x", "ends_at": "{+3.5}"}})"
            << "" << true << false << "Pro Monthly" << qint64(3) << qint64(0) << false;
        // The upper-case status word "TRIAL" sets onTrial while premium stays true. The plan is
        // taken from plan_name, and 1.5 days gives 1.
        QTest::newRow("plan_name and a trial status word")
            << 200
            << R"({"status": true, "subscription": {"plan_name": "Basic", "status": "TRIAL", "ends_at": "{+1.5}"}})"
            << "" << true << true << "Basic" << qint64(1) << qint64(0) << false;
        // HTTP 200 still means premium even when the end date has passed. The day count is clamped
        // to 0 rather than going negative.
        QTest::newRow("active, end date in the past")
            << 200 << R"({"status": true, "subscription": {"plan": {"name": "Pro"}, "ends_at": "{-2.5}"}})"
            << "" << true << false << "Pro" << qint64(0) << qint64(0) << false;
        // 201 counts as success as well. With no subscription object, the plan becomes "Free
        // Trial" and 10.5 days gives 10.
        QTest::newRow("active trial without subscription")
            << 201 << R"({"status": true, "is_on_trial": true, "trial_ends_at": "{+10.5}"})"
            << "" << true << true << "Free Trial" << qint64(0) << qint64(10) << true;
        QTest::newRow("trial exactly ten days ahead shows nine")
            << 200 << R"({"status": true, "is_on_trial": true, "trial_ends_at": "{+10}"})"
            << "" << true << true << "Free Trial" << qint64(0) << qint64(9) << true;
        // The trial end is read from inside trial_info. Because the preset name "Gift" is not
        // empty, it is kept instead of being replaced by "Free Trial".
        QTest::newRow("trial end inside trial_info, earlier plan name kept")
            << 200 << R"({"status": true, "is_on_trial": true, "trial_info": {"trial_ends_at": "{+2.5}"}})"
            << "Gift" << true << true << "Gift" << qint64(0) << qint64(2) << true;
        // Premium follows the HTTP status, not the body's "status" flag.
        QTest::newRow("HTTP 200 with status false is still active")
            << 200 << R"({"status": false, "subscription": {"plan": {"name": "Pro"}, "ends_at": "{+3.5}"}})"
            << "" << true << false << "Pro" << qint64(3) << qint64(0) << false;
        // An ended trial on a 404 answer is not counted as a trial, even though is_on_trial is
        // true. The preset "Free Trial" is cleared to an empty name.
        QTest::newRow("inactive, trial ended")
            << 404 << R"({"status": false, "is_on_trial": true, "trial_ends_at": "{-1}"})"
            << "Free Trial" << false << false << "" << qint64(0) << qint64(0) << false;
        // A running trial on a 404 answer still sets onTrial and the "Free Trial" name; 4.5 days
        // gives 4.
        QTest::newRow("inactive, trial running")
            << 404 << R"({"status": false, "trial_info": {"trial_ends_at": "{+4.5}"}})"
            << "" << false << true << "Free Trial" << qint64(0) << qint64(4) << true;
        // The flag alone makes onTrial true, but with no end time there are 0 days and no
        // trialEndsAt.
        QTest::newRow("inactive, on trial without an end")
            << 404 << R"({"status": false, "is_on_trial": true})"
            << "" << false << true << "Free Trial" << qint64(0) << qint64(0) << false;
        // With no trial information at all, a 403 clears the preset plan name.
        QTest::newRow("inactive, no trial end at all")
            << 403 << R"({"status": false, "message": "No active subscription"})"
            << "Free Trial" << false << false << "" << qint64(0) << qint64(0) << false;
        // A "Trial" status word inside the subscription object marks a trial on a 404 answer, in
        // any letter case the rows use.
        QTest::newRow("inactive, trial word in the subscription")
            << 404 << R"({"status": false, "subscription": {"status": "Trial"}})"
            << "" << false << true << "Free Trial" << qint64(0) << qint64(0) << false;
    }
    void subscriptionAnswers() {
        QFETCH(int, httpStatus);
        QFETCH(QString, body);
        QFETCH(QString, planBefore);
        signIn();
        vpn().subscriptionPlanName = planBefore;
        // The time markers are replaced only now, so the offsets are measured from just before the
        // call.
        answerSubscription(httpStatus, withTimes(body));
        run(vpn().getPremium());

        QTEST(vpn().isPremium, "premium");
        QTEST(vpn().isOnTrial, "onTrial");
        QTEST(vpn().subscriptionPlanName, "plan");
        QTEST(vpn().premiumDaysLeft, "premiumDays");
        QTEST(vpn().trialDaysLeft, "trialDays");
        QTEST(vpn().trialEndsAt.has_value(), "hasTrialEnd");

        // The account calls carry the stored token.
        const QList<FakeRequest> sent = m_backend->requests("GET", QStringLiteral("/subscription/active"));
        // Exactly one subscription request. Its header is "Bearer " followed by the token stored
        // by signIn().
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer ") + m_token.toUtf8());

        // Every answer rewrites the cache; the end times only when they are set.
        const QJsonObject file = storedFile();
        // The cached values are compared with the provider's state after each answer, including
        // inactive ones. trialDaysLeft is read as an integer.
        QCOMPARE(file.value(QStringLiteral("cached_isPremium")).toBool(), vpn().isPremium);
        QCOMPARE(file.value(QStringLiteral("cached_isOnTrial")).toBool(), vpn().isOnTrial);
        QCOMPARE(file.value(QStringLiteral("cached_subscriptionPlanName")).toString(), vpn().subscriptionPlanName);
        QCOMPARE(file.value(QStringLiteral("cached_trialDaysLeft")).toInteger(), vpn().trialDaysLeft);
        // The end-time keys exist in the file exactly when the matching optional holds a value.
        QCOMPARE(file.contains(QStringLiteral("cached_subscriptionEndsAt")), vpn().subscriptionEndsAt.has_value());
        QCOMPARE(file.contains(QStringLiteral("cached_trialEndsAt")), vpn().trialEndsAt.has_value());
    }

    // No signIn() here, so after freshPreferences() there is no token. Both calls still go out,
    // and the header carries the literal text "Bearer null".
    void noTokenSendsBearerNull() {
        run(vpn().getPremium());
        run(vpn().getDevices());
        for (const QString& path : {QStringLiteral("/subscription/active"), QStringLiteral("/devices")}) {
            const QList<FakeRequest> sent = m_backend->requests("GET", path);
            QCOMPARE(sent.size(), 1);
            QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer null"));
        }
    }

    // Failures of the subscription call are logged with their kind and change nothing.
    void subscriptionFailuresKeepState_data() {
        // failure selects how the call breaks; prefix is the log text expected exactly once.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("connection refused") << "refused"
                                            << "getPremium network error: ";
        QTest::newRow("HTML error page") << "html"
                                         << "getPremium invalid JSON: ";
        QTest::newRow("JSON list") << "list"
                                   << "getPremium invalid JSON: ";
    }
    void subscriptionFailuresKeepState() {
        QFETCH(QString, failure);
        QFETCH(QString, prefix);
        signIn();
        // Paid state is preset so the test can check that a failed call leaves every field as it
        // was.
        vpn().isPremium = true;
        vpn().subscriptionPlanName = QStringLiteral("Pro");
        vpn().premiumDaysLeft = 12;
        if (failure == QStringLiteral("refused")) {
            // Listening on port 0 gets a free local port, and closing it right away leaves nothing
            // listening there. A request to that port is then refused instead of timing out.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            const quint16 port = closed.serverPort();
            closed.close();
            AppConfig settings = config();
            settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
            setConfig(settings);
        } else if (failure == QStringLiteral("html")) {
            // HTML from a 502 proxy page is not JSON, so it must take the invalid-JSON path.
            m_backend->setOverride("GET", QStringLiteral("/subscription/active"),
                                   [](const FakeRequest&) { return FakeReply::html(502, "<html>Bad gateway</html>"); });
        } else {
            // "[1, 2]" parses as JSON but is a list rather than an object, so it is still reported
            // as invalid JSON.
            answerSubscription(200, "[1, 2]");
        }
        run(vpn().getPremium());
        QVERIFY(vpn().isPremium);
        QCOMPARE(vpn().subscriptionPlanName, QStringLiteral("Pro"));
        QCOMPARE(vpn().premiumDaysLeft, 12);
        // The file exists because signIn() wrote the logged-in flag. Only the subscription cache
        // must be absent.
        QVERIFY(!storedFile().contains(QStringLiteral("cached_isPremium")));
        QCOMPARE(linesContaining({prefix}).size(), 1);
    }

    // A field of the wrong type fails while the answer is read; the caller sees the error and the
    // state is left as it was, not half-updated.
    void subscriptionWithWrongTypesReachesTheCaller() {
        signIn();
        // Here is_on_trial is text instead of a boolean. The plan ("Pro") and HTTP 200 would make
        // the account premium if anything were applied before the read failed.
        answerSubscription(200, R"({"status": true, "subscription": {"plan": {"name": "Pro"}}, "is_on_trial": "yes"})");
        bool threw = false;
        // try/catch is used instead of a throws macro so the state checks below still run after
        // the error.
        try {
            run(vpn().getPremium());
        } catch (const AppError&) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY(!vpn().isPremium);
        QCOMPARE(vpn().subscriptionPlanName, QString());
    }

    // "Unauthenticated." or HTTP 401 on the user call keeps the account's other preferences
    // (variant A); on the subscription call it clears the store (variant B).
    void expiredSession_data() {
        // The rows cover HTTP 401 with any body, and the "Unauthenticated." message under statuses
        // 200 and 403, so either trigger is enough on its own.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("body");
        QTest::newRow("user, 401") << "/user" << 401 << R"({"status": false})";
        QTest::newRow("user, message") << "/user" << 200 << R"({"message": "Unauthenticated."})";
        QTest::newRow("subscription, 401") << "/subscription/active" << 401 << R"({})";
        QTest::newRow("subscription, message")
            << "/subscription/active" << 403 << R"({"status": false, "message": "Unauthenticated."})";
    }
    void expiredSession() {
        QFETCH(QString, path);
        QFETCH(int, httpStatus);
        QFETCH(QString, body);
        signIn();
        // Stores a user record, a language and a password; the two variants treat these
        // differently.
        run(prefs().setString(QString(prefkey::user), QStringLiteral("{}")));
        run(prefs().setString(QString(prefkey::currentLanguageCode), QStringLiteral("cn")));
        run(prefs().setString(QString(prefkey::password), QStringLiteral("secret-pw")));
        vpn().isPremium = true;
        // A non-zero server index and one device make the resets visible.
        vpn().selectedServerIndex = 4;
        vpn().devices = {DeviceModel()};
        const QByteArray answer = body.toUtf8();
        m_backend->setOverride("GET", path,
                               [httpStatus, answer](const FakeRequest&) { return rawJson(httpStatus, answer); });

        int notifications = 0;
        // Counts the provider's change signals; at least one is required after the sign-out.
        connect(&vpn(), &VpnProvider::changed, this, [&notifications] { ++notifications; });
        if (path == QStringLiteral("/user")) {
            run(vpn().getUser());
        } else {
            run(vpn().getPremium());
        }
        QVERIFY(notifications >= 1);
        // Both variants reset the server index, empty the user list and remove the token.
        QCOMPARE(vpn().selectedServerIndex, 0);
        QVERIFY(vpn().users.isEmpty());
        QCOMPARE(run(prefs().getString(QString(prefkey::token))), std::nullopt);
        // Neither flag was set by this test, so reading true shows that each sign-out variant
        // writes both flags itself.
        QCOMPARE(run(prefs().getBool(QString(prefkey::hasOnboarded))), std::optional(true));
        QCOMPARE(run(prefs().getBool(QString(prefkey::initialProtocolDetected))), std::optional(true));

        // The screen changes after the current frame.
        QVERIFY(m_navigator.screens.isEmpty());
        // Polls the event loop until the queued screen change arrives, since nothing is recorded
        // when the call returns.
        QTRY_COMPARE(m_navigator.screens.size(), 1);
        const QJsonObject file = storedFile();
        if (path == QStringLiteral("/user")) {
            // Variant A goes to loginView and sets isLoggedIn to false rather than removing it. It
            // deletes the user record but keeps the language and the stored password.
            QCOMPARE(m_navigator.screens.first(), QString(screens::loginView));
            QCOMPARE(run(prefs().getBool(QString(prefkey::isLoggedIn))), std::optional(false));
            QVERIFY(!file.contains(QStringLiteral("user")));
            QCOMPARE(file.value(QStringLiteral("current_language_code")).toString(), QStringLiteral("cn"));
            QCOMPARE(run(prefs().getString(QString(prefkey::password))), std::optional(QStringLiteral("secret-pw")));
            // Subscription fields and devices are kept by this variant.
            QVERIFY(vpn().isPremium);
            QCOMPARE(vpn().devices.size(), 1);
        } else {
            // Variant B goes to the login screen and leaves only the two flags. QJsonObject keys
            // come back sorted, which fixes this order, and the secret password is gone too.
            QCOMPARE(m_navigator.screens.first(), QString(screens::login));
            QCOMPARE(file.keys(),
                     (QStringList{QStringLiteral("hasOnboarded"), QStringLiteral("initial_protocol_detected")}));
            QCOMPARE(run(prefs().getString(QString(prefkey::password))), std::nullopt);
            QVERIFY(!vpn().isPremium);
            QVERIFY(vpn().devices.isEmpty());
        }
    }

    // cache is a JSON object whose values are written to the preferences with a setter matching
    // each value's type. Times use the {+N} markers.
    void restoreFromCache_data() {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("cache"); // typed values as JSON; times as {+N}
        QTest::addColumn<bool>("premium");
        QTest::addColumn<bool>("onTrial");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<qint64>("premiumDays");
        QTest::addColumn<qint64>("trialDays");
        QTest::addColumn<bool>("hasEnd");

        // The stored count of 30 is ignored. Days are recomputed from the end 5.5 days ahead,
        // giving 5.
        QTest::newRow("paid, end ahead: days recomputed")
            << true << "t"
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Pro", "cached_premiumDaysLeft": 30,
                                  "cached_isOnTrial": false, "cached_subscriptionEndsAt": "{+5.5}"})"
            << true << false << "Pro" << qint64(5) << qint64(0) << true;
        // An end in the past removes premium, zeroes the days and drops the end time, but keeps
        // the plan name.
        QTest::newRow("paid, end passed")
            << true << "t"
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Pro", "cached_premiumDaysLeft": 3,
                                  "cached_isOnTrial": false, "cached_subscriptionEndsAt": "{-1}"})"
            << false << false << "Pro" << qint64(0) << qint64(0) << false;
        // A trial with no trial end is cleared completely, including the cached isPremium true.
        QTest::newRow("trial plan without a trial end")
            << true << "t"
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Free Trial", "cached_trialDaysLeft": 4,
                                  "cached_isOnTrial": true})"
            << false << false << "" << qint64(0) << qint64(0) << false;
        // The stored 9 days become 3 from the end 3.5 days ahead. hasEnd checks
        // subscriptionEndsAt, which a trial does not set.
        QTest::newRow("trial running")
            << true << "t"
            << R"({"cached_isPremium": false, "cached_subscriptionPlanName": "Free Trial", "cached_trialDaysLeft": 9,
                                  "cached_isOnTrial": true, "cached_trialEndsAt": "{+3.5}"})"
            << false << true << "Free Trial" << qint64(0) << qint64(3) << false;
        // A trial that ended 12 hours ago is cleared the same way as a missing end.
        QTest::newRow("trial ended") << true << "t"
                                     << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Free Trial",
                                  "cached_isOnTrial": true, "cached_trialEndsAt": "{-0.5}"})"
                                     << false << false << "" << qint64(0) << qint64(0) << false;
        // Text that does not parse as a time is treated as no trial end.
        QTest::newRow("trial end unreadable")
            << true << "t"
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Free Trial",
                                  "cached_isOnTrial": true, "cached_trialEndsAt": "someday"})"
            << false << false << "" << qint64(0) << qint64(0) << false;
        // Without cached_isPremium nothing is restored, and the preset state stays. A plan name on
        // its own is ignored.
        QTest::newRow("no cache: state unchanged") << true << "t"
                                                   << R"({"cached_subscriptionPlanName": "Ignored"})" << true << false
                                                   << "Before" << qint64(7) << qint64(0) << false;
        // When signed out, the state is reset despite a premium cache.
        QTest::newRow("signed out")
            << false << "t"
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Pro", "cached_isOnTrial": false})" << false
            << false << "" << qint64(0) << qint64(0) << false;
        // An empty token counts as signed out.
        QTest::newRow("empty token")
            << true << ""
            << R"({"cached_isPremium": true, "cached_subscriptionPlanName": "Pro", "cached_isOnTrial": false})" << false
            << false << "" << qint64(0) << qint64(0) << false;
    }
    void restoreFromCache() {
        QFETCH(bool, loggedIn);
        QFETCH(QString, token);
        QFETCH(QString, cache);
        run(prefs().setBool(QString(prefkey::isLoggedIn), loggedIn));
        run(prefs().setString(QString(prefkey::token), token));
        const QJsonObject values = QJsonDocument::fromJson(withTimes(cache)).object();
        for (auto it = values.begin(); it != values.end(); ++it) {
            // Booleans go to setBool and numbers to setInt via toInteger; anything else, including
            // the ISO times, is stored as a string.
            if (it->isBool()) {
                run(prefs().setBool(it.key(), it->toBool()));
            } else if (it->isDouble()) {
                run(prefs().setInt(it.key(), it->toInteger()));
            } else {
                run(prefs().setString(it.key(), it->toString()));
            }
        }
        // Preset values that only the "no cache" row expects to survive.
        vpn().isPremium = true;
        vpn().subscriptionPlanName = QStringLiteral("Before");
        vpn().premiumDaysLeft = 7;

        run(vpn().restorePremiumFromCache());
        QTEST(vpn().isPremium, "premium");
        QTEST(vpn().isOnTrial, "onTrial");
        QTEST(vpn().subscriptionPlanName, "plan");
        QTEST(vpn().premiumDaysLeft, "premiumDays");
        QTEST(vpn().trialDaysLeft, "trialDays");
        QTEST(vpn().subscriptionEndsAt.has_value(), "hasEnd");
        // Restoring reads only stored values and sends no request.
        QVERIFY(m_backend->requests().isEmpty());
        // When signed out or without a token, every cached_ key must also be deleted from the
        // file.
        if (!loggedIn || token.isEmpty()) {
            for (const QString& key : storedFile().keys()) {
                QVERIFY2(!key.startsWith(QStringLiteral("cached_")), qPrintable(key));
            }
        }
    }

    void logoutLeavesOnlyTheTwoFlags() {
        signIn();
        // Stores secrets, a language, a setting and a server list, then loads the user and
        // subscription, so the logout has stored and in-memory state to clear.
        run(prefs().setString(QString(prefkey::password), QStringLiteral("secret-pw")));
        run(prefs().setString(QString(prefkey::currentLanguageCode), QStringLiteral("cn")));
        run(prefs().setBool(QString(prefkey::killSwitch), false));
        run(prefs().setString(QString(prefkey::servers), QStringLiteral("{}")));
        run(prefs().setString(QString(prefkey::tuicPassword), QStringLiteral("tuic-pw")));
        run(vpn().getUser());
        run(vpn().getPremium());
        QCOMPARE(vpn().users.size(), 1);
        QVERIFY(vpn().isOnTrial); // the demo account's trial

        QObject screen;
        run(vpn().logout(&screen));
        QCOMPARE(m_navigator.screens, QStringList{QString(screens::login)});
        const QJsonObject file = storedFile();
        // Only the two flags survive; the language, kill switch and server list are deleted with
        // everything else.
        QCOMPARE(file, (QJsonObject{{QStringLiteral("hasOnboarded"), true},
                                    {QStringLiteral("initial_protocol_detected"), true}}));
        // Secrets are checked through the store rather than the file, because they are kept in the
        // secret store.
        for (const QLatin1StringView secret : {prefkey::token, prefkey::password, prefkey::tuicPassword}) {
            QCOMPARE(run(prefs().getString(QString(secret))), std::nullopt);
        }
        QVERIFY(vpn().users.isEmpty());
        QVERIFY(!vpn().isOnTrial);
        QCOMPARE(vpn().subscriptionPlanName, QString());

        // A screen that is gone is not navigated from.
        m_navigator.screens.clear();
        // Must also complete on a state that the first logout has already cleared.
        run(vpn().logout(nullptr));
        QVERIFY(m_navigator.screens.isEmpty());
    }

    void userRecordIsStored() {
        signIn();
        run(vpn().getUser());
        QCOMPARE(vpn().users.size(), 1);
        QCOMPARE(vpn().users.first().email, m_email);
        // A missing key becomes an empty string, which parses to an empty object, so the
        // comparison below fails instead of crashing.
        const QJsonObject stored =
            QJsonDocument::fromJson(run(prefs().getString(QString(prefkey::user))).value_or(QString()).toUtf8())
                .object();
        QCOMPARE(stored.value(QStringLiteral("email")).toString(), m_email);

        // A refused answer changes nothing; a malformed user reaches the caller.
        m_backend->setOverride("GET", QStringLiteral("/user"), [](const FakeRequest&) {
            return rawJson(500, R"({"status": false, "message": "Server busy"})");
        });
        // A 500 with a message keeps the earlier user, and the server's message is logged once.
        run(vpn().getUser());
        QCOMPARE(vpn().users.size(), 1);
        QCOMPARE(linesContaining({QStringLiteral("Server busy")}).size(), 1);
        m_backend->setOverride("GET", QStringLiteral("/user"), [](const FakeRequest&) {
            // A user object without an email is rejected with AppError, and the stored user stays
            // as it was.
            return rawJson(200, R"({"status": true, "user": {"id": 1}})");
        });
        QVERIFY_THROWS_EXCEPTION(AppError, run(vpn().getUser()));
        QCOMPARE(vpn().users.first().email, m_email);
    }

    void devicesAndPlans() {
        signIn();
        run(vpn().getDevices());
        // The demo account's single device is the one that signed in, so it is flagged current.
        QCOMPARE(vpn().devices.size(), 1);
        QVERIFY(vpn().devices.first().isCurrent);
        run(vpn().getPlans());
        QVERIFY(!vpn().plans.isEmpty());
        // The plans request carries no Authorization header at all, not even "Bearer null".
        QCOMPARE(m_backend->requests("GET", QStringLiteral("/plans")).first().header("Authorization"), QByteArray());

        // Without "device_limit" the limit is 5; "status" false changes nothing silently.
        vpn().deviceLimit = 2;
        m_backend->setOverride("GET", QStringLiteral("/devices"), [](const FakeRequest&) {
            return rawJson(200, R"({"status": true, "devices": [{"id": 1, "device_name": "a"}, {"id": 2}]})");
        });
        run(vpn().getDevices());
        QCOMPARE(vpn().devices.size(), 2);
        QCOMPARE(vpn().deviceLimit, 5);
        // "status" false keeps the earlier two devices.
        m_backend->setOverride("GET", QStringLiteral("/devices"),
                               [](const FakeRequest&) { return rawJson(200, R"({"status": false, "devices": []})"); });
        run(vpn().getDevices());
        QCOMPARE(vpn().devices.size(), 2);

        // Failures keep the lists and are logged; 401 here is no sign-out.
        m_backend->setOverride("GET", QStringLiteral("/devices"),
                               [](const FakeRequest&) { return rawJson(401, R"({"message": "Unauthenticated."})"); });
        m_backend->setOverride("GET", QStringLiteral("/plans"),
                               [](const FakeRequest&) { return FakeReply::html(500, "<html>oops</html>"); });
        const qsizetype planCount = vpn().plans.size();
        run(vpn().getDevices());
        run(vpn().getPlans());
        QCOMPARE(vpn().devices.size(), 2);
        QCOMPARE(vpn().plans.size(), planCount);
        QCOMPARE(linesContaining({QStringLiteral("Failed to load devices: 401")}).size(), 1);
        QCOMPARE(linesContaining({QStringLiteral("Failed to load plans: 500")}).size(), 1);
        // A 401 on the devices call keeps the token. Waiting 20 ms gives any queued screen change
        // time to run before checking that none happened.
        QVERIFY(run(prefs().getString(QString(prefkey::token))).has_value());
        QTest::qWait(20);
        QVERIFY(m_navigator.screens.isEmpty());

        // A plan whose id is text makes getPlans() throw internally. The exception is logged and
        // the earlier plans are kept.
        m_backend->setOverride("GET", QStringLiteral("/plans"),
                               [](const FakeRequest&) { return rawJson(200, R"({"plans": [{"id": "one"}]})"); });
        run(vpn().getPlans());
        QCOMPARE(vpn().plans.size(), planCount);
        QCOMPARE(linesContaining({QStringLiteral("Exception in getPlans: ")}).size(), 1);
    }
};

ZELVO_TEST_MAIN(AccountDataTest)
#include "test_account_data.moc"
