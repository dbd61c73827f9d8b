// The proxy connect and disconnect sequences end to end: the controller, the real provisioning
// services against the fake backend, the real sing-box supervisor and the sing-box stand-in as a
// child process (its local proxy carries the traffic check). Runs at a quarter of real time.

#include "backend/provider/vpn_provider.h"
#include "backend/vpn/singbox/connectivity_check.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "backend/vpn/singbox/singbox_fixtures.h"
#include "banner_recorder.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/paths.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "support/environment.h"
#include "support/process_isolation.h"
#include "support/fake_backend.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;
using namespace std::chrono_literals;

namespace {

// Factor handed to setTimeScale in init; the timing checks scale the real limits by it. For
// example, the 15000 ms account-call limit must fall between 3375 ms (15000 × 0.25 × 0.9) and 5250
// ms (3750 + 1500).
constexpr double kScale = 0.25;

// Blocks until the coroutine finishes, so the test slots can stay ordinary synchronous functions.
// It takes an rvalue, so a task kept in a variable must be handed over with std::move, as the
// connect-interruption tests do.
template <typename T> T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

// The number n sets id, name, address and domain together, so assertions can name a machine by
// 198.18.0.n. For example, machine(4, "hysteria2", "PRIMARY") is 198.18.0.4. Every machine gets
// the same health score, so the score never separates candidates. Fallback entries in the tests
// pass an empty role.
VpsServer machine(int n, const QString& protocol, const QString& role = QStringLiteral("primary")) {
    VpsServer m;
    m.id = n;
    m.name = QStringLiteral("node-%1").arg(n);
    m.ipAddress = QStringLiteral("198.18.0.%1").arg(n);
    m.domain = QStringLiteral("node-%1.nodes.zelvo.test").arg(n);
    m.protocol = protocol;
    m.role = role;
    m.healthScore = 50;
    return m;
}

// One location (id 1) with one sub-server (id 11).
QList<Server> catalogue(const QString& subName, const QString& subProtocol, const QList<VpsServer>& machines,
                        const QList<VpsServer>& fallbacks = {}) {
    // The ids 1 and 11 are the ones init selects (selectedServerIndex 1, selectedSubServerId 11),
    // so a catalogue built here is already the current choice.
    SubServer sub;
    sub.id = 11;
    sub.serverId = 1;
    sub.name = subName;
    sub.protocol = subProtocol;
    VpsGroup group;
    group.name = QStringLiteral("group");
    group.servers = machines;
    sub.vpsGroup = group;
    sub.fallbackServers = fallbacks;
    Server server;
    server.id = 1;
    server.name = QStringLiteral("Testland");
    server.subServers = {sub};
    return {server};
}

// Events in the order they happened: log lines and listener notifications ("<changed>").
QStringList g_events;
// Started once in initTestCase. Each observed line is stamped with its elapsed milliseconds, so
// the difference between two lines measures a wait.
QElapsedTimer g_clock;
// Parallel to g_events but with timestamps. timeOf searches it; the "<changed>" markers are not in
// it.
QList<QPair<qint64, QString>> g_timedLines;
// When a log line contains the key, the environment variable is set (value) or removed (empty).
QString g_switchOn;
// Name of the environment variable that observe changes when the key line appears.
QByteArray g_switchVariable;
// Empty means observe removes the variable instead of setting it.
QByteArray g_switchValue;
// Set in init and cleared in cleanup before the provider is destroyed, so observe never reads a
// provider that is gone.
VpnProvider* g_provider = nullptr;
// Provider status at the moment the switch fired. It is nullopt when no provider was set, and it
// is reset in init.
std::optional<ZelvoVpnConnectionStatus> g_statusAtSwitch;

// Installed as the log observer for the whole run. The switch is cleared after it fires, so only
// the first matching line changes the environment. This lets a test make the first machine's
// engine fail and the next one behave. In failedMachineIsSkippedForTheNext, for example, the
// variable is removed when "Attempting connection with server 2/2" is logged.
void observe(const QString& line) {
    g_events.append(line);
    g_timedLines.append({g_clock.elapsed(), line});
    if (!g_switchOn.isEmpty() && line.contains(g_switchOn)) {
        g_statusAtSwitch = g_provider != nullptr ? std::optional(g_provider->status) : std::nullopt;
        if (g_switchValue.isEmpty()) {
            qunsetenv(g_switchVariable.constData());
        } else {
            qputenv(g_switchVariable.constData(), g_switchValue);
        }
        g_switchOn.clear();
    }
}

// Substring match on the earliest line only; -1 when nothing matched.
qint64 timeOf(const QString& text) {
    for (const auto& [at, line] : g_timedLines) {
        if (line.contains(text)) {
            return at;
        }
    }
    return -1;
}

// Counts over g_events, so it also sees the "<changed>" markers. Each line counts once, however
// often the text occurs in it.
int countLines(const QString& text) {
    int n = 0;
    for (const QString& line : g_events) {
        n += line.contains(text) ? 1 : 0;
    }
    return n;
}

// Position of the first match in g_events, or -1. The tests compare positions to check which of
// two events came first.
int indexOf(const QString& text) {
    for (int i = 0; i < g_events.size(); ++i) {
        if (g_events.at(i).contains(text)) {
            return i;
        }
    }
    return -1;
}

// Environment variables that steer the engine child process. init and cleanup unset every one, so
// a setting from one test never reaches the next.
const char* const kSteering[] = {"ZELVO_STANDIN_EXIT_AFTER_MS", "ZELVO_STANDIN_NO_PROXY",
                                 "ZELVO_STANDIN_IGNORE_SIGTERM"};

// Looks the process up by image name, so it sees any sing-box on the machine, not only one this
// provider started. That is why initTestCase and cleanup kill by name.
bool engineRunning() {
    return processes::isRunning(QStringLiteral("sing-box"));
}

// Takes the "ip" field of every request whose path starts with "/get-", in arrival order. The
// tests use it to check which machines were provisioned and in what sequence. A body without "ip"
// adds an empty string.
QStringList provisionedAddresses(const test::FakeBackend& backend) {
    QStringList addresses;
    for (const test::FakeRequest& request : backend.requests()) {
        if (request.path.startsWith(QStringLiteral("/get-"))) {
            addresses << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("ip")).toString();
        }
    }
    return addresses;
}

} // namespace

// Lets the Protocol enum travel through QTest::addColumn and QFETCH in the data-driven rows.
Q_DECLARE_METATYPE(zelvo::Protocol)

class ProxyConnectTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests. The observer and the clock stay active for every test function.
    void initTestCase() {
        g_clock.start();
        setLogObserver(&observe);
        // A sing-box left over by another run would be taken for ours.
        processes::forceKillByImageName(QStringLiteral("sing-box"));
        // QTRY_VERIFY polls, because the kill may take a moment to take effect.
        QTRY_VERIFY(!engineRunning());
    }

    // The order matters. The fake backend must be installed before the provider exists, and the
    // probe URL check confirms the traffic check will hit the fake rather than a real host. The
    // name "tester" is what the VLESS account lookup later finds as "tester_windows".
    void init() {
        for (const char* name : kSteering) {
            qunsetenv(name);
        }
        g_switchOn.clear();
        m_backend = std::make_unique<test::FakeBackend>();
        m_backend->installConfig();
        QVERIFY(config().connectivityProbeUrl.startsWith(m_backend->baseUrl()));
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        run(Preferences::instance().clear());
        run(Preferences::instance().setString(QString(prefkey::name), QStringLiteral("tester")));
        // Set before the provider is created, so every wait it makes is scaled.
        setTimeScale(kScale);
        m_banners.install();

        m_provider = std::make_unique<VpnProvider>();
        // Puts a marker into the same event stream as the log lines, so notifications can be
        // ordered and counted against them.
        connect(m_provider.get(), &VpnProvider::changed, this, []() { g_events.append(QStringLiteral("<changed>")); });
        m_provider->init();
        g_provider = m_provider.get();
        g_statusAtSwitch.reset();
        // The start-up probe reports "disconnected" (nothing runs).
        QTRY_VERIFY(NetworkSingbox::instance().isInitialized);
        // Manual mode with the location and sub-server ids that catalogue builds.
        m_provider->isAutoMode = false;
        m_provider->selectedServerIndex = 1;
        m_provider->selectedSubServerId = 11;
        // Drops the start-up probe's lines, so counts and indices see only the test's own
        // activity.
        g_events.clear();
        g_timedLines.clear();
    }

    // A disconnect is attempted only when the tunnel is not already down. The kill by name
    // afterwards also catches engines the disconnect did not stop, such as the leftover process.
    void cleanup() {
        if (m_provider && m_provider->status != ZelvoVpnConnectionStatus::disconnected) {
            run(NetworkSingbox::instance().disconnect());
        }
        processes::forceKillByImageName(QStringLiteral("sing-box"));
        QTRY_VERIFY(!engineRunning());
        // Nothing may call into a controller that is gone.
        NetworkSingbox::instance().setStatusCallback({});
        // Cleared before the provider is reset, because observe may still be called from later
        // logging.
        g_provider = nullptr;
        m_provider.reset();
        test::BannerRecorder::uninstall();
        m_backend.reset();
        setTimeScale(1.0);
        for (const char* name : kSteering) {
            qunsetenv(name);
        }
        // No credential or configuration text reached the log.
        const QString tuic = run(Preferences::instance().getString(QString(prefkey::tuicPassword))).value_or(QString());
        const QString hysteria =
            run(Preferences::instance().getString(QString(prefkey::hysteriaPassword))).value_or(QString());
        QStringList leaks;
        for (const QString& line : g_events) {
            // Besides the passwords, the list holds JSON keys that occur only in configuration
            // text, the provisioning token, and the VLESS uuid. The uuid is empty until the VLESS
            // row captures it.
            for (const QString& secret : {tuic, hysteria, QStringLiteral("\"outbounds\""), QStringLiteral("\"uuid\""),
                                          QStringLiteral("\"password\""),
                                          QString::fromLatin1(test::FakeBackend::kProvisioningToken), m_vlessUuid}) {
                if (!secret.isEmpty() && line.contains(secret)) {
                    leaks << line;
                }
            }
        }
        // On failure, the message lists every leaking line.
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
    }

    void healthyFirstMachineConnects_data() {
        QTest::addColumn<QString>("subName");
        QTest::addColumn<QString>("machineProtocol");
        QTest::addColumn<Protocol>("selected");
        QTest::addColumn<QString>("endpoint");

        // Each row gives the sub-server name, the protocol of both machines, the user's choice and
        // the provisioning endpoint that must be called exactly once.
        QTest::newRow("VLESS") << "Testland - VLESS"
                               << "vless" << Protocol::vless << "/get-vless-config";
        QTest::newRow("Hysteria2") << "Testland - Hysteria2"
                                   << "hysteria2" << Protocol::hysteria << "/get-hysteria-config";
        // The user's VLESS choice cannot be served here: every machine is tried with its own protocol.
        QTest::newRow("VLESS choice on a TUIC endpoint") << "Testland - TUIC"
                                                         << "tuic" << Protocol::vless << "/get-tuic-config";
    }

    // Two healthy machines are offered, but only the first may be provisioned: success on machine
    // 1 ends the search.
    void healthyFirstMachineConnects() {
        QFETCH(QString, subName);
        QFETCH(QString, machineProtocol);
        QFETCH(Protocol, selected);
        QFETCH(QString, endpoint);
        m_provider->servers =
            catalogue(subName, machineProtocol, {machine(1, machineProtocol), machine(2, machineProtocol)});
        m_provider->selectedProtocol = selected;

        // The clocks on either side of the toggle bound the stored connect time; the ±1 ms allows
        // for rounding in the stored form.
        const QDateTime before = QDateTime::currentDateTime();
        run(m_provider->toggleVpn());
        const QDateTime after = QDateTime::currentDateTime();

        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
        QVERIFY(!m_provider->isConnecting);
        QVERIFY(engineRunning());
        QCOMPARE(provisionedAddresses(*m_backend), QStringList{QStringLiteral("198.18.0.1")});
        QCOMPARE(m_backend->requests("POST", endpoint).size(), 1);
        // The traffic check went through the tunnel's local proxy to the probe target.
        QCOMPARE(m_backend->requests("GET", QStringLiteral("/ip")).size(), 1);
        QVERIFY(indexOf(QStringLiteral("Traffic flows through the tunnel")) <
                indexOf(QStringLiteral("VPN Connected successfully!")));
        // Polls, because the stored time may appear only after toggleVpn has returned.
        QTRY_VERIFY(run(Preferences::instance().getString(QString(prefkey::connectTime))).has_value());
        const QDateTime connectTime =
            VpnProvider::parseConnectTime(*run(Preferences::instance().getString(QString(prefkey::connectTime))));
        QVERIFY(connectTime >= before.addMSecs(-1) && connectTime <= after.addMSecs(1));
        QVERIFY(m_banners.shown.isEmpty());
        // Captured only in the real VLESS row. The field outlives this test function, so this
        // cleanup and every later one also check the uuid never reached the log.
        if (selected == Protocol::vless && machineProtocol == QStringLiteral("vless")) {
            m_vlessUuid = m_backend->accounts()
                              .vpnAccount(QStringLiteral("vless"), QStringLiteral("tester_windows"), std::nullopt)
                              .record.value(QStringLiteral("uuid"))
                              .toString();
            QVERIFY(!m_vlessUuid.isEmpty());
        }

        // The button again: the tunnel goes down; "connectTime" is left to the home screen.
        run(m_provider->toggleVpn());
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!m_provider->isDisconnecting);
        QVERIFY(!engineRunning());
        // The stored connect time survives the disconnect.
        QVERIFY(run(Preferences::instance().getString(QString(prefkey::connectTime))).has_value());
    }

    void failedMachineIsSkippedForTheNext_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");

        // Two ways for the first engine to fail: it exits immediately, or it runs with no local
        // proxy, so the traffic check fails.
        QTest::newRow("engine exits at once") << QByteArray("ZELVO_STANDIN_EXIT_AFTER_MS") << QByteArray("0");
        QTest::newRow("engine runs but carries no traffic") << QByteArray("ZELVO_STANDIN_NO_PROXY") << QByteArray("1");
    }

    void failedMachineIsSkippedForTheNext() {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        m_provider->servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                        {machine(1, QStringLiteral("vless")), machine(2, QStringLiteral("vless"))});
        // Set before the toggle so machine 1's engine misbehaves.
        qputenv(variable.constData(), value);
        // The second machine's engine behaves.
        g_switchOn = QStringLiteral("Attempting connection with server 2/2");
        g_switchVariable = variable;
        // Empty value: observe unsets the variable, so machine 2's engine starts normally.
        g_switchValue.clear();

        run(m_provider->toggleVpn());

        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
        QCOMPARE(provisionedAddresses(*m_backend),
                 (QStringList{QStringLiteral("198.18.0.1"), QStringLiteral("198.18.0.2")}));
        // Exactly one teardown between the two attempts; a second one would mean a retry or an
        // extra stop.
        QVERIFY(countLines(QStringLiteral("disconnecting before trying next server...")) == 1);
        // A result above 0 means the line exists and is not the first event.
        QVERIFY(indexOf(QStringLiteral("✓ VPN tunnel established with 198.18.0.2")) > 0);
        QVERIFY(m_banners.shown.isEmpty());
        // While the next machine was tried the screens showed "connecting", not "disconnected".
        QCOMPARE(g_statusAtSwitch, std::optional(ZelvoVpnConnectionStatus::connecting));
    }

    // The machines use different protocols, so the fallback is reached only if the candidate list
    // spans protocols. Its empty role matches how fallbacks are built elsewhere.
    void configurationPastItsTimeLimitMovesOn() {
        // The TUIC machine's account call never answers; its 15 s limit (scaled) moves on to the
        // VLESS fallback machine, which is provisioned through its own service.
        m_provider->servers =
            catalogue(QStringLiteral("Testland - unknown"), QStringLiteral("tuic"),
                      {machine(1, QStringLiteral("tuic"))}, {machine(2, QStringLiteral("vless"), QString())});
        // Automatic: the protocol is taken from the first VPS machine, as the checked log line
        // states.
        m_provider->selectedProtocol = Protocol::automatic;
        m_backend->setOverride("POST", QStringLiteral("/get-tuic-config"),
                               [](const test::FakeRequest&) { return test::FakeReply::neverAnswer(); });

        run(m_provider->toggleVpn());

        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
        QCOMPARE(countLines(QStringLiteral("Protocol from first VPS server: tuic")), 1);
        // Measured from the start of attempt 1 to its timeout error, so provisioning time for
        // machine 2 is not included.
        const qint64 limit = timeOf(QStringLiteral("Error with server 198.18.0.1: TimeoutException")) -
                             timeOf(QStringLiteral("Attempting connection with server 1/2"));
        QVERIFY2(limit >= 15000 * kScale * 0.9 && limit < 15000 * kScale + 1500, qPrintable(QString::number(limit)));
        QCOMPARE(m_backend->requests("POST", QStringLiteral("/get-vless-config")).size(), 1);
        QVERIFY(m_banners.shown.isEmpty());
    }

    void everyMachineFailing_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("provisioningFails");

        // The third row sets no variable. It leaves the engines healthy and makes provisioning
        // answer 500 instead.
        QTest::newRow("engines exit at once") << QByteArray("ZELVO_STANDIN_EXIT_AFTER_MS") << QByteArray("0") << false;
        QTest::newRow("engines carry no traffic") << QByteArray("ZELVO_STANDIN_NO_PROXY") << QByteArray("1") << false;
        QTest::newRow("provisioning answers 500") << QByteArray() << QByteArray() << true;
    }

    void everyMachineFailing() {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(bool, provisioningFails);
        m_provider->servers =
            catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                      {machine(1, QStringLiteral("vless"))}, {machine(9, QStringLiteral("vless"), QString())});
        // An empty name means no engine steering for this row.
        if (!variable.isEmpty()) {
            qputenv(variable.constData(), value);
        }
        if (provisioningFails) {
            m_backend->setOverride("POST", QStringLiteral("/get-vless-config"), [](const test::FakeRequest&) {
                return test::FakeReply::html(500, "<html><body>Internal Server Error</body></html>");
            });
        }

        run(m_provider->toggleVpn());

        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!m_provider->isConnecting);
        QVERIFY(!engineRunning());
        QCOMPARE(provisionedAddresses(*m_backend),
                 (QStringList{QStringLiteral("198.18.0.1"), QStringLiteral("198.18.0.9")}));
        QCOMPARE(m_banners.shown.size(), 1);
        const Banner expected{BannerIcon::Error, QStringLiteral("VPN Connection Failed"),
                              QStringLiteral("Unable to establish working connection with any available servers"),
                              bannercolor::red};
        QCOMPARE(m_banners.shown.first(), expected);
        // init cleared preferences and no connect succeeded, so no connect time may exist.
        QVERIFY(!run(Preferences::instance().getString(QString(prefkey::connectTime))).has_value());
        // Two notifications at the end: the failure itself and the outer handler.
        const QStringList tail =
            g_events.mid(indexOf(QStringLiteral("All 2 server(s) failed to establish working connection")));
        QCOMPARE(tail.count(QStringLiteral("<changed>")), 2);
        QCOMPARE(countLines(QStringLiteral(
                     "Error connecting Singbox: Failed to establish working connection with all 2 available servers")),
                 1);
    }

    // The expected provisioning order is primaries 2 then 4 ("PRIMARY" counts as primary), then
    // backups 1 then 3, then fallback 8. The VLESS group machine 5 is filtered out. Both fallbacks
    // stay in the count of 6 despite their protocols, and the shadowsocks fallback 7 is never
    // provisioned.
    void candidateOrder() {
        // A Hysteria2 endpoint whose group also holds a VLESS machine; the fallback speaks VLESS.
        m_provider->servers = catalogue(QStringLiteral("Germany - Hysteria2"), QStringLiteral("hysteria_v2"),
                                        {machine(1, QStringLiteral("hysteria2"), QStringLiteral("backup")),
                                         machine(2, QStringLiteral("hysteria2"), QStringLiteral("primary")),
                                         machine(5, QStringLiteral("vless"), QStringLiteral("primary")),
                                         machine(3, QStringLiteral("hysteria2"), QStringLiteral("Backup")),
                                         machine(4, QStringLiteral("hysteria2"), QStringLiteral("PRIMARY"))},
                                        {machine(8, QStringLiteral("vless"), QStringLiteral("fallback")),
                                         machine(7, QStringLiteral("shadowsocks"), QStringLiteral("fallback"))});
        m_provider->selectedProtocol = Protocol::hysteria;
        // Both endpoints answer 503, so every candidate fails at provisioning and the full try
        // order shows up in the request log.
        for (const char* path : {"/get-hysteria-config", "/get-vless-config"}) {
            m_backend->setOverride("POST", QString::fromLatin1(path), [](const test::FakeRequest&) {
                return test::FakeReply::html(503, "<html>busy</html>");
            });
        }

        run(m_provider->toggleVpn());

        QVERIFY(countLines(QStringLiteral("Final required protocol: hysteria2")) == 1);
        QVERIFY(countLines(QStringLiteral(
                    "Found 6 server(s) matching protocol 'hysteria2' (filtered from 5 vpsGroup + 2 fallback)")) == 1);
        QCOMPARE(provisionedAddresses(*m_backend),
                 (QStringList{QStringLiteral("198.18.0.2"), QStringLiteral("198.18.0.4"), QStringLiteral("198.18.0.1"),
                              QStringLiteral("198.18.0.3"), QStringLiteral("198.18.0.8")}));
        // The single VLESS request comes from fallback 8, the only VLESS candidate left after
        // filtering.
        QCOMPARE(m_backend->requests("POST", QStringLiteral("/get-vless-config")).size(), 1);
        // The shadowsocks fallback is skipped at once: no pause between its line and the end.
        const qint64 skipped = timeOf(QStringLiteral("Failed to retrieve config for 198.18.0.7"));
        const qint64 attempted = timeOf(QStringLiteral("Attempting connection with server 6/6: 198.18.0.7"));
        QVERIFY(skipped >= 0 && attempted >= 0);
        QVERIFY2(skipped - attempted < 100, qPrintable(QString::number(skipped - attempted)));
        QVERIFY(timeOf(QStringLiteral("All 6 server(s) failed")) - skipped < 100);
        QCOMPARE(m_banners.shown.size(), 1);
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
    }

    void emptyCandidateListEndsSilently() {
        // The only group machine speaks VLESS and there are no fallbacks, so a TUIC choice leaves
        // no candidates at all.
        m_provider->servers =
            catalogue(QStringLiteral("Testland - TUIC"), QStringLiteral("tuic"), {machine(1, QStringLiteral("vless"))});
        m_provider->selectedProtocol = Protocol::tuic;
        run(m_provider->toggleVpn());
        QCOMPARE(countLines(QStringLiteral("Error connecting Singbox: No servers available for protocol: tuic")), 1);
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(m_banners.shown.isEmpty());
        // No provisioning call and no banner: an empty list ends before any network work.
        QVERIFY(provisionedAddresses(*m_backend).isEmpty());
    }

    void toggleWhileConnectingStartsNothing() {
        m_provider->servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                        {machine(1, QStringLiteral("vless"))});
        // The task is kept without awaiting it. The status is already connecting when toggleVpn
        // hands it back, so the following calls meet a busy connect.
        QCoro::Task<void> first = m_provider->toggleVpn();
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connecting);
        // Both entry points must refuse while busy. Each logs its own line, which the counts below
        // tell apart.
        run(m_provider->toggleVpn());
        run(m_provider->connectHysteriaVlessTuic());
        QCOMPARE(countLines(QStringLiteral("Already connecting, ignoring toggle request")), 1);
        QCOMPARE(countLines(QStringLiteral("Already connecting, ignoring duplicate request")), 1);
        run(std::move(first));
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
        // Exactly one provisioning call and one start show the refused calls started nothing in
        // the background.
        QCOMPARE(provisionedAddresses(*m_backend).size(), 1);
        QCOMPARE(countLines(QStringLiteral("Config retrieved, starting VPN connection...")), 1);
    }

    void disconnectDuringConnect() {
        // The engine runs, but the traffic check hangs: the connect is still busy when the
        // disconnect comes; it waits at most 2 s (scaled) and then stops the engine anyway.
        m_provider->servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                        {machine(1, QStringLiteral("vless")), machine(2, QStringLiteral("vless"))});
        // The probe target never answers, so the traffic check hangs with the engine running.
        m_backend->setOverride("GET", QStringLiteral("/ip"),
                               [](const test::FakeRequest&) { return test::FakeReply::neverAnswer(); });
        QCoro::Task<void> connecting = m_provider->toggleVpn();
        // Real-time timeout: waits until the connect has reached the traffic check.
        QTRY_VERIFY_WITH_TIMEOUT(countLines(QStringLiteral("Checking traffic through the tunnel")) == 1, 15000);
        QVERIFY(engineRunning());

        run(m_provider->disconnectHysteriaVlessTuic());
        // The wait runs from the "waiting" line to the engine stop. With kScale 0.25 it must fall
        // between 450 and 1500 ms.
        const qint64 waitedMs = timeOf(QStringLiteral("Stopping sing-box")) -
                                timeOf(QStringLiteral("Connection in progress, waiting before disconnect..."));
        QVERIFY2(waitedMs >= 2000 * kScale * 0.9 && waitedMs < 2000 * kScale + 1000,
                 qPrintable(QString::number(waitedMs)));
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!engineRunning());

        // The interrupted connect ends quietly: no success, no next machine, no banner.
        run(std::move(connecting));
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(!engineRunning());
        // Machine 2 was never provisioned, so the interrupted check did not count as a failure to
        // move past.
        QCOMPARE(provisionedAddresses(*m_backend).size(), 1);
        QCOMPARE(countLines(QStringLiteral("VPN Connected successfully!")), 0);
        QVERIFY(m_banners.shown.isEmpty());
    }

    void tunnelLeftRunningIsStoppedFirst() {
        // A sing-box from an earlier run of the program, holding the local proxy port.
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("config_1.json"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(test::tunnelConfig(2080, QStringLiteral("leftover-secret")).toUtf8());
        out.close();
        // Started directly, outside the provider, on the same local proxy port 2080. The
        // deprecation flags go only into this child's environment.
        QProcess leftover;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS", "ENABLE_DEPRECATED_INBOUND_OPTIONS",
                                 "ENABLE_DEPRECATED_TUN_ADDRESS_X"}) {
            environment.insert(QString::fromLatin1(name), QStringLiteral("true"));
        }
        leftover.setProcessEnvironment(environment);
        leftover.start(paths::dataDir() + QStringLiteral("/singbox/sing-box"),
                       {QStringLiteral("run"), QStringLiteral("-c"), file});
        QVERIFY(leftover.waitForStarted());
        QByteArray output;
        // Accumulates output until the engine reports its mixed inbound, so the port is held
        // before the connect begins.
        QTRY_VERIFY((output += leftover.readAllStandardOutput()).contains("mixed inbound"));

        m_provider->servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                        {machine(1, QStringLiteral("vless"))});
        run(m_provider->toggleVpn());

        // The connect must stop the leftover process, and it must do so before reading the
        // sub-server.
        QTRY_COMPARE(leftover.state(), QProcess::NotRunning);
        QVERIFY(indexOf(QStringLiteral("Windows VPN stopped successfully")) <
                indexOf(QStringLiteral("Sub-server name:")));
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
        // Exactly one sing-box remains afterwards: the provider's new engine.
        QCOMPARE(processes::findByImageName(QStringLiteral("sing-box")).size(), 1);
    }

    void noAddressStopsBeforeConnecting() {
        QList<Server> servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                          {machine(1, QStringLiteral("vless"))});
        // vpsGroup is optional, hence the arrow. Clearing the only domain leaves no address to
        // connect to.
        servers[0].subServers[0].vpsGroup->servers[0].domain.clear();
        m_provider->servers = servers;
        QSignalSpy changed(m_provider.get(), &VpnProvider::changed);
        run(m_provider->toggleVpn());
        QCOMPARE(countLines(QStringLiteral("Error: No valid domain found for selected server")), 1);
        // One notification and no backend request at all: the connect stops before any
        // provisioning or engine start.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::disconnected);
        QVERIFY(m_backend->requests().isEmpty());
    }

    void nothingSelectedTurnsAutomaticModeOn() {
        m_provider->servers = catalogue(QStringLiteral("Testland - VLESS"), QStringLiteral("vless"),
                                        {machine(1, QStringLiteral("vless"))});
        // Zero ids mean nothing is selected. The provider is then expected to switch to automatic
        // mode, pick location 1 and sub-server 11, and persist the mode.
        m_provider->selectedServerIndex = 0;
        m_provider->selectedSubServerId = 0;
        run(m_provider->toggleVpn());
        QVERIFY(m_provider->isAutoMode);
        QCOMPARE(m_provider->selectedServerIndex, qint64(1));
        QCOMPARE(m_provider->selectedSubServerId, qint64(11));
        QCOMPARE(run(Preferences::instance().getBool(QString(prefkey::isAutoMode))), std::optional<bool>(true));
        QCOMPARE(m_provider->status, ZelvoVpnConnectionStatus::connected);
    }

    void mixedInboundOfConfiguration_data() {
        QTest::addColumn<QString>("configuration");
        // Each row gives the configuration text and the port that must be found.
        QTest::addColumn<int>("port"); // 0: none

        QTest::newRow("generated shape") << test::tunnelConfig(2080, QStringLiteral("x")) << 2080;
        QTest::newRow("not JSON") << QStringLiteral("{inbounds") << 0;
        QTest::newRow("no mixed inbound") << QStringLiteral(R"({"inbounds":[{"type":"tun"}],"outbounds":[]})") << 0;
        QTest::newRow("mixed inbound on another machine")
            << QStringLiteral(R"({"inbounds":[{"type":"mixed","listen":"192.0.2.1","listen_port":2080}]})") << 0;
        QTest::newRow("port of the wrong type")
            << QStringLiteral(R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":"2080"}]})") << 0;
    }

    void mixedInboundOfConfiguration() {
        QFETCH(QString, configuration);
        QFETCH(int, port);
        // Pure parsing of the configuration text; no engine or backend is involved.
        const std::optional<LocalProxy> proxy = mixedInboundOf(configuration);
        QCOMPARE(proxy.has_value(), port != 0);
        if (proxy) {
            QCOMPARE(int(proxy->port), port);
            QCOMPARE(proxy->host, QStringLiteral("127.0.0.1"));
        }
    }

private:
    // Recreated in init and destroyed in cleanup, so overrides and recorded requests never carry
    // over between tests.
    std::unique_ptr<test::FakeBackend> m_backend;
    std::unique_ptr<VpnProvider> m_provider;
    test::BannerRecorder m_banners;
    // Set by the real VLESS row and kept for later tests, whose cleanup keeps checking that it
    // never appears in the log.
    QString m_vlessUuid;
};

ZELVO_TEST_MAIN_ISOLATED(ProxyConnectTest)
#include "test_proxy_connect.moc"
