// The OpenVPN connect and disconnect sequences against the fake backend and a scripted BrixOVPN
// stand-in: failures and their log classification, the waits for a running sequence, the status
// checks, "connectTime", and the status stream followed after a connect.

#include "backend/provider/vpn_provider.h"
#include "backend/vpn/openvpn/ovpn_engine.h"
#include "backend/vpn/openvpn/windows_openvpn_service.h"
#include "controls/snack_bar.h"
#include "platform/pause.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/scripted_brixovpn.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

using namespace zelvo;
using Status = ZelvoVpnConnectionStatus;
using test::FakeReply;
using test::FakeRequest;

namespace {

// Collects every banner shown, so tests can check that failures show none. It never reports a
// banner as visible.
class RecordingBanners : public BannerDisplay {
public:
    void showBanner(const Banner& banner) override { shown.append(banner); }
    void removeBanner() override {}
    bool isBannerVisible() const override { return false; }
    QList<Banner> shown;
};

// The remote address doubles as a marker: no captured log line may contain the profile text.
const QString kProfile = QStringLiteral("client\ndev tun\nremote 10.99.0.1 1194\n");

// Reads the stored "connectTime"; the result is nullopt when none is stored.
QCoro::Task<std::optional<QString>> connectTime() {
    co_return co_await Preferences::instance().getString(QString(prefkey::connectTime));
}

} // namespace

class VpnProviderOpenVpnTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::FakeBackend> m_backend;
    RecordingBanners m_banners;

    // Makes the fake backend answer every POST to /get-openvpn-config with 200 and {"success":
    // true, "data": {"config": profile}}. The profile is captured by value, so the override keeps
    // the text it was given.
    void useProfile(const QString& profile) {
        m_backend->setOverride("POST", "/get-openvpn-config", [profile](const FakeRequest&) {
            return FakeReply::json(200, QJsonObject{{"success", true}, {"data", QJsonObject{{"config", profile}}}});
        });
    }

private slots:
    void initTestCase() { setBannerDisplay(&m_banners); }
    void cleanupTestCase() { setBannerDisplay(nullptr); }

    // Each test starts over: pauses are scaled to a hundredth, the helper's working directory is
    // removed, and it gets a fresh scripted helper, backend and in-memory preferences with stored
    // credentials, plus empty logs and banners. The backend must exist before useProfile installs
    // the default profile.
    void init() {
        setTimeScale(0.01);
        QDir(WindowsOpenVPNService::workingDir()).removeRecursively();
        test::installScriptedBrixOvpn();
        m_backend = std::make_unique<test::FakeBackend>();
        m_backend->installConfig();
        useProfile(kProfile);
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        // The stored name "demo" reaches the helper as "demo_windows" (see
        // connectSucceedsAndFollowsTheHelper).
        QCoro::waitFor(Preferences::instance().setString(QString(prefkey::name), QStringLiteral("demo")));
        QCoro::waitFor(Preferences::instance().setString(QString(prefkey::password), QStringLiteral("pw-SENTINEL-77")));
        test::clearCapturedLogs();
        m_banners.shown.clear();
    }

    // Every way an attempt fails ends disconnected, with its log line and no banner.
    void connectFailures_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("logLines");
        QTest::addColumn<int>("statusChecks");
        // "statusChecks" counts the "Status check #" log lines. It is 0 for failures before the
        // helper is asked to connect, and 30 when the status is polled until the attempt gives up.
        QTest::newRow("empty profile") << "empty"
                                       << QStringList{"OpenVPN config is empty",
                                                      "Error connecting OpenVPN: OpenVPN configuration is empty"}
                                       << 0;
        QTest::newRow("no profile (404)") << "404" << QStringList{"Error connecting OpenVPN: "} << 0;
        QTest::newRow("error says Not Found") << "500" << QStringList{"OpenVPN not supported on this server"} << 0;
        QTest::newRow("405") << "405" << QStringList{"OpenVPN endpoint not available"} << 0;
        QTest::newRow("fetch never answers")
            << "silent" << QStringList{"Error connecting OpenVPN: Timed out fetching the OpenVPN configuration"} << 0;
        QTest::newRow("helper refuses")
            << "refuse"
            << QStringList{"Windows OpenVPN connection initiation failed",
                           "Error connecting OpenVPN: OpenVPN connection failed to initiate"}
            << 0;
        QTest::newRow("never connected") << "down"
                                         << QStringList{"❌ OpenVPN connection failed - status remained disconnected",
                                                        "Error connecting OpenVPN: OpenVPN connection timeout"}
                                         << 30;
        // An unreadable status answer counts as Disconnected, so polling runs the full 30 checks,
        // as in "never connected".
        QTest::newRow("helper unreadable")
            << "garbage" << QStringList{"Windows OpenVPN Status check #29: Disconnected"} << 30;
    }
    void connectFailures() {
        QFETCH(QString, failure);
        QFETCH(QStringList, logLines);
        QFETCH(int, statusChecks);
        if (failure == "empty") {
            useProfile(QString());
        } else if (failure == "404" || failure == "405" || failure == "500") {
            // The row name is the status code, so "404" gives 404. The 500 row answers an HTML
            // page reading "Not Found", which the row expects to be classed as OpenVPN not being
            // supported on the server.
            const int code = failure.toInt();
            m_backend->setOverride("POST", "/get-openvpn-config", [code](const FakeRequest&) {
                return code == 500 ? FakeReply::html(500, "<h1>Not Found</h1>")
                                   : FakeReply::json(code, QJsonObject{{"message", "no"}});
            });
        } else if (failure == "silent") {
            m_backend->setOverride("POST", "/get-openvpn-config",
                                   [](const FakeRequest&) { return FakeReply::neverAnswer(); });
        } else if (failure == "refuse") {
            // No TUN device and the install fails: the helper controller refuses to start.
            test::scriptBrixOvpn("check", R"({"success": true, "drivers_installed": false})");
            test::scriptBrixOvpn("install", R"({"success": false})", 1);
        } else if (failure == "garbage") {
            test::scriptBrixOvpn("status", "<html>oops</html>");
        }

        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;
        QList<Status> seen;
        // Every changed signal records the status, so the first and last states of the attempt can
        // be checked.
        connect(&provider, &VpnProvider::changed, this, [&] { seen.append(provider.status); });

        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.1.2.3")));
        QCOMPARE(provider.status, Status::disconnected);
        QVERIFY(!provider.isConnecting);
        // Even failures before any request, such as the empty profile, pass through connecting
        // first.
        QCOMPARE(seen.first(), Status::connecting);
        QCOMPARE(seen.last(), Status::disconnected);
        for (const QString& line : logLines) {
            QVERIFY2(!test::linesContaining({line}).isEmpty(), qPrintable(line));
        }
        QCOMPARE(test::linesContaining({"Windows OpenVPN Status check #"}).size(), statusChecks);
        // A failed attempt leaves nothing trying in the background.
        QCOMPARE(test::brixOvpnCalls("disconnect").size(), statusChecks > 0 ? 1 : 0);
        QVERIFY(m_banners.shown.isEmpty());
        // Neither the stored password nor the profile text may appear in any log line.
        QVERIFY(test::linesContaining({"pw-SENTINEL-77", "remote 10.99.0.1"}).isEmpty());
        // The attempt's start time is written whether or not it succeeds.
        QVERIFY(QCoro::waitFor(connectTime()).has_value());
    }

    void connectSucceedsAndFollowsTheHelper() {
        // The first status check already reports connected, so exactly one check is logged.
        test::scriptBrixOvpn("status", R"({"connected": true, "ip_address": "10.8.0.2"})");
        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;
        // Taken one millisecond before the call; the check below allows one more second of slack
        // against this bound.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);

        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.1.2.3")));
        QCOMPARE(provider.status, Status::connected);
        QCOMPARE(test::linesContaining({"Windows OpenVPN Status check #"}).size(), 1);
        QVERIFY(!test::linesContaining({"✅ OpenVPN connected successfully!"}).isEmpty());
        const QList<QStringList> connects = test::brixOvpnCalls("connect");
        QCOMPARE(connects.size(), 1);
        // The first four arguments of the connect call are not checked. From the fifth on come the
        // user name with "_windows" appended and the stored password.
        QCOMPARE(connects.first().mid(4), (QStringList{"-u", "demo_windows", "-p", "pw-SENTINEL-77"}));
        const std::optional<QString> started = QCoro::waitFor(connectTime());
        QVERIFY(started);
        QVERIFY(VpnProvider::parseConnectTime(*started) >= before.addSecs(-1));
        QVERIFY(test::linesContaining({"pw-SENTINEL-77"}).isEmpty());

        // The helper's status stream is followed from now on: the tunnel dropping shows.
        WindowsOpenVPNService* stream = provider.openVpnEngine->windowsStatusStream();
        QVERIFY(stream != nullptr);
        // The poll is stopped so that a real status answer cannot overwrite the status emitted
        // next; the provider must follow the emitted signal alone.
        stream->statusTimer->stop();
        emit stream->statusChanged(WindowsVPNStatus::disconnectedStatus());
        QCOMPARE(provider.status, Status::disconnected);
    }

    void duplicateRequestsIgnored() {
        VpnProvider provider;
        // Only status is set, not isConnecting. The status by itself makes both calls return
        // early, with no backend request, no helper call, and the status left as it was.
        provider.status = Status::connecting;
        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.1.2.3")));
        QVERIFY(!test::linesContaining({"Already connecting, ignoring duplicate request"}).isEmpty());
        provider.status = Status::disconnecting;
        QCoro::waitFor(provider.disconnectOpenVpn());
        QVERIFY(!test::linesContaining({"Already disconnecting, ignoring duplicate request"}).isEmpty());
        QVERIFY(m_backend->requests().isEmpty());
        QVERIFY(test::brixOvpnCalls().isEmpty());
        QCOMPARE(provider.status, Status::disconnecting);
    }

    // A connect during a running disconnect waits for it (at most 30 steps of 100 ms); a
    // disconnect during a running connect waits at most 20 steps, then goes on regardless.
    void waitsForTheOtherSequence_data() {
        QTest::addColumn<bool>("connectFirst");
        QTest::newRow("connect waits for disconnect") << false;
        QTest::newRow("disconnect waits for connect") << true;
    }
    void waitsForTheOtherSequence() {
        QFETCH(bool, connectFirst);
        // At a scale of 0.1, a 100 ms step takes 10 ms, so 20 steps take 200 ms; the check below
        // allows 20 ms of slack, at least 180 ms.
        setTimeScale(0.1);
        // The helper reports connected at once, so a connect that goes ahead ends connected.
        test::scriptBrixOvpn("status", R"({"connected": true})");
        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;
        QElapsedTimer clock;
        clock.start();
        if (connectFirst) {
            provider.status = Status::connecting;
            // isConnecting is never cleared, so the disconnect waits all 20 steps, then goes on
            // and still ends disconnected.
            provider.isConnecting = true; // a connect that never ends
            QCoro::waitFor(provider.disconnectOpenVpn());
            QVERIFY(!test::linesContaining({"Connection in progress, waiting before disconnect..."}).isEmpty());
            QVERIFY(clock.elapsed() >= 20 * 100 * 0.1 - 20);
            QCOMPARE(provider.status, Status::disconnected);
        } else {
            provider.status = Status::disconnecting;
            provider.isDisconnecting = true;
            // The running disconnect ends after about 5 steps.
            QTimer::singleShot(50, &provider, [&provider] {
                provider.status = Status::disconnected;
                provider.isDisconnecting = false;
            });
            QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.1.2.3")));
            QVERIFY(!test::linesContaining({"Disconnect in progress, waiting for it to complete..."}).isEmpty());
            QVERIFY(!test::linesContaining({"Disconnect completed, proceeding with connection"}).isEmpty());
            QCOMPARE(provider.status, Status::connected);
        }
    }

    // Disconnect ends disconnected and removes the start time, even when the helper fails.
    void disconnectOutcomes_data() {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("helper succeeds") << 0;
        // The helper's answer says success false in both rows; only the exit code differs.
        QTest::newRow("helper fails") << 1;
    }
    void disconnectOutcomes() {
        QFETCH(int, exitCode);
        test::scriptBrixOvpn("status", R"({"connected": true})");
        test::scriptBrixOvpn("disconnect", R"({"success": false})", exitCode);
        VpnProvider provider;
        provider.selectedProtocol = Protocol::openvpn;
        // Connects first, so there is a running tunnel and a stored start time to remove.
        QCoro::waitFor(provider.connectOpenVpn(QStringLiteral("10.1.2.3")));
        QCOMPARE(provider.status, Status::connected);
        QList<Status> seen;
        connect(&provider, &VpnProvider::changed, this, [&] { seen.append(provider.status); });

        QCoro::waitFor(provider.disconnectOpenVpn());
        QCOMPARE(provider.status, Status::disconnected);
        QVERIFY(!provider.isDisconnecting);
        QCOMPARE(seen.first(), Status::disconnecting);
        QCOMPARE(test::brixOvpnCalls("disconnect").size(), 1);
        // Polled, re-reading the preference each time, until no start time is stored.
        QTRY_VERIFY(!QCoro::waitFor(connectTime()).has_value());
        // The success line is logged whatever the helper returned.
        QVERIFY(!test::linesContaining({"OpenVPN disconnected successfully"}).isEmpty());
    }
};

ZELVO_TEST_MAIN(VpnProviderOpenVpnTest)
#include "test_vpn_provider_openvpn.moc"
