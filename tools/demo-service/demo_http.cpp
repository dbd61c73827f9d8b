/*
 * Implements a minimal HTTP/1.1 server that answers one request per connection, plus the Request
 * and Reply value types passed between it and a handler. HttpServer accepts loopback connections.
 * onReadyRead collects bytes in per-socket properties until the header block and any
 * Content-Length body are complete, and answers malformed or oversized input itself with a
 * plain-text error. A complete Request goes to dispatch, which calls the handler, turns any
 * std::exception into a JSON 500, and writes the Reply at once, after its delay, or never. write
 * closes the connection after each answer, so a second request on the same socket is never read.
 */
#include "demo_http.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace zelvo::demo {

// Scans in arrival order, so when a name repeats the first one wins. An absent header and one sent
// with an empty value both give an empty array.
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

// Splits on '&' and then on the first '=' of each pair. A pair without '=' becomes a key with an
// empty value, later '=' signs stay in the value, and empty pairs from "&&" are skipped. For
// example "a=1&b=x+y&&c" gives a="1", b="x y" and c="".
QUrlQuery Request::formBody() const {
    QUrlQuery form;
    for (const QByteArray& pair : body.split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Plus signs become spaces before percent-decoding, so a literal plus sent as %2B survives
        // as '+'.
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

// Returns a changed copy and leaves this reply untouched, so one prepared reply can be sent with
// different delays.
Reply Reply::after(std::chrono::milliseconds wait) const {
    Reply copy = *this;
    copy.delay = wait;
    return copy;
}

// Unlisted codes get the generic phrase "Status"; the status line still carries the real number.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Content";
    case 411:
        return "Length Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

HttpServer::HttpServer(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() = default;

// On failure m_port keeps its previous value, and errorString() then gives the cause.
quint16 HttpServer::listenLoopback(quint16 port) {
    if (!m_server->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        return 0;
    }
    m_port = m_server->serverPort();
    return m_port;
}

QString HttpServer::errorString() const {
    return m_server->errorString();
}

// Drains every pending connection in one signal, since several can queue before the slot runs.
// Each socket is parented to the server so it dies with it, and deletes itself once the client
// disconnects.
void HttpServer::onNewConnection() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
    }
}

namespace {

Reply plainError(int status, const char* text) {
    return Reply::raw(status, "text/plain; charset=utf-8", QByteArray(text) + "\n");
}

} // namespace

void HttpServer::onReadyRead(QTcpSocket* socket) {
    // The buffered bytes live in the socket's own property until the request is complete.
    if (socket->property("zelvoDone").toBool()) {
        socket->readAll(); // one request per connection; anything after it is ignored
        return;
    }
    // Earlier partial reads are joined with the new bytes, so the header search and the body
    // length check see everything received so far.
    QByteArray buffer = socket->property("zelvoBuffer").toByteArray() + socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // The header limit is only checked while no blank line has been seen; a buffer that
        // already holds the end of the headers is parsed whatever its size.
        if (buffer.size() > kMaxHeaderBytes) {
            socket->setProperty("zelvoDone", true);
            write(socket, plainError(431, "Request header fields too large"));
            return;
        }
        socket->setProperty("zelvoBuffer", buffer);
        return;
    }
    // Splitting on '\n' leaves a trailing '\r' on each line; the request line loses it through
    // trimmed(), and header lines strip it below.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    Request request;
    request.peer = socket->peerAddress();
    // The line must split into exactly three parts, as in "GET /plans HTTP/1.1". A double space
    // yields an empty extra part and fails here.
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
        socket->setProperty("zelvoDone", true);
        write(socket, plainError(400, "Malformed request line"));
        return;
    }
    request.method = requestLine.at(0).toUpper();
    const QUrl target(QString::fromLatin1(requestLine.at(1)), QUrl::StrictMode);
    request.path = target.path();
    request.query = QUrlQuery(target.query(QUrl::FullyEncoded));
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or with the colon first (an empty name), are dropped silently
        // rather than rejected.
        if (colon <= 0) {
            continue;
        }
        // Leading blanks of the value are syntax; trailing ones are kept as sent.
        QByteArray value = line.mid(colon + 1);
        while (value.startsWith(' ') || value.startsWith('\t')) {
            value.remove(0, 1);
        }
        request.headers.append({line.left(colon), value});
    }
    // Chunked and other transfer codings are not parsed, so any Transfer-Encoding header is
    // refused with 411.
    if (request.hasHeader("Transfer-Encoding")) {
        socket->setProperty("zelvoDone", true);
        write(socket, plainError(411, "Length required"));
        return;
    }
    if (request.hasHeader("Content-Length")) {
        bool ok = false;
        contentLength = request.header("Content-Length").trimmed().toLongLong(&ok);
        // A value such as "12abc" fails toLongLong and gets the same 413 as a negative or
        // over-limit length.
        if (!ok || contentLength < 0 || contentLength > kMaxBodyBytes) {
            socket->setProperty("zelvoDone", true);
            write(socket, plainError(413, "Body missing a valid length or too large"));
            return;
        }
    }
    // Skips the four separator bytes. With headerEnd 100 and Content-Length 10, bodyStart is 104,
    // and the request waits until the buffer holds at least 114 bytes; anything beyond that is cut
    // off by mid.
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < contentLength) {
        socket->setProperty("zelvoBuffer", buffer);
        return;
    }
    request.body = buffer.mid(bodyStart, contentLength);
    // The buffer is released and the socket marked done before dispatch, so bytes that arrive
    // while a delayed reply is pending are discarded by the check at the top.
    socket->setProperty("zelvoBuffer", QVariant());
    socket->setProperty("zelvoDone", true);
    dispatch(socket, std::move(request));
}

void HttpServer::dispatch(QTcpSocket* socket, Request request) {
    Reply reply;
    try {
        reply = m_handler(request);
    } catch (const std::exception&) {
        QJsonObject error{{QStringLiteral("status"), false},
                          {QStringLiteral("message"), QStringLiteral("Server error")}};
        reply = Reply::json(500, error);
    }
    if (reply.never) {
        return; // the connection stays open with no answer until the client gives up
    }
    if (reply.delay.count() <= 0) {
        write(socket, reply);
        return;
    }
    // The socket may be deleted before the timer fires if the client disconnects; QPointer then
    // reads null. The timer context is the server, so the callback is dropped if the server goes
    // away first.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(reply.delay, this, [guarded, reply]() {
        if (guarded && guarded->state() == QAbstractSocket::ConnectedState) {
            write(guarded.data(), reply);
        }
    });
}

void HttpServer::write(QTcpSocket* socket, const Reply& reply) {
    // Content-Length is always sent and the connection always closed, so a client can read the
    // body either by length or to end of stream.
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
    // disconnectFromHost waits for pending writes to be flushed before closing, so the answer is
    // not cut off; the disconnected signal then deletes the socket.
    socket->disconnectFromHost();
}

} // namespace zelvo::demo
