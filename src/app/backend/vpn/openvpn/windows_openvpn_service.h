#pragma once

#include "backend/vpn/openvpn/windows_vpn_status.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

namespace zelvo {

// The OpenVPN helper controller: finds or extracts BrixOVPN into Documents/BrixVPN/OpenVPN,
// writes the profile, drives BrixOVPN through its command line (run directly with argument
// lists, never through a shell), polls its status every 5 seconds and publishes every status it
// sets or learns on statusChanged. Every operation catches its own errors.
class WindowsOpenVPNService : public QObject {
    Q_OBJECT
public:
    explicit WindowsOpenVPNService(QObject* parent = nullptr);
    ~WindowsOpenVPNService() override;

    QCoro::Task<bool> initialize();
    QCoro::Task<bool> connect(QString configPath, QString password, QString userName);
    QCoro::Task<bool> disconnect();
    QCoro::Task<WindowsVPNStatus> getStatus();
    QCoro::Task<WindowsCheckResult> checkSystem();
    QCoro::Task<bool> installDrivers();
    // Writes the profile to BrixVPN/config.ovpn, owner-only (0600); the path, or none.
    std::optional<QString> saveConfigContent(const QString& profile);

    // The status stream is statusChanged on this object.
    WindowsOpenVPNService* statusStream() { return this; }

    // The working folder (Documents/BrixVPN) and the helper's folder inside it.
    static QString workingDir();
    static QString helperDir();

    // Arguments of the connect command: user name and password only when not empty.
    static QStringList connectArguments(const QString& configPath, const QString& password, const QString& userName);
    // Reading BrixOVPN's replies; a reply that is not a JSON object or a member of the wrong
    // type throws AppError.
    static WindowsVPNStatus parseStatusReply(const QByteArray& output);
    struct CheckReply {
        bool success = false;
        QString message;
        bool isAdmin = false;
        bool openvpnFound = false;
        bool driverInstallerFound = false;
        bool driversInstalled = false;
        QString adapterName = QStringLiteral("Unknown");
    };
    static CheckReply parseCheckReply(const QByteArray& output);

    // Upper bounds for the helper's commands (BrixOVPN bounds its own waits well below these).
    static constexpr std::chrono::milliseconds kStatusLimit{15000};
    static constexpr std::chrono::milliseconds kCheckLimit{15000};
    static constexpr std::chrono::milliseconds kDisconnectLimit{30000};
    static constexpr std::chrono::milliseconds kInstallLimit{120000};
    static constexpr std::chrono::milliseconds kPollPeriod{5000};
    static constexpr std::chrono::milliseconds kAfterInstallPause{3000};

    std::unique_ptr<QTimer> statusTimer;
    WindowsVPNStatus currentStatus = WindowsVPNStatus::disconnectedStatus();
    std::optional<QString> helperPath;
    std::optional<QString> configPath;

signals:
    void statusChanged(zelvo::WindowsVPNStatus status);

private:
    struct HelperReply {
        int exitCode = -1;
        QByteArray output;
    };
    // Runs the helper with the arguments and waits at most `limit`; throws AppError when it
    // cannot start, crashes or runs over the limit.
    QCoro::Task<HelperReply> runHelper(QStringList arguments, std::chrono::milliseconds limit);

    std::optional<QString> _getBrixOVPNPath();
    void _extractAsset(const QString& assetKey, const QString& target, bool executable);
    void _startStatusMonitoring();
    QCoro::Task<void> pollStatus();
    void _updateStatus(const WindowsVPNStatus& status);
    void _addLog(const QString& message);

    bool m_pollRunning = false;
};

} // namespace zelvo
