#include "backend/provider/vpn_provider.h"

namespace zelvo {

QCoro::Task<void> VpnProvider::connectHysteriaVlessTuic() {
    co_return;
}

QCoro::Task<void> VpnProvider::disconnectHysteriaVlessTuic() {
    co_return;
}

} // namespace zelvo
