#pragma once

#include <QLatin1StringView>
#include <QString>

namespace zelvo {

// The process-wide handle on the screen navigator, for code that has no screen at hand (result
// banners, sign-out on an expired session). The desktop shell installs the real one; tests install
// a recording one.
class Navigator {
public:
    virtual ~Navigator() = default;
    // Whether a screen is currently shown (banners need one).
    virtual bool hasCurrentScreen() const = 0;
    // Removes every screen and shows the named one ("login", "home", ...).
    virtual void replaceAllWith(const QString& screen) = 0;
};

// Screen names for replaceAllWith.
namespace screens {
inline constexpr QLatin1StringView home{"home"};
// The desktop sign-in screen (LoginWindow).
inline constexpr QLatin1StringView login{"login"};
// The compact sign-in view (LoginView).
inline constexpr QLatin1StringView loginView{"login_view"};
} // namespace screens

// The installed navigator, or null while none is installed.
Navigator* navigatorKey();
void setNavigator(Navigator* navigator);

} // namespace zelvo
