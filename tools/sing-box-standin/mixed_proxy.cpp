/*
 * Runs a local proxy that accepts HTTP and SOCKS5 clients on one loopback port and relays each to
 * its target over a direct TCP connection. MixedProxy wraps each accepted socket in a
 * ProxyConnection, which then manages itself. A connection moves through the stages Request,
 * Connecting, Relaying and Closing. It buffers and parses the client's request, opens the upstream
 * socket, and sends a protocol-specific success reply together with any bytes queued for the
 * target. After that it copies bytes both ways until either side disconnects, and finish() decides
 * when the object can delete itself.
 */
#include "mixed_proxy.h"

#include <QList>
#include <QUrl>

namespace standin {

namespace {

// A request head larger than this is refused; real clients send a few hundred bytes.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// Headers that concern only the hop to the proxy and are not passed to the target.
bool isHopByHopHeader(const QByteArray& name) {
    // Trimming tolerates whitespace around the name; the comparison is case-insensitive, so
    // "Proxy-Connection" and "proxy-connection" are both dropped.
    const QByteArray lower = name.trimmed().toLower();
    return lower == "proxy-connection" || lower == "proxy-authorization" || lower == "connection" ||
           lower == "keep-alive";
}

} // namespace

MixedProxy::MixedProxy(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &MixedProxy::onNewConnection);
}

bool MixedProxy::listen(quint16 port) {
    // Only loopback is bound; with port 0 the system picks a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, port);
}

QString MixedProxy::errorString() const {
    return m_server.errorString();
}

quint16 MixedProxy::port() const {
    return m_server.serverPort();
}

void MixedProxy::onNewConnection() {
    // Drains every pending socket, because one newConnection signal can cover several accepted
    // clients.
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        // Each connection is parented to the proxy but deletes itself through finish() once its
        // sockets close.
        new ProxyConnection(client, this);
    }
}

ProxyConnection::ProxyConnection(QTcpSocket* client, QObject* parent) : QObject(parent), m_client(client) {
    // Reparenting ties the client socket's lifetime to this connection, so deleteLater() also
    // frees it.
    client->setParent(this);
    connect(client, &QTcpSocket::readyRead, this, &ProxyConnection::onClientData);
    connect(client, &QTcpSocket::disconnected, this, [this]() {
        if (m_upstream != nullptr) {
            // While relaying, bytes the client still had unread are forwarded before the upstream
            // is half-closed gracefully; during Connecting the pending connect is simply aborted.
            if (m_stage == Stage::Relaying) {
                relay(m_client, m_upstream);
                m_upstream->disconnectFromHost();
            } else {
                m_upstream->abort();
            }
        }
        if (m_stage != Stage::Relaying) {
            m_stage = Stage::Closing;
        }
        finish();
    });
}

void ProxyConnection::onClientData() {
    if (m_client == nullptr) {
        return;
    }
    if (m_stage == Stage::Relaying) {
        relay(m_client, m_upstream);
        return;
    }
    if (m_stage != Stage::Request) {
        // Bytes sent before the target answered wait in the socket until relaying starts.
        return;
    }
    m_buffer += m_client->readAll();
    if (m_buffer.isEmpty()) {
        return;
    }
    // The protocol is chosen once from the first byte and stays fixed: 0x05 selects SOCKS, and
    // anything else is parsed as HTTP.
    if (!m_socks && m_buffer.at(0) == char(0x05)) {
        m_socks = true;
    }
    if (m_socks) {
        handleSocks();
    } else {
        handleHttpRequest();
    }
}

void ProxyConnection::handleHttpRequest() {
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // Once the limit is exceeded without a blank line, the 431 reply moves the stage to
        // Closing, so later data is ignored.
        if (m_buffer.size() > kMaxHeadBytes) {
            replyHttpError(431, "Request Header Fields Too Large");
        }
        return;
    }
    const QByteArray head = m_buffer.left(headEnd);
    // Bytes after the blank line (a body, or a TLS hello sent right after CONNECT) are kept and
    // sent once the target connects.
    const QByteArray rest = m_buffer.mid(headEnd + 4);
    m_buffer.clear();
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    const QList<QByteArray> requestLine = lines.takeFirst().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) {
        replyHttpError(400, "Bad Request");
        return;
    }
    const QByteArray& method = requestLine.at(0);
    const QByteArray& target = requestLine.at(1);
    if (method == "CONNECT") {
        // The last colon separates the port, so "[::1]:443" gives host "[::1]", which is
        // unbracketed to "::1", and port 443; colon > 0 also rejects an empty host.
        const qsizetype colon = target.lastIndexOf(':');
        bool ok = false;
        const uint port = colon > 0 ? target.mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535) {
            replyHttpError(400, "Bad Request");
            return;
        }
        QByteArray host = target.left(colon);
        if (host.startsWith('[') && host.endsWith(']')) {
            host = host.mid(1, host.size() - 2);
        }
        m_connectMethod = true;
        m_pendingToUpstream = rest;
        connectUpstream(QString::fromLatin1(host), quint16(port));
        return;
    }
    const QUrl url(QString::fromLatin1(target), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("http") || url.host().isEmpty()) {
        // Only absolute http:// requests are proxy requests; anything else is not for us.
        replyHttpError(400, "Bad Request");
        return;
    }
    QByteArray forwarded =
        method + ' ' + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (url.path().isEmpty()) {
        forwarded = method + " /" +
                    url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment | QUrl::RemovePath);
    }
    forwarded += ' ' + requestLine.at(2) + "\r\n";
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon are passed through unchanged.
        if (colon > 0 && isHopByHopHeader(line.left(colon))) {
            continue;
        }
        forwarded += line + "\r\n";
    }
    // One request per connection keeps the relay simple and correct.
    forwarded += "Connection: close\r\n\r\n";
    m_pendingToUpstream = forwarded + rest;
    // A URL without an explicit port uses 80.
    connectUpstream(url.host(), quint16(url.port(80)));
}

void ProxyConnection::handleSocks() {
    if (!m_socksGreeted) {
        // Waits for the whole greeting: the method count N at byte 1, then N method bytes; for 05
        // 01 00 that is 3 bytes.
        if (m_buffer.size() < 2 || m_buffer.size() < 2 + quint8(m_buffer.at(1))) {
            return;
        }
        const int methods = quint8(m_buffer.at(1));
        const QByteArray offered = m_buffer.mid(2, methods);
        m_buffer.remove(0, 2 + methods);
        if (!offered.contains(char(0x00))) {
            m_client->write(QByteArray::fromHex("05ff"));
            m_stage = Stage::Closing;
            m_client->disconnectFromHost();
            return;
        }
        m_client->write(QByteArray::fromHex("0500"));
        m_socksGreeted = true;
    }
    // Five bytes cover the fixed header plus the domain length byte at index 4, which is needed
    // before the full size is known.
    if (m_buffer.size() < 5) {
        return;
    }
    const quint8 command = quint8(m_buffer.at(1));
    const quint8 addressType = quint8(m_buffer.at(3));
    qsizetype addressLength = 0;
    qsizetype offset = 4;
    if (addressType == 0x01) {
        addressLength = 4;
    } else if (addressType == 0x04) {
        addressLength = 16;
    } else if (addressType == 0x03) {
        addressLength = quint8(m_buffer.at(4));
        offset = 5;
    } else {
        m_client->write(QByteArray::fromHex("05080001000000000000"));
        m_stage = Stage::Closing;
        m_client->disconnectFromHost();
        return;
    }
    // The request must be complete before it is acted on; for the domain "a.com" that is 5 + 5 + 2
    // = 12 bytes.
    if (m_buffer.size() < offset + addressLength + 2) {
        return;
    }
    if (command != 0x01) {
        m_client->write(QByteArray::fromHex("05070001000000000000"));
        m_stage = Stage::Closing;
        m_client->disconnectFromHost();
        return;
    }
    const QByteArray address = m_buffer.mid(offset, addressLength);
    const quint16 port =
        quint16((quint8(m_buffer.at(offset + addressLength)) << 8) | quint8(m_buffer.at(offset + addressLength + 1)));
    // Any bytes the client sent past the request are queued for the target rather than dropped.
    m_pendingToUpstream = m_buffer.mid(offset + addressLength + 2);
    m_buffer.clear();
    QString host;
    if (addressType == 0x01) {
        host = QHostAddress(quint32((quint8(address.at(0)) << 24) | (quint8(address.at(1)) << 16) |
                                    (quint8(address.at(2)) << 8) | quint8(address.at(3))))
                   .toString();
    } else if (addressType == 0x04) {
        Q_IPV6ADDR raw;
        for (int i = 0; i < 16; ++i) {
            raw[i] = quint8(address.at(i));
        }
        host = QHostAddress(raw).toString();
    } else {
        host = QString::fromLatin1(address);
    }
    connectUpstream(host, port);
}

void ProxyConnection::connectUpstream(const QString& host, quint16 port) {
    // In Connecting, onClientData leaves new client bytes unread in the socket;
    // onUpstreamConnected picks them up.
    m_stage = Stage::Connecting;
    m_upstream = new QTcpSocket(this);
    connect(m_upstream, &QTcpSocket::connected, this, &ProxyConnection::onUpstreamConnected);
    connect(m_upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // Errors count as a failed connect only before Relaying; later errors are handled by the
        // disconnected handler.
        if (m_stage == Stage::Connecting) {
            onUpstreamFailed();
        }
    });
    connect(m_upstream, &QTcpSocket::readyRead, this, [this]() {
        if (m_stage == Stage::Relaying) {
            relay(m_upstream, m_client);
        }
    });
    connect(m_upstream, &QTcpSocket::disconnected, this, [this]() {
        if (m_client != nullptr) {
            // Remaining upstream bytes are flushed to the client before it is closed, so the tail
            // of a response is not lost.
            relay(m_upstream, m_client);
            m_client->disconnectFromHost();
        }
        finish();
    });
    m_upstream->connectToHost(host, port);
}

void ProxyConnection::onUpstreamConnected() {
    // The QPointer is null if the client socket was already destroyed, so there is no one to
    // answer.
    if (m_client == nullptr) {
        finish();
        return;
    }
    m_stage = Stage::Relaying;
    if (m_socks) {
        // Plain HTTP requests get no reply from the proxy itself; the target's own response is
        // relayed.
        m_client->write(QByteArray::fromHex("05000001000000000000"));
    } else if (m_connectMethod) {
        m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    }
    if (!m_pendingToUpstream.isEmpty()) {
        m_upstream->write(m_pendingToUpstream);
        m_pendingToUpstream.clear();
    }
    // Relays client bytes that arrived while the connection was still in Connecting.
    relay(m_client, m_upstream);
}

void ProxyConnection::onUpstreamFailed() {
    m_stage = Stage::Closing;
    if (m_client == nullptr) {
        finish();
        return;
    }
    if (m_socks) {
        m_client->write(QByteArray::fromHex("05050001000000000000"));
        m_client->disconnectFromHost();
    } else {
        // For HTTP clients the failure becomes a 502 reply, which also closes the client.
        replyHttpError(502, "Bad Gateway");
    }
}

void ProxyConnection::relay(QTcpSocket* from, QTcpSocket* to) {
    // Either QPointer may have become null after its socket was destroyed.
    if (from == nullptr || to == nullptr) {
        return;
    }
    const QByteArray data = from->readAll();
    if (!data.isEmpty()) {
        to->write(data);
    }
}

void ProxyConnection::replyHttpError(int status, const char* reason) {
    m_stage = Stage::Closing;
    if (m_client == nullptr) {
        return;
    }
    m_client->write(QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reason +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    m_client->disconnectFromHost();
}

void ProxyConnection::finish() {
    const bool clientOpen = m_client != nullptr && m_client->state() != QAbstractSocket::UnconnectedState;
    const bool upstreamOpen = m_upstream != nullptr && m_upstream->state() != QAbstractSocket::UnconnectedState;
    // The object is deleted when both sockets are closed; otherwise it waits for the next
    // disconnected signal to call finish() again.
    if (!clientOpen && !upstreamOpen) {
        deleteLater();
        return;
    }
    // In Closing, a closed client is enough, and an upstream still open is destroyed along with
    // this object as its child.
    if (m_stage == Stage::Closing && !clientOpen) {
        deleteLater();
    }
}

} // namespace standin
