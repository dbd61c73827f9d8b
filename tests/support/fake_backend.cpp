/*
 * Serves the demo routes from a loopback HTTP server inside the test process. The constructor
 * completes the options and builds Routes and a server whose callback is dispatch. Each request is
 * recorded in arrival order, then answered by the override whose method and path match exactly, or
 * else by Routes. installConfig points the global config at the server's port, while signUp and
 * signIn use the account store directly, without HTTP.
 */
#include "support/fake_backend.h"

#include "platform/config.h"

#include <QTest>

namespace zelvo::test {

// Fields set in extra are kept, except dataDir, which always becomes the fresh temporary folder,
// and passwordIterations, which is always 1000. Empty keys fall back to the class constants.
FakeBackend::FakeBackend(zelvo::demo::Options extra) {
    zelvo::demo::Options options = std::move(extra);
    options.dataDir = m_dataDir.path();
    if (options.serversApiKey.isEmpty()) {
        options.serversApiKey = QString::fromLatin1(kServersApiKey);
    }
    if (options.provisioningToken.isEmpty()) {
        options.provisioningToken = QString::fromLatin1(kProvisioningToken);
    }
    // Tests sign in often: a small work factor keeps them fast (the hashing itself is the same).
    options.passwordIterations = 1000;
    m_routes = std::make_unique<zelvo::demo::Routes>(options);
    m_server =
        std::make_unique<zelvo::demo::HttpServer>([this](const FakeRequest& request) { return dispatch(request); });
    // Port 0 lets the system pick a free port. A returned 0 counts as failure and aborts the whole
    // test run.
    if (m_server->listenLoopback(0) == 0) {
        qFatal("FakeBackend: cannot listen on 127.0.0.1");
    }
}

FakeBackend::~FakeBackend() = default;

QString FakeBackend::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
}

quint16 FakeBackend::port() const {
    return m_server->port();
}

void FakeBackend::installConfig() const {
    AppConfig config = zelvo::config();
    const QString base = baseUrl();
    config.apiBaseUrl = base;
    // The IP lookup and the connectivity probe share one route, /ip.
    config.ipLookupUrl = base + QStringLiteral("/ip");
    config.connectivityProbeUrl = base + QStringLiteral("/ip");
    config.translationServiceHost = base;
    config.webPortalUrl = base + QStringLiteral("/portal");
    config.serversApiKey = m_routes->options().serversApiKey;
    config.provisioningToken = m_routes->options().provisioningToken;
    zelvo::setConfig(config);
}

void FakeBackend::setOverride(const QByteArray& method, const QString& path, Handler handler) {
    // The method is upper-cased but the path is kept as given, so "get" and "GET" name the same
    // override, while "/user" and "/user/" do not.
    const QPair<QByteArray, QString> key{method.toUpper(), path};
    // An existing entry for the same key is replaced in place, so there is at most one override
    // per method and path.
    for (auto& entry : m_overrides) {
        if (entry.first == key) {
            entry.second = std::move(handler);
            return;
        }
    }
    m_overrides.append({key, std::move(handler)});
}

void FakeBackend::clearOverrides() {
    m_overrides.clear();
}

FakeReply FakeBackend::defaultReply(const FakeRequest& request) {
    return m_routes->handle(request);
}

QList<FakeRequest> FakeBackend::requests(const QByteArray& method, const QString& path) const {
    QList<FakeRequest> matching;
    for (const FakeRequest& request : m_requests) {
        // The method stored with each request is compared with the upper-cased argument, so only
        // requests whose method arrived in upper case can match.
        if (request.method == method.toUpper() && request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

FakeReply FakeBackend::dispatch(const FakeRequest& request) {
    // The request is recorded before any handler runs, so requests answered by an override,
    // including ones that never answer, still show up in requests().
    m_requests.append(request);
    for (const auto& [key, handler] : m_overrides) {
        if (key.first == request.method && key.second == request.path) {
            return handler(request);
        }
    }
    return m_routes->handle(request);
}

qint64 FakeBackend::signUp(const QString& name, const QString& email, const QString& password) {
    // Returns the id field of the created user as an integer. The trial length comes from the
    // options fixed at construction.
    return accounts()
        .createUser(name, email, password, m_routes->options().trialDays)
        .value(QStringLiteral("id"))
        .toInteger();
}

QString FakeBackend::signIn(qint64 userId, const QString& deviceId) {
    // The device is registered first and the token is then issued for it. The device fields are
    // fixed test values.
    accounts().registerDevice(userId, QJsonObject{{QStringLiteral("device_id"), deviceId},
                                                  {QStringLiteral("device_name"), QStringLiteral("test-host")},
                                                  {QStringLiteral("device_type"), QStringLiteral("Windows")},
                                                  {QStringLiteral("platform"), QStringLiteral("windows")},
                                                  {QStringLiteral("ip_address"), QStringLiteral("127.0.0.1")}});
    return accounts().issueToken(userId, deviceId);
}

} // namespace zelvo::test
