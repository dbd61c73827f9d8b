#pragma once

#include "backend/vpn/singbox/singbox_windows_service.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <chrono>

namespace zelvo {

// The facade the connection controller calls: keeps connect and disconnect requests from
// overlapping, re-indents the configuration, maps the supervisor's answer to "started"/"stopped"
// and turns a failed start into an error. One instance per process.
class NetworkSingbox : public QObject {
    Q_OBJECT
public:
    static NetworkSingbox& instance();

    // Grace wait when a connect meets a running disconnect (or the other way round).
    static constexpr std::chrono::milliseconds kOverlapGrace{100};

    // Initialises the supervisor once; later calls do nothing. Never throws.
    QCoro::Task<void> init();
    // Throws AppError("Failed to start Windows SingBox") when the supervisor reports failure.
    QCoro::Task<void> connect(QString configuration);
    QCoro::Task<void> disconnect();
    // "started" when sing-box is actually running, otherwise "stopped".
    QCoro::Task<QString> getVPNStatus();
    void setStatusCallback(SingboxStatusCallback callback);

    // The JSON text re-written with two spaces per level and the same member order; text that
    // does not parse comes back unchanged.
    static QString _formatJson(const QString& text);

    SingBoxWindowsService& service();
    bool isInitialized = false;
    bool isConnecting = false;
    bool isDisconnecting = false;

private:
    NetworkSingbox();

    SingBoxWindowsService& m_service;
};

} // namespace zelvo
