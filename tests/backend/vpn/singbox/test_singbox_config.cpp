#include "backend/vpn/singbox/singbox_config.h"
#include "platform/config.h"
#include "support/environment.h"

#include <QHostAddress>
#include <QUrl>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace zelvo;
using Json = nlohmann::ordered_json;

namespace {

const QString kAdBlockDns = QStringLiteral("https://10.53.0.1/dns-query");
const QString kPlainDns = QStringLiteral("https://10.53.0.2/dns-query");

SingboxSettings testSettings() {
    return SingboxSettings{
        QStringLiteral("backend.example.test"),
        kAdBlockDns,
        kPlainDns,
        QStringLiteral("https://rules.example.test/geosite-cn.srs"),
        QStringLiteral("https://rules.example.test/geoip-cn.srs"),
    };
}

// Builds the configuration of one protocol; every credential slot gets `value` when it is set,
// otherwise the values of the golden fixtures.
QString build(const QString& protocol, bool adBlock, const SingboxSettings& settings,
              const std::optional<QString>& value = std::nullopt) {
    auto pick = [&](const char* fixture) { return value ? *value : QString::fromUtf8(fixture); };
    if (protocol == QLatin1String("hysteria")) {
        return SingboxConfig::getHysteriaConfig(adBlock, pick("6f1c2a4e-0d5b-4c3e-9a7f-1b2c3d4e5f60"),
                                                pick("203.0.113.7"), 443, settings);
    }
    if (protocol == QLatin1String("tuic")) {
        return SingboxConfig::getTuicConfig(pick("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), pick("203.0.113.8"), 443,
                                            settings);
    }
    return SingboxConfig::getVlessConfig(adBlock, pick("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"),
                                         pick("198.51.100.20"), 8443, pick("0123abcd"), pick("www.example.org"),
                                         pick("b3e1f7a2-5c4d-4e6f-8a9b-0c1d2e3f4a5b"), settings);
}

Json readFixture(const QString& name) {
    QFile file(QStringLiteral(ZELVO_SINGBOX_FIXTURES "/") + name + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return Json();
    }
    return Json::parse(file.readAll().toStdString());
}

} // namespace

class SingboxConfigTest : public QObject {
    Q_OBJECT
private slots:
    // The fixtures are written by hand from the member tables: member order, value types and every
    // value must match. Each protocol's fixture holds one ad-blocking state; the other state
    // differs only in the remote resolver's address.
    void matchesTheGoldenConfiguration_data() {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<bool>("adBlock");
        QTest::addColumn<QString>("remoteDns");
        QTest::newRow("hysteria2, ad blocking off") << "hysteria" << false << kPlainDns;
        QTest::newRow("hysteria2, ad blocking on") << "hysteria" << true << kAdBlockDns;
        QTest::newRow("vless, ad blocking on") << "vless" << true << kAdBlockDns;
        QTest::newRow("vless, ad blocking off") << "vless" << false << kPlainDns;
        // TUIC ignores the flag: always the ad-blocking resolver, never the China split.
        QTest::newRow("tuic, flag ignored") << "tuic" << false << kAdBlockDns;
    }
    void matchesTheGoldenConfiguration() {
        QFETCH(QString, protocol);
        QFETCH(bool, adBlock);
        QFETCH(QString, remoteDns);

        Json expected = readFixture(protocol);
        QVERIFY2(expected.is_object(), "fixture missing");
        expected["dns"]["servers"][0]["address"] = remoteDns.toStdString();

        const QString text = build(protocol, adBlock, testSettings());
        Json actual;
        try {
            actual = Json::parse(text.toStdString());
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        // ordered_json compares members in order, so this also checks the member order.
        if (actual != expected) {
            qWarning().noquote() << "expected:" << QString::fromStdString(expected.dump(2));
            qWarning().noquote() << "actual:" << QString::fromStdString(actual.dump(2));
        }
        QVERIFY(actual == expected);
        // Four spaces per level.
        QVERIFY(text.startsWith(QStringLiteral("{\n    \"log\": {\n        \"level\"")));
    }

    // A credential or setting with quotes, backslashes, control and non-ASCII characters still
    // yields valid JSON (read here by a second, independent parser) that carries it unchanged.
    void escapesEveryText_data() {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("hysteria2") << "hysteria";
        QTest::newRow("tuic") << "tuic";
        QTest::newRow("vless") << "vless";
    }
    void escapesEveryText() {
        QFETCH(QString, protocol);
        const QString nasty = QString::fromUtf8("a\"b\\c\nd\te\x01 f/ü€✓\xF0\x9D\x84\x9E</script>");
        SingboxSettings settings = testSettings();
        settings.backendDomainSuffix = nasty;
        settings.geositeCnRuleSetUrl = nasty;

        const QByteArray text = build(protocol, true, settings, nasty).toUtf8();
        QJsonParseError error{};
        const QJsonObject root = QJsonDocument::fromJson(text, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);

        const QJsonObject proxy = root.value("outbounds").toArray().at(0).toObject();
        const QJsonObject tls = proxy.value("tls").toObject();
        QCOMPARE(proxy.value("server").toString(), nasty);
        QCOMPARE(tls.value("server_name").toString(), nasty);
        if (protocol == QLatin1String("vless")) {
            QCOMPARE(proxy.value("uuid").toString(), nasty);
            QCOMPARE(tls.value("reality").toObject().value("public_key").toString(), nasty);
            QCOMPARE(tls.value("reality").toObject().value("short_id").toString(), nasty);
            QCOMPARE(
                root.value("route").toObject().value("rule_set").toArray().at(0).toObject().value("url").toString(),
                nasty);
        } else {
            QCOMPARE(proxy.value("password").toString(), nasty);
        }
        QCOMPARE(
            root.value("dns").toObject().value("rules").toArray().at(0).toObject().value("domain_suffix").toArray(),
            QJsonArray{nasty});
        // Non-ASCII text is written as UTF-8, not as \u escapes.
        QVERIFY(text.contains(QByteArray("\xE2\x9C\x93")));
    }

    // The built-in resolvers are DNS-over-HTTPS URLs on an IPv4 literal with path "/dns-query", so
    // that reaching them needs no name resolution; the rule sets come over HTTPS.
    void defaultSettingsHaveTheirForm() {
        const SingboxSettings defaults = SingboxSettings::fromConfig(AppConfig{});
        for (const QString& text : {defaults.adBlockDnsUrl, defaults.plainDnsUrl}) {
            const QUrl url(text);
            QCOMPARE(url.scheme(), QStringLiteral("https"));
            QCOMPARE(url.path(), QStringLiteral("/dns-query"));
            QCOMPARE(QHostAddress(url.host()).protocol(), QAbstractSocket::IPv4Protocol);
        }
        QVERIFY(defaults.adBlockDnsUrl != defaults.plainDnsUrl);
        QCOMPARE(QUrl(defaults.geositeCnRuleSetUrl).scheme(), QStringLiteral("https"));
        QCOMPARE(QUrl(defaults.geoipCnRuleSetUrl).scheme(), QStringLiteral("https"));
        QVERIFY(!defaults.backendDomainSuffix.isEmpty() && !defaults.backendDomainSuffix.startsWith(QLatin1Char('.')));
    }

    // The builders accept empty values and write them as empty strings; refusing them is sing-box's job.
    void writesEmptyValuesAsEmptyStrings() {
        const Json config =
            Json::parse(build(QStringLiteral("hysteria"), false, testSettings(), QString()).toStdString());
        QVERIFY(config["outbounds"][0]["server"] == Json(""));
        QVERIFY(config["outbounds"][0]["password"] == Json(""));
        QVERIFY(config.contains("inbounds") && config.contains("outbounds"));
    }
};

ZELVO_TEST_MAIN(SingboxConfigTest)
#include "test_singbox_config.moc"
