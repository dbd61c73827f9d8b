// The in-process fake backend: overrides, late and missing answers, request records.
#include "backend/api/http_client.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "support/environment.h"
#include "support/fake_backend.h"
#include "support/wait_for.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

class FakeBackendTest : public QObject {
    Q_OBJECT
private slots:
    // Sends one GET with a query string and two headers, then checks the backend's record of it.
    // The record must hold one entry under the path without its query, keep the query item, list
    // both header names as they were spelled, and find the Authorization value through a lowercase
    // lookup.
    void recordsRequestsWithHeaderNamesAsSent() {
        FakeBackend backend;
        // installConfig is what makes config().apiBaseUrl point at this backend, as the next
        // comparison checks.
        backend.installConfig();
        QCOMPARE(config().apiBaseUrl, backend.baseUrl());
        api::HttpRequest request;
        request.url = QUrl(backend.baseUrl() + QStringLiteral("/servers?platform=windows"));
        request.headers = {{"x-api-key", FakeBackend::kServersApiKey}, {"Authorization", "Bearer "}};
        const api::HttpResponse response = awaitTask(api::send(request));
        QCOMPARE(response.statusCode, 200);
        // requests() filters by method and path, and the path is given without
        // "?platform=windows", so the recorded path leaves the query out and the query is kept in
        // its own query field.
        const QList<FakeRequest> seen = backend.requests("GET", QStringLiteral("/servers"));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().query.queryItemValue(QStringLiteral("platform")), QStringLiteral("windows"));
        QStringList names;
        for (const auto& header : seen.first().headers) {
            names << QString::fromLatin1(header.first);
        }
        // On failure the message lists every recorded header name, joined by commas.
        QVERIFY2(names.contains(QStringLiteral("x-api-key")), qPrintable(names.join(QLatin1Char(','))));
        QVERIFY2(names.contains(QStringLiteral("Authorization")), qPrintable(names.join(QLatin1Char(','))));
        // The value was sent under "Authorization" and is looked up as "authorization", so the
        // test expects header() to match names whatever their case.
        QCOMPARE(seen.first().header("authorization"), QByteArray("Bearer "));
    }

    // Two overrides are set: /plans answers 502 with an HTML body, and /languages gives the normal
    // reply 300 ms late. After clearOverrides both paths fall back to the default replies.
    void overridesAnswerAnyStatusBodyAndDelay() {
        FakeBackend backend;
        backend.setOverride("GET", QStringLiteral("/plans"), [](const FakeRequest&) {
            return FakeReply::html(502, "<html><body>Bad gateway</body></html>");
        });
        backend.setOverride("GET", QStringLiteral("/languages"),
                            [&backend](const FakeRequest& r) { return backend.defaultReply(r).after(300ms); });
        api::HttpRequest plans;
        plans.url = QUrl(backend.baseUrl() + QStringLiteral("/plans"));
        const api::HttpResponse html = awaitTask(api::send(plans));
        QCOMPARE(html.statusCode, 502);
        QVERIFY(html.contentType.startsWith("text/html"));
        // The HTML body must make decodeJsonObject throw AppError rather than yield an object.
        QVERIFY_THROWS_EXCEPTION(AppError, api::decodeJsonObject(html.body));

        api::HttpRequest languages;
        languages.url = QUrl(backend.baseUrl() + QStringLiteral("/languages"));
        QElapsedTimer timer;
        timer.start();
        const api::HttpResponse late = awaitTask(api::send(languages));
        // The bound is 250 ms, under the 300 ms delay, so the check does not hang on the exact
        // moment the delayed reply lands.
        QVERIFY(timer.elapsed() >= 250);
        QCOMPARE(late.statusCode, 200);
        // The default /languages reply carries a "languages" array with two entries.
        QCOMPARE(api::decodeJsonObject(late.body).value(QStringLiteral("languages")).toArray().size(), 2);

        backend.clearOverrides();
        QCOMPARE(awaitTask(api::send(plans)).statusCode, 200);
    }

    // Both requests use a 150 ms timeout. /ip never answers and /plans answers after 400 ms, so
    // each send must throw AppError. The 500 ms wait runs past the late /plans answer, and a fresh
    // request must still get 200.
    void answerThatNeverComesTimesOutAndLateAnswerAfterHangUpIsHarmless() {
        FakeBackend backend;
        backend.setOverride("GET", QStringLiteral("/ip"), [](const FakeRequest&) { return FakeReply::neverAnswer(); });
        backend.setOverride("GET", QStringLiteral("/plans"),
                            [&backend](const FakeRequest& r) { return backend.defaultReply(r).after(400ms); });
        for (const QString& path : {QStringLiteral("/ip"), QStringLiteral("/plans")}) {
            api::HttpRequest request;
            request.url = QUrl(backend.baseUrl() + path);
            request.timeout = 150ms;
            QVERIFY_THROWS_EXCEPTION(AppError, awaitTask(api::send(request)));
        }
        // The late answer finds the socket gone; the server keeps serving.
        QTest::qWait(500);
        api::HttpRequest again;
        again.url = QUrl(backend.baseUrl() + QStringLiteral("/languages"));
        QCOMPARE(awaitTask(api::send(again)).statusCode, 200);
    }
};

ZELVO_TEST_MAIN(FakeBackendTest)
#include "test_fake_backend.moc"
