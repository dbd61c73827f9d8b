// Choice of location, endpoint and protocol on hand-made catalogues: restoring and repairing the
// stored choice, the automatic choice by health score, the OpenVPN address, and the switches.

#include "backend/provider/vpn_provider.h"
#include "banner_recorder.h"
#include "backend/provider/language_provider.h"
#include "backend/utils/tr.h"
#include "main/registry.h"
#include "platform/config.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;

namespace {

// Blocks until the coroutine task finishes via QCoro::waitFor, so these synchronous test slots can
// drive the asynchronous provider and Preferences calls and compare their results directly.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// One sub-server of a test catalogue. An empty `scores` with `group` false means "no group".
struct SubFixture {
    // Id of the location this sub-server is filed under; catalogue() creates that location the
    // first time it sees the id.
    qint64 serverId;
    qint64 id;
    // Catalogue word, copied unchanged to the sub-server and to each of its machines, so case
    // variants such as "HYSTERIA_V2" reach the provider as written.
    QString protocol;
    // One machine per entry, in order, each with that health score; an empty list with group true
    // still yields an empty group.
    QList<qint64> scores;
    bool group = true;
    // Given only to the first machine; every later machine gets "other.example", so a domain
    // lookup that returns this value shows the first machine was read.
    QString domain = QStringLiteral("host.example");
};

} // namespace

// QTest::addColumn and QFETCH need these types registered as metatypes before they can be used as
// data columns.
Q_DECLARE_METATYPE(SubFixture)
Q_DECLARE_METATYPE(zelvo::Protocol)
Q_DECLARE_METATYPE(zelvo::ZelvoVpnConnectionStatus)

namespace {

// Locations are named "S" + id and kept in the given order (tests list them sorted).
QList<Server> catalogue(const QList<SubFixture>& subs, const QList<qint64>& emptyLocations = {}) {
    QList<Server> servers;
    // Linear search by id; on a miss it appends a new location named "S" + id and returns the
    // appended element, so locations appear in order of first mention.
    auto locationFor = [&servers](qint64 id) -> Server& {
        for (Server& server : servers) {
            if (server.id == id) {
                return server;
            }
        }
        Server server;
        server.id = id;
        server.name = QStringLiteral("S%1").arg(id);
        servers.append(server);
        return servers.last();
    };
    for (const SubFixture& fixture : subs) {
        SubServer sub;
        sub.id = fixture.id;
        sub.serverId = fixture.serverId;
        // The "S<location> - <protocol>" form is what expected log lines such as "S10 - vless" and
        // "S20 - hysteria_v2" match against.
        sub.name = QStringLiteral("S%1 - %2").arg(fixture.serverId).arg(fixture.protocol);
        sub.protocol = fixture.protocol;
        if (fixture.group) {
            VpsGroup group;
            int n = 0;
            for (qint64 score : fixture.scores) {
                VpsServer machine;
                // Machines are numbered from 1 per sub-server, e.g. sub 101 with scores {1, 2}
                // gives m101-1 (score 1) and m101-2 (score 2).
                machine.name = QStringLiteral("m%1-%2").arg(fixture.id).arg(++n);
                machine.protocol = fixture.protocol;
                machine.healthScore = score;
                machine.domain = n == 1 ? fixture.domain : QStringLiteral("other.example");
                group.servers.append(machine);
            }
            // Assigned even when scores is empty, which keeps "empty group" distinct from "no
            // group" (vpsGroup left unset when group is false).
            sub.vpsGroup = group;
        }
        locationFor(fixture.serverId).subServers.append(sub);
    }
    // Empty locations are appended after all locations created from sub-servers, so they always
    // come last and have no sub-servers.
    for (qint64 id : emptyLocations) {
        locationFor(id);
    }
    return servers;
}

// Alpha (10): VLESS 101, TUIC 102. Beta (20): Hysteria2 201, VLESS 202. Gamma (30): nothing.
QList<Server> standardCatalogue() {
    // Location order here is 10, 20, 30, so indexes 0, 1, 2 can be renamed directly; sub 101
    // scores 80 while every other sub-server scores 95.
    QList<Server> servers = catalogue(
        {{10, 101, "vless", {80}}, {10, 102, "tuic", {95}}, {20, 201, "hysteria_v2", {95}}, {20, 202, "vless", {95}}},
        {30});
    servers[0].name = QStringLiteral("Alpha");
    servers[1].name = QStringLiteral("Beta");
    servers[2].name = QStringLiteral("Gamma");
    return servers;
}

// Reads the store synchronously; std::nullopt means the key was never written, which the tests use
// to prove that nothing was saved.
std::optional<qint64> storedInt(QLatin1StringView key) {
    return run(Preferences::instance().getInt(QString(key)));
}
std::optional<bool> storedBool(QLatin1StringView key) {
    return run(Preferences::instance().getBool(QString(key)));
}

// True when at least one captured log line contains the text, so expected log lines can be
// prefixes or fragments of the real line.
bool logged(const QString& text) {
    return !zelvo::test::linesContaining({text}).isEmpty();
}

// Data-row marker for "nothing stored"; the catalogues contain no location with this id.
constexpr qint64 kAbsent = -1;

} // namespace

class SelectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // English texts from the packaged table; no backend behind the language list.
        AppConfig settings = config();
        // Points the API at a loopback address for the whole run.
        settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
        setConfig(settings);
        // Fixes the system locale to en_US so the language provider picks English whatever the
        // machine's locale is.
        LanguageProvider::setSystemLocaleSource([]() { return QLocale(QStringLiteral("en_US")); });
        LanguageProvider& language = Registry::instance().languageProvider();
        if (!language.isInitialized()) {
            // The spy is created before waiting so an initialized signal emitted during the wait
            // is not lost; the wait gives up after 15 seconds.
            QSignalSpy done(&language, &LanguageProvider::initialized);
            done.wait(15000);
        }
        // Confirms the table is loaded, since the banner text checked in changeServer is built
        // from this template, e.g. "Beta does not support the TUIC protocol".
        QCOMPARE(zelvo::tr("server_no_protocol_support"),
                 QStringLiteral("{server} does not support the {protocol} protocol"));
    }

    void cleanupTestCase() { Registry::instance().reset(); }

    // Each test row starts from an empty in-memory store, no captured logs and a fresh banner
    // recording, so stored keys and log checks only see what that row did.
    void init() {
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        run(Preferences::instance().clear());
        zelvo::test::clearCapturedLogs();
        m_banners.install();
    }

    void cleanup() { zelvo::test::BannerRecorder::uninstall(); }

    void loadSelectedServer_data() {
        // The stored* columns seed the store before loading; the other columns are the expected
        // selection afterwards.
        QTest::addColumn<qint64>("storedServer");
        QTest::addColumn<qint64>("storedSub");
        QTest::addColumn<QString>("storedProtocol");
        QTest::addColumn<qint64>("server");
        QTest::addColumn<qint64>("sub");
        QTest::addColumn<bool>("autoMode");
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<QString>("logLine");

        // Nothing stored: server and sub-server stay 0, automatic mode is switched on and the
        // protocol falls back to VLESS.
        QTest::newRow("empty store: automatic mode, VLESS")
            << kAbsent << kAbsent << QString() << qint64(0) << qint64(0) << true << Protocol::vless
            << "No server selected - enabling Auto mode by default";
        QTest::newRow("stored TUIC is restored")
            << qint64(10) << qint64(102) << "Protocol.tuic" << qint64(10) << qint64(102) << false << Protocol::tuic
            << "Loaded Protocol: Protocol.tuic";
        // A stored word that matches no known protocol leaves the VLESS default, and the log
        // reports the protocol actually used.
        QTest::newRow("unrecognised protocol keeps VLESS")
            << qint64(10) << qint64(101) << "Protocol.wireguard" << qint64(10) << qint64(101) << false
            << Protocol::vless << "Loaded Protocol: Protocol.vless";
        // Sub-server 102 is TUIC but VLESS is stored, so Alpha's VLESS sub-server 101 replaces it.
        QTest::newRow("sub-server of another protocol is corrected")
            << qint64(10) << qint64(102) << "Protocol.vless" << qint64(10) << qint64(101) << false << Protocol::vless
            << "Auto-corrected sub-server to S10 - vless (ID: 101) for protocol vless";
        // Id 999 does not exist under Beta, so Beta's first Hysteria2 sub-server 201 is chosen;
        // the stored word "Protocol.hysteria" is logged under the catalogue word hysteria_v2.
        QTest::newRow("stale sub-server id is corrected")
            << qint64(20) << qint64(999) << "Protocol.hysteria" << qint64(20) << qint64(201) << false
            << Protocol::hysteria << "Auto-corrected sub-server";
        // Location 99 is not in the catalogue, so the search runs over the catalogue and the first
        // location offering VLESS, Alpha with 101, wins.
        QTest::newRow("location gone: first location offering the protocol")
            << qint64(99) << qint64(5) << "Protocol.vless" << qint64(10) << qint64(101) << false << Protocol::vless
            << "Saved server ID 99 not found in server list, finding compatible server...";
        QTest::newRow("location without the protocol: another location")
            << qint64(10) << qint64(101) << "Protocol.hysteria" << qint64(20) << qint64(201) << false
            << Protocol::hysteria << "Saved server Alpha does not support hysteria_v2, finding compatible server...";
        // No location offers OpenVPN, so the stored 10 / 101 stay in place rather than being
        // cleared.
        QTest::newRow("nobody offers the protocol: selection kept")
            << qint64(10) << qint64(101) << "Protocol.openvpn" << qint64(10) << qint64(101) << false
            << Protocol::openvpn << "No server found supporting protocol openvpn";
        // With the automatic protocol the stored ids 99 / 5 are kept although neither exists in
        // the catalogue.
        QTest::newRow("automatic protocol is not validated")
            << qint64(99) << qint64(5) << "Protocol.auto" << qint64(99) << qint64(5) << false << Protocol::automatic
            << "Loaded Server ID: 99, Sub-Server ID: 5";
    }

    void loadSelectedServer() {
        QFETCH(qint64, storedServer);
        QFETCH(qint64, storedSub);
        QFETCH(QString, storedProtocol);
        Preferences& prefs = Preferences::instance();
        // Only seeded rows write the ids and an explicit false for automatic mode; the empty-store
        // row leaves every key absent.
        if (storedServer != kAbsent) {
            run(prefs.setInt(QString(prefkey::selectedServerId), storedServer));
            run(prefs.setInt(QString(prefkey::selectedSubServerId), storedSub));
            run(prefs.setBool(QString(prefkey::isAutoMode), false));
        }
        if (!storedProtocol.isEmpty()) {
            run(prefs.setString(QString(prefkey::selectedProtocol), storedProtocol));
        }

        VpnProvider provider;
        provider.servers = standardCatalogue();
        // Spy attached before loading so every changed emission during the load is counted.
        QSignalSpy changed(&provider, &VpnProvider::changed);
        run(provider.loadSelectedServer());

        QFETCH(qint64, server);
        QFETCH(qint64, sub);
        QFETCH(bool, autoMode);
        QFETCH(Protocol, protocol);
        QFETCH(QString, logLine);
        QCOMPARE(provider.selectedServerIndex, server);
        QCOMPARE(provider.selectedSubServerId, sub);
        QCOMPARE(provider.isAutoMode, autoMode);
        QCOMPARE(provider.selectedProtocol, protocol);
        QVERIFY2(logged(logLine), qPrintable(logLine));
        QVERIFY(changed.count() >= 1);
        // What is in memory is also what the store holds once the background writes are done.
        QCOMPARE(storedBool(prefkey::isAutoMode), std::optional<bool>(autoMode));
        // QTRY_COMPARE polls until the values match or it times out, because these writes finish
        // in the background after loadSelectedServer returns.
        if (storedServer != kAbsent) {
            QTRY_COMPARE(storedInt(prefkey::selectedServerId), std::optional<qint64>(server));
            QTRY_COMPARE(storedInt(prefkey::selectedSubServerId), std::optional<qint64>(sub));
        }
    }

    // With no catalogue loaded nothing can be checked, so the stored 99 / 5 come back unchanged,
    // and automatic mode is off although its key was never written.
    void loadWithoutCatalogueKeepsStoredChoice() {
        run(Preferences::instance().setInt(QString(prefkey::selectedServerId), 99));
        run(Preferences::instance().setInt(QString(prefkey::selectedSubServerId), 5));
        VpnProvider provider;
        run(provider.loadSelectedServer());
        QCOMPARE(provider.selectedServerIndex, qint64(99));
        QCOMPARE(provider.selectedSubServerId, qint64(5));
        QCOMPARE(provider.isAutoMode, false);
    }

    void selectRandomServer_data() {
        QTest::addColumn<QList<SubFixture>>("subs");
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<qint64>("server");
        QTest::addColumn<qint64>("sub");
        QTest::addColumn<QString>("logLine");

        // Sub 12 has machines 10 and 95 and is reported with 95; it ties with sub 21 at 95 and
        // wins because it comes earlier in the catalogue.
        QTest::newRow("80, 95, 95: the first 95")
            << QList<SubFixture>{{1, 11, "vless", {80}}, {1, 12, "vless", {10, 95}}, {2, 21, "vless", {95}}}
            << Protocol::vless << qint64(1) << qint64(12)
            << "Auto mode: Selected fastest server S1 - S1 - vless (vless) with health score 95";
        // Negative scores are reported as 0, so sub 11 (-5) and sub 21 (-1, -3) tie at 0 and the
        // earlier candidate, 11, wins.
        QTest::newRow("all below zero: the first candidate with 0")
            << QList<SubFixture>{{1, 11, "vless", {-5}}, {2, 21, "vless", {-1, -3}}} << Protocol::vless << qint64(1)
            << qint64(11) << "with health score 0";
        // Sub 11 with no group and sub 12 with an empty group both count as 0, so sub 21 with
        // score 1 is chosen.
        QTest::newRow("no group and empty group score 0")
            << QList<SubFixture>{{1, 11, "vless", {}, false}, {1, 12, "vless", {}}, {2, 21, "vless", {1}}}
            << Protocol::vless << qint64(2) << qint64(21) << "with health score 1";
        QTest::newRow("other protocols are not candidates")
            << QList<SubFixture>{{1, 11, "tuic", {99}}, {2, 21, "vless", {5}}} << Protocol::vless << qint64(2)
            << qint64(21) << "with health score 5";
        // The automatic protocol makes every sub-server a candidate, so the Hysteria2 sub 22 with
        // 41 beats the TUIC sub 11 with 40.
        QTest::newRow("automatic protocol: every sub-server")
            << QList<SubFixture>{{1, 11, "tuic", {40}}, {2, 21, "vless", {5}}, {2, 22, "hysteria_v2", {41}}}
            << Protocol::automatic << qint64(2) << qint64(22) << "with health score 41";
        // The catalogue word is matched regardless of case, so "HYSTERIA_V2" still counts as
        // Hysteria2.
        QTest::newRow("catalogue word in another case")
            << QList<SubFixture>{{1, 11, "HYSTERIA_V2", {7}}} << Protocol::hysteria << qint64(1) << qint64(11)
            << "with health score 7";
        // The only sub-server is TUIC, so with OpenVPN there is no candidate and the selection
        // stays at 0 / 0.
        QTest::newRow("no candidate: nothing chosen")
            << QList<SubFixture>{{1, 11, "tuic", {99}}} << Protocol::openvpn << qint64(0) << qint64(0)
            << "No servers available for protocol: Protocol.openvpn";
        QTest::newRow("empty catalogue") << QList<SubFixture>{} << Protocol::vless << qint64(0) << qint64(0)
                                         << "No servers available for auto selection";
    }

    void selectRandomServer() {
        QFETCH(QList<SubFixture>, subs);
        QFETCH(Protocol, protocol);
        VpnProvider provider;
        provider.servers = catalogue(subs);
        provider.selectedProtocol = protocol;
        // Automatic mode is set beforehand; the stored-key checks below confirm the choice leaves
        // it on.
        provider.isAutoMode = true;
        run(provider._selectRandomServer());

        QFETCH(qint64, server);
        QFETCH(qint64, sub);
        QFETCH(QString, logLine);
        QCOMPARE(provider.selectedServerIndex, server);
        QCOMPARE(provider.selectedSubServerId, sub);
        QVERIFY2(logged(logLine), qPrintable(logLine));
        // Compared without polling because the choice is stored before the operation completes;
        // when nothing was chosen, no server id is written at all.
        if (server != 0) {
            // Saved before the operation completes, automatic mode untouched.
            QCOMPARE(storedInt(prefkey::selectedServerId), std::optional<qint64>(server));
            QCOMPARE(storedInt(prefkey::selectedSubServerId), std::optional<qint64>(sub));
            QCOMPARE(storedBool(prefkey::isAutoMode), std::optional<bool>(true));
        } else {
            QCOMPARE(storedInt(prefkey::selectedServerId), std::nullopt);
        }
    }

    void requiredServerDomain_data() {
        QTest::addColumn<qint64>("server");
        QTest::addColumn<qint64>("sub");
        QTest::addColumn<Protocol>("protocol");
        // An empty domain in a row means getRequiredServerDomain is expected to return
        // std::nullopt.
        QTest::addColumn<QString>("domain"); // empty: none
        QTest::addColumn<QString>("logLine");

        QTest::newRow("selected sub-server: first machine's domain")
            << qint64(10) << qint64(101) << Protocol::openvpn << "a1.example"
            << "Domain: a1.example";
        // Sub 102 has a group with no machines, which is logged as an error and yields no domain.
        QTest::newRow("group without machines is an error")
            << qint64(10) << qint64(102) << Protocol::openvpn << QString() << "Error getting server domain: ";
        // Sub 103 has no group at all, which is not an error: the domain is logged as null.
        QTest::newRow("no group: none") << qint64(10) << qint64(103) << Protocol::openvpn << QString()
                                        << "Domain: null";
        QTest::newRow("unknown sub-server") << qint64(10) << qint64(999) << Protocol::openvpn << QString()
                                            << "Error getting server domain: Sub-server not found";
        // An unknown location logs every catalogue entry as "ID:<id> <name>", here S10 and the
        // empty S20.
        QTest::newRow("unknown location lists the catalogue")
            << qint64(99) << qint64(0) << Protocol::openvpn << QString() << "Available servers: ID:10 S10, ID:20 S20";
        // Sub-server id 0 means none is chosen, so the first OpenVPN sub-server of location 10,
        // sub 101, supplies a1.example.
        QTest::newRow("no sub-server chosen: first offering the protocol")
            << qint64(10) << qint64(0) << Protocol::openvpn << "a1.example"
            << "Found matching sub-server: S10 - openvpn";
        // Location 10 offers no Hysteria2, so the lookup falls back to its first sub-server, 101,
        // and still returns a1.example.
        QTest::newRow("no sub-server chosen, protocol not offered: first sub-server")
            << qint64(10) << qint64(0) << Protocol::hysteria << "a1.example"
            << "No sub-server found with protocol hysteria_v2, using first available";
        QTest::newRow("no sub-server chosen, automatic protocol: first sub-server")
            << qint64(10) << qint64(0) << Protocol::automatic << "a1.example"
            << "Auto mode: using first available sub-server: S10 - openvpn";
        // Location 20 exists but has no sub-servers, so there is no domain.
        QTest::newRow("location without sub-servers")
            << qint64(20) << qint64(0) << Protocol::openvpn << QString() << "No sub-servers available for this server";
    }

    void requiredServerDomain() {
        QFETCH(qint64, server);
        QFETCH(qint64, sub);
        QFETCH(Protocol, protocol);
        VpnProvider provider;
        // Location 10 holds OpenVPN sub 101 (machines a1.example and other.example), TUIC sub 102
        // with an empty group and OpenVPN sub 103 without a group; location 20 is empty.
        provider.servers = catalogue(
            {{10, 101, "openvpn", {1, 2}, true, "a1.example"}, {10, 102, "tuic", {}}, {10, 103, "openvpn", {}, false}},
            {20});
        provider.selectedServerIndex = server;
        provider.selectedSubServerId = sub;
        provider.selectedProtocol = protocol;

        QFETCH(QString, domain);
        QFETCH(QString, logLine);
        const std::optional<QString> answer = provider.getRequiredServerDomain();
        QCOMPARE(answer, domain.isEmpty() ? std::nullopt : std::optional<QString>(domain));
        QVERIFY2(logged(logLine), qPrintable(logLine));
    }

    void changeServer_data() {
        // This column is written to provider.isOnTrial; the false row expects the change to be
        // blocked.
        QTest::addColumn<bool>("premium");
        QTest::addColumn<ZelvoVpnConnectionStatus>("status");
        QTest::addColumn<qint64>("target");
        QTest::addColumn<Protocol>("protocol");
        QTest::addColumn<qint64>("server");
        QTest::addColumn<qint64>("sub");
        QTest::addColumn<bool>("autoMode");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("banner");
        QTest::addColumn<QString>("logLine");

        using S = ZelvoVpnConnectionStatus;
        // Starting point of every row: Alpha / 101 in automatic mode.
        QTest::newRow("free user is blocked")
            << false << S::disconnected << qint64(20) << Protocol::vless << qint64(10) << qint64(101) << true << false
            << false << "User is free - server change blocked";
        // Beta has no TUIC sub-server, so a warning banner is shown and the selection, automatic
        // mode and connected status stay as they were.
        QTest::newRow("location without the protocol: banner, nothing changes")
            << true << S::connected << qint64(20) << Protocol::tuic << qint64(10) << qint64(101) << true << false
            << true << "Error: Server Beta does not support tuic protocol";
        QTest::newRow("same selection while connected: nothing")
            << true << S::connected << qint64(10) << Protocol::vless << qint64(10) << qint64(101) << true << false
            << false << "Already connected to this server, no action needed";
        // The same selection while disconnected still leaves automatic mode, stores the choice and
        // starts a connect attempt.
        QTest::newRow("same selection while disconnected: saved and connects")
            << true << S::disconnected << qint64(10) << Protocol::vless << qint64(10) << qint64(101) << false << true
            << false << "Already on this server";
        QTest::newRow("other location: its first sub-server of the protocol")
            << true << S::disconnected << qint64(20) << Protocol::hysteria << qint64(20) << qint64(201) << false << true
            << false << "Auto-selecting sub-server with protocol: hysteria_v2";
        // Location 77 is not in the catalogue; the id is kept while the sub-server comes from
        // Alpha's TUIC entry 102, and the log still shows sub-ID 0 at that point.
        QTest::newRow("unknown id borrows the first location's sub-server")
            << true << S::disconnected << qint64(77) << Protocol::tuic << qint64(77) << qint64(102) << false << true
            << false << "Changing server to ID: 77, sub-ID: 0";
        // The automatic protocol takes Beta's first sub-server, 201, whatever its protocol.
        QTest::newRow("automatic protocol takes the first sub-server")
            << true << S::disconnected << qint64(20) << Protocol::automatic << qint64(20) << qint64(201) << false
            << true << false << "Auto mode: using first available sub-server: S20 - hysteria_v2";
    }

    void changeServer() {
        QFETCH(bool, premium);
        QFETCH(ZelvoVpnConnectionStatus, status);
        QFETCH(qint64, target);
        QFETCH(Protocol, protocol);
        VpnProvider provider;
        // Machines without a domain: a connect attempt stops at the address check and starts nothing.
        provider.servers = standardCatalogue();
        // Every sub-server in the standard catalogue has a group with one machine, so first()
        // always exists; clearing its domain makes any connect attempt log the domain error, which
        // is how the "connects" column is observed.
        for (Server& server : provider.servers) {
            for (SubServer& sub : server.subServers) {
                sub.vpsGroup->servers.first().domain.clear();
            }
        }
        provider.isOnTrial = premium;
        provider.status = status;
        provider.selectedProtocol = protocol;
        provider.selectedServerIndex = 10;
        provider.selectedSubServerId = 101;
        provider.isAutoMode = true;
        run(provider.changeServer(target));

        QFETCH(qint64, server);
        QFETCH(qint64, sub);
        QFETCH(bool, autoMode);
        QFETCH(bool, connects);
        QFETCH(bool, banner);
        QFETCH(QString, logLine);
        QVERIFY2(logged(logLine), qPrintable(logLine));
        QCOMPARE(provider.selectedServerIndex, server);
        QCOMPARE(provider.selectedSubServerId, sub);
        QCOMPARE(provider.isAutoMode, autoMode);
        // The status never changes in any row, because a connect attempt stops before starting
        // anything.
        QCOMPARE(provider.status, status);
        QCOMPARE(logged(QStringLiteral("Error: No valid domain found for selected server")), connects);
        if (banner) {
            // Polled because the banner may arrive after changeServer returns; its text comes from
            // the translated template checked in initTestCase.
            QTRY_COMPARE(m_banners.shown.size(), 1);
            const Banner expected{BannerIcon::Warning, QStringLiteral("Protocol Not Supported"),
                                  QStringLiteral("Beta does not support the TUIC protocol"), bannercolor::orange};
            QCOMPARE(m_banners.shown.first(), expected);
        } else {
            QCOMPARE(m_banners.shown.size(), 0);
        }
        // A row that connects stores the new ids with automatic mode off; every other row leaves
        // the store as empty as init made it.
        if (connects) {
            QCOMPARE(storedInt(prefkey::selectedServerId), std::optional<qint64>(server));
            QCOMPARE(storedInt(prefkey::selectedSubServerId), std::optional<qint64>(sub));
            QCOMPARE(storedBool(prefkey::isAutoMode), std::optional<bool>(false));
        } else {
            QCOMPARE(storedInt(prefkey::selectedServerId), std::nullopt);
        }
    }

    void changeProtocol_data() {
        QTest::addColumn<Protocol>("protocol");
        // 0 in both columns means the selection is cleared and both stored ids are removed.
        QTest::addColumn<qint64>("server"); // 0: cleared
        QTest::addColumn<qint64>("sub");

        QTest::newRow("TUIC: first location offering it") << Protocol::tuic << qint64(10) << qint64(102);
        // Location 5 and Alpha offer no Hysteria2, so Beta's sub-server 201 is the first match.
        QTest::newRow("Hysteria2: skips locations without it") << Protocol::hysteria << qint64(20) << qint64(201);
        QTest::newRow("automatic: first sub-server of the first location with any")
            << Protocol::automatic << qint64(10) << qint64(101);
        QTest::newRow("nobody serves OpenVPN: selection cleared") << Protocol::openvpn << qint64(0) << qint64(0);
    }

    void changeProtocol() {
        QFETCH(Protocol, protocol);
        QFETCH(qint64, server);
        QFETCH(qint64, sub);
        Preferences& prefs = Preferences::instance();
        // The stored 20 / 202 show whether the protocol change overwrites or removes the saved
        // ids.
        run(prefs.setInt(QString(prefkey::selectedServerId), 20));
        run(prefs.setInt(QString(prefkey::selectedSubServerId), 202));
        VpnProvider provider;
        provider.servers = standardCatalogue();
        // Location 5 has no sub-servers and sits before Alpha, so every row checks that a location
        // with nothing to offer is skipped.
        provider.servers.prepend(Server{}); // a location without sub-servers comes first
        provider.servers.first().id = 5;
        provider.selectedServerIndex = 20;
        provider.selectedSubServerId = 202;
        provider.isAutoMode = true;
        QSignalSpy changed(&provider, &VpnProvider::changed);
        run(provider.changeProtocol(protocol));

        QCOMPARE(provider.selectedProtocol, protocol);
        QCOMPARE(provider.selectedServerIndex, server);
        QCOMPARE(provider.selectedSubServerId, sub);
        // Automatic mode stays on in memory, and the isAutoMode key checked below is never written
        // by changeProtocol.
        QCOMPARE(provider.isAutoMode, true);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(run(prefs.getString(QString(prefkey::selectedProtocol))),
                 std::optional<QString>(protocolToText(protocol)));
        QCOMPARE(storedBool(prefkey::isAutoMode), std::nullopt);
        // An id of 0 maps to an absent key, so the OpenVPN row checks that both stored ids were
        // removed rather than set to 0.
        const std::optional<qint64> expectServer = server == 0 ? std::nullopt : std::optional<qint64>(server);
        const std::optional<qint64> expectSub = sub == 0 ? std::nullopt : std::optional<qint64>(sub);
        QCOMPARE(storedInt(prefkey::selectedServerId), expectServer);
        QCOMPARE(storedInt(prefkey::selectedSubServerId), expectSub);

        // Choosing the same protocol again changes nothing.
        run(provider.changeProtocol(protocol));
        QCOMPARE(changed.count(), 1);
    }

    void autoModeAndSelectedServer() {
        VpnProvider provider;
        provider.servers = standardCatalogue();
        // selectedServerIndex is compared with location ids: 20 finds Beta although Beta sits at
        // list position 1.
        provider.selectedServerIndex = 20;
        provider.selectedSubServerId = 201;
        QCOMPARE(provider.getSelectedServer()->name, QStringLiteral("Beta"));
        provider.selectedServerIndex = 99;
        // An id missing from the catalogue yields a null server and logs the miss.
        QVERIFY(!provider.getSelectedServer());
        QVERIFY(logged(QStringLiteral("Selected server not found: ")));

        provider.selectedServerIndex = 20;
        QSignalSpy changed(&provider, &VpnProvider::changed);
        // selectAutoMode emits changed once; afterwards getSelectedServer returns null even though
        // the index was set back to 20.
        provider.selectAutoMode();
        QCOMPARE(changed.count(), 1);
        QVERIFY(!provider.getSelectedServer());
        QTRY_COMPARE(storedBool(prefkey::isAutoMode), std::optional<bool>(true));
        // The store was empty after init, so this 20 was written by selectAutoMode from the
        // current index, together with automatic mode.
        QCOMPARE(storedInt(prefkey::selectedServerId), std::optional<qint64>(20));
    }

private:
    // Collects the banners shown during a row; installed in init and uninstalled in cleanup so
    // each row starts with an empty list.
    zelvo::test::BannerRecorder m_banners;
};

ZELVO_TEST_MAIN(SelectionTest)
#include "test_selection.moc"
