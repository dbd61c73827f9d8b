/*
 * Creates each provider lazily on first access and keeps it in a unique_ptr until reset or the end
 * of the process.
 */
#include "main/registry.h"

#include "backend/provider/auth_provider.h"
#include "backend/provider/language_provider.h"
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

LanguageProvider& Registry::languageProvider() {
    if (!m_languageProvider) {
        m_languageProvider = std::make_unique<LanguageProvider>();
    }
    return *m_languageProvider;
}

AuthProvide& Registry::authProvider() {
    if (!m_authProvider) {
        m_authProvider = std::make_unique<AuthProvide>();
    }
    return *m_authProvider;
}

// The auth state goes first, then VPN, then language. An access after reset creates fresh
// instances.
void Registry::reset() {
    m_authProvider.reset();
    m_vpnProvider.reset();
    m_languageProvider.reset();
}

} // namespace zelvo
