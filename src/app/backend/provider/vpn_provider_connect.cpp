// The connect branch of toggleVpn: make sure a location is chosen, check that it has an address,
// then hand over to the sequence of the selected protocol.

#include "backend/provider/vpn_provider.h"

#include "platform/log.h"

namespace zelvo {

QCoro::Task<void> VpnProvider::connectFromDisconnected() {
    if (isAutoMode || selectedServerIndex == 0) {
        if (selectedServerIndex == 0 && !isAutoMode) {
            isAutoMode = true;
            debugLog(
                QStringLiteral("No server selected (selectedServerIndex == 0) - enabling Auto mode automatically"));
        }
        co_await _selectRandomServer();
    }

    const std::optional<QString> address = getRequiredServerDomain();
    if (!address || address->isEmpty()) {
        debugLog(QStringLiteral("Error: No valid domain found for selected server"));
        notifyListeners();
        co_return;
    }

    if (selectedProtocol == Protocol::openvpn) {
        co_await connectOpenVpn(*address);
    } else {
        co_await connectHysteriaVlessTuic();
    }
}

} // namespace zelvo
