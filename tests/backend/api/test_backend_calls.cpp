// Header sets, body encodings, failure texts, decoding and per-call time-outs of the backend calls,
// checked against the fake backend over real HTTP.
#include "backend/api/api_headers.h"
#include "backend/api/backend_calls.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/wait_for.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>
#include <functional>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

using Call = std::function<QCoro::Task<api::HttpResponse>()>;

// Awaits a decoding call and repackages only its status code and raw body, with an empty third
// member, so JSON-returning and raw-returning calls fit the one Call type. A decoding failure
// throws out of the co_await before anything is repackaged.
QCoro::Task<api::HttpResponse> asRaw(QCoro::Task<api::JsonResponse> task) {
    const api::JsonResponse response = co_await std::move(task);
    co_return api::HttpResponse{response.statusCode, response.rawBody, {}};
}

// Every backend call by name, with fixed arguments.
Call callByName(const QString& name) {
    // Each branch returns a lambda rather than a started task, so nothing is sent until the test
    // invokes and awaits it, after the backend and the stored token are in place. Names must match
    // exactly; "servers", "languages", "language", the four provisioning calls and "ip" already
    // yield HttpResponse and skip asRaw.
    if (name == "login")
        return [] { return asRaw(api::postLogin({{"email", "a@b.c"}, {"password", "x"}})); };
    if (name == "signup")
        return [] { return asRaw(api::postSignup({{"name", "a"}})); };
    if (name == "user")
        return [] { return asRaw(api::getUser()); };
    if (name == "subscription")
        return [] { return asRaw(api::getActiveSubscription()); };
    if (name == "devices")
        return [] { return asRaw(api::getDevices()); };
    if (name == "plans")
        return [] { return asRaw(api::getPlans()); };
    if (name == "servers")
        return [] { return api::getServers(); };
    if (name == "redeem")
        return [] { return asRaw(api::redeemVoucher(QStringLiteral("CODE"))); };
    if (name == "languages")
        return [] { return api::getLanguages(); };
    if (name == "language")
        return [] { return api::getLanguage(QStringLiteral("cn")); };
    if (name == "hysteria")
        return [] { return api::postHysteriaConfig("u", "p", "198.18.0.1"); };
    if (name == "tuic")
        return [] { return api::postTuicConfig("u", "p", "198.18.0.1"); };
    if (name == "vless")
        return [] { return api::postVlessConfig("u", "198.18.0.1"); };
    if (name == "openvpn")
        return [] { return api::postOpenVpnConfig("u", "p", "198.18.0.1"); };
    if (name == "ip")
        return [] { return api::lookupIp(); };
    // An unknown name aborts the whole test process through qFatal, so a misspelt data row stops
    // the run instead of failing just that row.
    qFatal("unknown call");
}

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The headers of the client's own (transport headers such as Host or User-Agent left out).
HeaderList ownHeaders(const FakeRequest& request) {
    // Names are compared case-insensitively, so a lower-case "host" or "content-length" written by
    // the transport is dropped too.
    static const QList<QByteArray> transport = {
        "Host", "Connection", "User-Agent", "Accept-Encoding", "Accept-Language", "Content-Length"};
    HeaderList own;
    for (const auto& header : request.headers) {
        bool isTransport = false;
        for (const QByteArray& name : transport) {
            // Once any transport name matches, the flag stays true for the remaining names.
            isTransport = isTransport || header.first.compare(name, Qt::CaseInsensitive) == 0;
        }
        if (!isTransport) {
            own.append(header);
        }
    }
    // Sorting removes any dependence on the order the client wrote its headers. Pairs sort by
    // name, then value, with a case-sensitive byte comparison, so expected lists must spell names
    // in the client's exact case (for example "x-api-key" against "X-API-Token").
    std::sort(own.begin(), own.end());
    return own;
}

// Replacing the preferences singleton with a fresh in-memory store means no token survives from an
// earlier row. With nullopt nothing is stored at all. With a token, the write is awaited so it is
// in place before the call under test reads it.
void storeToken(const std::optional<QString>& token) {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    if (token) {
        awaitTask(Preferences::instance().setString(QString(prefkey::token), *token));
    }
}

} // namespace

// Registration lets HeaderList travel through addColumn and QFETCH.
Q_DECLARE_METATYPE(HeaderList)

class BackendCallsTest : public QObject {
    Q_OBJECT
private slots:
    // The timeouts test lowers the scale to 0.02, so each test function starts by restoring 1.0;
    // otherwise later tests would run with shortened waits.
    void init() { setTimeScale(1.0); }

    void headerSets_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<HeaderList>("expected");
        // Taking the key and provisioning token from FakeBackend keeps the expected header values
        // equal to whatever the fake backend was built with.
        const QByteArray key = FakeBackend::kServersApiKey;
        const QByteArray prov = FakeBackend::kProvisioningToken;
        const QByteArray json = "application/json";
        const QByteArray form = api::kFormContentType;
        // Expected lists go through the same sort as ownHeaders, so each row can list its headers
        // in any order.
        auto h = [](HeaderList list) {
            std::sort(list.begin(), list.end());
            return list;
        };
        // Login is marked withToken yet expects no Authorization header: the call sends only
        // Accept and the form content type even when a token is stored.
        QTest::newRow("login") << "login" << true << QByteArray("POST") << "/login"
                               << h({{"Accept", json}, {"Content-Type", form}});
        QTest::newRow("signup") << "signup" << false << QByteArray("POST") << "/signup"
                                << h({{"Accept", json}, {"Content-Type", form}});
        // The four account calls share one header set. Paths derive from the name: "subscription"
        // gives "/subscription/active", "redeem" gives "/vouchers/redeem" and "user" gives
        // "/user". Only redeem is a POST. Without a stored token the expected header is the
        // literal "Bearer null".
        for (const char* call : {"user", "subscription", "devices", "redeem"}) {
            const QString path = QString(call) == "subscription" ? "/subscription/active"
                                 : QString(call) == "redeem"     ? "/vouchers/redeem"
                                                                 : "/" + QString(call);
            const QByteArray method = QString(call) == "redeem" ? "POST" : "GET";
            QTest::newRow(qPrintable(QString(call) + " with token"))
                << call << true << method << path
                << h({{"Content-Type", json}, {"Accept", json}, {"Authorization", "Bearer tok-123"}});
            QTest::newRow(qPrintable(QString(call) + " without token"))
                << call << false << method << path
                << h({{"Content-Type", json}, {"Accept", json}, {"Authorization", "Bearer null"}});
        }
        // Plans is the one account-style GET that omits Authorization even though a token is
        // stored.
        QTest::newRow("plans ignore the token")
            << "plans" << true << QByteArray("GET") << "/plans" << h({{"Content-Type", json}, {"Accept", json}});
        QTest::newRow("servers with token")
            << "servers" << true << QByteArray("GET") << "/servers"
            << h({{"Content-Type", json}, {"Accept", json}, {"x-api-key", key}, {"Authorization", "Bearer tok-123"}});
        // Unlike the account calls, servers without a token sends "Bearer " with an empty
        // remainder, alongside its x-api-key.
        QTest::newRow("servers without token: nothing after Bearer")
            << "servers" << false << QByteArray("GET") << "/servers"
            << h({{"Content-Type", json}, {"Accept", json}, {"x-api-key", key}, {"Authorization", "Bearer "}});
        // These three calls, like the ip lookup below, send no headers of the client's own, so the
        // expected list is empty rather than sorted.
        QTest::newRow("languages") << "languages" << true << QByteArray("GET") << "/languages" << HeaderList{};
        QTest::newRow("language") << "language" << true << QByteArray("GET") << "/languages/cn" << HeaderList{};
        QTest::newRow("ip lookup") << "ip" << true << QByteArray("GET") << "/ip" << HeaderList{};
        // Each provisioning call posts to "/get-" + name + "-config", for example
        // "/get-tuic-config". It sends the JSON content type and the provisioning token but no
        // Accept and no Authorization.
        for (const char* call : {"hysteria", "tuic", "openvpn"}) {
            QTest::newRow(call) << call << true << QByteArray("POST") << "/get-" + QString(call) + "-config"
                                << h({{"Content-Type", json}, {"X-API-Token", prov}});
        }
        // Vless is the only provisioning call that also sends Cache-Control: no-cache.
        QTest::newRow("vless adds Cache-Control")
            << "vless" << true << QByteArray("POST") << "/get-vless-config"
            << h({{"Content-Type", json}, {"X-API-Token", prov}, {"Cache-Control", "no-cache"}});
    }

    void headerSets() {
        QFETCH(QString, call);
        QFETCH(bool, withToken);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(HeaderList, expected);
        // Each row builds its own backend, so requests() holds only the traffic of this one call.
        FakeBackend backend;
        backend.installConfig();
        storeToken(withToken ? std::optional<QString>(QStringLiteral("tok-123")) : std::nullopt);
        try {
            awaitTask(callByName(call)());
        } catch (const AppError&) {
            // Some fixed arguments are refused by the routes; only the request matters here.
        }
        // Exactly one request is required, so a retry, a preflight or a second call would fail the
        // row.
        QCOMPARE(backend.requests().size(), 1);
        const FakeRequest request = backend.requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, path);
        QCOMPARE(ownHeaders(request), expected);
    }

    void bodies() {
        FakeBackend backend;
        backend.installConfig();
        storeToken(std::nullopt);
        // The password mixes +, &, =, a space, % and a non-ASCII letter. Each must be
        // percent-encoded in the form body, or decoding would split the pair, turn + into a space
        // or garble the letter.
        const QString tricky = QStringLiteral("p+a&s=s w%rd ü");
        awaitTask(api::postLogin({{"email", "alice@zelvovpn.local"}, {"password", tricky}, {"device_id", ""}}));
        const FakeRequest login = backend.requests().last();
        // Full decoding returns the items in sending order. The empty device_id must still arrive
        // as a present key with an empty value.
        QCOMPARE(login.formBody().queryItems(QUrl::FullyDecoded),
                 (QList<QPair<QString, QString>>{
                     {"email", "alice@zelvovpn.local"}, {"password", tricky}, {"device_id", ""}}));

        // The OpenVPN body is compared byte for byte, so key order, the appended "base64": false
        // and the absence of whitespace all matter. The ip argument passes through unchanged even
        // with a scheme and port.
        awaitTask(api::postOpenVpnConfig("demo_windows", "pw", "http://198.18.0.1:5000"));
        QCOMPARE(backend.requests().last().body, QByteArray("{\"username\":\"demo_windows\",\"password\":\"pw\",\"ip\":"
                                                            "\"http://198.18.0.1:5000\",\"base64\":false}"));
        // The vless body carries only username and ip, with no password field.
        awaitTask(api::postVlessConfig("demo_windows", "198.18.0.1"));
        QCOMPARE(backend.requests().last().body, QByteArray("{\"username\":\"demo_windows\",\"ip\":\"198.18.0.1\"}"));
        // The redeem route may refuse the code; the body is checked from the recorded request
        // either way.
        try {
            awaitTask(api::redeemVoucher(QStringLiteral("ZELVO-30DAYS")));
        } catch (const AppError&) {
        }
        QCOMPARE(backend.requests().last().body, QByteArray("{\"code\":\"ZELVO-30DAYS\"}"));
    }

    void decodesWhateverTheStatus_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: decodes
        // A non-2xx status with a JSON object body decodes without throwing, and the caller gets
        // the status and untouched raw body back.
        QTest::newRow("401 JSON") << 401 << QByteArray("application/json")
                                  << QByteArray("{\"message\":\"Unauthenticated.\"}") << QString();
        QTest::newRow("500 JSON") << 500 << QByteArray("application/json") << QByteArray("{\"status\":false}")
                                  << QString();
        // Only the body decides failure: an HTML page, a JSON array or an empty body each throws a
        // FormatException, whatever the status.
        QTest::newRow("HTML error page") << 502 << QByteArray("text/html")
                                         << QByteArray("<html><body>Bad gateway</body></html>")
                                         << QStringLiteral("FormatException: the answer is not JSON");
        QTest::newRow("JSON array") << 200 << QByteArray("application/json") << QByteArray("[1,2]")
                                    << QStringLiteral("FormatException: the answer is not a JSON object");
        QTest::newRow("empty body") << 200 << QByteArray("application/json") << QByteArray()
                                    << QStringLiteral("FormatException: the answer is not JSON");
    }

    void decodesWhateverTheStatus() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        FakeBackend backend;
        backend.installConfig();
        storeToken(QStringLiteral("t"));
        // The override replaces the normal /user route with the row's raw reply. The lambda copies
        // the row values because the backend keeps it and runs it later.
        backend.setOverride("GET", "/user",
                            [=](const FakeRequest&) { return FakeReply::raw(status, contentType, body); });
        try {
            const api::JsonResponse response = awaitTask(api::getUser());
            // Reaching this point in a row that expects an error fails the test with this message.
            QVERIFY2(error.isEmpty(), "decoding should have failed");
            QCOMPARE(response.statusCode, status);
            QCOMPARE(response.rawBody, body);
        } catch (const AppError& e) {
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            // Only the prefix is matched, so any detail appended after the exception name does not
            // matter.
            QVERIFY2(e.message().startsWith(error), qPrintable(e.message()));
        }
    }

    void failureText_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // A string message takes precedence over the errors object.
        QTest::newRow("message wins")
            << QByteArray("{\"status\":false,\"message\":\"Invalid credentials\",\"errors\":{\"email\":[\"x\"]}}")
            << "Invalid credentials";
        // Without a message, the errors become "{field: msg, msg}". The email field is reported as
        // username, and email inside each message is rewritten with its case kept ("Email" becomes
        // "Username").
        QTest::newRow("two email messages") << QByteArray("{\"status\":false,\"errors\":{\"email\":[\"The email has "
                                                          "already been taken.\",\"The Email is odd.\"]}}")
                                            << "{username: The username has already been taken., The Username is odd.}";
        // A null message counts as missing. Fields keep the answer's order (password before email)
        // and are not sorted.
        QTest::newRow("null message, fields in answer order")
            << QByteArray("{\"message\":null,\"errors\":{\"password\":[\"Too short.\"],\"email\":[\"Bad email.\"]}}")
            << "{password: Too short., username: Bad username.}";
        // With neither a message nor errors, the fallback text embeds the status passed in, here
        // 422.
        QTest::newRow("neither") << QByteArray("{\"status\":false}")
                                 << "The request failed (HTTP 422) and the server gave no reason.";
    }

    void failureText() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // The status is fixed at 422 for every row, which is why 422 appears in the fallback
        // expectation.
        QCOMPARE(api::failureText(body, 422), expected);
    }

    void failureTextRefusesBadAnswers() {
        // A message of a non-string type, or a body that is not JSON at all, throws instead of
        // producing a text.
        QVERIFY_THROWS_EXCEPTION(AppError, api::failureText("{\"message\":42}", 400));
        QVERIFY_THROWS_EXCEPTION(AppError, api::failureText("<html>", 500));
    }

    // The limits apply at these call sites only; the time scale shortens the real waits.
    void timeouts_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("limitMs"); // 0: none of the client's own
        QTest::newRow("ip lookup 5 s") << "ip" << QByteArray("GET") << "/ip" << 5000;
        QTest::newRow("languages 10 s") << "languages" << QByteArray("GET") << "/languages" << 10000;
        QTest::newRow("language 10 s") << "language" << QByteArray("GET") << "/languages/cn" << 10000;
        QTest::newRow("vless 20 s") << "vless" << QByteArray("POST") << "/get-vless-config" << 20000;
        // A row with 0 expects no limit of the client's own, so the wait is ended only by the
        // server's reply.
        QTest::newRow("hysteria none") << "hysteria" << QByteArray("POST") << "/get-hysteria-config" << 0;
        QTest::newRow("openvpn none") << "openvpn" << QByteArray("POST") << "/get-openvpn-config" << 0;
        QTest::newRow("servers none") << "servers" << QByteArray("GET") << "/servers" << 0;
    }

    void timeouts() {
        QFETCH(QString, call);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, limitMs);
        const double scale = 0.02; // 5 s -> 100 ms, 10 s -> 200 ms, 20 s -> 400 ms
        // The scale is set before the backend is built and the call is made, so the call's limit
        // is already shortened when its timer starts.
        setTimeScale(scale);
        FakeBackend backend;
        backend.installConfig();
        storeToken(QStringLiteral("t"));
        if (limitMs > 0) {
            // A route that never answers leaves the client's own timer as the only thing that can
            // end the call.
            backend.setOverride(method, path, [](const FakeRequest&) { return FakeReply::neverAnswer(); });
            QElapsedTimer timer;
            timer.start();
            try {
                awaitTask(callByName(call)());
                QFAIL("the call should have timed out");
            } catch (const AppError& e) {
                // The timeout must surface as an AppError whose message begins with
                // TimeoutException, not as some other failure.
                QVERIFY2(e.message().startsWith("TimeoutException"), qPrintable(e.message()));
            }
            // Worked example for the ip row: 5000 ms times 0.02 gives 100 ms.
            const qint64 scaledLimit = qint64(limitMs * scale);
            // The lower bound is 90% of the scaled limit (90 ms for ip), allowing for timer
            // granularity while still catching a call that gives up early.
            QVERIFY2(timer.elapsed() >= scaledLimit * 9 / 10, qPrintable(QString::number(timer.elapsed())));
            // The upper bound is three times the limit plus 500 ms (800 ms for ip). It passes
            // scheduling delay but fails if the unscaled 5 s were used.
            QVERIFY2(timer.elapsed() < scaledLimit * 3 + 500, qPrintable(QString::number(timer.elapsed())));
        } else {
            // Much later than any scaled limit above: still answered.
            backend.setOverride(method, path,
                                [&backend](const FakeRequest& r) { return backend.defaultReply(r).after(900ms); });
            const api::HttpResponse response = awaitTask(callByName(call)());
            // Both 200 and 201 are accepted because the default routes differ in their success
            // status.
            QVERIFY(response.statusCode == 200 || response.statusCode == 201);
        }
    }
};

ZELVO_TEST_MAIN(BackendCallsTest)
#include "test_backend_calls.moc"
