// The server catalogue load: request, ordering, the "servers" cache, cache fallback on failures
// and the cache-first start, against the fake backend over real HTTP.
#include "backend/provider/vpn_provider.h"
#include "platform/config.h"
#include "platform/pref_keys.h"
#include "platform/preferences.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/wait_for.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

// Keeps the order of the list, so comparisons check the sorted order as well as the names.
QStringList names(const QList<Server>& servers) {
    QStringList list;
    for (const Server& server : servers) {
        list << server.name;
    }
    return list;
}

// Member order is kept as inserted ("status", then "servers"), so dump gives the exact compact
// text the cache comparisons expect. Ids count from 1 in list order: {"cached b","Cached A"} gives
// ids 1 and 2, each with an empty sub_servers array.
QByteArray answerWith(const QStringList& locationNames, bool status = true) {
    OrderedJson answer;
    answer["status"] = status;
    answer["servers"] = OrderedJson::array();
    int id = 0;
    for (const QString& name : locationNames) {
        answer["servers"].push_back(
            {{"id", ++id}, {"name", name.toStdString()}, {"sub_servers", OrderedJson::array()}});
    }
    return QByteArray::fromStdString(answer.dump());
}

// An empty optional means the "servers" key was never written, which the answers rows use for "no
// cache at all".
std::optional<QString> cachedText() {
    return awaitTask(Preferences::instance().getString(QString(prefkey::servers)));
}

// Stores the bytes as text without checking them, so tests can plant caches that don't parse or
// that have invalid members.
void setCache(const QByteArray& text) {
    awaitTask(Preferences::instance().setString(QString(prefkey::servers), QString::fromUtf8(text)));
}

void serve(FakeBackend& backend, int status, const QByteArray& contentType, const QByteArray& body) {
    // The lambda copies status, type and body, so the override keeps working after this helper's
    // arguments are gone.
    backend.setOverride("GET", "/servers",
                        [=](const FakeRequest&) { return FakeReply::raw(status, contentType, body); });
}

} // namespace

class CatalogTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Runs before every test function and every data row. It gives a new, empty in-memory
        // store and empties the captured logs, so linesContaining only sees lines from the current
        // run.
        Preferences::resetInstance(std::make_unique<MemorySecretStore>());
        awaitTask(Preferences::instance().clear());
        clearCapturedLogs();
    }

    void sortsByNameIgnoringCaseAndCachesTheAnswerCompactly() {
        FakeBackend backend;
        backend.installConfig();
        // The answer has white space, an extra "message" member, an unknown member with 1.50, and
        // names out of order. The cache must keep all members in received order, only compacted
        // (1.50 dumps as 1.5), while the list is sorted ignoring case.
        const QByteArray body = "{ \"status\" : true,\n \"message\": \"ok\", \"servers\": ["
                                "{\"id\": 1, \"name\": \"beta\", \"extra\": 1.50},"
                                "{\"id\": 2, \"name\": \"Alpha\"}, {\"id\": 3, \"name\": \"gamma\"}] }";
        serve(backend, 200, "application/json", body);
        VpnProvider provider;
        QSignalSpy changed(&provider, &VpnProvider::changed);
        awaitTask(provider.getLocations());
        QCOMPARE(names(provider.servers), (QStringList{"Alpha", "beta", "gamma"}));
        // The test expects exactly two change notifications for one successful load.
        QCOMPARE(changed.count(), 2);
        // Same members and values as received, in the same order, without the white space.
        QCOMPARE(cachedText(), QStringLiteral("{\"status\":true,\"message\":\"ok\",\"servers\":["
                                              "{\"id\":1,\"name\":\"beta\",\"extra\":1.5},"
                                              "{\"id\":2,\"name\":\"Alpha\"},{\"id\":3,\"name\":\"gamma\"}]}"));
        const FakeRequest request = backend.requests("GET", "/servers").first();
        QCOMPARE(request.query.toString(), QStringLiteral("platform=windows"));
        // With no token stored, the header still carries the scheme, followed by an empty token.
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ")); // no token stored
        QCOMPARE(request.header("x-api-key"), QByteArray(FakeBackend::kServersApiKey));
        QVERIFY(!linesContaining({"Fetching servers from API: " + backend.baseUrl() + "/servers?platform=windows"})
                     .isEmpty());
    }

    void servesTheDemoCatalogue() {
        // No override is set, so the fake backend's built-in catalogue is served: 14 entries,
        // sorted from Amsterdam to Zurich.
        FakeBackend backend;
        backend.installConfig();
        VpnProvider provider;
        awaitTask(provider.getLocations());
        QCOMPARE(provider.servers.size(), 14);
        QCOMPARE(provider.servers.first().name, QStringLiteral("Amsterdam"));
        QCOMPARE(provider.servers.last().name, QStringLiteral("Zurich"));
    }

    // What each kind of answer does to the list and the cache, with a previous list in memory
    // and (optionally) a cached catalogue.
    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withCache");
        QTest::addColumn<QStringList>("expectedNames");
        // Empty means the key must not exist at all, and any other text is the exact cached
        // string.
        QTest::addColumn<QString>("expectedCache"); // "<old>" for the cache as it was
        QTest::addColumn<QString>("logLine");
        const QByteArray json = "application/json";
        QTest::newRow("status true without servers: empty list, cached")
            << 200 << json << QByteArray("{\"status\":true}") << true << QStringList{} << "{\"status\":true}"
            << "Set servers list with 0 servers";
        // A false status leaves the previous list in place and doesn't load the planted cache,
        // which stays as it was.
        QTest::newRow("status false: nothing changes, cache not read")
            << 200 << json << answerWith({"New"}, false) << true << QStringList{"Previous"} << "<old>"
            << "";
        // Only a JSON boolean true is accepted. The string "true" is refused without using the
        // cache, since none is planted in this row.
        QTest::newRow("status as text is not true")
            << 200 << json << QByteArray("{\"status\":\"true\",\"servers\":[{\"name\":\"New\"}]}") << false
            << QStringList{"Previous"} << ""
            << "";
        // The HTTP status is not checked: a 500 whose body has status true replaces the list and
        // is cached.
        QTest::newRow("HTTP 500 with status true still counts")
            << 500 << json << answerWith({"New"}) << false << QStringList{"New"}
            << QString::fromUtf8(answerWith({"New"})) << "Parsed 1 servers from API";
        // The HTML body fails to parse, so the cache is loaded. The planted order "cached
        // b","Cached A" comes out sorted, showing that cache loads are sorted too.
        QTest::newRow("HTML page falls back to the cache")
            << 502 << QByteArray("text/html") << QByteArray("<html>Bad gateway</html>") << true
            << QStringList{"Cached A", "cached b"} << "<old>"
            << "Response body was: <html>Bad gateway</html>";
        QTest::newRow("HTML page without cache keeps the list")
            << 502 << QByteArray("text/html") << QByteArray("<html>Bad gateway</html>") << false
            << QStringList{"Previous"} << ""
            << "Network/Parsing error: FormatException";
        // A fractional health_score deep in one server fails the whole answer with a TypeError, so
        // nothing from it is used and the planted cache is loaded instead.
        QTest::newRow("health_score 87.5 fails the whole answer")
            << 200 << json
            << QByteArray("{\"status\":true,\"servers\":[{\"name\":\"New\",\"sub_servers\":[{\"vps_group\":"
                          "{\"servers\":[{\"health_score\":87.5}]}}]}]}")
            << true << QStringList{"Cached A", "cached b"} << "<old>"
            << "Network/Parsing error: TypeError";
    }

    void answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, withCache);
        QFETCH(QStringList, expectedNames);
        QFETCH(QString, expectedCache);
        QFETCH(QString, logLine);
        FakeBackend backend;
        backend.installConfig();
        serve(backend, status, contentType, body);
        // Planted in reverse order, so the expected names prove sorting after a cache load.
        const QByteArray oldCache = answerWith({"cached b", "Cached A"});
        if (withCache) {
            setCache(oldCache);
        }
        VpnProvider provider;
        Server previous;
        previous.name = QStringLiteral("Previous");
        // A one-entry previous list lets each row tell a kept list from a replaced or emptied one.
        provider.servers = {previous};
        awaitTask(provider.getLocations());
        QCOMPARE(names(provider.servers), expectedNames);
        if (expectedCache == "<old>") {
            QCOMPARE(cachedText(), std::optional<QString>(QString::fromUtf8(oldCache)));
        } else if (expectedCache.isEmpty()) {
            QCOMPARE(cachedText(), std::optional<QString>());
        } else {
            QCOMPARE(cachedText(), std::optional<QString>(expectedCache));
        }
        if (!logLine.isEmpty()) {
            // On failure, QVERIFY2 prints every captured log line to show what was logged instead.
            QVERIFY2(!linesContaining({logLine}).isEmpty(), qPrintable(capturedLogs().join('\n')));
        }
    }

    void noAnswerFallsBackToTheCache() {
        FakeBackend backend;
        backend.installConfig();
        AppConfig config = zelvo::config();
        // installConfig runs first, and only the base URL is changed afterwards. Port 1 normally
        // refuses connections, so the request fails with no response at all.
        config.apiBaseUrl = QStringLiteral("http://127.0.0.1:1"); // nothing listens there
        setConfig(config);
        setCache("{\"status\":true,\"servers\":[{\"name\":\"Cached\"}]}");
        VpnProvider provider;
        awaitTask(provider.getLocations());
        QCOMPARE(names(provider.servers), QStringList{"Cached"});
        QVERIFY(!linesContaining({"Response body was: No response"}).isEmpty());
        // The log line quotes the cached text, so its start is matched.
        QVERIFY(!linesContaining({"Attempting to load servers from cache after network failure {\"status\":true"})
                     .isEmpty());
    }

    void corruptCacheIsReportedAndIgnored() {
        // No backend is needed. The fractional id makes parsing the cache throw a TypeError, so
        // the load reports false and leaves the empty list alone.
        setCache("{\"status\":true,\"servers\":[{\"name\":\"Cached\",\"id\":1.5}]}");
        VpnProvider provider;
        QVERIFY(!awaitTask(provider._loadServersFromCache()));
        QVERIFY(provider.servers.isEmpty());
        QVERIFY(!linesContaining({"Error parsing cached servers: TypeError"}).isEmpty());
    }

    // A usable cache shows at once and the network answer replaces it later; an empty or missing
    // cache makes the start wait for the network.
    void cacheFirst_data() {
        // An empty value means nothing is planted for that row.
        QTest::addColumn<QByteArray>("cache"); // empty: none
        QTest::addColumn<bool>("waitsForNetwork");
        QTest::newRow("cache with servers") << answerWith({"Cached"}) << false;
        // A cache with an empty list counts as unusable, just like a missing or unparsable one.
        QTest::newRow("cache with an empty list") << QByteArray("{\"status\":true,\"servers\":[]}") << true;
        QTest::newRow("no cache") << QByteArray() << true;
        QTest::newRow("cache that does not parse") << QByteArray("not json") << true;
    }

    void cacheFirst() {
        QFETCH(QByteArray, cache);
        QFETCH(bool, waitsForNetwork);
        FakeBackend backend;
        backend.installConfig();
        const QByteArray fresh = answerWith({"Fresh"});
        // The fresh answer is held back 600 ms, so the elapsed time shows whether the start waited
        // for the network.
        backend.setOverride("GET", "/servers", [=](const FakeRequest&) {
            return FakeReply::raw(200, "application/json", fresh).after(600ms);
        });
        if (!cache.isEmpty()) {
            setCache(cache);
        }
        VpnProvider provider;
        QElapsedTimer timer;
        timer.start();
        awaitTask(provider.getLocationsCacheFirst());
        const qint64 elapsed = timer.elapsed();
        if (waitsForNetwork) {
            // 550 ms leaves some slack under the 600 ms delay for timer rounding, and the cached
            // path must stay under 500 ms.
            QVERIFY2(elapsed >= 550, qPrintable(QString::number(elapsed)));
            QCOMPARE(names(provider.servers), QStringList{"Fresh"});
        } else {
            QVERIFY2(elapsed < 500, qPrintable(QString::number(elapsed)));
            QCOMPARE(names(provider.servers), QStringList{"Cached"});
            // The background refresh replaces the cached list once the delayed answer arrives, and
            // then stores the fresh answer text as the cache.
            QTRY_COMPARE_WITH_TIMEOUT(names(provider.servers), QStringList{"Fresh"}, 5000);
            QTRY_COMPARE(cachedText(), std::optional<QString>(QString::fromUtf8(fresh)));
        }
    }

    void providerGoneWhileLoadingIsHarmless() {
        FakeBackend backend;
        backend.installConfig();
        setCache(answerWith({"Cached"}));
        backend.setOverride("GET", "/servers",
                            [&backend](const FakeRequest& r) { return backend.defaultReply(r).after(300ms); });
        auto provider = std::make_unique<VpnProvider>();
        awaitTask(provider->getLocationsCacheFirst()); // background refresh still running
        provider.reset();
        // Waits past the delayed reply, so it arrives after the provider is gone. The test passes
        // if nothing crashes and only one request was made.
        QTest::qWait(600);
        QCOMPARE(backend.requests("GET", "/servers").size(), 1);
    }
};

ZELVO_TEST_MAIN(CatalogTest)
#include "test_catalog.moc"
