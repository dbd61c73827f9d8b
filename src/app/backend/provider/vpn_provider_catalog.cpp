#include "backend/provider/vpn_provider.h"

namespace zelvo {

QCoro::Task<void> VpnProvider::getLocations() {
    co_return;
}

QCoro::Task<void> VpnProvider::getLocationsCacheFirst() {
    co_return;
}

QCoro::Task<bool> VpnProvider::_loadServersFromCache() {
    co_return false;
}

} // namespace zelvo
