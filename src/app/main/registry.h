#pragma once

#include <memory>

namespace zelvo {

class AuthProvide;
class LanguageProvider;
class VpnProvider;

// Owns the application-wide state objects. Each is created on first look-up, once, and the same
// instance is answered every time.
class Registry {
public:
    static Registry& instance();
    ~Registry();

    VpnProvider& vpnProvider();
    AuthProvide& authProvider();
    LanguageProvider& languageProvider();
    // The language state when it has been created, else null (lookups must not create it).
    LanguageProvider* findLanguageProvider() const { return m_languageProvider.get(); }

    // Tears the state objects down (end of the application tree; tests).
    void reset();

private:
    Registry() = default;
    std::unique_ptr<VpnProvider> m_vpnProvider;
    std::unique_ptr<AuthProvide> m_authProvider;
    std::unique_ptr<LanguageProvider> m_languageProvider;
};

} // namespace zelvo
