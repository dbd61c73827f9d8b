#include "backend/vpn/singbox/network_singbox.h"

namespace zelvo {

NetworkSingbox::NetworkSingbox() = default;

NetworkSingbox& NetworkSingbox::instance() {
    static NetworkSingbox* facade = new NetworkSingbox();
    return *facade;
}

QCoro::Task<void> NetworkSingbox::init() {
    isInitialized = true;
    co_return;
}

QCoro::Task<void> NetworkSingbox::connect(QString configuration) {
    Q_UNUSED(configuration);
    co_return;
}

QCoro::Task<void> NetworkSingbox::disconnect() {
    co_return;
}

QCoro::Task<QString> NetworkSingbox::getVPNStatus() {
    co_return QStringLiteral("stopped");
}

void NetworkSingbox::setStatusCallback(SingboxStatusCallback callback) {
    Q_UNUSED(callback);
}

QString NetworkSingbox::_formatJson(const QString& text) {
    return text;
}

} // namespace zelvo
