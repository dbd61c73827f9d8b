#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace zelvo {

// Icons a result banner can carry (standard glyphs chosen by the display).
enum class BannerIcon {
    Success,      // a tick in a circle
    Error,        // an outlined error mark
    Warning,      // a warning triangle
    Registration, // a person with a tick (account created)
    Info,
};

// The standard colours callers pass.
namespace bannercolor {
inline const QColor red{0xF4, 0x43, 0x36};
inline const QColor green{0x4C, 0xAF, 0x50};
inline const QColor orange{0xFF, 0x98, 0x00};
} // namespace bannercolor

struct Banner {
    BannerIcon icon = BannerIcon::Info;
    QString title;
    QString message;
    QColor colour;

    bool operator==(const Banner&) const = default;
};

// Where banners appear. The desktop shell implements it with a floating widget at the bottom of
// the window (rounded, 16 px from the edges, swipe to dismiss, gone after three seconds); tests
// use a recording display. The display shows what it is given; the order and the one-at-a-time
// rule are kept by showCustomSnackBar.
class BannerDisplay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~BannerDisplay() override = default;

    // Shows the banner; it goes by itself after three seconds or when swiped away.
    virtual void showBanner(const Banner& banner) = 0;
    // Removes the visible banner at once (no bannerGone for this removal).
    virtual void removeBanner() = 0;
    virtual bool isBannerVisible() const = 0;

signals:
    // The visible banner went by itself (time-out or swipe).
    void bannerGone();
};

// Installs the display (null removes it). Not owned.
void setBannerDisplay(BannerDisplay* display);
BannerDisplay* bannerDisplay();

// Shows a result banner. Callers write the title and message in English; when the current
// language is not English both texts are machine-translated first, and the English texts are
// shown when that fails. Returns at once; the banner may appear later. Does nothing while no
// screen is shown.
void showCustomSnackBar(BannerIcon icon, const QString& title, const QString& message, const QColor& colour);

} // namespace zelvo
