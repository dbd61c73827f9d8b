// Catalogue records: strict JSON types, defaults, the converted sub-server name, round trips.
#include "backend/models/server.h"
#include "platform/app_error.h"
#include "sample_catalog.h"
#include "support/environment.h"

#include <QTest>

using namespace zelvo;

namespace {

// One location with one sub-server, one machine in its group and one fallback machine.
OrderedJson minimalAnswer() {
    // The fallback machine gives only four members, so its other fields show the defaults that
    // readsEveryField checks.
    return OrderedJson::parse(R"json({
      "status": true,
      "servers": [{
        "id": 1, "image": "", "name": "Frankfurt", "type": "free", "status": true,
        "platforms": {"android": true, "ios": false, "macos": false, "windows": true},
        "created_at": "2025-01-15T09:30:00.000000Z",
        "sub_servers": [{
          "id": 10, "server_id": 1, "name": "Frankfurt - vless", "status": true, "type": "premium",
          "protocol": "vless", "protocol_name": "VLESS",
          "vps_group": {"id": 5, "name": "fra", "servers": [{
            "id": 100, "name": "fra-1", "ip_address": "198.18.0.1", "domain": "fra-1.nodes.zelvo.test",
            "port": 443, "status": true, "protocol": "vless", "protocol_name": "VLESS",
            "cpu_usage": 12.5, "ram_usage": 40, "disk_usage": 3, "total_mbit_per_s": 812.25,
            "health_score": 87, "bandwidth": 1000, "bandwidth_limit_per_second": 2000,
            "ram_limit": 8192, "cpu_limit": 4, "disk_limit": 160, "role": "primary",
            "priority": 2, "created_at": "2025-01-15T09:30:00.000000Z"}]},
          "fallback_servers": [{"id": 101, "ip_address": "198.18.0.2", "protocol": "vless", "role": "fallback"}]
        }]
      }]
    })json");
}

} // namespace

class ServerRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void readsEveryField() {
        const ServersResponse response = ServersResponse::fromJson(minimalAnswer());
        QVERIFY(response.status);
        QCOMPARE(response.servers.size(), 1);
        const Server& server = response.servers.first();
        QCOMPARE(server.name, QStringLiteral("Frankfurt"));
        // Platforms is optional; here it is present, with per-platform flags read as given.
        QVERIFY(server.platforms && server.platforms->windows && !server.platforms->ios);
        const SubServer& sub = server.subServers.first();
        QCOMPARE(sub.type, QStringLiteral("premium"));
        QVERIFY(sub.vpsGroup.has_value());
        const VpsServer& machine = sub.vpsGroup->servers.first();
        QCOMPARE(machine.healthScore, 87);
        QCOMPARE(machine.cpuUsage, 12.5);
        QCOMPARE(machine.ramUsage, 40.0); // an integer is accepted for a usage number
        QCOMPARE(machine.role, QStringLiteral("primary"));
        QCOMPARE(machine.priority, std::optional<qint64>(2));
        const VpsServer& fallback = sub.fallbackServers.first();
        QCOMPARE(fallback.ipAddress, QStringLiteral("198.18.0.2"));
        // The missing health_score reads as 0. The missing priority and created_at stay empty
        // optionals rather than zero or now.
        QCOMPARE(fallback.healthScore, 0);
        QVERIFY(!fallback.priority && !fallback.createdAt);
    }

    void defaultsForMissingAndNull() {
        // Null counts as missing: a null name reads as empty and a null vps_group as no group. The
        // type defaults to "free".
        const SubServer sub = SubServer::fromJson(OrderedJson::parse(R"({"name": null, "vps_group": null})"));
        QCOMPARE(sub.type, QStringLiteral("free"));
        QCOMPARE(sub.name, QString());
        QVERIFY(!sub.vpsGroup);
        QVERIFY(sub.fallbackServers.isEmpty());
        // An empty object is accepted for a server and gives defaults throughout, and an answer
        // without a servers list gives an empty list.
        const Server server = Server::fromJson(OrderedJson::object());
        QCOMPARE(server.id, 0);
        QVERIFY(!server.platforms && !server.createdAt && server.subServers.isEmpty());
        QVERIFY(ServersResponse::fromJson(OrderedJson::parse(R"({"status": true})")).servers.isEmpty());
    }

    void subServerNameIsConvertedAndTrimmed_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("expected");
        // Leading and trailing whitespace, including the tab, is trimmed while inner spaces stay.
        // A number or boolean name is converted to text instead of refused.
        QTest::newRow("spaces around, inside kept") << QByteArray("\"  New York - vless \\t\"") << "New York - vless";
        QTest::newRow("integer") << QByteArray("7") << "7";
        QTest::newRow("boolean") << QByteArray("true") << "true";
    }

    void subServerNameIsConvertedAndTrimmed() {
        QFETCH(QByteArray, name);
        QFETCH(QString, expected);
        // Each row's raw JSON text is spliced in as the value of name.
        const OrderedJson json = OrderedJson::parse("{\"name\": " + name.toStdString() + "}");
        QCOMPARE(SubServer::fromJson(json).name, expected);
    }

    // A wrong JSON type anywhere fails the whole answer.
    void wrongTypesFailTheWholeAnswer_data() {
        // Each pointer addresses one member of minimalAnswer, so every row changes exactly one
        // value and leaves the rest valid.
        QTest::addColumn<QString>("pointer"); // JSON pointer into minimalAnswer()
        QTest::addColumn<QByteArray>("value");
        const QString machine = "/servers/0/sub_servers/0/vps_group/servers/0";
        QTest::newRow("health_score 87.5") << machine + "/health_score" << QByteArray("87.5");
        // 87.0 is refused like 87.5, since integer members need a JSON integer.
        QTest::newRow("health_score 87.0") << machine + "/health_score" << QByteArray("87.0");
        QTest::newRow("health_score text") << machine + "/health_score" << QByteArray("\"87\"");
        QTest::newRow("port fraction") << machine + "/port" << QByteArray("443.5");
        QTest::newRow("priority fraction") << machine + "/priority" << QByteArray("1.5");
        QTest::newRow("cpu_usage text") << machine + "/cpu_usage" << QByteArray("\"12\"");
        QTest::newRow("machine status text") << machine + "/status" << QByteArray("\"true\"");
        QTest::newRow("ip_address number") << machine + "/ip_address" << QByteArray("19818001");
        // The pointer may replace a whole machine object with a string; that also fails.
        QTest::newRow("machine not an object") << machine << QByteArray("\"fra-1\"");
        QTest::newRow("fallback health fraction")
            << "/servers/0/sub_servers/0/fallback_servers/0/health_score" << QByteArray("50.5");
        QTest::newRow("vps_group not an object") << "/servers/0/sub_servers/0/vps_group" << QByteArray("[]");
        QTest::newRow("sub-server id text") << "/servers/0/sub_servers/0/id" << QByteArray("\"10\"");
        QTest::newRow("sub-server type number") << "/servers/0/sub_servers/0/type" << QByteArray("1");
        QTest::newRow("sub_servers not a list") << "/servers/0/sub_servers" << QByteArray("{}");
        QTest::newRow("server name number") << "/servers/0/name" << QByteArray("5");
        QTest::newRow("platforms flag text") << "/servers/0/platforms/windows" << QByteArray("\"yes\"");
        QTest::newRow("servers not a list") << "/servers" << QByteArray("{}");
        QTest::newRow("status text") << "/status" << QByteArray("\"true\"");
    }

    void wrongTypesFailTheWholeAnswer() {
        QFETCH(QString, pointer);
        QFETCH(QByteArray, value);
        OrderedJson answer = minimalAnswer();
        // Assigning through the JSON pointer overwrites the value at that path in place.
        answer[OrderedJson::json_pointer(pointer.toStdString())] = OrderedJson::parse(value.toStdString());
        try {
            ServersResponse::fromJson(answer);
            QFAIL("the answer should not parse");
        } catch (const AppError& e) {
            // A type error at any depth surfaces as one AppError from the top-level call, with a
            // message starting "TypeError: ".
            QVERIFY2(e.message().startsWith(QStringLiteral("TypeError: ")), qPrintable(e.message()));
        }
    }

    void roundTripsTheSampleCatalogue() {
        // The default catalogue shape yields the 14 locations with 4 sub-servers each asserted
        // below.
        const QByteArray text = demo::buildCatalog(demo::CatalogShape{});
        const ServersResponse parsed = ServersResponse::fromJson(OrderedJson::parse(text.toStdString()));
        QCOMPARE(parsed.servers.size(), 14);
        for (const Server& server : parsed.servers) {
            QCOMPARE(server.subServers.size(), 4);
        }
        const OrderedJson written = parsed.toJson();
        // Reading the written JSON and writing it again must give identical text, so writing is
        // stable over a round trip.
        QCOMPARE(ServersResponse::fromJson(written).toJson().dump(), written.dump());
        // Integers stay integers and fractions stay fractions when written back.
        const OrderedJson& machine = written["servers"][0]["sub_servers"][0]["vps_group"]["servers"][0];
        // Integer and real members keep their JSON number kinds when written back.
        QVERIFY(machine["health_score"].is_number_integer());
        QVERIFY(machine["cpu_usage"].is_number_float());
    }
};

ZELVO_TEST_MAIN(ServerRecordsTest)
#include "test_server_records.moc"
