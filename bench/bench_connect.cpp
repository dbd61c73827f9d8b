// Time from the start request (the moment the proxy sequence hands the configuration to sing-box)
// to "connected", for a healthy machine, at real time. The floor is 1.8 s: the first status check
// comes 0.8 s after the start and the routing wait takes 1 s; everything else (provisioning before
// the start does not count, the traffic check after the routing wait does) is overhead.
//
//   build/dev/bench/bench_connect [runs] [-v]   (default 5 runs; -v prints where the time goes)

#include "backend/provider/vpn_provider.h"
#include "backend/vpn/singbox/network_singbox.h"
#include "platform/log.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "support/environment.h"
#include "support/fake_backend.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

using namespace zelvo;

namespace {

// Started once before the first run. Every start time, milestone and connectedAt below is read
// from it, so their differences are in milliseconds.
QElapsedTimer g_clock;
// -1 until the start log line of the current run is seen. main resets it before each run and
// treats -1 after the toggle as a failed run.
qint64 g_startRequest = -1;

// Milestones of one run, for the breakdown printed with -v.
QList<QPair<qint64, QString>> g_milestones;
// Set from "-v". Milestones are recorded only when it is true.
bool g_verbose = false;

// The log observer, called with each log line's text. The start line sets the start time and
// clears the milestones, so the breakdown covers only the latest run.
void observe(const QString& line) {
    if (line.contains(QStringLiteral("Config retrieved, starting VPN connection..."))) {
        g_startRequest = g_clock.elapsed();
        g_milestones.clear();
    }
    // Lines are ignored until a start line has been seen. Each mark is matched by substring, and
    // its time is stored as an offset from the start request.
    if (g_verbose && g_startRequest >= 0) {
        for (const char* mark :
             {"sing-box started successfully", "Status changed: started", "VPN Status check 1/", "Waiting for routing",
              "Checking traffic", "Traffic flows", "VPN Connected successfully"}) {
            if (line.contains(QLatin1String(mark))) {
                g_milestones.append({g_clock.elapsed() - g_startRequest, QString::fromLatin1(mark)});
            }
        }
    }
}

// One server with id 1, holding one sub-server with id 11 whose group holds a single vless
// machine. main's selection values 1 and 11 match these ids.
QList<Server> catalogue() {
    VpsServer machine;
    machine.name = QStringLiteral("node-1");
    machine.ipAddress = QStringLiteral("198.18.0.1");
    machine.domain = QStringLiteral("node-1.nodes.zelvo.test");
    machine.protocol = QStringLiteral("vless");
    machine.role = QStringLiteral("primary");
    SubServer sub;
    sub.id = 11;
    sub.name = QStringLiteral("Bench - VLESS");
    sub.protocol = QStringLiteral("vless");
    sub.vpsGroup = VpsGroup{1, QStringLiteral("group"), {machine}};
    Server server;
    server.id = 1;
    server.name = QStringLiteral("Bench");
    server.subServers = {sub};
    return {server};
}

} // namespace

int main(int argc, char** argv) {
    zelvo::test::prepareEnvironment("bench_connect");
    QApplication app(argc, argv);
    // Only when ZELVO_DATA_DIR is unset or empty, the data directory defaults to ../bundle/data
    // next to the executable, made absolute.
    if (qEnvironmentVariableIsEmpty("ZELVO_DATA_DIR")) {
        qputenv("ZELVO_DATA_DIR", QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../bundle/data"))
                                      .absolutePath()
                                      .toLocal8Bit());
    }
    // Turns off debug messages of the "zelvo" logging category.
    qputenv("QT_LOGGING_RULES", "zelvo.debug=false");
    const QStringList arguments = QCoreApplication::arguments();
    g_verbose = arguments.contains(QStringLiteral("-v"));
    int runs = 5;
    // Any argument that parses as a positive integer sets the run count, and the last one wins.
    // "-v" parses as 0, so it is skipped.
    for (const QString& argument : arguments.mid(1)) {
        if (argument.toInt() > 0) {
            runs = argument.toInt();
        }
    }

    // Any running process with the sing-box image name is killed before the fake backend is set
    // up.
    processes::forceKillByImageName(QStringLiteral("sing-box"));
    zelvo::test::FakeBackend backend;
    backend.installConfig();
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QCoro::waitFor(Preferences::instance().setString(QString(prefkey::name), QStringLiteral("bench")));

    VpnProvider provider;
    provider.init();
    provider.servers = catalogue();
    provider.selectedServerIndex = 1;
    provider.selectedSubServerId = 11;
    // The clock starts before the observer is installed, so every time the observer stores is
    // measured from a running clock.
    g_clock.start();
    setLogObserver(&observe);

    QList<double> ratios;
    for (int i = 0; i < runs; ++i) {
        g_startRequest = -1;
        qint64 connectedAt = -1;
        // The lambda writes to this iteration's connectedAt by reference, so it must be
        // disconnected before the variable goes out of scope. Only the first "connected" status is
        // kept.
        const QMetaObject::Connection watch = QObject::connect(&provider, &VpnProvider::changed, [&]() {
            if (provider.status == ZelvoVpnConnectionStatus::connected && connectedAt < 0) {
                connectedAt = g_clock.elapsed();
            }
        });
        QCoro::waitFor(provider.toggleVpn());
        QObject::disconnect(watch);
        if (provider.status != ZelvoVpnConnectionStatus::connected || g_startRequest < 0 || connectedAt < 0) {
            std::fprintf(stderr, "run %d: not connected\n", i + 1);
            return 1;
        }
        // For example, 1890 ms from start request to connected gives 1890 / 1800 = 1.05, exactly
        // the goal.
        const double ratio = double(connectedAt - g_startRequest) / 1800.0;
        ratios.append(ratio);
        std::printf("run %d: start request to connected %lld ms, ratio %.3f\n", i + 1,
                    static_cast<long long>(connectedAt - g_startRequest), ratio);
        for (const auto& [at, mark] : g_milestones) {
            std::printf("    %5lld ms  %s\n", static_cast<long long>(at), qPrintable(mark));
        }
        // The second toggle disconnects, so the next run starts again from the disconnected state.
        QCoro::waitFor(provider.toggleVpn()); // disconnect for the next run
    }
    NetworkSingbox::instance().setStatusCallback({});
    std::sort(ratios.begin(), ratios.end());
    // Median after sorting: with 5 runs this is the third smallest, and with an even count it is
    // the upper middle value.
    std::printf("median ratio to the 1.8 s floor: %.3f (goal <= 1.05)\n", ratios.at(ratios.size() / 2));
    return 0;
}
