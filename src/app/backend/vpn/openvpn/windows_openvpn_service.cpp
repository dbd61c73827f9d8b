/*
 * Installs, drives and watches the OpenVPN helper program. initialize finds the helper under the
 * working folder or extracts it and its driver installer from the app's assets, then starts a
 * timer that polls the helper's status command. Each command runs the helper as a child process
 * through runHelper, and the read functions parse its single JSON reply. Errors become a log line
 * and a false or disconnected result. Status changes pass through _updateStatus, which stores
 * currentStatus and emits statusChanged, and connect reads currentStatus to refuse a second start.
 * The command methods return early until initialize has set helperPath, and each coroutine checks
 * a QPointer after every await before touching members.
 */
#include "backend/vpn/openvpn/windows_openvpn_service.h"

#include "platform/app_error.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/paths.h"

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QTime>

namespace zelvo {

namespace {

// The helper's file name, used both as the suffix of its asset key and as its file name on disk.
const QString kHelperName = QStringLiteral("BrixOVPN");
const QString kDriverInstallerName = QStringLiteral("tun-setup");
// Optional files beside the helper: its split debug information.
const QStringList kOptionalHelperFiles = {QStringLiteral("BrixOVPN.debug")};
// OpenVPN binaries packaged under openvpn/openvpn/: none on Linux, where the system's openvpn is
// used. The list keeps the extraction step for platforms that package their own.
const QStringList kOpenVpnFiles = {};

// Owner read and write only; kOwnerExecutable adds owner execute and is used for the extracted
// programs.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerExecutable = kOwnerOnly | QFileDevice::ExeOwner;

// A boolean member: absent counts as false; any other type makes the reply unreadable.
bool readBool(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return false;
    }
    // For example {"connected": "true"} throws instead of quietly reading as false.
    if (!value.isBool()) {
        throw AppError(QStringLiteral("\"%1\" is not a boolean").arg(key));
    }
    return value.toBool();
}

// Same rule for text members: an absent key gives the fallback, so a reply without adapter_name
// yields "Unknown", while a number there throws.
QString readText(const QJsonObject& object, const QString& key, const QString& fallback) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        return fallback;
    }
    if (!value.isString()) {
        throw AppError(QStringLiteral("\"%1\" is not a text").arg(key));
    }
    return value.toString();
}

QJsonObject readObject(const QByteArray& output) {
    QJsonParseError error{};
    // Whitespace around the reply, such as a trailing newline, is trimmed before parsing. A parse
    // error and a document that is not an object, such as a top-level array, both throw, so
    // callers handle one error path.
    const QJsonDocument document = QJsonDocument::fromJson(output.trimmed(), &error);
    if (error.error != QJsonParseError::NoError) {
        throw AppError(QStringLiteral("the reply is not JSON: ") + error.errorString());
    }
    if (!document.isObject()) {
        throw AppError(QStringLiteral("the reply is not a JSON object"));
    }
    return document.object();
}

// "<command> --json". (Built outside the co_await expressions: GCC 12 miscompiles braced lists
// of string literals inside them.)
QStringList helperArguments(const char* command) {
    return {QString::fromLatin1(command), QStringLiteral("--json")};
}

} // namespace

WindowsOpenVPNService::WindowsOpenVPNService(QObject* parent) : QObject(parent) {}

WindowsOpenVPNService::~WindowsOpenVPNService() = default;

// Recomputed on each call from the platform documents folder; helperDir and saveConfigContent both
// build on it.
QString WindowsOpenVPNService::workingDir() {
    return QDir(paths::documentsDir()).filePath(QStringLiteral("BrixVPN"));
}

QString WindowsOpenVPNService::helperDir() {
    return QDir(workingDir()).filePath(QStringLiteral("OpenVPN"));
}

// Prefixes each message with the local time of day as HH:mm:ss in brackets before handing it to
// debugLog.
void WindowsOpenVPNService::_addLog(const QString& message) {
    debugLog(QStringLiteral("[") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") +
             message);
}

// Stored before emitting so a slot that reads currentStatus sees the new value; it emits even when
// the status is unchanged.
void WindowsOpenVPNService::_updateStatus(const WindowsVPNStatus& status) {
    currentStatus = status;
    emit statusChanged(status);
}

// Example: an empty password with user name "u1" gives connect --json -c <path> -u u1, with no -p
// pair.
QStringList WindowsOpenVPNService::connectArguments(const QString& path, const QString& password,
                                                    const QString& userName) {
    QStringList arguments = {QStringLiteral("connect"), QStringLiteral("--json"), QStringLiteral("-c"), path};
    if (!userName.isEmpty()) {
        arguments << QStringLiteral("-u") << userName;
    }
    if (!password.isEmpty()) {
        arguments << QStringLiteral("-p") << password;
    }
    return arguments;
}

WindowsVPNStatus WindowsOpenVPNService::parseStatusReply(const QByteArray& output) {
    const QJsonObject reply = readObject(output);
    // A missing "connected" member counts as disconnected.
    const bool connected = readBool(reply, QStringLiteral("connected"));
    // Not used, but a reply that carries it with the wrong type is not trusted.
    readBool(reply, QStringLiteral("drivers_installed"));
    // Both the state and the flag come from one boolean, so a parsed reply is only ever connected
    // or disconnected, never connecting or disconnecting.
    return {connected ? WindowsVPNState::connected : WindowsVPNState::disconnected, connected};
}

WindowsOpenVPNService::CheckReply WindowsOpenVPNService::parseCheckReply(const QByteArray& output) {
    const QJsonObject reply = readObject(output);
    CheckReply check;
    // Each absent boolean reads as false, so an empty object {} parses to a reply whose success is
    // false.
    check.success = readBool(reply, QStringLiteral("success"));
    check.message = readText(reply, QStringLiteral("message"), QString());
    check.isAdmin = readBool(reply, QStringLiteral("is_admin"));
    check.openvpnFound = readBool(reply, QStringLiteral("openvpn_found"));
    check.driverInstallerFound = readBool(reply, QStringLiteral("driver_installer_found"));
    check.driversInstalled = readBool(reply, QStringLiteral("drivers_installed"));
    check.adapterName = readText(reply, QStringLiteral("adapter_name"), QStringLiteral("Unknown"));
    return check;
}

QCoro::Task<WindowsOpenVPNService::HelperReply> WindowsOpenVPNService::runHelper(QStringList arguments,
                                                                                 std::chrono::milliseconds limit) {
    if (!helperPath) {
        throw AppError(QStringLiteral("BrixOVPN is not available"));
    }
    // Run directly with an argument list: nothing in the arguments is read by a shell.
    QProcess process;
    process.setProgram(*helperPath);
    process.setArguments(arguments);
    // With a null standard input, the helper reads end-of-file at once instead of waiting for
    // input.
    process.setStandardInputFile(QProcess::nullDevice());
    // Only standard output is returned; standard error stays on its own channel and is never read.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QIODevice::ReadOnly);
    // Starting and finishing are each bounded by limit separately, so a slow start followed by a
    // slow run can take close to twice the limit.
    if (!co_await qCoro(process).waitForStarted(limit)) {
        throw AppError(QStringLiteral("cannot run BrixOVPN: ") + process.errorString());
    }
    if (!co_await qCoro(process).waitForFinished(limit)) {
        // The killed process is given up to a second to be reaped before the error is thrown.
        process.kill();
        process.waitForFinished(1000);
        // The limit is shown in whole seconds, so kInstallLimit of 120000 ms reads "120 s".
        throw AppError(QStringLiteral("BrixOVPN did not answer within %1 s").arg(limit.count() / 1000));
    }
    // Only an abnormal exit throws; a normal exit with a nonzero code is returned for the caller
    // to judge.
    if (process.exitStatus() != QProcess::NormalExit) {
        throw AppError(QStringLiteral("BrixOVPN crashed"));
    }
    co_return HelperReply{process.exitCode(), process.readAllStandardOutput()};
}

void WindowsOpenVPNService::_extractAsset(const QString& assetKey, const QString& target, bool executable) {
    // The whole asset is read into memory before the target is opened.
    QFile source(paths::assetPath(assetKey));
    if (!source.open(QIODevice::ReadOnly)) {
        throw AppError(QStringLiteral("cannot read asset %1: %2").arg(assetKey, source.errorString()));
    }
    const QByteArray bytes = source.readAll();
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves any
    // existing target untouched.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
        throw AppError(QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
    }
    // The permissions are set before any data is written.
    out.setPermissions(executable ? kOwnerExecutable : kOwnerOnly);
    if (out.write(bytes) != bytes.size() || !out.commit()) {
        throw AppError(QStringLiteral("cannot write %1: %2").arg(target, out.errorString()));
    }
}

std::optional<QString> WindowsOpenVPNService::_getBrixOVPNPath() {
    try {
        const QDir dir(helperDir());
        const QString helper = dir.filePath(kHelperName);
        // The helper's presence alone decides reuse: on this path nothing else is extracted or
        // checked.
        if (QFileInfo::exists(helper)) {
            _addLog(QStringLiteral("✅ Using existing OpenVPN installation"));
            return helper;
        }
        _addLog(QStringLiteral("📦 Extracting OpenVPN files from assets..."));
        if (!QDir().mkpath(dir.path())) {
            throw AppError(QStringLiteral("cannot create ") + dir.path());
        }
        _extractAsset(QStringLiteral("openvpn/") + kHelperName, helper, true);
        _addLog(QStringLiteral("  ✓ %1 extracted").arg(kHelperName));

        // A missing optional file is only logged and does not fail extraction.
        for (const QString& name : kOptionalHelperFiles) {
            try {
                _extractAsset(QStringLiteral("openvpn/") + name, dir.filePath(name), false);
                _addLog(QStringLiteral("  ✓ %1 extracted").arg(name));
            } catch (const std::exception& e) {
                debugLog(QStringLiteral("Info: Optional file not found %1: %2").arg(name, errorText(e)));
            }
        }

        const QString driversDir = dir.filePath(QStringLiteral("drivers"));
        if (!QDir().mkpath(driversDir)) {
            throw AppError(QStringLiteral("cannot create ") + driversDir);
        }
        // The driver installer is required: a failure here throws to the outer catch, which makes
        // the whole result none.
        _extractAsset(QStringLiteral("openvpn/drivers/") + kDriverInstallerName,
                      QDir(driversDir).filePath(kDriverInstallerName), true);
        _addLog(QStringLiteral("  ✓ Drivers extracted"));

        // With the list empty, this block is skipped entirely.
        if (!kOpenVpnFiles.isEmpty()) {
            const QString binariesDir = dir.filePath(QStringLiteral("openvpn"));
            QDir().mkpath(binariesDir);
            for (const QString& name : kOpenVpnFiles) {
                try {
                    _extractAsset(QStringLiteral("openvpn/openvpn/") + name, QDir(binariesDir).filePath(name), true);
                } catch (const std::exception& e) {
                    debugLog(QStringLiteral("Warning: Could not extract %1: %2").arg(name, errorText(e)));
                }
            }
        }
        _addLog(QStringLiteral("  ✓ OpenVPN binaries extracted"));
        _addLog(QStringLiteral("✅ All files extracted successfully"));
        return helper;
    } catch (const std::exception& e) {
        _addLog(QStringLiteral("❌ Error extracting OpenVPN: ") + errorText(e));
        return std::nullopt;
    }
}

QCoro::Task<bool> WindowsOpenVPNService::initialize() {
    try {
        _addLog(QStringLiteral("🔧 Initializing Orvane VPN Service for Windows..."));
        helperPath = _getBrixOVPNPath();
        if (!helperPath) {
            _addLog(QStringLiteral("❌ Failed to initialize OpenVPN"));
            co_return false;
        }
        _addLog(QStringLiteral("✅ Orvane VPN Service initialized"));
        // Polling starts only after the helper is found, so a failed initialize leaves no timer
        // running.
        _startStatusMonitoring();
        co_return true;
    } catch (const std::exception& e) {
        _addLog(QStringLiteral("❌ Initialization error: ") + errorText(e));
        co_return false;
    }
}

void WindowsOpenVPNService::_startStatusMonitoring() {
    // Calling this again replaces the earlier timer. Destroying the old one drops its connection,
    // so only one timer ever polls.
    statusTimer = std::make_unique<QTimer>();
    statusTimer->setInterval(scaled(kPollPeriod));
    QObject::connect(statusTimer.get(), &QTimer::timeout, this, [this] {
        // One poll at a time: a tick that finds the previous status command still running skips.
        if (!m_pollRunning) {
            // The task is started and not awaited. It runs until its first suspension, and
            // pollStatus clears the flag itself when done.
            QCoro::Task<void> poll = pollStatus();
            Q_UNUSED(poll);
        }
    });
    statusTimer->start();
}

QCoro::Task<void> WindowsOpenVPNService::pollStatus() {
    m_pollRunning = true;
    // If the object is destroyed during the await, the flag is not written on freed memory.
    QPointer<WindowsOpenVPNService> self(this);
    co_await getStatus();
    if (self) {
        m_pollRunning = false;
    }
}

QCoro::Task<WindowsVPNStatus> WindowsOpenVPNService::getStatus() {
    // Without a helper, the result is disconnected and nothing is published.
    if (!helperPath) {
        co_return WindowsVPNStatus::disconnectedStatus();
    }
    QPointer<WindowsOpenVPNService> self(this);
    try {
        const HelperReply reply = co_await runHelper(helperArguments("status"), kStatusLimit);
        // A nonzero exit returns disconnected without publishing it, so currentStatus and
        // subscribers keep the last parsed status.
        if (!self || reply.exitCode != 0) {
            co_return WindowsVPNStatus::disconnectedStatus();
        }
        const WindowsVPNStatus status = parseStatusReply(reply.output);
        // Only a successfully parsed reply is published. A poll every period therefore emits
        // statusChanged each time, even when nothing changed.
        _updateStatus(status);
        co_return status;
    } catch (const std::exception& e) {
        if (self) {
            _addLog(QStringLiteral("Status error: ") + errorText(e));
        }
        co_return WindowsVPNStatus::disconnectedStatus();
    }
}

QCoro::Task<WindowsCheckResult> WindowsOpenVPNService::checkSystem() {
    if (!helperPath) {
        co_return WindowsCheckResult{false};
    }
    QPointer<WindowsOpenVPNService> self(this);
    try {
        _addLog(QStringLiteral("🔍 Checking system..."));
        const HelperReply reply = co_await runHelper(helperArguments("check"), kCheckLimit);
        if (!self) {
            co_return WindowsCheckResult{false};
        }
        if (reply.exitCode != 0) {
            _addLog(QStringLiteral("⚠️ System check failed"));
            co_return WindowsCheckResult{false};
        }
        // Every member is parsed, so a wrongly typed one fails the check, but only
        // driversInstalled is passed on.
        const CheckReply check = parseCheckReply(reply.output);
        _addLog(QStringLiteral("✅ System check completed"));
        co_return WindowsCheckResult{check.driversInstalled};
    } catch (const std::exception& e) {
        if (self) {
            _addLog(QStringLiteral("❌ Check error: ") + errorText(e));
        }
        co_return WindowsCheckResult{false};
    }
}

QCoro::Task<bool> WindowsOpenVPNService::installDrivers() {
    if (!helperPath) {
        co_return false;
    }
    QPointer<WindowsOpenVPNService> self(this);
    try {
        _addLog(QStringLiteral("📦 Installing VPN drivers..."));
        _addLog(QStringLiteral("⚠️ This may take 30-60 seconds"));
        _addLog(QStringLiteral("⚠️ Please click \"Yes\" on Windows prompts"));
        const HelperReply reply = co_await runHelper(helperArguments("install"), kInstallLimit);
        if (!self) {
            co_return false;
        }
        // Success needs both exit code 0 and "success": true. An unparsable reply throws into the
        // catch below and yields false.
        if (reply.exitCode == 0 && parseCheckReply(reply.output).success) {
            _addLog(QStringLiteral("✅ Drivers installed successfully!"));
            co_return true;
        }
        _addLog(QStringLiteral("❌ Driver installation failed"));
        co_return false;
    } catch (const std::exception& e) {
        if (self) {
            _addLog(QStringLiteral("❌ Install error: ") + errorText(e));
        }
        co_return false;
    }
}

std::optional<QString> WindowsOpenVPNService::saveConfigContent(const QString& profile) {
    try {
        const QString dir = workingDir();
        if (!QDir().mkpath(dir)) {
            throw AppError(QStringLiteral("cannot create ") + dir);
        }
        const QString path = QDir(dir).filePath(QStringLiteral("config.ovpn"));
        // The profile carries the client's key: owner-only from the first byte written.
        QSaveFile out(path);
        // Permissions are applied to the temporary file before any byte of the profile is written.
        if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(kOwnerOnly)) {
            throw AppError(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
        }
        const QByteArray bytes = profile.toUtf8();
        if (out.write(bytes) != bytes.size() || !out.commit()) {
            throw AppError(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
        }
        // Each call overwrites the same config.ovpn and records its path.
        configPath = path;
        _addLog(QStringLiteral("✅ Config file saved: ") + path);
        return path;
    } catch (const std::exception& e) {
        _addLog(QStringLiteral("❌ Error saving config: ") + errorText(e));
        return std::nullopt;
    }
}

QCoro::Task<bool> WindowsOpenVPNService::connect(QString path, QString password, QString userName) {
    if (!helperPath) {
        _addLog(QStringLiteral("❌ OpenVPN not initialized"));
        co_return false;
    }
    // currentStatus is refreshed by each poll, so once a poll reads disconnected, a new connect is
    // allowed again.
    if (currentStatus.state == WindowsVPNState::connected || currentStatus.state == WindowsVPNState::connecting) {
        _addLog(QStringLiteral("⚠️ Already connected or connecting"));
        co_return false;
    }
    QPointer<WindowsOpenVPNService> self(this);
    try {
        const WindowsCheckResult check = co_await checkSystem();
        if (!self) {
            co_return false;
        }
        // A failed or unparsable check also reads as drivers missing and leads to an install
        // attempt.
        if (!check.driversInstalled) {
            _addLog(QStringLiteral("⚠️ Drivers not installed, installing now..."));
            const bool installed = co_await installDrivers();
            if (!self) {
                co_return false;
            }
            if (!installed) {
                _addLog(QStringLiteral("❌ Failed to install drivers"));
                co_return false;
            }
            // Waits kAfterInstallPause, 3 s scaled by pause, between installing the drivers and
            // starting the tunnel.
            co_await pause(kAfterInstallPause);
            if (!self) {
                co_return false;
            }
        }
        _addLog(QStringLiteral("🔄 Connecting to VPN..."));
        // Published before the start. Because parsed replies are never connecting, the next
        // successful poll replaces this with connected or disconnected.
        _updateStatus(WindowsVPNStatus::connectingStatus());

        // Started directly and not waited for; its output is not read. BrixOVPN takes the password
        // as an argument (its command line is fixed) and wipes it from its argument list at once.
        QProcess process;
        process.setProgram(*helperPath);
        process.setArguments(connectArguments(path, password, userName));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // True means only that the helper process started, not that the tunnel is up; the tunnel's
        // state is learned later through polling.
        if (!process.startDetached()) {
            throw AppError(QStringLiteral("cannot start BrixOVPN: ") + process.errorString());
        }
        co_return true;
    } catch (const std::exception& e) {
        if (self) {
            _addLog(QStringLiteral("❌ Connect error: ") + errorText(e));
            // Resets the connecting state so a later connect is not refused by the guard above.
            _updateStatus(WindowsVPNStatus::disconnectedStatus());
        }
        co_return false;
    }
}

QCoro::Task<bool> WindowsOpenVPNService::disconnect() {
    if (!helperPath) {
        co_return false;
    }
    QPointer<WindowsOpenVPNService> self(this);
    try {
        _addLog(QStringLiteral("🔄 Disconnecting..."));
        _updateStatus(WindowsVPNStatus::disconnectingStatus());
        const HelperReply reply = co_await runHelper(helperArguments("disconnect"), kDisconnectLimit);
        // If the object is gone after the helper returns, the disconnect still counts as done.
        if (!self) {
            co_return true;
        }
        bool success = false;
        // The exit code and the reply's success member only choose the log line.
        if (reply.exitCode == 0) {
            try {
                success = parseCheckReply(reply.output).success;
            } catch (const std::exception&) {
                success = false;
            }
        }
        _addLog(success ? QStringLiteral("✅ Disconnected successfully")
                        : QStringLiteral("⚠️ Disconnect completed"));
        // Once the helper has returned, the state always becomes disconnected and the call returns
        // true.
        _updateStatus(WindowsVPNStatus::disconnectedStatus());
        co_return true;
    } catch (const std::exception& e) {
        if (self) {
            _addLog(QStringLiteral("❌ Disconnect error: ") + errorText(e));
            _updateStatus(WindowsVPNStatus::disconnectedStatus());
        }
        // Reached when runHelper throws, such as on a timeout or crash; disconnected is still
        // published.
        co_return false;
    }
}

} // namespace zelvo
