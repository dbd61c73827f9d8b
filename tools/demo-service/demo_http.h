#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace zelvo::demo {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request as it arrived: header names are kept exactly as the client sent them.
struct Request {
    QByteArray method; // "GET", "POST", ...
    QString path;      // without the query, e.g. "/servers"
    QUrlQuery query;
    HeaderList headers;
    QByteArray body;
    QHostAddress peer;

    // First header of that name, compared without regard to letter case; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // The body decoded as application/x-www-form-urlencoded ("+" is a space).
    QUrlQuery formBody() const;
};

// One answer. A reply may be held back (delay) or never sent at all (the connection then stays
// open until the client gives up).
struct Reply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    HeaderList headers;
    std::chrono::milliseconds delay{0};
    bool never = false;

    static Reply json(int status, const QJsonObject& object);
    static Reply json(int status, const QJsonDocument& document);
    static Reply raw(int status, QByteArray contentType, QByteArray body);
    static Reply html(int status, const QByteArray& html);
    static Reply neverAnswer();
    Reply after(std::chrono::milliseconds wait) const;
};

// A small HTTP/1.1 server on loopback. It reads each request whole (Content-Length bodies), keeps
// header names and values exactly as the client sent them, hands the request to the handler and
// writes the answer straight to the socket, then closes the connection. Sockets are held by
// QPointer, so a late answer to a client that already hung up is dropped, never written into a
// deleted socket.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler handler, QObject* parent = nullptr);
    ~HttpServer() override;

    // Listens on 127.0.0.1 only. Port 0 picks a free port. Answers the port, 0 on failure.
    quint16 listenLoopback(quint16 port);
    quint16 port() const { return m_port; }
    QString errorString() const;

    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 32 * 1024 * 1024;

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void dispatch(QTcpSocket* socket, Request request);
    static void write(QTcpSocket* socket, const Reply& reply);

    Handler m_handler;
    QTcpServer* m_server;
    quint16 m_port = 0;
};

// Reason phrase for a status code ("OK", "Not Found", ...).
QByteArray reasonPhrase(int status);

} // namespace zelvo::demo
