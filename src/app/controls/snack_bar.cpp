#include "controls/snack_bar.h"

#include "backend/provider/language_provider.h"
#include "controls/machine_translation.h"
#include "main/navigator.h"
#include "main/registry.h"
#include "platform/pause.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

namespace zelvo {

namespace {

using namespace std::chrono_literals;

// A banner that is ready while another is visible waits for it to go, at most this long.
constexpr std::chrono::milliseconds kMaxWait = 3s;

// Keeps banners one at a time on the installed display.
class BannerQueue : public QObject {
public:
    BannerQueue() {
        m_waitLimit.setSingleShot(true);
        connect(&m_waitLimit, &QTimer::timeout, this, &BannerQueue::showNext);
    }

    void setDisplay(BannerDisplay* display) {
        if (m_display) {
            disconnect(m_display, nullptr, this, nullptr);
        }
        m_display = display;
        m_waiting.clear();
        m_waitLimit.stop();
        if (display != nullptr) {
            connect(display, &BannerDisplay::bannerGone, this, &BannerQueue::showNext);
        }
    }

    BannerDisplay* display() const { return m_display; }

    void removeVisible() {
        if (m_display && m_display->isBannerVisible()) {
            m_display->removeBanner();
        }
    }

    // Shows the banner now, or after the visible one has gone.
    void display(const Banner& banner) {
        if (!m_display) {
            return;
        }
        if (m_display->isBannerVisible()) {
            m_waiting.append(banner);
            if (!m_waitLimit.isActive()) {
                m_waitLimit.start(scaled(kMaxWait));
            }
            return;
        }
        m_display->showBanner(banner);
    }

private:
    void showNext() {
        if (!m_display || m_waiting.isEmpty()) {
            m_waitLimit.stop();
            return;
        }
        removeVisible();
        m_display->showBanner(m_waiting.takeFirst());
        if (m_waiting.isEmpty()) {
            m_waitLimit.stop();
        } else {
            m_waitLimit.start(scaled(kMaxWait));
        }
    }

    QPointer<BannerDisplay> m_display;
    QList<Banner> m_waiting;
    QTimer m_waitLimit;
};

BannerQueue& queue() {
    static BannerQueue* instance = new BannerQueue();
    return *instance;
}

QString currentLanguageCode() {
    LanguageProvider* provider = Registry::instance().findLanguageProvider();
    if (provider == nullptr || !provider->currentLanguage() || provider->currentLanguage()->code.isEmpty()) {
        return QStringLiteral("en");
    }
    return provider->currentLanguage()->code;
}

// Shows the banner with the caller's texts unchanged.
void _displaySnackBar(const Banner& banner) {
    queue().display(banner);
}

// Translates title and message (one request after the other) and shows the banner; on any
// failure the English texts are shown. Nothing is cached.
QCoro::Task<void> _translateAndShowSnackBar(QString code, Banner banner) {
    const QString target =
        (code == QLatin1String("cn") || code == QLatin1String("zh")) ? QStringLiteral("zh-cn") : code;
    Banner shown = banner;
    try {
        Banner translated = banner;
        translated.title = co_await machineTranslate(banner.title, QStringLiteral("en"), target);
        translated.message = co_await machineTranslate(banner.message, QStringLiteral("en"), target);
        shown = translated;
    } catch (const std::exception&) {
        // The English texts stand in; banners log nothing.
    }
    _displaySnackBar(shown);
}

} // namespace

void setBannerDisplay(BannerDisplay* display) {
    queue().setDisplay(display);
}

BannerDisplay* bannerDisplay() {
    return queue().display();
}

void showCustomSnackBar(BannerIcon icon, const QString& title, const QString& message, const QColor& colour) {
    Navigator* navigator = navigatorKey();
    if (navigator == nullptr || !navigator->hasCurrentScreen()) {
        return;
    }
    const QString code = currentLanguageCode();
    queue().removeVisible();
    const Banner banner{icon, title, message, colour};
    if (code == QLatin1String("en")) {
        _displaySnackBar(banner);
        return;
    }
    _translateAndShowSnackBar(code, banner);
}

} // namespace zelvo
