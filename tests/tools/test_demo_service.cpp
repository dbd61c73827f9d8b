// The standalone zelvo-demo-service program over real HTTP: its flags, every endpoint, the account
// store on disk, key checks and the loopback-only listener.
#include "backend/api/http_client.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "support/environment.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Fixed servers API key and provisioning token, passed to the service on its command line and sent
// back by the tests in the x-api-key and X-API-Token headers.
const QByteArray kKey = "5d1c2b3a-0000-4000-8000-00000000a001";
const QByteArray kToken = "5d1c2b3a-0000-4000-8000-00000000b002";

// ZELVO_BUILD_DIR must name the build root; if it is unset, the path starts at "/tools", and
// initTestCase fails on the missing file.
QString servicePath() {
    return qEnvironmentVariable("ZELVO_BUILD_DIR") + QStringLiteral("/tools/demo-service/zelvo-demo-service");
}

// One HTTP reply: json is a null document when the body is not JSON, and object() then returns an
// empty object, so member checks fail instead of crashing.
struct Answer {
    int status = 0;
    QJsonDocument json;
    QByteArray body;
    QJsonObject object() const { return json.object(); }
};

// A running service process; stopped by the destructor.
class Service {
public:
    // Port 0 is passed so the service picks a free port; the actual address is then read from its
    // standard output.
    explicit Service(QStringList arguments) {
        m_process.setProgram(servicePath());
        m_process.setArguments(QStringList{"--port", "0"} + arguments);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            qFatal("cannot start %s", qPrintable(servicePath()));
        }
        static const QRegularExpression ready(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        for (int i = 0; i < 100 && m_base.isEmpty(); ++i) {
            m_process.waitForReadyRead(200);
            m_output += QString::fromUtf8(m_process.readAllStandardOutput());
            if (const auto match = ready.match(m_output); match.hasMatch()) {
                m_base = match.captured(1);
            }
            // A stopped process ends the wait early; its output is kept for failure messages.
            if (m_process.state() != QProcess::Running) {
                break;
            }
        }
    }
    // terminate asks the service to stop and waits 5 seconds, then kill forces it;
    // storeKeepsOnlyHashesAndSurvivesARestart relies on this to stop the first instance before it
    // reads the store.
    ~Service() {
        if (m_process.state() == QProcess::Running) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(2000);
            }
        }
    }
    QString base() const { return m_base; }
    QString output() const { return m_output; }

    // Only "POST" is told apart, and any other method string is sent as GET. The call blocks
    // through awaitTask, which rethrows whatever api::send throws, while statuses such as 401 come
    // back as ordinary answers.
    Answer call(const QByteArray& method, const QString& path, api::Headers headers = {}, const QByteArray& body = {}) {
        api::HttpRequest request;
        request.method = method == "POST" ? api::Method::Post : api::Method::Get;
        request.url = QUrl(m_base + path);
        request.headers = std::move(headers);
        request.body = body;
        const api::HttpResponse response = awaitTask(api::send(request));
        return Answer{response.statusCode, QJsonDocument::fromJson(response.body), response.body};
    }

private:
    QProcess m_process;
    QString m_output;
    QString m_base;
};

// bearer("") yields "Bearer " with nothing after it, which is one of the bad tokens tested below.
api::Headers bearer(const QString& token) {
    return {{"Authorization", "Bearer " + token.toUtf8()}, {"Accept", "application/json"}};
}

api::Headers form() {
    return {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
}

// Defaults to the token the service was started with; another token, such as "wrong", is expected
// to get 401 from the config endpoints.
api::Headers provisioningHeaders(const QByteArray& token = kToken) {
    return {{"Content-Type", "application/json"}, {"X-API-Token", token}};
}

// Form-encoded sign-in as alice: %40 is '@' and %2B is '+', so the password is s3cret+pw, the same
// as at signup; only device_id changes between calls.
QByteArray loginBody(const QString& device) {
    return "email=alice%40zelvovpn.local&password=s3cret%2Bpw&device_id=" + device.toUtf8() +
           "&device_name=host&platform=windows&device_type=Windows&ip_address=127.0.0.1";
}

} // namespace

// Each test starts its own service with its own data folder under m_dir, so accounts from one test
// do not reach another; the profile and l10n files from initTestCase are shared by all.
class DemoServiceTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // Passing both keys lets the tests send kKey and kToken; without these flags the service
    // generates its own keys, as generatedKeysAndLoopbackOnly checks.
    QStringList standardArguments(const QString& dataDir) {
        return {"--data-dir",           dataDir,
                "--servers-api-key",    QString::fromLatin1(kKey),
                "--provisioning-token", QString::fromLatin1(kToken),
                "--openvpn-profile",    m_dir.filePath("profile.ovpn"),
                "--l10n-dir",           m_dir.filePath("l10n")};
    }

private slots:
    // The profile text is compared byte for byte in provisioning, and en.json supplies the
    // sign_out string checked in the language test.
    void initTestCase() {
        QVERIFY(QFile::exists(servicePath()));
        QFile profile(m_dir.filePath("profile.ovpn"));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        profile.write("client\nremote 10.99.0.1 1194\n# test profile\n");
        profile.close();
        QDir(m_dir.path()).mkpath("l10n");
        QFile en(m_dir.filePath("l10n/en.json"));
        QVERIFY(en.open(QIODevice::WriteOnly));
        en.write("{\"sign_out\": \"Sign out\", \"zelvo_vpn\": \"ZelvoVPN\"}");
    }

    // Only standard output is read; every listed flag and the loopback address must appear in the
    // help text.
    void helpExplainsTheFlags() {
        QProcess help;
        help.start(servicePath(), {"--help"});
        QVERIFY(help.waitForFinished(10000));
        const QString text = QString::fromUtf8(help.readAllStandardOutput());
        for (const char* flag : {"--port", "--data-dir", "--servers-api-key", "--provisioning-token",
                                 "--openvpn-profile", "--l10n-dir", "--keys-from", "127.0.0.1"}) {
            QVERIFY2(text.contains(QLatin1String(flag)), flag);
        }
    }

    void accountsTokensDevicesAndVouchers() {
        Service service(standardArguments(m_dir.filePath("accounts-1")));
        QVERIFY2(!service.base().isEmpty(), qPrintable(service.output()));

        // The same signup twice: first 201, then status false with the duplicate-email error at
        // errors.email[0].
        const QByteArray signup = "name=alice&email=alice%40zelvovpn.local&password=s3cret%2Bpw";
        Answer a = service.call("POST", "/signup", form(), signup);
        QCOMPARE(a.status, 201);
        QCOMPARE(a.object().value("status"), QJsonValue(true));
        a = service.call("POST", "/signup", form(), signup);
        QCOMPARE(a.object().value("status"), QJsonValue(false));
        QCOMPARE(a.object().value("errors").toObject().value("email").toArray().first().toString(),
                 QStringLiteral("The email has already been taken."));

        // A wrong password must answer 401 with status false and a message.
        a = service.call("POST", "/login", form(), "email=alice%40zelvovpn.local&password=wrong&device_id=d0");
        QCOMPARE(a.status, 401);
        QCOMPARE(a.object().value("status"), QJsonValue(false));
        QVERIFY(!a.object().value("message").toString().isEmpty());

        a = service.call("POST", "/login", form(), loginBody("d1"));
        QCOMPARE(a.object().value("status"), QJsonValue(true));
        const QString token = a.object().value("access_token").toString();
        QVERIFY(!token.isEmpty());
        QCOMPARE(a.object().value("user").toObject().value("slug").toString(), QStringLiteral("alice"));

        a = service.call("GET", "/user", bearer(token));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.object().value("user").toObject().value("email").toString(), QStringLiteral("alice@zelvovpn.local"));
        // Three bad tokens: the literal string null, an empty token, and the valid token with one
        // extra character; each must give 401 with the message Unauthenticated.
        for (const QString& bad : {QStringLiteral("null"), QStringLiteral(""), token + "x"}) {
            a = service.call("GET", "/user", bearer(bad));
            QCOMPARE(a.status, 401);
            QCOMPARE(a.object().value("message").toString(), QStringLiteral("Unauthenticated."));
        }

        // A new account is on a 7-day trial without a paid subscription.
        a = service.call("GET", "/subscription/active", bearer(token));
        QCOMPARE(a.object().value("status"), QJsonValue(false));
        QCOMPARE(a.object().value("is_on_trial"), QJsonValue(true));
        const QDateTime trialEnd =
            QDateTime::fromString(a.object().value("trial_ends_at").toString(), Qt::ISODateWithMs);
        // trial_ends_at must be about seven days away: 7 * 86400 = 604800 seconds, with 120
        // seconds of slack for clock and request time.
        QVERIFY(qAbs(QDateTime::currentDateTimeUtc().secsTo(trialEnd) - 7 * 86400) < 120);

        // Devices: the sign-in's device is registered and current; at most five.
        a = service.call("GET", "/devices", bearer(token));
        QCOMPARE(a.object().value("device_limit").toInt(), 5);
        QCOMPARE(a.object().value("devices").toArray().size(), 1);
        QCOMPARE(a.object().value("devices").toArray().first().toObject().value("is_current"), QJsonValue(true));
        // Devices d2 to d5 bring the count up to the limit of five, so d6 is refused with a
        // message containing 5, while the already registered d3 still signs in.
        for (int i = 2; i <= 5; ++i) {
            QCOMPARE(service.call("POST", "/login", form(), loginBody(QStringLiteral("d%1").arg(i))).status, 200);
        }
        a = service.call("POST", "/login", form(), loginBody("d6"));
        QCOMPARE(a.object().value("status"), QJsonValue(false));
        QVERIFY(a.object().value("message").toString().contains("5"));
        QCOMPARE(service.call("POST", "/login", form(), loginBody("d3")).status, 200); // a known device still signs in

        // Vouchers: a demo code once; used, unknown and expired codes fail with a message.
        const api::Headers json = bearer(token) + api::Headers{{"Content-Type", "application/json"}};
        a = service.call("POST", "/vouchers/redeem", json, "{\"code\":\"ZELVO-30DAYS\"}");
        QCOMPARE(a.object().value("status"), QJsonValue(true));
        // After the code is redeemed once, the list covers reuse, the same code in lower case, an
        // unknown code and an expired code; each must fail with a message.
        for (const char* code : {"ZELVO-30DAYS", "zelvo-30days", "NOPE", "ZELVO-EXPIRED"}) {
            a = service.call("POST", "/vouchers/redeem", json, QByteArray("{\"code\":\"") + code + "\"}");
            QCOMPARE(a.object().value("status"), QJsonValue(false));
            QVERIFY2(!a.object().value("message").toString().isEmpty(), code);
        }
        // After the redemption, the active subscription reports status true and a plan with a
        // name.
        a = service.call("GET", "/subscription/active", bearer(token));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.object().value("status"), QJsonValue(true));
        QVERIFY(
            !a.object().value("subscription").toObject().value("plan").toObject().value("name").toString().isEmpty());

        // Sign-out revokes the token.
        QCOMPARE(service.call("POST", "/logout", bearer(token)).status, 200);
        QCOMPARE(service.call("GET", "/user", bearer(token)).status, 401);
    }

    void storeKeepsOnlyHashesAndSurvivesARestart() {
        const QString dataDir = m_dir.filePath("accounts-2");
        QString token;
        {
            // The inner scope destroys the service, which stops the process, before the store file
            // is inspected.
            Service service(standardArguments(dataDir));
            service.call("POST", "/signup", form(), "name=alice&email=alice%40zelvovpn.local&password=s3cret%2Bpw");
            token = service.call("POST", "/login", form(), loginBody("d1")).object().value("access_token").toString();
        }
        QFile file(QDir(dataDir).filePath("accounts.json"));
        // No read or write bits for group or others may be set on accounts.json.
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFileDevice::Permissions());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        file.close();
        // The store must hold neither the password nor the raw token but a pbkdf2-sha256 record,
        // and after a restart the old token must still authenticate.
        QVERIFY(!stored.contains("s3cret"));
        QVERIFY(!stored.contains(token.toUtf8()));
        QVERIFY(stored.contains("pbkdf2-sha256"));

        Service again(standardArguments(dataDir));
        QCOMPARE(again.call("GET", "/user", bearer(token)).status, 200);
        QCOMPARE(again.call("POST", "/login", form(), loginBody("d1")).status, 200);

        // A store that does not parse is refused and left as it is.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{ broken");
        file.close();
        QProcess refused;
        refused.start(servicePath(), QStringList{"--port", "0"} + standardArguments(dataDir));
        QVERIFY(refused.waitForFinished(10000));
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(QString::fromUtf8(refused.readAllStandardError()).contains("accounts.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("{ broken"));
    }

    void catalogPlansLanguagesLookupAndTranslation() {
        Service service(standardArguments(m_dir.filePath("data-3")));
        // The valid request also carries an Authorization header with an empty Bearer, and the
        // catalogue must still answer 200.
        const api::Headers key{{"x-api-key", kKey}, {"Authorization", "Bearer "}};
        // A missing key and a different well-formed key must both give 401 with status false.
        for (const QByteArray& wrong : {QByteArray(), QByteArray("0b9e4a52-6f0c-4d3e-9a51-3c7d2e8f1a60")}) {
            const Answer refused = service.call("GET", "/servers?platform=windows",
                                                wrong.isEmpty() ? api::Headers{} : api::Headers{{"x-api-key", wrong}});
            QCOMPARE(refused.status, 401);
            QCOMPARE(refused.object().value("status"), QJsonValue(false));
        }
        const Answer catalog = service.call("GET", "/servers?platform=windows", key);
        QCOMPARE(catalog.status, 200);
        const QJsonArray servers = catalog.object().value("servers").toArray();
        // At least twelve servers are expected. Every sub-server needs a non-empty fallback list
        // and a numeric health_score on each group member, and each server must offer exactly
        // these four protocols.
        QVERIFY(servers.size() >= 12);
        QSet<QString> roles;
        for (const QJsonValue& server : servers) {
            QSet<QString> protocols;
            for (const QJsonValue& sub : server.toObject().value("sub_servers").toArray()) {
                const QJsonObject s = sub.toObject();
                protocols << s.value("protocol").toString();
                QVERIFY(!s.value("fallback_servers").toArray().isEmpty());
                for (const QJsonValue& m : s.value("vps_group").toObject().value("servers").toArray()) {
                    roles << m.toObject().value("role").toString();
                    QVERIFY(m.toObject().value("health_score").isDouble());
                }
            }
            QCOMPARE(protocols, (QSet<QString>{"vless", "tuic", "hysteria_v2", "openvpn"}));
        }
        // Across the whole catalogue, the group members must use both roles and no others.
        QCOMPARE(roles, (QSet<QString>{"primary", "backup"}));

        const QJsonArray plans = service.call("GET", "/plans").object().value("plans").toArray();
        // Five plans are expected, with exactly one marked as the best deal.
        QCOMPARE(plans.size(), 5);
        int bestDeals = 0;
        for (const QJsonValue& plan : plans) {
            bestDeals += plan.toObject().value("is_best_deal").toBool() ? 1 : 0;
        }
        QCOMPARE(bestDeals, 1);

        QStringList codes;
        for (const QJsonValue& language : service.call("GET", "/languages").object().value("languages").toArray()) {
            codes << language.toObject().value("code").toString();
        }
        // The language codes must come back as exactly en then cn, and fr, which is not listed,
        // answers 404.
        QCOMPARE(codes, (QStringList{"en", "cn"}));
        const Answer en = service.call("GET", "/languages/en");
        QCOMPARE(en.object().value("translations").toObject().value("sign_out").toString(), QStringLiteral("Sign out"));
        QVERIFY(!service.call("GET", "/languages/cn").object().value("translations").toObject().isEmpty());
        QCOMPARE(service.call("GET", "/languages/fr").status, 404);

        // The IP lookup reports the caller's address, which here is loopback.
        QCOMPARE(service.call("GET", "/ip").object().value("query").toString(), QStringLiteral("127.0.0.1"));

        // The translation reply is nested arrays with the text at [0][0][0]; the unknown target
        // language xx must give 400.
        const Answer zh = service.call("GET", "/translate_a/single?client=gtx&sl=en&tl=zh-cn&dt=t&q=Login%20Failed");
        QCOMPARE(zh.status, 200);
        QCOMPARE(zh.json.array().at(0).toArray().at(0).toArray().at(0).toString(), QStringLiteral("登录失败"));
        QCOMPARE(service.call("GET", "/translate_a/single?client=gtx&sl=en&tl=xx&dt=t&q=Hi").status, 400);
    }

    void provisioning() {
        Service service(standardArguments(m_dir.filePath("data-4")));
        // Each config endpoint must refuse a wrong X-API-Token with 401 and status false.
        const QByteArray account = "{\"username\":\"demo_windows\",\"password\":\"pw-1\",\"ip\":\"198.18.0.1\"}";
        for (const char* path :
             {"/get-hysteria-config", "/get-tuic-config", "/get-vless-config", "/get-openvpn-config"}) {
            const Answer refused = service.call("POST", path, provisioningHeaders("wrong"), account);
            QCOMPARE(refused.status, 401);
            QCOMPARE(refused.object().value("status"), QJsonValue(false));
        }
        // The first hysteria request answers 201 and the identical repeat answers 200; the first
        // tuic request also answers 201.
        QCOMPARE(service.call("POST", "/get-hysteria-config", provisioningHeaders(), account).status, 201);
        QCOMPARE(service.call("POST", "/get-hysteria-config", provisioningHeaders(), account).status, 200);
        QCOMPARE(service.call("POST", "/get-tuic-config", provisioningHeaders(), account).status, 201);

        // VLESS takes no password; two requests for the same username must return the same uuid,
        // and server_ip repeats the ip that was sent.
        const QByteArray vless = "{\"username\":\"demo_windows\",\"ip\":\"198.18.0.1\"}";
        const QJsonObject first =
            service.call("POST", "/get-vless-config", provisioningHeaders(), vless).object().value("data").toObject();
        const QJsonObject second =
            service.call("POST", "/get-vless-config", provisioningHeaders(), vless).object().value("data").toObject();
        QVERIFY(!first.value("uuid").toString().isEmpty());
        QCOMPARE(second.value("uuid"), first.value("uuid"));
        QCOMPARE(first.value("server_ip").toString(), QStringLiteral("198.18.0.1"));

        // With base64 false, the profile comes back as plain text equal to the file given by
        // --openvpn-profile; a body with only a username gives 422.
        const QByteArray ovpn =
            "{\"username\":\"demo_windows\",\"password\":\"pw-1\",\"ip\":\"198.18.0.1\",\"base64\":false}";
        const Answer profile = service.call("POST", "/get-openvpn-config", provisioningHeaders(), ovpn);
        QCOMPARE(profile.status, 200);
        QCOMPARE(profile.object().value("data").toObject().value("config").toString(),
                 QStringLiteral("client\nremote 10.99.0.1 1194\n# test profile\n"));
        QCOMPARE(service.call("POST", "/get-openvpn-config", provisioningHeaders(), "{\"username\":\"x\"}").status,
                 422);
    }

    void generatedKeysAndLoopbackOnly() {
        // Without key flags, the service generates a servers API key and says so on standard
        // output.
        Service service({"--data-dir", m_dir.filePath("data-5")});
        QVERIFY(service.output().contains("generated servers API key"));

        // The written client configuration is one the client reads, with the generated keys.
        const QString configPath = m_dir.filePath("client-config.json");
        // --write-client-config writes a file that loadConfigFile reads; its URLs must point at
        // this instance, group and others must have no read access, and its key and token must be
        // accepted.
        Service written({"--data-dir", m_dir.filePath("data-6"), "--write-client-config", configPath});
        const AppConfig config = loadConfigFile(configPath);
        QCOMPARE(config.apiBaseUrl, written.base());
        QCOMPARE(config.ipLookupUrl, written.base() + "/ip");
        QCOMPARE(QFile(configPath).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
        const api::Headers key{{"x-api-key", config.serversApiKey.toUtf8()}};
        QCOMPARE(written.call("GET", "/servers?platform=windows", key).status, 200);
        QCOMPARE(written
                     .call("POST", "/get-vless-config", provisioningHeaders(config.provisioningToken.toUtf8()),
                           "{\"username\":\"u\",\"ip\":\"198.18.0.1\"}")
                     .status,
                 200);
        // A built-in key is never accepted: the test suite's fixed key is refused.
        QCOMPARE(
            service.call("GET", "/servers?platform=windows", {{"x-api-key", "0b9e4a52-6f0c-4d3e-9a51-3c7d2e8f1a60"}})
                .status,
            401);

        // The same port is tried on the first non-loopback IPv4 address, and the connection must
        // fail within 2 seconds; machines without such an address skip this part.
        const quint16 port = QUrl(service.base()).port();
        QHostAddress outside;
        for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
            if (!address.isLoopback() && address.protocol() == QAbstractSocket::IPv4Protocol) {
                outside = address;
                break;
            }
        }
        if (outside.isNull()) {
            QSKIP("no non-loopback address on this machine");
        }
        QTcpSocket socket;
        socket.connectToHost(outside, port);
        QVERIFY(!socket.waitForConnected(2000));
    }
};

ZELVO_TEST_MAIN(DemoServiceTest)
#include "test_demo_service.moc"
