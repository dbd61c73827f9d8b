#pragma once

// What the account tests share: a navigator and a banner display that record what they are asked
// to do, a fresh preferences store, and times relative to now for answers.

#include "controls/snack_bar.h"
#include "main/navigator.h"
#include "platform/preferences.h"
#include "support/wait_for.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <functional>

namespace zelvo::test {

class RecordingNavigator : public Navigator {
public:
    bool hasCurrentScreen() const override { return true; }
    void replaceAllWith(const QString& screen) override {
        screens.append(screen);
        if (onReplace) {
            onReplace(screen);
        }
    }
    QStringList screens;
    std::function<void(const QString&)> onReplace;
};

class RecordingBannerDisplay : public BannerDisplay {
public:
    void showBanner(const Banner& banner) override { banners.append(banner); }
    void removeBanner() override {}
    bool isBannerVisible() const override { return false; }
    QList<Banner> banners;
};

template <typename T> T run(QCoro::Task<T>&& task) {
    return awaitTask(std::move(task));
}

// A fresh, empty store with secrets in memory (or in the keyring when `secrets` is null).
inline void freshPreferences(std::unique_ptr<SecretStore> secrets = std::make_unique<MemorySecretStore>()) {
    Preferences::resetInstance(std::make_unique<MemorySecretStore>());
    QFile::remove(Preferences::instance().filePath());
    Preferences::resetInstance(std::move(secrets));
}

// ISO text of now plus `days` (fractions allowed), in UTC.
inline QString isoDaysAhead(double days) {
    return QDateTime::currentDateTimeUtc().addMSecs(qint64(days * 86'400'000.0)).toString(Qt::ISODateWithMs);
}

// Replaces every "{+N}" / "{-N}" in a JSON text by the ISO time N days from now.
inline QByteArray withTimes(QString json) {
    static const QRegularExpression marker(QStringLiteral("\\{([+-][0-9.]+)\\}"));
    QRegularExpressionMatch match;
    while ((match = marker.match(json)).hasMatch()) {
        json.replace(match.capturedStart(), match.capturedLength(), isoDaysAhead(match.captured(1).toDouble()));
    }
    return json.toUtf8();
}

} // namespace zelvo::test
