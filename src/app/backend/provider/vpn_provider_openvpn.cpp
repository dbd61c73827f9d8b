#include "backend/provider/vpn_provider.h"

namespace zelvo {

void VpnProvider::subscribeOpenVpnStatus() {
    m_openVpnListenerSubscribed = true;
}

QCoro::Task<void> VpnProvider::connectOpenVpn(QString address) {
    Q_UNUSED(address);
    co_return;
}

QCoro::Task<void> VpnProvider::disconnectOpenVpn() {
    co_return;
}

} // namespace zelvo
