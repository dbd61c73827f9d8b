#include "backend/provider/vpn_provider.h"

#include "platform/log.h"

namespace zelvo {

QCoro::Task<void> VpnProvider::connectFromDisconnected() {
    debugLog(QStringLiteral("Connect requested"));
    co_return;
}

} // namespace zelvo
