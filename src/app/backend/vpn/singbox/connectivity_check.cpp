/*
 * Finds a tunnel configuration's local "mixed" proxy and probes a URL through it. mixedInboundOf
 * reads the configuration JSON and picks the first mixed inbound on a loopback address with a
 * valid port. checkConnectivity then sends one uncached GET through that proxy and reports the
 * HTTP status or transport error.
 */
#include "backend/vpn/singbox/connectivity_check.h"

#include "platform/pause.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace zelvo {

std::optional<LocalProxy> mixedInboundOf(const QString& configuration) {
    // With exceptions off, invalid JSON yields a discarded value that is not an object, so the
    // result is none instead of a throw.
    const nlohmann::json root = nlohmann::json::parse(configuration.toStdString(), nullptr, false);
    if (!root.is_object() || !root.contains("inbounds") || !root["inbounds"].is_array()) {
        return std::nullopt;
    }
    for (const nlohmann::json& inbound : root["inbounds"]) {
        // A missing "type" reads as null, which never equals "mixed".
        if (!inbound.is_object() || inbound.value("type", nlohmann::json()) != "mixed") {
            continue;
        }
        const nlohmann::json listen = inbound.value("listen", nlohmann::json());
        const nlohmann::json port = inbound.value("listen_port", nlohmann::json());
        if (!listen.is_string() || !port.is_number_integer()) {
            continue;
        }
        const QString host = QString::fromStdString(listen.get<std::string>());
        const qint64 number = port.get<qint64>();
        // Only a proxy on this machine is probed; anything else is not ours to send requests to.
        if (!QHostAddress(host).isLoopback() || number <= 0 || number > 65535) {
            continue;
        }
        return LocalProxy{host, quint16(number)};
    }
    return std::nullopt;
}

QCoro::Task<ConnectivityResult> checkConnectivity(LocalProxy proxy, QUrl target, std::chrono::milliseconds limit) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host, proxy.port));

    QNetworkRequest request(target);
    // The transfer timeout aborts the request with OperationCanceledError, which is reported below
    // as no answer.
    request.setTransferTimeout(int(scaled(limit).count()));
    // Redirects are not followed, so a 3xx answer itself counts as working.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");

    QPointer<QNetworkReply> reply = manager.get(request);
    co_await reply.get();
    ConnectivityResult result;
    // The QPointer is null if the reply object was deleted while awaited.
    if (reply == nullptr) {
        result.detail = QStringLiteral("request aborted");
        co_return result;
    }
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Any HTTP answer, even 404 or 503, carries a status code; only 200–399 sets ok.
    if (code.isValid()) {
        const int status = code.toInt();
        result.ok = status >= 200 && status < 400;
        result.detail = QStringLiteral("HTTP %1").arg(status);
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        result.detail = QStringLiteral("no answer within %1 ms").arg(scaled(limit).count());
    } else {
        result.detail = reply->errorString();
    }
    reply->deleteLater();
    co_return result;
}

} // namespace zelvo
