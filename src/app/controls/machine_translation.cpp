/*
 * Builds a GET request to the configured translation service, sends it with a scaled five-second
 * limit and reads the translated text out of the JSON answer. machineTranslate normalises the
 * host, encodes the query and hands the body to parseMachineTranslation. Every failure on that
 * path ends as an AppError.
 */
#include "controls/machine_translation.h"

#include "backend/api/http_client.h"
#include "platform/app_error.h"
#include "platform/config.h"
#include "platform/pause.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

namespace zelvo {

namespace {
using namespace std::chrono_literals;
// A banner should not wait long for its texts: past this the English texts are shown.
constexpr std::chrono::milliseconds kTranslationTimeout = 5s;
} // namespace

QString parseMachineTranslation(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        throw AppError(QStringLiteral("FormatException: the translation answer is not a JSON array"));
    }
    // The first element of the top-level array holds the segments. at() past the end answers an
    // undefined value, so an empty array fails the check below.
    const QJsonValue segments = doc.array().at(0);
    if (!segments.isArray()) {
        throw AppError(QStringLiteral("FormatException: the translation answer lists no segments"));
    }
    QString text;
    bool any = false;
    for (const QJsonValue& segment : segments.toArray()) {
        // A segment that is not an array reads as an empty array whose first element is undefined,
        // so it is skipped rather than failing. Example: segments [["Hallo ",...],["Welt",...]]
        // give "Hallo Welt".
        const QJsonValue translated = segment.toArray().at(0);
        if (translated.isString()) {
            text += translated.toString();
            any = true;
        }
    }
    // The answer is rejected only when no segment held a string, so an empty translated string
    // still counts as text.
    if (!any) {
        throw AppError(QStringLiteral("FormatException: the translation answer holds no text"));
    }
    return text;
}

QCoro::Task<QString> machineTranslate(QString text, QString from, QString to) {
    QString host = config().translationServiceHost;
    if (!host.contains(QLatin1String("://"))) {
        host.prepend(QLatin1String("https://"));
    }
    while (host.endsWith(QLatin1Char('/'))) {
        host.chop(1);
    }
    QUrl url(host + QStringLiteral("/translate_a/single"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client"), QStringLiteral("gtx"));
    query.addQueryItem(QStringLiteral("sl"), from);
    query.addQueryItem(QStringLiteral("tl"), to);
    query.addQueryItem(QStringLiteral("dt"), QStringLiteral("t"));
    // Full encoding, so that '&', '+', '=' and '#' in the text stay part of it.
    query.addQueryItem(QStringLiteral("q"), QString::fromLatin1(QUrl::toPercentEncoding(text)));
    url.setQuery(query);

    api::HttpRequest request;
    request.method = api::Method::Get;
    request.url = url;
    request.timeout = scaled(kTranslationTimeout);
    const api::HttpResponse response = co_await api::send(std::move(request));
    // Any status other than 200 is an error, and the body is then not read.
    if (response.statusCode != 200) {
        throw AppError(QStringLiteral("translation service answered HTTP %1").arg(response.statusCode));
    }
    co_return parseMachineTranslation(response.body);
}

} // namespace zelvo
