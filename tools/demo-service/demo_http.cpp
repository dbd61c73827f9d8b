#include "demo_http.h"

#include <QHttpServerRequest>
#include <QMetaEnum>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace zelvo::demo {

QByteArray Request::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool Request::hasHeader(QByteArrayView name) const {
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

QUrlQuery Request::formBody() const {
    QUrlQuery form;
    for (const QByteArray& pair : body.split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        key.replace('+', ' ');
        value.replace('+', ' ');
        form.addQueryItem(QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                          QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return form;
}

Reply Reply::json(int status, const QJsonObject& object) {
    return json(status, QJsonDocument(object));
}

Reply Reply::json(int status, const QJsonDocument& document) {
    Reply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = document.toJson(QJsonDocument::Compact);
    return reply;
}

Reply Reply::raw(int status, QByteArray contentType, QByteArray body) {
    Reply reply;
    reply.status = status;
    reply.contentType = std::move(contentType);
    reply.body = std::move(body);
    return reply;
}

Reply Reply::html(int status, const QByteArray& html) {
    return raw(status, "text/html; charset=UTF-8", html);
}

Reply Reply::neverAnswer() {
    Reply reply;
    reply.never = true;
    return reply;
}

Reply Reply::after(std::chrono::milliseconds wait) const {
    Reply copy = *this;
    copy.delay = wait;
    return copy;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler)) {}

HttpServer::~HttpServer() = default;

quint16 HttpServer::listenLoopback(quint16 port) {
    m_port = listen(QHostAddress(QHostAddress::LocalHost), port);
    return m_port;
}

namespace {

QByteArray methodName(QHttpServerRequest::Method method) {
    const QMetaEnum meta = QMetaEnum::fromType<QHttpServerRequest::Method>();
    const char* key = meta.valueToKey(static_cast<int>(method));
    return key != nullptr ? QByteArray(key).toUpper() : QByteArray("UNKNOWN");
}

} // namespace

bool HttpServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Request req;
    req.method = methodName(request.method());
    req.path = request.url().path();
    req.query = request.query();
    req.headers = request.headers();
    req.body = request.body();
    req.peer = request.remoteAddress();

    Reply reply;
    try {
        reply = m_handler(req);
    } catch (const std::exception& e) {
        QJsonObject error{{QStringLiteral("status"), false},
                          {QStringLiteral("message"), QStringLiteral("Server error")}};
        reply = Reply::json(500, error);
    }
    if (reply.never) {
        return true; // the connection stays open with no answer
    }
    if (reply.delay.count() <= 0) {
        write(socket, reply);
        return true;
    }
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(reply.delay, this, [guarded, reply]() {
        if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
            write(guarded.data(), reply);
        }
    });
    return true;
}

void HttpServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    write(socket, Reply::json(404, QJsonObject{{QStringLiteral("status"), false},
                                               {QStringLiteral("message"), QStringLiteral("Not found")}}));
}

void HttpServer::write(QTcpSocket* socket, const Reply& reply) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty()) {
        head += "Content-Type: " + reply.contentType + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->write(reply.body);
    socket->disconnectFromHost();
}

} // namespace zelvo::demo
