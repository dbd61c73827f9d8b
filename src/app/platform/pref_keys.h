/*
 * Declares every preference key once in an X-macro list and expands it twice: into named string
 * constants for callers and into a KeyInfo table that isSecret and Preferences walk. Adding a key
 * to the list adds both its constant and its table row, so the two cannot drift apart. The stored
 * name is the second column, which is not always the identifier; for example deviceId is stored as
 * "device_id".
 */
#pragma once

#include <QLatin1StringView>
#include <QString>

namespace zelvo::prefkey {

// Kind of value a key holds, as declared in the list.
enum class Type { Text, Boolean, Integer };

struct KeyInfo {
    // The stored key text, the same text as the matching named constant.
    QLatin1StringView name;
    Type type;
    // True for the four keys token, password, hysteria_password and tuic_password, which
    // Preferences routes to the SecretStore.
    bool secret;
};

// Every preference key of the application, declared once with its type and whether it is a
// secret (secrets live in the keyring, never in the preferences file).
#define ZELVO_PREF_KEYS(X)                                                                                             \
    X(token, "token", Text, true)                                                                                      \
    X(password, "password", Text, true)                                                                                \
    X(user, "user", Text, false)                                                                                       \
    X(isLoggedIn, "isLoggedIn", Boolean, false)                                                                        \
    X(name, "name", Text, false)                                                                                       \
    X(appAccountToken, "app_account_token", Text, false)                                                               \
    X(deviceId, "device_id", Text, false)                                                                              \
    X(cachedIsPremium, "cached_isPremium", Boolean, false)                                                             \
    X(cachedSubscriptionPlanName, "cached_subscriptionPlanName", Text, false)                                          \
    X(cachedPremiumDaysLeft, "cached_premiumDaysLeft", Integer, false)                                                 \
    X(cachedTrialDaysLeft, "cached_trialDaysLeft", Integer, false)                                                     \
    X(cachedIsOnTrial, "cached_isOnTrial", Boolean, false)                                                             \
    X(cachedSubscriptionEndsAt, "cached_subscriptionEndsAt", Text, false)                                              \
    X(cachedTrialEndsAt, "cached_trialEndsAt", Text, false)                                                            \
    X(hasOnboarded, "hasOnboarded", Boolean, false)                                                                    \
    X(initialProtocolDetected, "initial_protocol_detected", Boolean, false)                                            \
    X(servers, "servers", Text, false)                                                                                 \
    X(selectedServerId, "selectedServerId", Integer, false)                                                            \
    X(selectedSubServerId, "selectedSubServerId", Integer, false)                                                      \
    X(isAutoMode, "isAutoMode", Boolean, false)                                                                        \
    X(selectedProtocol, "selectedProtocol", Text, false)                                                               \
    X(connectTime, "connectTime", Text, false)                                                                         \
    X(chinaSplitEnabled, "chinaSplitEnabled", Boolean, false)                                                          \
    X(killSwitch, "killSwitch", Boolean, false)                                                                        \
    X(autoConnect, "autoConnect", Boolean, false)                                                                      \
    X(hysteriaPassword, "hysteria_password", Text, true)                                                               \
    X(tuicPassword, "tuic_password", Text, true)                                                                       \
    X(adBlockerEnabled, "adBlockerEnabled", Boolean, false)                                                            \
    X(currentLanguageCode, "current_language_code", Text, false)                                                       \
    X(currentTranslations, "current_translations", Text, false)                                                        \
    X(lastSelectedIndex, "last_selected_index", Integer, false)                                                        \
    X(isKillSwitchEnabled, "isKillSwitchEnabled", Boolean, false)                                                      \
    X(autoConnectSetting, "auto_connect", Boolean, false)                                                              \
    X(consentAccepted, "consent_accepted", Boolean, false)

// Each list entry becomes one inline constexpr string constant named by its identifier, so
// selectedServerId holds "selectedServerId" and appAccountToken holds "app_account_token"; inline
// keeps a single definition across every file that includes this header.
#define ZELVO_DECLARE_KEY(ident, text, type, secret) inline constexpr QLatin1StringView ident{text};
ZELVO_PREF_KEYS(ZELVO_DECLARE_KEY)
#undef ZELVO_DECLARE_KEY

#define ZELVO_KEY_INFO(ident, text, type, secret) KeyInfo{QLatin1StringView{text}, Type::type, secret},
inline constexpr KeyInfo kAllKeys[] = {ZELVO_PREF_KEYS(ZELVO_KEY_INFO)};
#undef ZELVO_KEY_INFO

// Linear scan of the table comparing the stored text, not the identifier:
// isSecret("tuic_password") is true, while isSecret("tuicPassword") is false because no entry
// stores that text.
inline bool isSecret(const QString& key) {
    for (const KeyInfo& info : kAllKeys) {
        // The secret flag is tested first, so plain entries are skipped without a string
        // comparison.
        if (info.secret && key == info.name) {
            return true;
        }
    }
    // Any key not in the list, including an empty one, ends up here and is treated as plain.
    return false;
}

} // namespace zelvo::prefkey
