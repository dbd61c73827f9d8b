/*
 * Tests how the provisioning record types read, write and print JSON: the two account records
 * (Hysteria and TUIC), the VLESS record and the OpenVPN record's text form. Each slot builds a
 * record with fromJson from a literal, then checks its fields, the keys toJson writes and their
 * order, and toString. Table-driven slots feed malformed inputs through readFails, which turns an
 * AppError into a true result. Because Json is an ordered_json, keysOf shows the exact member
 * order each writer produces.
 */
#include "backend/services/hysteria/hysteria_user_config.h"
#include "backend/services/openvpn/openvpn_user_config.h"
#include "backend/services/tuic/tuic_user_config.h"
#include "backend/services/vless/vless_user_config.h"
#include "platform/app_error.h"
#include "support/environment.h"

#include <QTest>

using namespace zelvo;
using Json = nlohmann::ordered_json;

namespace {

// Joins the keys in iteration order with commas. For an ordered_json that is insertion order, so
// comparing the result with a literal checks the order toJson writes. An empty object gives an
// empty string.
QString keysOf(const Json& json) {
    QStringList keys;
    for (const auto& [key, value] : json.items()) {
        keys << QString::fromStdString(key);
    }
    return keys.join(QLatin1Char(','));
}

// Reads with both account record types, which share their form.
template <typename Record> void checkAccountRecord(const QString& prefix) {
    // The input holds both server_address and serverAddress, and the checks below expect the
    // snake_case value, so that spelling wins when both are present.
    const Record snake = Record::fromJson(Json::parse("{\"username\":\"demo_windows\",\"password\":\"pw-sentinel\","
                                                      "\"server_address\":\"1.2.3.4\",\"serverAddress\":\"ignored\","
                                                      "\"server_port\":8443,\"message\":\"ok\",\"success\":true}"));
    QCOMPARE(snake.username, QStringLiteral("demo_windows"));
    QCOMPARE(snake.password, QStringLiteral("pw-sentinel"));
    QCOMPARE(snake.serverAddress, QStringLiteral("1.2.3.4"));
    QCOMPARE(snake.serverPort, 8443);
    QCOMPARE(snake.message, std::optional<QString>(QStringLiteral("ok")));
    QCOMPARE(snake.success, std::optional<bool>(true));
    // message and success are written only because they were read. Compare the empty record below,
    // which leaves them out.
    QCOMPARE(keysOf(snake.toJson()), QStringLiteral("username,password,server_address,server_port,message,success"));
    // The account port stays a JSON integer when written. The VLESS port is written back as text.
    QVERIFY(snake.toJson()["server_port"].is_number_integer());
    // The printed form leaves out password, message and success. The prefix is the record's type
    // name.
    QCOMPARE(snake.toString(),
             prefix + QStringLiteral("(username: demo_windows, serverAddress: 1.2.3.4, serverPort: 8443)"));

    // Camel-case keys are read when the snake_case ones are absent.
    const Record camel = Record::fromJson(Json::parse("{\"serverAddress\":\"5.6.7.8\",\"serverPort\":9443}"));
    QCOMPARE(camel.serverAddress, QStringLiteral("5.6.7.8"));
    QCOMPARE(camel.serverPort, 9443);

    // Every member is optional on input: strings default to empty, the port to 443, and message
    // and success stay unset.
    const Record empty = Record::fromJson(Json::object());
    QCOMPARE(empty.username, QString());
    QCOMPARE(empty.serverPort, 443);
    QVERIFY(!empty.message && !empty.success);
    QCOMPARE(keysOf(empty.toJson()), QStringLiteral("username,password,server_address,server_port"));

    // Round trip.
    const Record again = Record::fromJson(snake.toJson());
    // Reading the written form and writing it again yields equal JSON, so no member is lost or
    // renamed on the way.
    QVERIFY(again.toJson() == snake.toJson());
}

// True only when fromJson throws AppError. A successful read returns false. Any other exception
// type escapes and fails the test. The parsed record is discarded.
template <typename Record> bool readFails(const Json& json) {
    try {
        Record::fromJson(json);
    } catch (const AppError&) {
        return true;
    }
    return false;
}

} // namespace

class ProvisioningRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void accountRecordsReadAndWrite() {
        checkAccountRecord<HysteriaUserConfig>(QStringLiteral("HysteriaUserConfig"));
        checkAccountRecord<TuicUserConfig>(QStringLiteral("TuicUserConfig"));
    }

    // Each row either gives one member the wrong JSON type or is not an object at all. A
    // whole-valued float such as 443.0 is rejected too, so the port must be a JSON integer.
    // 99999999999 does not fit an int.
    void wrongTypesFailReading_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("port as text") << QByteArray("{\"server_port\":\"443\"}");
        QTest::newRow("port with a fraction") << QByteArray("{\"server_port\":443.5}");
        QTest::newRow("port written as float") << QByteArray("{\"serverPort\":443.0}");
        QTest::newRow("port beyond int") << QByteArray("{\"server_port\":99999999999}");
        QTest::newRow("username as number") << QByteArray("{\"username\":7}");
        QTest::newRow("password as object") << QByteArray("{\"password\":{}}");
        QTest::newRow("success as text") << QByteArray("{\"success\":\"true\"}");
        QTest::newRow("not an object") << QByteArray("[\"username\"]");
    }
    void wrongTypesFailReading() {
        QFETCH(QByteArray, json);
        const Json parsed = Json::parse(json.toStdString());
        // The same input must fail for both account types, since they share one form.
        QVERIFY(readFails<HysteriaUserConfig>(parsed));
        QVERIFY(readFails<TuicUserConfig>(parsed));
    }

    // The VLESS port is kept as text whatever its JSON type, and portNumber converts it. Missing
    // or null gives "443". Text that is not a whole number, such as "https" or "8443.5", stays as
    // read while portNumber falls back to 443.
    void vlessPortIsTextWhateverItsType_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<int>("portNumber");
        QTest::newRow("number") << QByteArray("{\"port\":8443}") << "8443" << 8443;
        QTest::newRow("text") << QByteArray("{\"port\":\"2053\"}") << "2053" << 2053;
        QTest::newRow("missing") << QByteArray("{}") << "443" << 443;
        QTest::newRow("null") << QByteArray("{\"port\":null}") << "443" << 443;
        QTest::newRow("text that is no number") << QByteArray("{\"port\":\"https\"}") << "https" << 443;
        QTest::newRow("fraction") << QByteArray("{\"port\":8443.5}") << "8443.5" << 443;
    }
    void vlessPortIsTextWhateverItsType() {
        QFETCH(QByteArray, json);
        QFETCH(QString, portText);
        QFETCH(int, portNumber);
        const VlessUserConfig record = VlessUserConfig::fromJson(Json::parse(json.toStdString()));
        QCOMPARE(record.port, portText);
        QCOMPARE(record.portNumber(), portNumber);
    }

    void vlessRecordReadsAndWrites() {
        // The account name arrives as "name" here. success:false is kept as a present false, not
        // as unset.
        const VlessUserConfig record = VlessUserConfig::fromJson(Json::parse(
            "{\"name\":\"demo_windows\",\"port\":8443,"
            "\"public_key\":\"pk\",\"server_ip\":\"9.9.9.9\",\"short_id\":\"ab12\",\"sni\":\"www.example.org\","
            "\"uuid\":\"uuid-sentinel\",\"vless_url\":\"vless://uuid-sentinel@9.9.9.9:8443\",\"success\":false}"));
        QCOMPARE(record.username, QStringLiteral("demo_windows"));
        QCOMPARE(record.publicKey, QStringLiteral("pk"));
        QCOMPARE(record.serverIp, QStringLiteral("9.9.9.9"));
        QCOMPARE(record.shortId, QStringLiteral("ab12"));
        QCOMPARE(record.sni, QStringLiteral("www.example.org"));
        QCOMPARE(record.uuid, QStringLiteral("uuid-sentinel"));
        QCOMPARE(record.success, std::optional<bool>(false));
        // The writer uses "username", not the "name" it read, so reading and writing are not
        // symmetric for that key.
        QCOMPARE(keysOf(record.toJson()),
                 QStringLiteral("username,port,public_key,server_ip,short_id,sni,uuid,vless_url,success"));
        // Read as the number 8443, the port is written as the string "8443".
        QVERIFY(record.toJson()["port"] == Json("8443"));
        QCOMPARE(record.toString(),
                 QStringLiteral("VlessUserConfig(username: demo_windows, serverIp: 9.9.9.9, port: 8443)"));

        // "username" wins over "name".
        QCOMPARE(VlessUserConfig::fromJson(Json::parse("{\"username\":\"a\",\"name\":\"b\"}")).username,
                 QStringLiteral("a"));
        // A number for uuid is rejected, and so is a top-level JSON string.
        QVERIFY(readFails<VlessUserConfig>(Json::parse("{\"uuid\":123}")));
        QVERIFY(readFails<VlessUserConfig>(Json::parse("\"data\"")));
    }

    void openVpnTextFormHidesTheProfile() {
        OpenVpnUserConfig record;
        record.username = QStringLiteral("demo_windows");
        record.password = QStringLiteral("pw-sentinel");
        record.config = QStringLiteral("client\nremote 1.2.3.4 1194\n");
        const QString text = record.toString();
        QCOMPARE(text,
                 QStringLiteral("OpenVpnUserConfig(username: demo_windows, configLength: 27 bytes, isBase64: false)"));
    }
};

// The .moc include after it is needed because the Q_OBJECT class is declared in this .cpp file.
ZELVO_TEST_MAIN(ProvisioningRecordsTest)
#include "test_provisioning_records.moc"
