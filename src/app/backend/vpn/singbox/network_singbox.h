#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>

namespace zelvo {

class SingBoxWindowsService;

// Receives every status change of the sing-box supervisor: (status text, connected flag).
using SingboxStatusCallback = std::function<void(const QString& status, bool connected)>;

// The facade the connection controller calls: keeps connect and disconnect requests from
// overlapping, re-indents the configuration, maps the supervisor's answer to "started"/"stopped"
// and turns a failed start into an error. One instance per process.
class NetworkSingbox : public QObject {
    Q_OBJECT
public:
    static NetworkSingbox& instance();

    QCoro::Task<void> init();
    // Throws AppError("Failed to start Windows SingBox") when the supervisor reports failure.
    QCoro::Task<void> connect(QString configuration);
    QCoro::Task<void> disconnect();
    // "started" when sing-box is actually running, otherwise "stopped".
    QCoro::Task<QString> getVPNStatus();
    void setStatusCallback(SingboxStatusCallback callback);

    static QString _formatJson(const QString& text);

    SingBoxWindowsService& service();
    bool isInitialized = false;
    bool isConnecting = false;
    bool isDisconnecting = false;

private:
    NetworkSingbox();
};

} // namespace zelvo
