/*
 * Unit tests of VpnProvider's own state handling, with no backend and no real tunnel: the text
 * forms of protocols and statuses, start values, stored flags, the sing-box and OpenVPN status
 * listeners, the guards on toggle, and the stored "connectTime". init gives each test empty
 * in-memory preferences and an empty log capture. Each test builds its own provider and sets
 * status and the isConnecting/isDisconnecting flags by hand. It then calls one method directly and
 * reads the outcome from fields, the count of changed signals and the captured log lines.
 */
#include "backend/provider/vpn_provider.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"

#include <QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;
using Status = ZelvoVpnConnectionStatus;

// QFETCH and addColumn need these enums registered as metatypes to carry them as data columns.
Q_DECLARE_METATYPE(zelvo::ZelvoVpnConnectionStatus)
Q_DECLARE_METATYPE(zelvo::WindowsVPNState)

class VpnProviderStateTest : public QObject {
    Q_OBJECT
private slots:
    // Resets the singleton onto an in-memory secret store and clears it, so stored flags and
    // connectTime never carry over between tests.
    void init() {
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        QCoro::waitFor(Preferences::instance().clear());
        test::clearCapturedLogs();
    }

    void textForms() {
        // Stored text forms use the "Protocol." prefix and "auto" for automatic. Parsing needs the
        // prefix, so bare "openvpn" gives nullopt. Catalogue names match regardless of case, so
        // "Hysteria_V2" gives hysteria.
        QCOMPARE(protocolToText(Protocol::hysteria), QStringLiteral("Protocol.hysteria"));
        QCOMPARE(protocolToText(Protocol::automatic), QStringLiteral("Protocol.auto"));
        QCOMPARE(protocolFromText(QStringLiteral("Protocol.openvpn")), std::optional<Protocol>(Protocol::openvpn));
        QCOMPARE(protocolFromText(QStringLiteral("openvpn")), std::nullopt);
        QCOMPARE(protocolCatalogueName(Protocol::hysteria), QStringLiteral("hysteria_v2"));
        QCOMPARE(protocolFromCatalogueName(QStringLiteral("Hysteria_V2")), std::optional<Protocol>(Protocol::hysteria));
        QCOMPARE(protocolDisplayName(Protocol::hysteria), QStringLiteral("HYSTERIA"));
        QCOMPARE(statusToText(Status::disconnecting), QStringLiteral("ZelvoVpnConnectionStatus.disconnecting"));
    }

    void startValues() {
        VpnProvider p;
        QCOMPARE(p.status, Status::disconnected);
        QCOMPARE(p.selectedProtocol, Protocol::vless);
        QCOMPARE(p.selectedServerIndex, 0);
        QCOMPARE(p.deviceLimit, 5);
        QVERIFY(!p.isAutoMode && !p.isConnecting && !p.isDisconnecting && !p.autoConnect);
        QVERIFY(p.openVpnEngine != nullptr);
    }

    // With nothing stored, the kill switch loads as enabled, and the China split and auto connect
    // load as off. The log line is polled because it appears only once init's load has run.
    void flagsWithNothingStored() {
        VpnProvider p;
        p.init();
        QTRY_VERIFY(test::capturedLogs().contains(QStringLiteral("Kill Switch enabled from storage: true")));
        QVERIFY(p.killSwitchEnabled);
        QCoro::waitFor(p.loadChinaSplit());
        QVERIFY(!p.chinaSplitEnabled);
        QCoro::waitFor(p.autoC());
        QVERIFY(test::capturedLogs().contains(QStringLiteral("Auto Connect on startup: false")));
        QCOMPARE(p.status, Status::disconnected);
    }

    void chinaSplitToggleIsSaved() {
        VpnProvider p;
        QSignalSpy spy(&p, &VpnProvider::changed);
        // One toggle from the default off turns it on, sends exactly one changed signal and saves
        // true, which a second provider then loads.
        QCoro::waitFor(p.toggleChinaSplit());
        QVERIFY(p.chinaSplitEnabled);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(QCoro::waitFor(Preferences::instance().getBool(QString(prefkey::chinaSplitEnabled))),
                 std::optional<bool>(true));
        VpnProvider fresh;
        QCoro::waitFor(fresh.loadChinaSplit());
        QVERIFY(fresh.chinaSplitEnabled);
    }

    void singboxListener_data() {
        QTest::addColumn<Status>("before");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Status>("after");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<bool>("flagsCleared");
        // An unchanged status sends no signal. "connected", "disconnected" and "error" clear both
        // flags whenever they notify, and "error" notifies even without a change. "connecting" and
        // "disconnecting" keep the flags, while "started" and unknown texts change nothing. Case
        // is ignored, as "CONNECTED" shows.
        QTest::newRow("connected") << Status::connecting << "connected" << Status::connected << 1 << true;
        QTest::newRow("connected again") << Status::connected << "connected" << Status::connected << 0 << false;
        QTest::newRow("upper case") << Status::connecting << "CONNECTED" << Status::connected << 1 << true;
        QTest::newRow("disconnected") << Status::connected << "disconnected" << Status::disconnected << 1 << true;
        QTest::newRow("disconnected again")
            << Status::disconnected << "disconnected" << Status::disconnected << 0 << false;
        QTest::newRow("connecting keeps flags")
            << Status::disconnected << "connecting" << Status::connecting << 1 << false;
        QTest::newRow("disconnecting") << Status::connected << "disconnecting" << Status::disconnecting << 1 << false;
        QTest::newRow("error always notifies") << Status::disconnected << "error" << Status::disconnected << 1 << true;
        QTest::newRow("started changes nothing") << Status::connecting << "started" << Status::connecting << 0 << false;
        QTest::newRow("unknown") << Status::connecting << "weird" << Status::connecting << 0 << false;
    }

    void singboxListener() {
        QFETCH(Status, before);
        QFETCH(QString, text);
        QFETCH(Status, after);
        QFETCH(int, notifications);
        QFETCH(bool, flagsCleared);
        VpnProvider p;
        p.status = before;
        // Both flags start set, so each row shows whether its text clears them.
        p.isConnecting = true;
        p.isDisconnecting = true;
        QSignalSpy spy(&p, &VpnProvider::changed);
        // The second argument is the connected flag. The log line echoes it with the text for
        // every row, even rows that change nothing.
        p._onSingboxStatus(text, false);
        QCOMPARE(p.status, after);
        QCOMPARE(spy.count(), notifications);
        QCOMPARE(!p.isConnecting && !p.isDisconnecting, flagsCleared);
        QVERIFY(test::capturedLogs().contains(
            QStringLiteral("Windows Singbox status callback: %1 (connected: false)").arg(text)));
    }

    void openVpnListener_data() {
        QTest::addColumn<Status>("before");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("disconnecting");
        QTest::addColumn<WindowsVPNState>("reported");
        QTest::addColumn<Status>("after");
        QTest::addColumn<int>("notifications");
        // While a connect sequence runs, a reported connected keeps the status at connecting.
        // While a disconnect runs, a reported disconnected gives disconnecting. Both still send
        // one changed signal, and a report equal to the current status sends none.
        QTest::newRow("sequence running keeps connecting")
            << Status::connecting << true << false << WindowsVPNState::connected << Status::connecting << 1;
        QTest::newRow("disconnect running keeps disconnecting")
            << Status::connected << true << true << WindowsVPNState::disconnected << Status::disconnecting << 1;
        QTest::newRow("connected") << Status::disconnected << false << false << WindowsVPNState::connected
                                   << Status::connected << 1;
        QTest::newRow("same value") << Status::connected << false << false << WindowsVPNState::connected
                                    << Status::connected << 0;
        QTest::newRow("dropped") << Status::connected << false << false << WindowsVPNState::disconnected
                                 << Status::disconnected << 1;
        QTest::newRow("connecting") << Status::disconnected << false << false << WindowsVPNState::connecting
                                    << Status::connecting << 1;
    }

    void openVpnListener() {
        QFETCH(Status, before);
        QFETCH(bool, connecting);
        QFETCH(bool, disconnecting);
        QFETCH(WindowsVPNState, reported);
        QFETCH(Status, after);
        QFETCH(int, notifications);
        VpnProvider p;
        p.status = before;
        p.isConnecting = connecting;
        p.isDisconnecting = disconnecting;
        QSignalSpy spy(&p, &VpnProvider::changed);
        // The connected flag is derived from the state and is true only for connected.
        p._onOpenVpnStatus(WindowsVPNStatus{reported, reported == WindowsVPNState::connected});
        QCOMPARE(p.status, after);
        QCOMPARE(spy.count(), notifications);
    }

    void toggleIgnoredWhileASequenceRuns_data() {
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("line");
        QTest::newRow("connecting") << Status::connecting << "Already connecting, ignoring toggle request";
        QTest::newRow("disconnecting") << Status::disconnecting << "Already disconnecting, ignoring toggle request";
    }

    void toggleIgnoredWhileASequenceRuns() {
        QFETCH(Status, status);
        QFETCH(QString, line);
        VpnProvider p;
        // The status alone blocks a toggle: nothing changes, no signal is sent, and only the log
        // line is written.
        p.status = status;
        QSignalSpy spy(&p, &VpnProvider::changed);
        QCoro::waitFor(p.toggleVpn());
        QCOMPARE(p.status, status);
        QCOMPARE(spy.count(), 0);
        QVERIFY(test::capturedLogs().contains(line));
    }

    void connectTimeIsWrittenOnlyWhenAbsent() {
        VpnProvider p;
        Preferences& prefs = Preferences::instance();
        // With nothing stored, the current time is written in the form yyyy-MM-dd HH:mm:ss.zzz,
        // within 5 s of now.
        QCoro::waitFor(p._ensureConnectTimeExists());
        const std::optional<QString> written = QCoro::waitFor(prefs.getString(QString(prefkey::connectTime)));
        QVERIFY(written.has_value());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}$"))
                     .match(*written)
                     .hasMatch(),
                 qPrintable(*written));
        QVERIFY(qAbs(VpnProvider::parseConnectTime(*written).secsTo(QDateTime::currentDateTime())) < 5);

        const QString earlier = QStringLiteral("2025-03-07 14:05:09.042");
        QCoro::waitFor(prefs.setString(QString(prefkey::connectTime), earlier));
        // A stored value is left alone, so the second call keeps the earlier time.
        QCoro::waitFor(p._ensureConnectTimeExists());
        QCOMPARE(QCoro::waitFor(prefs.getString(QString(prefkey::connectTime))), std::optional<QString>(earlier));
    }

    void connectTimeFormat() {
        // 42 ms is written with three digits as ".042". Text not in the format, such as
        // "yesterday", parses to an invalid QDateTime.
        const QDateTime t(QDate(2025, 3, 7), QTime(14, 5, 9, 42));
        QCOMPARE(VpnProvider::formatConnectTime(t), QStringLiteral("2025-03-07 14:05:09.042"));
        QCOMPARE(VpnProvider::parseConnectTime(QStringLiteral("2025-03-07 14:05:09.042")), t);
        // The microsecond form parses too, to the millisecond.
        QCOMPARE(VpnProvider::parseConnectTime(QStringLiteral("2025-03-07 14:05:09.042517")), t);
        QVERIFY(!VpnProvider::parseConnectTime(QStringLiteral("yesterday")).isValid());
    }

    void uninitialisedOpenVpnEngineLeavesStatusAlone() {
        VpnProvider p;
        p.selectedProtocol = Protocol::openvpn;
        // With OpenVPN selected but its engine never initialised, restoring leaves the status
        // disconnected and stores no connectTime.
        QCoro::waitFor(p.restoreConnectionStateFromNative());
        QCOMPARE(p.status, Status::disconnected);
        QCOMPARE(QCoro::waitFor(Preferences::instance().containsKey(QString(prefkey::connectTime))), false);
    }

    void autoConnectSkipsWhenAlreadyConnected() {
        // Auto connect is stored on, yet a provider that is already connected loads the flag
        // without starting a connect or sending a signal.
        QCoro::waitFor(Preferences::instance().setBool(QString(prefkey::autoConnect), true));
        VpnProvider p;
        p.status = Status::connected;
        QSignalSpy spy(&p, &VpnProvider::changed);
        QCoro::waitFor(p.autoC());
        QVERIFY(p.autoConnect);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(p.status, Status::connected);
    }
};

ZELVO_TEST_MAIN(VpnProviderStateTest)
#include "test_vpn_provider_state.moc"
