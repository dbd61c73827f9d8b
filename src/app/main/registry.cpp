#include "main/registry.h"

#include "backend/provider/vpn_provider.h"

namespace zelvo {

Registry& Registry::instance() {
    static Registry registry;
    return registry;
}

Registry::~Registry() = default;

VpnProvider& Registry::vpnProvider() {
    if (!m_vpnProvider) {
        m_vpnProvider = std::make_unique<VpnProvider>();
    }
    return *m_vpnProvider;
}

void Registry::reset() {
    m_vpnProvider.reset();
}

} // namespace zelvo
