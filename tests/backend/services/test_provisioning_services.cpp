/*
 * Integration tests of the four provisioning services (Hysteria2, TUIC, VLESS, OpenVPN) run
 * against a FakeBackend. The backend records every request and lets a slot replace the reply for a
 * given method and path. Before each slot, init installs a fresh in-memory secret store, clears
 * the preferences, builds a new backend, installs its configuration and clears captured logs, so
 * no state carries over. Slots call each protocol's entry operation through runEntry and wait on
 * it with test::awaitTask. They then inspect the recorded requests, stored preferences, returned
 * configuration JSON, error texts and captured log lines. setTimeScale shortens the services'
 * waits so that retry and time-out cases finish quickly.
 */
#include "backend/services/hysteria/hysteria_service.h"
#include "backend/services/openvpn/openvpn_service.h"
#include "backend/services/tuic/tuic_service.h"
#include "backend/services/vless/vless_service.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <nlohmann/json.hpp>

using namespace zelvo;
using zelvo::test::FakeBackend;
using zelvo::test::FakeReply;
using zelvo::test::FakeRequest;
using Json = nlohmann::ordered_json;

namespace {

// The path of each protocol's provisioning call.
QString pathOf(const QString& protocol) {
    // For example, "vless" gives "/get-vless-config", the same path the overrides below name
    // literally.
    return QStringLiteral("/get-%1-config").arg(protocol);
}

// Runs a protocol's entry operation as the controller does and returns its text: the tunnel
// configuration, or for OpenVPN the profile.
QString runEntry(const QString& protocol, const QString& address) {
    // Hysteria's entry takes the address twice. Any protocol text other than hysteria, tuic or
    // vless falls through to OpenVPN, which yields the profile held in the record's config.
    if (protocol == QLatin1String("hysteria")) {
        return test::awaitTask(HysteriaService::getHysteriaConfigJson(address, address));
    }
    if (protocol == QLatin1String("tuic")) {
        return test::awaitTask(TuicService::getTuicConfigJson(address));
    }
    if (protocol == QLatin1String("vless")) {
        return test::awaitTask(VlessService::getVlessConfigJson(address));
    }
    return test::awaitTask(OpenVpnService::getUserConfig(address)).config;
}

// The error text of an entry operation that must fail; empty when it succeeded.
QString failureOf(const QString& protocol, const QString& address) {
    // Only AppError is caught. Other exceptions escape and fail the slot, and a successful result
    // is discarded.
    try {
        runEntry(protocol, address);
    } catch (const AppError& e) {
        return e.message();
    }
    return QString();
}

// Parses a recorded body as JSON. This throws if the body is not JSON, which would fail the slot.
Json bodyOf(const FakeRequest& request) {
    return Json::parse(request.body.toStdString());
}

// Same as the records test: comma-joined keys in the object's own order, so member order can be
// compared with a literal.
QString keysOf(const Json& json) {
    QStringList keys;
    for (const auto& [key, value] : json.items()) {
        keys << QString::fromStdString(key);
    }
    return keys.join(QLatin1Char(','));
}

// Reads a stored string and waits for it. An empty optional lets checks tell an absent key from a
// stored value.
std::optional<QString> pref(QLatin1StringView key) {
    return test::awaitTask(Preferences::instance().getString(QString(key)));
}

void setPref(QLatin1StringView key, const QString& value) {
    test::awaitTask(Preferences::instance().setString(QString(key), value));
}

// Wraps the data in the {"status":true,"data":...} envelope with status 200, the form a successful
// VLESS answer takes.
FakeReply vlessAnswer(const QJsonObject& data) {
    return FakeReply::json(200, QJsonObject{{"status", true}, {"data", data}});
}

// A successful VLESS answer's data. The port is numeric here, and slots copy this object and
// replace members as a row needs.
const QJsonObject kVlessData{
    {"username", "demo_windows"},
    {"port", 8443},
    {"public_key", "pk-Example_1"},
    {"server_ip", "198.51.100.9"},
    {"short_id", "ab12cd34"},
    {"sni", "www.example.org"},
    {"uuid", "0f3c5e2a-1b4d-4c6e-8f70-9a1b2c3d4e5f"},
    {"vless_url", "vless://x"},
};

// Matches a lowercase random (version 4) UUID: the third group starts with 4 and the fourth with
// 8, 9, a or b.
const QRegularExpression
    kUuidV4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

} // namespace

// The backend is created in init and destroyed in cleanup, so each slot gets its own request log
// and overrides.
class ProvisioningServicesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> backend;

private slots:
    void init() {
        setTimeScale(1.0);
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        test::awaitTask(Preferences::instance().clear());
        backend = std::make_unique<FakeBackend>();
        backend->installConfig();
        test::clearCapturedLogs();
    }
    // Restores the scale that some slots lower, before the next slot's init runs.
    void cleanup() {
        backend.reset();
        setTimeScale(1.0);
    }

    // Every call sends the stored short name with "_windows", the provisioning headers and its body
    // members in order, with the address unchanged.
    void sendsTheProtocolRequest_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("bodyKeys");
        // Row names say "hysteria2", but the protocol text is "hysteria" because pathOf and
        // runEntry use that spelling.
        QTest::newRow("hysteria2") << "hysteria"
                                   << "username,password,ip";
        QTest::newRow("tuic") << "tuic"
                              << "username,password,ip";
        QTest::newRow("vless") << "vless"
                               << "username,ip";
        QTest::newRow("openvpn") << "openvpn"
                                 << "username,password,ip,base64";
    }
    void sendsTheProtocolRequest() {
        QFETCH(QString, protocol);
        QFETCH(QString, bodyKeys);
        // The stored short name is "demo". The request must carry "demo_windows".
        setPref(prefkey::name, QStringLiteral("demo"));
        const QString address = QStringLiteral("203.0.113.5");
        QVERIFY(!runEntry(protocol, address).isEmpty());

        // Exactly one POST must reach the protocol's path, so the entry operation makes no extra
        // call on success.
        const QList<FakeRequest> requests = backend->requests("POST", pathOf(protocol));
        QCOMPARE(requests.size(), 1);
        const FakeRequest& request = requests.first();
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("X-API-Token"), QByteArray(FakeBackend::kProvisioningToken));
        // Only VLESS sends Cache-Control: no-cache. For the others the header is absent, which
        // reads as an empty array.
        QCOMPARE(request.header("Cache-Control"),
                 protocol == QLatin1String("vless") ? QByteArray("no-cache") : QByteArray());
        const Json body = bodyOf(request);
        QCOMPARE(keysOf(body), bodyKeys);
        QVERIFY(body["username"] == Json("demo_windows"));
        QVERIFY(body["ip"] == Json(address.toStdString()));
        if (protocol == QLatin1String("openvpn")) {
            QVERIFY(body["base64"] == Json(false));
        }
        // The "_windows" suffix is added to the request only. The stored short name stays
        // unchanged.
        QCOMPARE(pref(prefkey::name), std::optional<QString>(QStringLiteral("demo")));
    }

    // With no short name stored, the first call makes "user_" + 8 hex digits, stores it, and every
    // protocol uses it from then on.
    void makesOneUserNameAndReusesIt() {
        // An empty stored name counts as no name, so the first call must make one.
        setPref(prefkey::name, QString());
        const QString address = QStringLiteral("203.0.113.5");
        // Hysteria runs twice, five calls in all, so a second call by the first protocol also
        // shows the name is reused.
        for (const char* protocol : {"hysteria", "tuic", "vless", "openvpn", "hysteria"}) {
            QVERIFY(!runEntry(QLatin1String(protocol), address).isEmpty());
        }
        const std::optional<QString> stored = pref(prefkey::name);
        QVERIFY(stored);
        QVERIFY2(QRegularExpression(QStringLiteral("^user_[0-9a-f]{8}$")).match(*stored).hasMatch(),
                 qPrintable(*stored));
        // One request per call, and every body below must carry the single stored name plus
        // "_windows".
        QCOMPARE(backend->requests().size(), 5);
        for (const FakeRequest& request : backend->requests()) {
            QVERIFY(bodyOf(request)["username"] == Json((*stored + QStringLiteral("_windows")).toStdString()));
        }
        // HysteriaService::getUsername returns the bare short name, while the VLESS and OpenVPN
        // getters return it with "_windows".
        QCOMPARE(test::awaitTask(HysteriaService::getUsername()), *stored);
        QCOMPARE(test::awaitTask(VlessService::getUsername()), *stored + QStringLiteral("_windows"));
        QCOMPARE(test::awaitTask(OpenVpnService::getUsernameWithPlatform()), *stored + QStringLiteral("_windows"));
    }

    // Each protocol's password is made once (a random UUID), kept in the secret store and sent on
    // every call; the two protocol passwords differ; OpenVPN sends the sign-in password.
    void keepsThePasswords() {
        setPref(prefkey::name, QStringLiteral("demo"));
        setPref(prefkey::password, QStringLiteral("account-pass"));
        const QString address = QStringLiteral("203.0.113.5");
        // Two rounds, so each protocol sends twice and the checks can show the stored password is
        // reused rather than remade.
        for (int round = 0; round < 2; ++round) {
            for (const char* protocol : {"hysteria", "tuic", "openvpn"}) {
                runEntry(QLatin1String(protocol), address);
            }
        }
        auto sent = [&](const char* protocol) {
            QStringList passwords;
            for (const FakeRequest& request : backend->requests("POST", pathOf(QLatin1String(protocol)))) {
                // get<std::string> throws if a body lacks a string password, which fails the slot.
                passwords << QString::fromStdString(bodyOf(request)["password"].get<std::string>());
            }
            return passwords;
        };
        const QStringList hysteria = sent("hysteria");
        const QStringList tuic = sent("tuic");
        QCOMPARE(hysteria.size(), 2);
        QCOMPARE(hysteria.at(0), hysteria.at(1));
        QCOMPARE(tuic.at(0), tuic.at(1));
        // The Hysteria2 and TUIC passwords are made separately, so they differ.
        QVERIFY(hysteria.at(0) != tuic.at(0));
        QVERIFY(kUuidV4.match(hysteria.at(0)).hasMatch());
        QVERIFY(kUuidV4.match(tuic.at(0)).hasMatch());
        QCOMPARE(pref(prefkey::hysteriaPassword), std::optional<QString>(hysteria.at(0)));
        QCOMPARE(pref(prefkey::tuicPassword), std::optional<QString>(tuic.at(0)));
        // OpenVPN sends the stored account password on both rounds, not a protocol password.
        QCOMPARE(sent("openvpn"), QStringList({QStringLiteral("account-pass"), QStringLiteral("account-pass")}));

        // Secrets never reach the preferences file.
        QFile file(Preferences::instance().filePath());
        const QByteArray onDisk = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        QVERIFY(!onDisk.contains(hysteria.at(0).toUtf8()));
        QVERIFY(!onDisk.contains(tuic.at(0).toUtf8()));

        // Without a sign-in password, OpenVPN makes one and keeps it.
        test::awaitTask(Preferences::instance().remove(QString(prefkey::password)));
        const OpenVpnUserConfig first = test::awaitTask(OpenVpnService::getUserConfig(address));
        const OpenVpnUserConfig second = test::awaitTask(OpenVpnService::getUserConfig(address));
        QVERIFY(kUuidV4.match(first.password).hasMatch());
        // The second call reuses the password the first call made and stored.
        QCOMPARE(second.password, first.password);
        QCOMPARE(pref(prefkey::password), std::optional<QString>(first.password));
    }

    // The catalogue address may carry the provisioning agent's scheme and port: it is sent as is,
    // and the tunnel uses the bare host.
    void stripsTheAgentSchemeAndPort() {
        setPref(prefkey::name, QStringLiteral("demo"));
        const QString address = QStringLiteral("http://1.2.3.4:5000");

        const HysteriaUserConfig hysteria = test::awaitTask(HysteriaService::fetchOrCreateUserConfig(address));
        QCOMPARE(hysteria.serverAddress, QStringLiteral("1.2.3.4"));
        QCOMPARE(hysteria.serverPort, 443);
        const TuicUserConfig tuic = test::awaitTask(TuicService::fetchOrCreateUserConfig(address));
        QCOMPARE(tuic.serverAddress, QStringLiteral("1.2.3.4"));
        // Both fetches send the address exactly as given, scheme and port included.
        for (const FakeRequest& request : backend->requests()) {
            QVERIFY(bodyOf(request)["ip"] == Json("http://1.2.3.4:5000"));
        }
        for (const char* protocol : {"hysteria", "tuic"}) {
            // Hysteria2 and TUIC configurations use the bare host as both the server and the TLS
            // server name, with port 443.
            const Json config = Json::parse(runEntry(QLatin1String(protocol), address).toStdString());
            QVERIFY(config["outbounds"][0]["server"] == Json("1.2.3.4"));
            QVERIFY(config["outbounds"][0]["tls"]["server_name"] == Json("1.2.3.4"));
            QVERIFY(config["outbounds"][0]["server_port"] == Json(443));
        }
    }

    // Hysteria2 follows "adBlockerEnabled" (absent counts as off); TUIC always blocks ads.
    void adBlockPreferenceChoosesTheResolver_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("preference"); // -1 absent, 0 false, 1 true
        QTest::addColumn<bool>("adBlockResolver");
        QTest::newRow("hysteria2, absent") << "hysteria" << -1 << false;
        QTest::newRow("hysteria2, on") << "hysteria" << 1 << true;
        // TUIC uses the ad-blocking resolver even when the preference is false.
        QTest::newRow("tuic, off") << "tuic" << 0 << true;
        QTest::newRow("tuic, absent") << "tuic" << -1 << true;
    }
    void adBlockPreferenceChoosesTheResolver() {
        QFETCH(QString, protocol);
        QFETCH(int, preference);
        QFETCH(bool, adBlockResolver);
        setPref(prefkey::name, QStringLiteral("demo"));
        // Only the absent case leaves the key unset. 0 stores false and 1 stores true.
        if (preference >= 0) {
            test::awaitTask(Preferences::instance().setBool(QString(prefkey::adBlockerEnabled), preference == 1));
        }
        const Json config = Json::parse(runEntry(protocol, QStringLiteral("203.0.113.5")).toStdString());
        // The first DNS server must be the current app configuration's ad-blocking or plain
        // resolver URL.
        QVERIFY(config["dns"]["servers"][0]["address"] ==
                Json((adBlockResolver ? config_().adBlockDnsUrl : config_().plainDnsUrl).toStdString()));
    }

    // How the Hysteria2 and TUIC account calls treat the answer.
    void accountCallOutcomes_data() {
        // Hysteria2 treats 200 and 201 as success whatever the body. TUIC parses the body as JSON,
        // so an empty 201 fails with FormatException while any JSON, even an array, passes. Other
        // statuses, 202 included, fail as "Error adding user: Failed to add user: <status> -
        // <body>".
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: success; otherwise the error's beginning
        QTest::newRow("hysteria2 201, empty body") << "hysteria" << 201 << QByteArray() << "";
        QTest::newRow("hysteria2 200, HTML body") << "hysteria" << 200 << QByteArray("<html>ok</html>") << "";
        QTest::newRow("tuic 201, empty body") << "tuic" << 201 << QByteArray() << "Error adding user: FormatException";
        QTest::newRow("tuic 200, JSON body") << "tuic" << 200 << QByteArray("{\"success\":true}") << "";
        QTest::newRow("tuic 200, JSON array") << "tuic" << 200 << QByteArray("[]") << "";
        QTest::newRow("hysteria2 500") << "hysteria" << 500 << QByteArray("boom")
                                       << "Error adding user: Failed to add user: 500 - boom";
        QTest::newRow("tuic 409") << "tuic" << 409 << QByteArray("{\"message\":\"taken\"}")
                                  << "Error adding user: Failed to add user: 409 - {\"message\":\"taken\"}";
        QTest::newRow("hysteria2 202 is no success")
            << "hysteria" << 202 << QByteArray() << "Error adding user: Failed to add user: 202 - ";
    }
    void accountCallOutcomes() {
        QFETCH(QString, protocol);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        setPref(prefkey::name, QStringLiteral("demo"));
        // The handler is stored by the backend, so it copies status and body. A body starting with
        // '<' is served as text/html.
        backend->setOverride("POST", pathOf(protocol), [=](const FakeRequest&) {
            return FakeReply::raw(status, body.startsWith('<') ? "text/html" : "application/json", body);
        });
        const QString failure = failureOf(protocol, QStringLiteral("203.0.113.5"));
        if (error.isEmpty()) {
            QCOMPARE(failure, QString());
        } else {
            // Only the start of the error is fixed, so the check uses startsWith.
            QVERIFY2(failure.startsWith(error), qPrintable(failure));
        }
    }

    // A transport failure becomes "Error adding user: " + its text, and the VLESS and OpenVPN calls
    // pass theirs on too.
    void transportFailures_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("error");
        QTest::newRow("hysteria2") << "hysteria"
                                   << "Error adding user: ClientException";
        QTest::newRow("tuic") << "tuic"
                              << "Error adding user: ClientException";
        QTest::newRow("vless") << "vless"
                               << "ClientException";
        QTest::newRow("openvpn") << "openvpn"
                                 << "Error getting user config: ClientException";
    }
    // Listening on port 0 gets a free port. Closing it again leaves a local port that refuses
    // connections, so every request fails in transport. The lowered time scale keeps the VLESS
    // retries short.
    void transportFailures() {
        QFETCH(QString, protocol);
        QFETCH(QString, error);
        setTimeScale(0.05);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        // The API base URL is pointed at the closed port. Hysteria2 and TUIC prefix the failure
        // with "Error adding user: ", OpenVPN with "Error getting user config: ", and VLESS passes
        // it on bare.
        AppConfig settings = config();
        settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
        setConfig(settings);
        const QString failure = failureOf(protocol, QStringLiteral("203.0.113.5"));
        QVERIFY2(failure.startsWith(error), qPrintable(failure));
    }

    // The VLESS fetch retries 405 and transport failures after 500 ms and 1000 ms, at most three
    // attempts; 404 and other statuses end it at once.
    void vlessRetries_data() {
        QTest::addColumn<QString>("script"); // one answer per attempt: a status or "never"
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("error"); // empty: success
        // A 405 is retried and a 200 on the third attempt succeeds. Three 405s, or a 404, end as
        // "No VLESS account".
        QTest::newRow("405, 405, 200") << "405 405 200" << 3 << "";
        QTest::newRow("405, 405, 405") << "405 405 405" << 3 << "No VLESS account";
        // A 500 or a 401 ends after one attempt, and its error carries the status and body.
        QTest::newRow("500") << "500" << 1 << "Failed to fetch user config: 500 - {\"message\":\"server error\"}";
        QTest::newRow("404") << "404" << 1 << "No VLESS account";
        QTest::newRow("time-out, 405, 200") << "never 405 200" << 3 << "";
        QTest::newRow("time-out three times") << "never never never" << 3 << "TimeoutException";
        QTest::newRow("401 is not retried") << "401" << 1 << "Failed to fetch user config: 401 - ";
    }
    void vlessRetries() {
        QFETCH(QString, script);
        QFETCH(int, attempts);
        QFETCH(QString, error);
        // At 0.1 the pauses are 50 ms and 100 ms, the attempt limit 2 s.
        setTimeScale(0.1);
        setPref(prefkey::name, QStringLiteral("demo"));
        // "never 405 200" gives three answers: no reply, then 405, then 200.
        const QStringList answers = script.split(QLatin1Char(' '));
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrivals;
        int call = 0;
        // The handler captures call and arrivals by reference. This works because failureOf waits
        // for the whole fetch before the checks read them.
        backend->setOverride("POST", "/get-vless-config", [&](const FakeRequest&) {
            arrivals << clock.elapsed();
            // An attempt beyond the script gets 599, so any extra attempt shows up as call
            // exceeding attempts.
            const QString answer = answers.value(call++, QStringLiteral("599"));
            if (answer == QLatin1String("never")) {
                return FakeReply::neverAnswer();
            }
            if (answer == QLatin1String("200")) {
                return vlessAnswer(kVlessData);
            }
            // Only a 500 carries "server error", which the 500 row expects in its error text.
            return FakeReply::json(
                answer.toInt(), QJsonObject{{"message", answer == QLatin1String("500") ? QStringLiteral("server error")
                                                                                       : QStringLiteral("no")}});
        });
        const QString failure = failureOf(QStringLiteral("vless"), QStringLiteral("203.0.113.5"));
        if (error.isEmpty()) {
            QCOMPARE(failure, QString());
        } else {
            QVERIFY2(failure.startsWith(error), qPrintable(failure));
        }
        QCOMPARE(call, attempts);
        // The waits between attempts: at least 500 ms and 1000 ms (scaled), with slack above.
        if (!script.contains(QLatin1String("never")) && attempts == 3) {
            QVERIFY2(arrivals[1] - arrivals[0] >= 45, qPrintable(QString::number(arrivals[1] - arrivals[0])));
            QVERIFY2(arrivals[2] - arrivals[1] >= 95, qPrintable(QString::number(arrivals[2] - arrivals[1])));
            QVERIFY(arrivals[2] - arrivals[1] < 1500);
        }
        if (script.startsWith(QLatin1String("never"))) {
            // The attempt limit (20 s, scaled to 2 s) ended the first attempt.
            QVERIFY2(arrivals[1] - arrivals[0] >= 1800, qPrintable(QString::number(arrivals[1] - arrivals[0])));
        }
    }

    // The VLESS configuration is built from the answer: its server_ip (not the address sent), its
    // port as a number (443 when missing), the SNI name, and the ad-blocking preference.
    void vlessConfigurationFromTheAnswer_data() {
        // An Undefined value stands for "no port member" in the answer.
        QTest::addColumn<QJsonValue>("port");
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<bool>("adBlock");
        QTest::newRow("numeric 8443, ad blocking on") << QJsonValue(8443) << 8443 << true;
        QTest::newRow("missing port, preference absent") << QJsonValue(QJsonValue::Undefined) << 443 << false;
        QTest::newRow("text port") << QJsonValue(QStringLiteral("2053")) << 2053 << false;
    }
    void vlessConfigurationFromTheAnswer() {
        QFETCH(QJsonValue, port);
        QFETCH(int, expectedPort);
        QFETCH(bool, adBlock);
        setPref(prefkey::name, QStringLiteral("demo"));
        if (adBlock) {
            test::awaitTask(Preferences::instance().setBool(QString(prefkey::adBlockerEnabled), true));
        }
        QJsonObject data = kVlessData;
        // The default port is always removed and put back only when the row gives one, so the
        // missing case really lacks the member.
        data.remove(QStringLiteral("port"));
        if (!port.isUndefined()) {
            data.insert(QStringLiteral("port"), port);
        }
        backend->setOverride("POST", "/get-vless-config", [=](const FakeRequest&) { return vlessAnswer(data); });

        const VlessUserConfig record =
            test::awaitTask(VlessService::fetchOrCreateUserConfig(QStringLiteral("203.0.113.5")));
        // The record keeps the port as text: "443" when missing, otherwise the row's number as
        // text, "8443" or "2053".
        QCOMPARE(record.port, port.isUndefined() ? QStringLiteral("443") : QString::number(expectedPort));
        // runEntry fetches again through the same override and builds the configuration from that
        // answer.
        const Json config = Json::parse(runEntry(QStringLiteral("vless"), QStringLiteral("203.0.113.5")).toStdString());
        const Json& proxy = config["outbounds"][0];
        QVERIFY(proxy["server"] == Json("198.51.100.9"));
        QVERIFY(proxy["server_port"] == Json(expectedPort));
        QVERIFY(proxy["uuid"] == Json("0f3c5e2a-1b4d-4c6e-8f70-9a1b2c3d4e5f"));
        QVERIFY(proxy["tls"]["server_name"] == Json("www.example.org"));
        QVERIFY(proxy["tls"]["reality"]["public_key"] == Json("pk-Example_1"));
        QVERIFY(proxy["tls"]["reality"]["short_id"] == Json("ab12cd34"));
        QVERIFY(config["dns"]["servers"][0]["address"] ==
                Json((adBlock ? config_().adBlockDnsUrl : config_().plainDnsUrl).toStdString()));
        // The route section must carry a rule_set member.
        QVERIFY(config["route"].contains("rule_set"));
    }

    // An answer of 200 that is not JSON, or whose "data" is not an object, fails reading.
    void vlessMalformedAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // HTML fails parsing as JSON, which gives FormatException. A "data" that is text, missing,
        // or holds a numeric uuid gives TypeError.
        QTest::newRow("HTML") << QByteArray("<html>gateway</html>") << "FormatException";
        QTest::newRow("data is text") << QByteArray("{\"data\":\"x\"}") << "TypeError";
        QTest::newRow("data missing") << QByteArray("{\"status\":true}") << "TypeError";
        QTest::newRow("uuid is a number") << QByteArray("{\"data\":{\"uuid\":5}}") << "TypeError";
    }
    void vlessMalformedAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        backend->setOverride("POST", "/get-vless-config",
                             [=](const FakeRequest&) { return FakeReply::raw(200, "text/html", body); });
        const QString failure = failureOf(QStringLiteral("vless"), QStringLiteral("203.0.113.5"));
        QVERIFY2(failure.startsWith(error), qPrintable(failure));
        // One request only: these failures are not retried.
        QCOMPARE(backend->requests().size(), 1);
    }

    // An empty profile string still counts as success. A missing config, null data or a 404 give
    // "No OpenVPN profile". Other statuses, non-JSON and a non-string config are prefixed with
    // "Error getting user config: ".
    void openVpnOutcomes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: success with the profile below
        QTest::addColumn<QString>("profile");
        QTest::newRow("200 with a profile")
            << 200 << QByteArray("{\"data\":{\"config\":\"client\\nremote x\\n\"}}") << ""
            << "client\nremote x\n";
        QTest::newRow("200 with an empty profile") << 200 << QByteArray("{\"data\":{\"config\":\"\"}}") << ""
                                                   << "";
        QTest::newRow("200 without config") << 200 << QByteArray("{\"data\":{}}") << "No OpenVPN profile"
                                            << "";
        QTest::newRow("200 with null data") << 200 << QByteArray("{\"data\":null}") << "No OpenVPN profile"
                                            << "";
        QTest::newRow("404") << 404 << QByteArray("{\"message\":\"none\"}") << "No OpenVPN profile"
                             << "";
        QTest::newRow("500") << 500 << QByteArray("oops")
                             << "Error getting user config: Failed to get user config: 500 - oops"
                             << "";
        QTest::newRow("200 HTML") << 200 << QByteArray("<html></html>") << "Error getting user config: FormatException"
                                  << "";
        QTest::newRow("200 config as number")
            << 200 << QByteArray("{\"data\":{\"config\":5}}") << "Error getting user config: TypeError"
            << "";
    }
    void openVpnOutcomes() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QString, profile);
        setPref(prefkey::name, QStringLiteral("demo"));
        backend->setOverride("POST", "/get-openvpn-config",
                             [=](const FakeRequest&) { return FakeReply::raw(status, "application/json", body); });
        // A success when a failure was expected trips the first QVERIFY2. A throw when success was
        // expected fails in the catch, because error is empty.
        try {
            const OpenVpnUserConfig record = test::awaitTask(OpenVpnService::getUserConfig(QStringLiteral("10.9.8.7")));
            QVERIFY2(error.isEmpty(), "expected a failure");
            QCOMPARE(record.config, profile);
            QCOMPARE(record.username, QStringLiteral("demo_windows"));
            // The record reports plain text, matching the base64:false the request sent.
            QVERIFY(!record.isBase64);
        } catch (const AppError& e) {
            QVERIFY2(!error.isEmpty() && e.message().startsWith(error), qPrintable(e.message()));
        }
    }

    // No password, UUID, key, profile or configuration reaches a log line, on success or failure,
    // even when the server echoes the request in an error answer.
    void logsCarryNoSecrets() {
        const QString hysteriaPassword = QStringLiteral("HYSTERIA-SENTINEL-7c1e");
        const QString tuicPassword = QStringLiteral("TUIC-SENTINEL-2a9f");
        const QString accountPassword = QStringLiteral("ACCOUNT-SENTINEL-55d0");
        const QString profile = QStringLiteral("PROFILE-SENTINEL-client");
        setPref(prefkey::name, QStringLiteral("demo"));
        // Known passwords are stored so that each service sends these exact values and any leak
        // can be found by text.
        setPref(prefkey::hysteriaPassword, hysteriaPassword);
        setPref(prefkey::tuicPassword, tuicPassword);
        setPref(prefkey::password, accountPassword);
        QJsonObject vless = kVlessData;
        vless.insert(QStringLiteral("uuid"), QStringLiteral("VLESS-UUID-SENTINEL"));
        vless.insert(QStringLiteral("public_key"), QStringLiteral("PUBKEY-SENTINEL"));
        vless.insert(QStringLiteral("short_id"), QStringLiteral("SHORTID-SENTINEL"));
        const QStringList sentinels{hysteriaPassword,
                                    tuicPassword,
                                    accountPassword,
                                    profile,
                                    QStringLiteral("VLESS-UUID-SENTINEL"),
                                    QStringLiteral("PUBKEY-SENTINEL"),
                                    QStringLiteral("SHORTID-SENTINEL"),
                                    QStringLiteral("dns-remote")};

        // Success paths.
        backend->setOverride("POST", "/get-vless-config", [=](const FakeRequest&) { return vlessAnswer(vless); });
        // The OpenVPN answer carries the sentinel profile, so a logged profile would show up in
        // the leak check.
        backend->setOverride("POST", "/get-openvpn-config", [=](const FakeRequest&) {
            return FakeReply::json(200, QJsonObject{{"data", QJsonObject{{"config", profile}}}});
        });
        QStringList results;
        for (const char* protocol : {"hysteria", "tuic", "vless", "openvpn"}) {
            results << runEntry(QLatin1String(protocol), QStringLiteral("203.0.113.5"));
        }
        // The returned configurations legitimately contain the passwords, so these texts are
        // excluded from the checks.
        QVERIFY(results.join(QString()).contains(hysteriaPassword)); // the configurations carry them
        QVERIFY(results.join(QString()).contains(tuicPassword));
        QCOMPARE(results.last(), profile);

        // Failure paths, with the server echoing what it was sent.
        auto echo = [](const FakeRequest& request) { return FakeReply::raw(500, "application/json", request.body); };
        QStringList errors;
        for (const char* protocol : {"hysteria", "tuic", "openvpn"}) {
            backend->setOverride("POST", pathOf(QLatin1String(protocol)), echo);
            errors << failureOf(QLatin1String(protocol), QStringLiteral("203.0.113.5"));
            // The error still shows the status and the start of the echoed body, so only the
            // secret values may be missing from it.
            QVERIFY2(errors.last().contains(QLatin1String("500 - {")), qPrintable(errors.last()));
        }
        for (const QString& error : errors) {
            for (const QString& sentinel : sentinels) {
                QVERIFY2(!error.contains(sentinel), qPrintable(error));
            }
        }
        // Every captured log line containing any sentinel is collected, and it must find none.
        const QStringList leaks = test::linesContaining(sentinels);
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        // A non-empty log shows the services did log, so an empty leak list means something.
        QVERIFY(!test::capturedLogs().isEmpty());
    }

private:
    // Gives the DNS checks the current app configuration's resolver URLs.
    static const AppConfig& config_() { return config(); }
};

ZELVO_TEST_MAIN(ProvisioningServicesTest)
#include "test_provisioning_services.moc"
