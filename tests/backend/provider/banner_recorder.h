#pragma once

// Records the banners the controller shows, with a navigator that reports a current screen so
// that banners are shown at all. Install in init(), remove in cleanup().

#include "controls/snack_bar.h"
#include "main/navigator.h"

#include <QList>

namespace zelvo::test {

class BannerRecorder : public BannerDisplay {
public:
    void showBanner(const Banner& banner) override {
        shown.append(banner);
        visible = true;
    }
    void removeBanner() override { visible = false; }
    bool isBannerVisible() const override { return visible; }

    void install() {
        shown.clear();
        visible = false;
        setNavigator(&m_navigator);
        setBannerDisplay(this);
    }
    static void uninstall() {
        setBannerDisplay(nullptr);
        setNavigator(nullptr);
    }

    QList<Banner> shown;
    bool visible = false;

private:
    class ScreenShown : public Navigator {
    public:
        bool hasCurrentScreen() const override { return true; }
        void replaceAllWith(const QString&) override {}
    };
    ScreenShown m_navigator;
};

} // namespace zelvo::test
