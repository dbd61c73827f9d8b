#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace standin {

// The "mixed" inbound: a proxy without authentication that speaks HTTP (CONNECT and
// absolute-URI requests) and SOCKS5 (CONNECT) on one port and connects straight to the target.
// It listens on loopback only, whatever address the configuration names.
class MixedProxy : public QObject {
    Q_OBJECT
public:
    explicit MixedProxy(QObject* parent = nullptr);

    bool listen(quint16 port);
    QString errorString() const;
    quint16 port() const;

private:
    void onNewConnection();

    QTcpServer m_server;
};

// One client connection: reads the request, connects to the target, then relays bytes both ways.
class ProxyConnection : public QObject {
    Q_OBJECT
public:
    ProxyConnection(QTcpSocket* client, QObject* parent);

private:
    enum class Stage { Request, Connecting, Relaying, Closing };

    void onClientData();
    void handleHttpRequest();
    void handleSocks();
    void connectUpstream(const QString& host, quint16 port);
    void onUpstreamConnected();
    void onUpstreamFailed();
    void relay(QTcpSocket* from, QTcpSocket* to);
    void replyHttpError(int status, const char* reason);
    void finish();

    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_upstream;
    QByteArray m_buffer;
    Stage m_stage = Stage::Request;
    bool m_socks = false;
    bool m_socksGreeted = false;
    bool m_connectMethod = false;
    // What goes to the target once connected (a rewritten HTTP request, or nothing).
    QByteArray m_pendingToUpstream;
};

} // namespace standin
