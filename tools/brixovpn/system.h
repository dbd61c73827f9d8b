#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brixovpn {

// Root-only folder that holds the management socket and the pid file of the OpenVPN we started.
// BRIXOVPN_RUNTIME_DIR overrides /run/zelvo-brixovpn (tests keep their tunnels apart with it).
std::string runtimeDir();
std::string managementSocketPath();
std::string pidFilePath();
std::string openVpnLogPath();

enum class RuntimeDirState { absent, usable, inaccessible, unsafe };
// Looks at the runtime folder without creating it. `detail` explains the last two states.
RuntimeDirState inspectRuntimeDir(std::string& detail);
// Creates the folder (0700) when absent; refuses one that is not a real folder owned by us and
// closed to everybody else.
bool ensureRuntimeDir(std::string& error);

bool isAdmin();

// The system's openvpn: BRIXOVPN_OPENVPN when set (taken as is), otherwise the first executable
// "openvpn" on PATH or in the sbin folders (an unprivileged PATH lacks them on Debian).
std::optional<std::string> findOpenVpn();

// Whether /dev/net/tun exists and opens.
bool tunDeviceUsable();

// The folder this program lives in (for drivers/tun-setup beside it).
std::string selfDir();
std::string tunSetupPath();
bool isExecutableFile(const std::string& path);

// A live (not zombie) process with that image name whose command line contains `marker`.
bool processMatches(pid_t pid, const std::string& imageName, const std::string& marker);
bool processAlive(pid_t pid);
std::optional<pid_t> readPidFile();
bool writePidFile(pid_t pid, std::string& error);

// Starts a program detached from us (own session, stdio on /dev/null, working folder `cwd`), so
// that it outlives this program and whoever started it. Answers its pid.
std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv, const std::string& cwd, std::string& error);

// Runs a program with an argument list (no shell) and waits at most `limit`; answers its exit
// code, or none when it could not start or was killed at the limit.
std::optional<int> runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::string& error);

// Interface state: "up", "down" or "absent".
std::string interfaceStatus(const std::string& name);

} // namespace brixovpn
