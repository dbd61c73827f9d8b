/*
 * Holds the one HTTP transport. send() turns an HttpRequest into a QNetworkRequest on the shared
 * manager and awaits the reply. It can cap the whole exchange with a single-shot timer and sort
 * the outcome into an HttpResponse for any HTTP status or an AppError for a time-out or a
 * transport failure. decodeJsonObject is the object-decoding step used by toJsonResponse in the
 * backend calls.
 */
#include "backend/api/http_client.h"

#include "platform/app_error.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>

namespace zelvo::api {

QNetworkAccessManager& networkManager() {
    // Created on the first call and never deleted, so it lives as long as the process.
    static QNetworkAccessManager* manager = new QNetworkAccessManager();
    return *manager;
}

QCoro::Task<HttpResponse> send(HttpRequest request) {
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name, value);
    }
    // One connection per call, closed when the answer has been read.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setRawHeader("Connection", "close");
    QNetworkReply* raw =
        request.method == Method::Get ? networkManager().get(req) : networkManager().post(req, request.body);
    // The reply is released with deleteLater on every exit, including the throws below.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(raw, [](QNetworkReply* r) { r->deleteLater(); });
    // The limit covers the whole request (connect, send, wait, read), not only a silent stretch.
    bool timedOut = false;
    QTimer timer;
    // With no limit, the timer is never started, and the later stop() does nothing.
    if (request.timeout) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, raw, [&timedOut, raw]() {
            timedOut = true;
            // Abort from a fresh event, not from inside the timer's own signal: the abort
            // finishes the reply at once and resumes this coroutine, which destroys the timer.
            QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection);
        });
        timer.start(*request.timeout);
    }
    // Awaiting only while unfinished covers a reply that completed during get or post.
    if (!reply->isFinished()) {
        co_await reply.get();
    }
    timer.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // An abort by this timer shows up as a cancelled reply, not TimeoutError, so the flag is what
    // marks the client's own limit. A Qt TimeoutError with no limit set reports 0 ms.
    if (timedOut || error == QNetworkReply::TimeoutError) {
        throw AppError(QStringLiteral("TimeoutException: %1 did not answer within %2 ms")
                           .arg(request.url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo))
                           .arg(request.timeout ? request.timeout->count() : 0));
    }
    // Without a status attribute, no HTTP answer arrived. Answers such as 404 or 500 do carry one,
    // so they come back as responses.
    if (!status.isValid()) {
        throw AppError(QStringLiteral("ClientException: %1 (%2)")
                           .arg(reply->errorString(), request.url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
    }
    HttpResponse response;
    response.statusCode = status.toInt();
    response.body = reply->readAll();
    response.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    co_return response;
}

QJsonObject decodeJsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // An empty or truncated body fails here with Qt's parse message.
    if (error.error != QJsonParseError::NoError) {
        throw AppError(QStringLiteral("FormatException: the answer is not JSON (%1)").arg(error.errorString()));
    }
    if (!doc.isObject()) {
        throw AppError(QStringLiteral("FormatException: the answer is not a JSON object"));
    }
    return doc.object();
}

} // namespace zelvo::api
