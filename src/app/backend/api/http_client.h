#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace zelvo::api {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct HttpResponse {
    int statusCode = 0;
    QByteArray body;
    QByteArray contentType;
};

enum class Method { Get, Post };

struct HttpRequest {
    Method method = Method::Get;
    QUrl url;
    Headers headers;
    QByteArray body;
    // The client's own limit on the whole request; none means the HTTP client's own limits.
    std::optional<std::chrono::milliseconds> timeout;
};

// The one HTTP transport of the application. Answers every HTTP status as a response; a transport
// failure (refused, unreachable, TLS) or a time-out throws AppError with a message naming it.
QCoro::Task<HttpResponse> send(HttpRequest request);

// Decodes a body as a JSON object; throws AppError ("FormatException: ...") when it is not one.
QJsonObject decodeJsonObject(const QByteArray& body);

// Shared network access manager of the process.
QNetworkAccessManager& networkManager();

} // namespace zelvo::api
