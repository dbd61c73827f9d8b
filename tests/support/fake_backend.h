#pragma once

// The fake backend: the demo service's routes served in-process on 127.0.0.1 (random port), with a
// fresh data folder and fixed test keys. Each test can replace any route.
//
//   zelvo::test::FakeBackend backend;          // listening once constructed
//   backend.installConfig();                   // zelvo::config() now points at it
//   backend.setOverride("GET", "/user", [](const auto&) {
//       return FakeReply::json(401, QJsonObject{{"message", "Unauthenticated."}});
//   });
//   backend.setOverride("GET", "/plans", [](const auto&) { return FakeReply::html(500, "<html>oops</html>"); });
//   backend.setOverride("GET", "/languages", [](const auto&) { return FakeReply::neverAnswer(); });
//   backend.setOverride("POST", "/get-vless-config", [&](const FakeRequest& r) {
//       return backend.defaultReply(r).after(std::chrono::milliseconds(300)); // the real answer, late
//   });
//   ... run the code under test ...
//   QCOMPARE(backend.requests("GET", "/servers").size(), 1);
//   QCOMPARE(backend.requests().last().header("Authorization"), QByteArray("Bearer "));
//
// Helpers: signUp()/signIn() create an account and a token directly; accounts() reaches the store.

#include "demo_routes.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace zelvo::test {

using FakeRequest = zelvo::demo::Request; // method, path, query, headers (names as sent), body
using FakeReply = zelvo::demo::Reply;     // status, contentType, body, headers, delay, never

class FakeBackend {
public:
    // The test keys installed by installConfig() and checked by the routes.
    static constexpr const char* kServersApiKey = "0b9e4a52-6f0c-4d3e-9a51-3c7d2e8f1a60";
    static constexpr const char* kProvisioningToken = "7f3c1d2e-8a4b-4c5d-b6e7-f80912a3b4c5";

    explicit FakeBackend(zelvo::demo::Options extra = {});
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash
    quint16 port() const;

    // Points zelvo::config() at this backend: apiBaseUrl, ipLookupUrl (baseUrl + "/ip"),
    // connectivityProbeUrl, translationServiceHost, webPortalUrl and the two keys. Other settings
    // keep their current values.
    void installConfig() const;

    using Handler = std::function<FakeReply(const FakeRequest&)>;
    // Replaces the route for method ("GET"/"POST") and path (without query). Later calls replace
    // earlier ones.
    void setOverride(const QByteArray& method, const QString& path, Handler handler);
    void clearOverrides();

    // What the demo service would have answered (for overrides that only delay or wrap it).
    FakeReply defaultReply(const FakeRequest& request);

    // Every request received, oldest first; or those for one method and path.
    QList<FakeRequest> requests() const { return m_requests; }
    QList<FakeRequest> requests(const QByteArray& method, const QString& path) const;
    void clearRequests() { m_requests.clear(); }

    // Direct account helpers (no HTTP): create an account; issue a token for it.
    qint64 signUp(const QString& name, const QString& email, const QString& password);
    QString signIn(qint64 userId, const QString& deviceId = QStringLiteral("test-device"));

    zelvo::demo::Routes& routes() { return *m_routes; }
    zelvo::demo::AccountStore& accounts() { return m_routes->accounts(); }
    QString dataDir() const { return m_dataDir.path(); }

private:
    FakeReply dispatch(const FakeRequest& request);

    QTemporaryDir m_dataDir;
    std::unique_ptr<zelvo::demo::Routes> m_routes;
    std::unique_ptr<zelvo::demo::HttpServer> m_server;
    QList<QPair<QPair<QByteArray, QString>, Handler>> m_overrides;
    QList<FakeRequest> m_requests;
};

} // namespace zelvo::test
