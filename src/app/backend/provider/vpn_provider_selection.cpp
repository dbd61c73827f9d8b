#include "backend/provider/vpn_provider.h"

namespace zelvo {

QCoro::Task<void> VpnProvider::_selectRandomServer() {
    co_return;
}

QCoro::Task<std::optional<QString>> VpnProvider::getRequiredServerDomain() {
    co_return std::nullopt;
}

} // namespace zelvo
