#pragma once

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

// The installed navigator, or null while none is installed.
Navigator* navigatorKey();
void setNavigator(Navigator* navigator);

} // namespace zelvo
