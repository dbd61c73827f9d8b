/*
 * Supervises one sing-box child process. startWithJson validates the configuration, writes it to
 * an owner-only file, extracts the executable if needed and starts the child in its own session.
 * stop ends the child through its handle and otherwise by image name, then checks the process
 * table. Each start is tracked as a shared ChildRun; a late exit only changes the service's state
 * when its run is still m_run, so an earlier child cannot undo a newer one. Every status change
 * goes through _notifyStatus to statusCallback. The log list is trimmed by a timer that init
 * starts.
 */
#include "backend/vpn/singbox/singbox_windows_service.h"

#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/paths.h"
#include "platform/process_table.h"

#include <QCoroProcess>
#include <QCoroSignal>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTime>
#include <QTimer>
#include <csignal>
#include <unistd.h>

namespace zelvo {

using namespace std::chrono_literals;

// Serves both as the executable's file name in the working folder and as the image name for
// process-table look-ups and kills, so any process by this name is treated as the tunnel.
const QString SingBoxWindowsService::kImageName = QStringLiteral("sing-box");
const QString SingBoxWindowsService::kAssetKey = QStringLiteral("singbox/sing-box");

namespace {

// A line longer than this without a line feed is taken as it is, so that a child that never
// ends its lines cannot make the buffer grow without bound.
constexpr qsizetype kMaxPendingLineBytes = 64 * 1024;

// How long a start may take before it counts as failed. A time limit, not a pause.
constexpr int kStartTimeoutMs = 10'000;

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// One child started by startWithJson: its handle, the configuration file of its run, and what
// has been seen of its end. The exit handler is attached only once the start has reported
// "started"; an exit seen before that is kept and handled then.
struct SingBoxWindowsService::ChildRun {
    // QPointer becomes null once the QProcess is deleted, so later checks on proc tell whether the
    // handle can still be read.
    QPointer<QProcess> proc;
    QString configPath;
    // Until this is set, _drainOutput returns without reading, leaving output in the pipe.
    bool readersAttached = false;
    bool handlerAttached = false;
    // Makes _runExitHandler run at most once per run, whether it is reached from the finished
    // signal or from startWithJson after the start.
    bool handled = false;
    // Set once by _onChildFinished; _waitForExit loops on it, and startWithJson checks it to
    // handle an exit that came early.
    bool exited = false;
    int exitCode = 0;
    // Bytes after the last line feed, held until the rest of the line arrives.
    QByteArray pendingStdout;
    QByteArray pendingStderr;
};

SingBoxWindowsService::SingBoxWindowsService() = default;

SingBoxWindowsService& SingBoxWindowsService::instance() {
    // Never destroyed: the child must outlive this program, and QProcess kills its child when
    // it is destroyed.
    static SingBoxWindowsService* service = new SingBoxWindowsService();
    return *service;
}

// startWithJson sets each of these to "true" in the child's environment, on top of the system
// environment.
QStringList SingBoxWindowsService::deprecatedFeatureVariables() {
    return {
        QStringLiteral("ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"),
        QStringLiteral("ENABLE_DEPRECATED_TUN_ADDRESS_X"),
        QStringLiteral("ENABLE_DEPRECATED_WIREGUARD_OUTBOUND"),
        // The configuration's inbounds carry "sniff", "sniff_override_destination" and
        // "domain_strategy", which sing-box lists as legacy inbound fields (removed in 1.13).
        QStringLiteral("ENABLE_DEPRECATED_INBOUND_OPTIONS"),
    };
}

// Throws when there is no Documents folder; every caller catches it. Example: a Documents folder
// of /home/u/Documents gives /home/u/Documents/ZelvoVPN/SingBox.
QString SingBoxWindowsService::workingFolder() {
    const QString documents = paths::documentsDir();
    if (documents.isEmpty()) {
        throw AppError(QStringLiteral("the Documents folder is not available"));
    }
    return QDir(documents).filePath(QStringLiteral("ZelvoVPN/SingBox"));
}

// The process check is posted with a zero delay, so it runs from the event loop after init
// returns. The timer is created only once, but each call posts the check again.
void SingBoxWindowsService::init() {
    _addLog(QStringLiteral("Windows SingBox service initialized"));
    QTimer::singleShot(0, this, [this]() { _checkIfAlreadyRunning(); });
    if (m_trimTimer == nullptr) {
        m_trimTimer = new QTimer(this);
        m_trimTimer->setInterval(scaled(kLogTrimPeriod));
        connect(m_trimTimer, &QTimer::timeout, this, &SingBoxWindowsService::_trimLogs);
        m_trimTimer->start();
    }
}

// Keeps only the newest kMaxLogLines entries: with L entries over a limit K, the first L − K are
// erased. Between timer ticks the list can grow past the limit.
void SingBoxWindowsService::_trimLogs() {
    if (logs.size() > kMaxLogLines) {
        logs.erase(logs.begin(), logs.begin() + (logs.size() - kMaxLogLines));
    }
}

void SingBoxWindowsService::_addLog(const QString& message) {
    logs.append(QStringLiteral("[") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") +
                message);
    debugLog(message);
}

// Logs the transition before calling the callback; without a callback set, the status is only
// logged.
void SingBoxWindowsService::_notifyStatus(const QString& status, bool connected) {
    _addLog(QStringLiteral("Status changed: ") + status + QStringLiteral(" (connected: ") + boolText(connected) +
            QStringLiteral(")"));
    if (statusCallback) {
        statusCallback(status, connected);
    }
}

// Drops the handle, PID, running flag and recent lines without stopping or deleting the child.
// m_run is left alone; callers that end a run reset it themselves.
void SingBoxWindowsService::_cleanup() {
    process = nullptr;
    pid.reset();
    _isRunning = false;
    recentStdout.clear();
    recentStderr.clear();
}

// May throw; every caller wraps it in a try block.
bool SingBoxWindowsService::_probe() const {
    return processes::isRunning(kImageName);
}

// Adopts a sing-box found by name at startup: it records the first match's PID but has no QProcess
// handle. A later stop therefore takes the kill-by-image-name path.
void SingBoxWindowsService::_checkIfAlreadyRunning() {
    try {
        const QList<qint64> found = processes::findByImageName(kImageName);
        if (!found.isEmpty()) {
            _isRunning = true;
            _addLog(QStringLiteral("⚠️  Detected sing-box already running on startup"));
            _addLog(QStringLiteral("⚠️  No process handle available - will kill on disconnect"));
            _notifyStatus(QStringLiteral("connected"), true);
            pid = found.first();
            _addLog(QStringLiteral("📍 Found existing PID: ") + QString::number(*pid));
        } else {
            _isRunning = false;
            _addLog(QStringLiteral("✅ No existing sing-box process detected"));
            _notifyStatus(QStringLiteral("disconnected"), false);
        }
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Error checking for existing sing-box: ") + errorText(error));
        _isRunning = false;
        _notifyStatus(QStringLiteral("disconnected"), false);
    }
}

// Checks only that the root is an object containing "inbounds" and "outbounds"; their contents are
// not examined. Example: "[]" fails the root check, and {"inbounds":[]} fails on outbounds.
bool SingBoxWindowsService::validateConfig(const QString& configJson) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(configJson.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        _addLog(QStringLiteral("❌ Invalid JSON: ") + error.errorString());
        return false;
    }
    if (!document.isObject()) {
        _addLog(QStringLiteral("❌ Invalid JSON: Root must be an object"));
        return false;
    }
    const QJsonObject root = document.object();
    if (!root.contains(QStringLiteral("inbounds"))) {
        _addLog(QStringLiteral("❌ Missing required field: inbounds"));
        return false;
    }
    if (!root.contains(QStringLiteral("outbounds"))) {
        _addLog(QStringLiteral("❌ Missing required field: outbounds"));
        return false;
    }
    _addLog(QStringLiteral("✅ Configuration validated successfully"));
    return true;
}

// Removes every config_*.json in the folder, hidden ones included. Errors, including a missing
// Documents folder, are swallowed.
void SingBoxWindowsService::_deleteConfigFiles() {
    try {
        QDir folder(workingFolder());
        const QStringList names = folder.entryList({QStringLiteral("config_*.json")}, QDir::Files | QDir::Hidden);
        for (const QString& name : names) {
            QFile::remove(folder.filePath(name));
        }
    } catch (const std::exception&) {
        // Failures to delete are ignored; the next save or stop tries again.
    }
}

void SingBoxWindowsService::_removeFile(const QString& path) {
    if (!path.isEmpty()) {
        QFile::remove(path);
    }
}

// Earlier files are deleted first, so only this run's file remains. The name carries the current
// milliseconds since the epoch (config_<ms>.json). Any failure is logged and turns into nullopt
// rather than an exception.
std::optional<QString> SingBoxWindowsService::_saveConfigToFile(const QString& configJson) {
    try {
        const QString folder = workingFolder();
        if (!QDir().mkpath(folder)) {
            throw AppError(QStringLiteral("cannot create the folder %1").arg(folder));
        }
        _deleteConfigFiles();
        const QString path = QDir(folder).filePath(
            QStringLiteral("config_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".json"));
        // The file holds the account's tunnel credentials: owner-only from the moment it exists.
        QFile::remove(path);
        QFile file(path);
        // NewOnly makes the open fail if the file reappeared after the remove. The permissions are
        // applied as the file is created.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            throw AppError(file.errorString());
        }
        const QByteArray bytes = configJson.toUtf8();
        // A short write or a failed flush removes the partial file, so a truncated configuration
        // is never left for sing-box to read.
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            const QString reason = file.errorString();
            file.close();
            QFile::remove(path);
            throw AppError(reason);
        }
        file.close();
        return path;
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Error saving config: ") + errorText(error));
        return std::nullopt;
    }
}

// An existing copy is reused without checking its content. Otherwise the bundled asset is copied
// out. If the working folder itself cannot be determined, a file named sing-box in the current
// directory is used, if one exists. A failed extraction returns nullopt without that fallback.
std::optional<QString> SingBoxWindowsService::_getSingBoxPath() {
    try {
        const QString folder = workingFolder();
        const QString executable = QDir(folder).filePath(kImageName);
        if (QFileInfo::exists(executable)) {
            // An existing copy is used as it is; it only has to stay runnable.
            QFile file(executable);
            if (!(file.permissions() & QFileDevice::ExeOwner)) {
                file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
            }
            return executable;
        }
        _addLog(QStringLiteral("📦 Extracting sing-box from assets..."));
        try {
            if (!QDir().mkpath(folder)) {
                throw AppError(QStringLiteral("cannot create the folder %1").arg(folder));
            }
            QFile asset(paths::assetPath(kAssetKey));
            if (!asset.open(QIODevice::ReadOnly)) {
                throw AppError(QStringLiteral("%1: %2").arg(asset.fileName(), asset.errorString()));
            }
            const QByteArray bytes = asset.readAll();
            // Written under a temporary name and renamed when complete: an interrupted copy must
            // not leave a broken executable that would then be used for ever.
            QSaveFile copy(executable);
            // QSaveFile writes to a temporary file, and commit renames it onto the final name.
            if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size()) {
                throw AppError(copy.errorString());
            }
            copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                QFileDevice::ExeOther);
            if (!copy.commit()) {
                throw AppError(copy.errorString());
            }
            _addLog(QStringLiteral("✅ sing-box extracted successfully"));
            return executable;
        } catch (const std::exception& error) {
            _addLog(QStringLiteral("❌ Failed to extract from assets: ") + errorText(error));
            return std::nullopt;
        }
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Error locating sing-box: ") + errorText(error));
        if (QFileInfo::exists(kImageName)) {
            return kImageName;
        }
        return std::nullopt;
    }
}

// Reports "connecting", then "started" or "error", and returns false on every failure instead of
// throwing. configPath is declared outside the try so the catch block can remove the file it
// names.
QCoro::Task<bool> SingBoxWindowsService::startWithJson(QString configJson) {
    QString configPath;
    try {
        _notifyStatus(QStringLiteral("connecting"), false);
        _addLog(QStringLiteral("🚀 Starting sing-box..."));

        // A child known to this service is stopped first, so two runs never overlap.
        if (_isRunning || process != nullptr) {
            _addLog(QStringLiteral("⚠️  sing-box is already running, stopping it first..."));
            co_await stop();
            co_await pause(kAfterStopPause);
        }

        _addLog(QStringLiteral("🔍 Checking for existing sing-box processes..."));
        try {
            // Also kills any sing-box not started by this service, for example one adopted at
            // startup. If the check fails, the error is logged and the start continues.
            if (_probe()) {
                _addLog(QStringLiteral("⚠️  Found existing sing-box process, terminating..."));
                processes::forceKillByImageName(kImageName);
                co_await pause(kAfterKillPause);
                _addLog(QStringLiteral("✅ Existing processes terminated"));
            } else {
                _addLog(QStringLiteral("✅ No existing processes found"));
            }
        } catch (const std::exception& error) {
            _addLog(QStringLiteral("⚠️  Error checking for existing processes: ") + errorText(error));
        }

        if (!validateConfig(configJson)) {
            _notifyStatus(QStringLiteral("error"), false);
            co_return false;
        }
        // The configuration is saved before the executable is located, so each later failure
        // removes the saved file before returning.
        const std::optional<QString> saved = _saveConfigToFile(configJson);
        if (!saved) {
            _addLog(QStringLiteral("❌ Failed to save configuration file"));
            _notifyStatus(QStringLiteral("error"), false);
            co_return false;
        }
        configPath = *saved;
        const std::optional<QString> executable = _getSingBoxPath();
        if (!executable) {
            _addLog(QStringLiteral("❌ sing-box not found"));
            _removeFile(configPath);
            _notifyStatus(QStringLiteral("error"), false);
            co_return false;
        }
        _addLog(QStringLiteral("📁 Config: ") + configPath);
        _addLog(QStringLiteral("📦 Executable: ") + *executable);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : deprecatedFeatureVariables()) {
            environment.insert(variable, QStringLiteral("true"));
        }

        // The run is shared with the finished and readyRead lambdas, so it stays alive after stop
        // or a newer start replaces m_run.
        auto run = std::make_shared<ChildRun>();
        run->configPath = configPath;
        // Parented to the service, which is never destroyed, so the QProcess is not deleted unless
        // _runExitHandler does it.
        QProcess* child = new QProcess(this);
        run->proc = child;
        child->setProgram(*executable);
        child->setArguments({QStringLiteral("run"), QStringLiteral("-c"), configPath});
        child->setProcessEnvironment(environment);
        child->setWorkingDirectory(QFileInfo(configPath).absolutePath());
        child->setProcessChannelMode(QProcess::SeparateChannels);
        // The tunnel outlives this program: its own session keeps terminal signals sent to the
        // client away from it, and an ignored SIGPIPE keeps its writes to our closed pipes from
        // killing it once the client has gone.
        child->setChildProcessModifier([]() {
            ::setsid();
            ::signal(SIGPIPE, SIG_IGN);
        });
        // Connected before start, so an exit during the start wait or the pause is still recorded;
        // the handler itself waits until handlerAttached is set.
        connect(child, &QProcess::finished, this,
                [this, run](int exitCode, QProcess::ExitStatus status) { _onChildFinished(run, exitCode, status); });
        child->start();
        // A start that has not succeeded within the time limit deletes the process and throws. The
        // catch then removes the file, because m_run does not yet hold this run.
        const bool started = co_await qCoro(child).waitForStarted(kStartTimeoutMs);
        if (!started) {
            const QString reason = child->errorString();
            child->deleteLater();
            throw AppError(reason);
        }

        // From here on, m_run holds this run's file path, so the catch no longer deletes the file;
        // the run's exit handler removes it instead.
        m_run = run;
        process = child;
        pid = child->processId();
        _isRunning = true;
        _addLog(QStringLiteral("✅ sing-box started successfully (PID: ") + QString::number(*pid) + QStringLiteral(")"));

        // Output is not read during this pause; it waits in the pipe until the readers are
        // attached below.
        co_await pause(kStartedPause);
        _notifyStatus(QStringLiteral("started"), false);

        if (run->proc != nullptr) {
            run->readersAttached = true;
            connect(child, &QProcess::readyReadStandardOutput, this,
                    [this, run]() { _drainOutput(run, QProcess::StandardOutput, false); });
            connect(child, &QProcess::readyReadStandardError, this,
                    [this, run]() { _drainOutput(run, QProcess::StandardError, false); });
            // Output that was already buffered before the connections were made would otherwise
            // wait for the next readyRead signal.
            _drainOutput(run, QProcess::StandardOutput, false);
            _drainOutput(run, QProcess::StandardError, false);
        }

        // An exit recorded before this point is handled now, after "started" was reported, so
        // "disconnected" always follows it.
        run->handlerAttached = true;
        if (run->exited) {
            _runExitHandler(run);
        }
        co_return true;
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Failed to start sing-box: ") + errorText(error));
        // Only a file that no current run owns is removed; if m_run already points at this file,
        // its exit handler will remove it.
        if (!configPath.isEmpty() && (m_run == nullptr || m_run->configPath != configPath)) {
            _removeFile(configPath);
        }
        _notifyStatus(QStringLiteral("error"), false);
        co_return false;
    }
}

// Runs once per run because of the exited flag. Example: a child killed by signal 9 with CrashExit
// is stored as −9.
void SingBoxWindowsService::_onChildFinished(const std::shared_ptr<ChildRun>& run, int exitCode,
                                             QProcess::ExitStatus status) {
    if (run->exited) {
        return;
    }
    run->exited = true;
    // A child ended by a signal reports the signal as a negative code.
    run->exitCode = status == QProcess::CrashExit ? -exitCode : exitCode;
    if (run->handlerAttached) {
        _runExitHandler(run);
    }
    // Emitted for every run, so waiters in _waitForExit wake up and check their own run's flag.
    emit childExited();
}

// Reads whatever output is left and removes the run's file. Only while the run is still m_run does
// it dump the recent lines, clear the state and report "disconnected"; for a stopped or replaced
// run, stop or the newer start already owns that state.
void SingBoxWindowsService::_runExitHandler(const std::shared_ptr<ChildRun>& run) {
    if (run->handled) {
        return;
    }
    run->handled = true;
    _drainOutput(run, QProcess::StandardOutput, true);
    _drainOutput(run, QProcess::StandardError, true);
    _addLog(QStringLiteral("🛑 sing-box exited with code: ") + QString::number(run->exitCode));
    // The run still in charge (not yet ended by stop, not replaced by a newer start).
    const bool current = m_run == run;
    if (current) {
        if (!recentStdout.isEmpty()) {
            _addLog(QStringLiteral("--- Recent stdout (last %1) ---").arg(recentStdout.size()));
            for (const QString& line : std::as_const(recentStdout)) {
                _addLog(QStringLiteral("📤 ") + line);
            }
        }
        if (!recentStderr.isEmpty()) {
            _addLog(QStringLiteral("--- Recent stderr (last %1) ---").arg(recentStderr.size()));
            for (const QString& line : std::as_const(recentStderr)) {
                _addLog(QStringLiteral("⚠️  ") + line);
            }
        }
    }
    // Only this run's file: a late exit of an earlier child must not remove the next run's file.
    _removeFile(run->configPath);
    if (run->proc != nullptr) {
        run->proc->deleteLater();
    }
    if (current) {
        _cleanup();
        m_run.reset();
        _notifyStatus(QStringLiteral("disconnected"), false);
    }
}

// Splits the buffered bytes at line feeds. Example: pending "abc\nde" hands "abc" on and keeps
// "de" until its line feed arrives, the final drain runs, or the buffer passes 64 KiB.
void SingBoxWindowsService::_drainOutput(const std::shared_ptr<ChildRun>& run, QProcess::ProcessChannel channel,
                                         bool final) {
    if (!run->readersAttached) {
        // Output stays in the pipe buffer until the readers are attached; nothing is lost.
        return;
    }
    QByteArray& pending = channel == QProcess::StandardOutput ? run->pendingStdout : run->pendingStderr;
    if (run->proc != nullptr) {
        pending += channel == QProcess::StandardOutput ? run->proc->readAllStandardOutput()
                                                       : run->proc->readAllStandardError();
    }
    qsizetype lineEnd = 0;
    while ((lineEnd = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(lineEnd);
        pending.remove(0, lineEnd + 1);
        _takeOutputLine(line, channel);
    }
    if (final || pending.size() > kMaxPendingLineBytes) {
        if (!pending.isEmpty()) {
            _takeOutputLine(pending, channel);
        }
        pending.clear();
    }
}

// Each line is decoded on its own; a line that is not valid UTF-8 is dropped whole, with an error
// logged. Lines that are blank after trimming are skipped. The recent-line list keeps only the
// newest kMaxRecentLines lines.
void SingBoxWindowsService::_takeOutputLine(const QByteArray& raw, QProcess::ProcessChannel channel) {
    const bool isStdout = channel == QProcess::StandardOutput;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(raw);
    if (decoder.hasError()) {
        _addLog((isStdout ? QStringLiteral("❌ stdout error: ") : QStringLiteral("❌ stderr error: ")) +
                QStringLiteral("output is not valid UTF-8"));
        return;
    }
    const QString line = text.trimmed();
    if (line.isEmpty()) {
        return;
    }
    QStringList& recent = isStdout ? recentStdout : recentStderr;
    recent.append(line);
    if (recent.size() > kMaxRecentLines) {
        recent.erase(recent.begin(), recent.begin() + (recent.size() - kMaxRecentLines));
    }
    _addLog((isStdout ? QStringLiteral("📤 ") : QStringLiteral("⚠️  STDERR: ")) + line);
}

// childExited comes from any run, so the loop checks this run's flag after each wake-up and waits
// again for the time left. Returns true once the run has exited, and false when the limit runs out
// first.
QCoro::Task<bool> SingBoxWindowsService::_waitForExit(std::shared_ptr<ChildRun> run, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!run->exited) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0) {
            co_return false;
        }
        co_await qCoro(this, &SingBoxWindowsService::childExited, std::chrono::milliseconds(left));
    }
    co_return true;
}

// Returns nothing; callers decide by probing again themselves.
QCoro::Task<void> SingBoxWindowsService::_waitUntilGone(std::chrono::milliseconds limit) {
    // SIGKILL takes effect asynchronously: give the kernel a moment before looking again.
    QDeadlineTimer deadline(limit);
    while (_probe() && !deadline.hasExpired()) {
        co_await pause(20ms);
    }
}

// Tries three stages in order. First, terminate through the handle, then kill after the graceful
// wait. Second, kill by image name. Third, a final probe, which decides the result; if that probe
// throws, the earlier success flag stands. On every path, config files, state and m_run are
// cleared and "disconnected" is reported.
QCoro::Task<bool> SingBoxWindowsService::stop() {
    _notifyStatus(QStringLiteral("disconnecting"), false);
    _addLog(QStringLiteral("🛑 Stopping sing-box..."));
    try {
        bool done = false;
        const std::shared_ptr<ChildRun> run = m_run;
        QPointer<QProcess> child = process;
        // The handle path is taken only when process and m_run refer to the same child. An adopted
        // or foreign sing-box falls through to the by-name kill.
        if (child != nullptr && run != nullptr && run->proc == child) {
            _addLog(QStringLiteral("🔪 Killing process via handle (PID: ") +
                    QString::number(pid.value_or(child->processId())) + QStringLiteral(")..."));
            try {
                int exitCode = 0;
                if (!run->exited) {
                    child->terminate();
                    if (co_await _waitForExit(run, scaled(kGracefulExitWait))) {
                        exitCode = run->exitCode;
                    } else {
                        _addLog(QStringLiteral("⚠️  Timeout waiting for graceful shutdown, force killing..."));
                        if (child != nullptr) {
                            child->kill();
                        }
                        exitCode = -1;
                        // Let the kill take effect so that the final look sees it and the
                        // child's exit is handled within this stop.
                        co_await _waitForExit(run, kAfterKillPause);
                    }
                } else {
                    exitCode = run->exitCode;
                }
                _addLog(QStringLiteral("✅ Process terminated via handle (exit code: ") + QString::number(exitCode) +
                        QStringLiteral(")"));
                done = true;
            } catch (const std::exception& error) {
                _addLog(QStringLiteral("⚠️  Error waiting for process exit: ") + errorText(error));
            }
        }

        if (!done) {
            _addLog(QStringLiteral("🔄 Attempting to kill by image name..."));
            try {
                if (_probe()) {
                    _addLog(QStringLiteral("📍 Found sing-box process, terminating..."));
                    const int killed = processes::forceKillByImageName(kImageName);
                    if (killed > 0) {
                        co_await _waitUntilGone(kAfterKillPause);
                        _addLog(QStringLiteral("✅ Successfully killed sing-box by image name"));
                        done = true;
                    } else {
                        // The by-name kill signalled nothing even though the probe found a
                        // process; the final probe still decides the result.
                        _addLog(QStringLiteral("⚠️  Force kill returned code: 1"));
                        _addLog(QStringLiteral("⚠️  Output: no sing-box process could be signalled"));
                    }
                } else {
                    _addLog(QStringLiteral("✅ sing-box not found in process list (already stopped)"));
                    done = true;
                }
            } catch (const std::exception& error) {
                _addLog(QStringLiteral("❌ Error using force kill: ") + errorText(error));
            }
        }

        bool result = done;
        try {
            if (_probe()) {
                _addLog(QStringLiteral("⚠️  Warning: sing-box still appears to be running!"));
                result = false;
            } else {
                _addLog(QStringLiteral("✅ Verified: sing-box is not running"));
                result = true;
            }
        } catch (const std::exception& error) {
            _addLog(QStringLiteral("⚠️  Could not verify process status: ") + errorText(error));
        }

        // m_run is reset here, so a later exit of the stopped child only removes its file and
        // deletes the handle, without touching the state again.
        _deleteConfigFiles();
        _cleanup();
        m_run.reset();
        _notifyStatus(QStringLiteral("disconnected"), false);
        co_return result;
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Error stopping sing-box: ") + errorText(error));
        _deleteConfigFiles();
        _cleanup();
        m_run.reset();
        _notifyStatus(QStringLiteral("disconnected"), false);
        co_return false;
    }
}

// Makes _isRunning agree with the process table. If the process is gone, the handle and PID are
// also cleared, but m_run is kept. A failed probe returns the cached flag unchanged.
QCoro::Task<bool> SingBoxWindowsService::checkIsActuallyRunning() {
    try {
        const bool actual = _probe();
        if (actual != _isRunning) {
            _addLog(QStringLiteral("🔄 State sync: _isRunning=") + boolText(_isRunning) + QStringLiteral(", actual=") +
                    boolText(actual));
            _isRunning = actual;
            if (!actual) {
                _cleanup();
            }
        }
        co_return actual;
    } catch (const std::exception& error) {
        _addLog(QStringLiteral("❌ Error checking actual running status: ") + errorText(error));
        co_return _isRunning;
    }
}

} // namespace zelvo
