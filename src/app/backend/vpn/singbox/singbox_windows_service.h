#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace zelvo {

// Receives every status change of the sing-box supervisor: (status text, connected flag).
using SingboxStatusCallback = std::function<void(const QString& status, bool connected)>;

// Starts, watches and stops the sing-box child process. Any process whose image name is
// "sing-box" counts as the sing-box process, whoever started it, so a tunnel left running by an
// earlier run of the client is adopted at start-up and killed by the next start or stop. No
// operation lets an error escape: failures are logged and turned into a status and an answer.
// One instance per process.
class SingBoxWindowsService : public QObject {
    Q_OBJECT
public:
    static SingBoxWindowsService& instance();

    // Image name of the sing-box process, packaged asset key and file name of the executable.
    static const QString kImageName;
    static const QString kAssetKey;
    // Diagnostic log bounds.
    static constexpr int kMaxLogLines = 500;
    static constexpr int kMaxRecentLines = 200;
    static constexpr std::chrono::milliseconds kLogTrimPeriod{30'000};
    // Fixed pauses of the start and stop sequences.
    static constexpr std::chrono::milliseconds kAfterStopPause{1000};
    static constexpr std::chrono::milliseconds kAfterKillPause{1000};
    static constexpr std::chrono::milliseconds kStartedPause{500};
    static constexpr std::chrono::milliseconds kGracefulExitWait{1000};

    // Variables added to the child's environment: sing-box 1.12 refuses a configuration that
    // uses a deprecated feature due for removal in 1.13 unless ENABLE_DEPRECATED_<name> is true.
    static QStringList deprecatedFeatureVariables();

    // Logs, starts the start-up probe without waiting for it and starts the log trim timer.
    void init();
    // Starts sing-box with this configuration; true on success.
    QCoro::Task<bool> startWithJson(QString configJson);
    // Stops every sing-box process; true when sing-box was found gone afterwards.
    QCoro::Task<bool> stop();
    // Checks the configuration's top level: a JSON object with "inbounds" and "outbounds".
    bool validateConfig(const QString& configJson);
    // Probes the process table and brings _isRunning into line with it.
    QCoro::Task<bool> checkIsActuallyRunning();

    // Start-up probe: adopts a sing-box that is already running.
    void _checkIfAlreadyRunning();
    // Writes the configuration owner-only into a new file of the working folder; its path or none.
    std::optional<QString> _saveConfigToFile(const QString& configJson);
    // Finds the executable in the working folder, copying it from the packaged asset when absent.
    std::optional<QString> _getSingBoxPath();
    void _addLog(const QString& message);
    void _notifyStatus(const QString& status, bool connected);
    void _cleanup();
    // Cuts `logs` back to the newest kMaxLogLines (the trim timer's tick).
    void _trimLogs();

    // Documents/ZelvoVPN/SingBox.
    static QString workingFolder();

    QPointer<QProcess> process;
    bool _isRunning = false;
    std::optional<qint64> pid;
    QStringList logs;
    QStringList recentStdout;
    QStringList recentStderr;
    SingboxStatusCallback statusCallback;

signals:
    // Emitted whenever a child started by this instance has ended.
    void childExited();

private:
    struct ChildRun;

    SingBoxWindowsService();

    bool _probe() const;
    void _deleteConfigFiles();
    void _removeFile(const QString& path);
    void _onChildFinished(const std::shared_ptr<ChildRun>& run, int exitCode, QProcess::ExitStatus status);
    void _runExitHandler(const std::shared_ptr<ChildRun>& run);
    void _drainOutput(const std::shared_ptr<ChildRun>& run, QProcess::ProcessChannel channel, bool final);
    void _takeOutputLine(const QByteArray& raw, QProcess::ProcessChannel channel);
    QCoro::Task<bool> _waitForExit(std::shared_ptr<ChildRun> run, std::chrono::milliseconds limit);
    QCoro::Task<void> _waitUntilGone(std::chrono::milliseconds limit);

    std::shared_ptr<ChildRun> m_run;
    QTimer* m_trimTimer = nullptr;
};

} // namespace zelvo
