#pragma once

#include <memory>

namespace zelvo {

class VpnProvider;

// Owns the application-wide state objects. Each is created on first look-up, once, and the same
// instance is answered every time.
class Registry {
public:
    static Registry& instance();
    ~Registry();

    VpnProvider& vpnProvider();

    // Tears the state objects down (end of the application tree; tests).
    void reset();

private:
    Registry() = default;
    std::unique_ptr<VpnProvider> m_vpnProvider;
};

} // namespace zelvo
