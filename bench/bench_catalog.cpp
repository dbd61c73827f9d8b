// Catalogue load cost: a catalogue of 2,000 locations x 4 sub-servers x 5 machines served by the
// demo service's routes on loopback. Times getLocations (request, parse, sort, cache write) and the
// cache-first load, each as a ratio to a bare parse of the same JSON text with the same JSON
// library in the same run. Prints one line per measurement; the goal is at most 3x.
// Usage: bench_catalog [RUNS]; with ZELVO_BENCH_STEPS=1 it also times the steps of getLocations
// (fetch, records, re-encoding, preferences write) one by one.
#include "backend/api/backend_calls.h"
#include "backend/models/server.h"
#include "backend/provider/vpn_provider.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/wait_for.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace zelvo;

namespace {

double medianMs(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        body();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    test::prepareEnvironment("bench_catalog");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    demo::Options options;
    options.catalogShape.locations = 2000;
    options.catalogShape.machinesPerGroup = 5;
    options.catalogShape.fallbacksPerSubServer = 0;
    test::FakeBackend backend(options);
    backend.installConfig();
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    test::awaitTask(Preferences::instance().clear());

    const QByteArray text = backend.routes().catalogJson();
    std::printf("catalogue: %.1f MB, 2000 locations x 4 sub-servers x 5 machines, median of %d runs\n",
                double(text.size()) / 1e6, runs);

    size_t sink = 0;
    const double bare = medianMs(runs, [&] {
        const OrderedJson json = OrderedJson::parse(text.constBegin(), text.constEnd());
        sink += json.size();
    });

    VpnProvider provider;
    const double network = medianMs(runs, [&] { test::awaitTask(provider.getLocations()); });
    if (provider.servers.size() != 2000) {
        std::fprintf(stderr, "unexpected catalogue size %lld\n", (long long)provider.servers.size());
        return 1;
    }
    const double cacheFirst = medianMs(runs, [&] {
        if (!test::awaitTask(provider._loadServersFromCache())) {
            std::fprintf(stderr, "cache load failed\n");
            std::exit(1);
        }
    });

    if (qEnvironmentVariableIsSet("ZELVO_BENCH_STEPS")) {
        const double fetch = medianMs(runs, [&] { sink += test::awaitTask(api::getServers()).body.size(); });
        const OrderedJson json = OrderedJson::parse(text.constBegin(), text.constEnd());
        const double records = medianMs(runs, [&] { sink += ServersResponse::fromJson(json).servers.size(); });
        std::string dumped;
        const double dump = medianMs(runs, [&] { dumped = json.dump(); });
        const QString cached = QString::fromStdString(dumped);
        const double store = medianMs(
            runs, [&] { test::awaitTask(Preferences::instance().setString(QString(prefkey::servers), cached)); });
        std::printf("steps: fetch %.1f, records %.1f, dump %.1f, store %.1f ms\n", fetch, records, dump, store);
    }
    std::printf("bare parse (nlohmann::ordered_json):      %8.1f ms\n", bare);
    std::printf("getLocations (request+parse+sort+cache):  %8.1f ms  ratio %.2f\n", network, network / bare);
    std::printf("cache-first load (_loadServersFromCache): %8.1f ms  ratio %.2f\n", cacheFirst, cacheFirst / bare);
    return sink == 0 ? 1 : 0;
}
