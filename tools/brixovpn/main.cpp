// BrixOVPN: drives the system's openvpn through its management interface and answers every
// command with one JSON object on standard output (exit code 0 on success).
//
//   BrixOVPN connect --json -c PROFILE [-u USER] [-p PASS]
//   BrixOVPN status --json | disconnect --json | check --json | install --json
//
// openvpn runs detached (its own session, adopted by init), so the tunnel outlives this program
// and the client. Its management socket and pid file live in a root-only runtime folder.
// Credentials go to openvpn over the management interface only: never into a file, a log or
// openvpn's command line.

#include "management.h"
#include "system.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace brixovpn {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Passed to processMatches together with the management socket path when deciding whether a pid is
// our openvpn.
constexpr const char* kImageName = "openvpn";
constexpr auto kStartLimit = 15s;       // socket up, hold released, credentials accepted
constexpr auto kGracefulStopLimit = 5s; // after the management SIGTERM
constexpr auto kKillLimit = 2s;         // after SIGKILL
constexpr auto kStatusLimit = 3s;       // management answer to "state"
// Upper bound for the tun-setup run in cmdInstall.
constexpr auto kTunSetupLimit = 60s;

// 0 is success. 1 is any failure at run time, including internal errors caught in main. 2 is a
// usage error: a missing profile, line breaks in the credentials, or an unknown option or command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// haveUser and havePassword are kept apart from the strings, so an explicitly given empty user or
// password still turns on credential sending in cmdConnect and startHandshake.
struct Options {
    std::string command;
    std::string profile;
    std::string user;
    std::string password;
    bool haveUser = false;
    bool havePassword = false;
};

// Writes the reply as a single JSON line and flushes it with endl, then hands the exit code back
// for main to return.
int answer(const Json& reply, int exitCode) {
    std::cout << reply.dump() << std::endl;
    return exitCode;
}

// Builds {"success": false, "message": ...} and then copies each key of extra into it. A key in
// extra named "success" or "message" would overwrite those two.
int failure(const std::string& message, int exitCode = kExitFailed, Json extra = Json::object()) {
    Json reply;
    reply["success"] = false;
    reply["message"] = message;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        reply[it.key()] = it.value();
    }
    return answer(reply, exitCode);
}

// Once the deadline has passed it returns false without sleeping; otherwise it sleeps one step and
// returns true. Loops of the form "while (cond && sleepUntilOr(...))" therefore test cond every
// step and can run up to one step past the deadline.
bool sleepUntilOr(Clock::time_point deadline, std::chrono::milliseconds step) {
    if (Clock::now() >= deadline) {
        return false;
    }
    std::this_thread::sleep_for(step);
    return true;
}

// The adapter openvpn is told to create; the profile's "dev" only decides tun or tap.
std::string adapterNameFor(const std::string& devType) {
    return devType == "tap" ? "zelvo-tap" : "zelvo-tun";
}

// Reads the first two words of each line. An explicit "dev-type tun" or "dev-type tap" wins at
// once; failing that, any "dev" value starting with "tap" makes it tap; the default is tun.
// Examples: "dev tap0" gives tap, and "dev tap0" followed by "dev-type tun" gives tun.
std::string devTypeOfProfile(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string type = "tun";
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        words >> key >> value;
        if (key == "dev-type" && (value == "tun" || value == "tap")) {
            return value;
        }
        if (key == "dev" && value.rfind("tap", 0) == 0) {
            type = "tap";
        }
    }
    return type;
}

// Answers the tun name whenever the tap interface is absent, even if the tun interface is absent
// too.
std::string currentAdapterName() {
    return interfaceStatus("zelvo-tap") != "absent" ? "zelvo-tap" : "zelvo-tun";
}

// Answers the last non-empty line of the openvpn log, or an empty text when the log is missing or
// empty.
std::string lastLogLine() {
    std::ifstream in(openVpnLogPath());
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

bool ourOpenVpnRunning(pid_t pid) {
    return processMatches(pid, kImageName, managementSocketPath());
}

// Ends our openvpn: a SIGTERM over the management interface (or directly when that does not
// answer), a bounded wait, then SIGKILL. Answers whether it is gone.
bool stopOpenVpn(pid_t pid) {
    // A pid that processMatches does not accept as ours counts as already gone, and nothing is
    // signalled.
    if (!ourOpenVpnRunning(pid)) {
        return true;
    }
    bool signalled = false;
    {
        ManagementClient client;
        std::string error;
        if (client.connect(managementSocketPath(), error)) {
            // Expects a one-line answer within 2 s. Only an answer starting with "SUCCESS:" counts
            // as signalled; a failed connect, a timeout or an ERROR line falls back to a direct
            // SIGTERM.
            const auto reply = client.command("signal SIGTERM", Clock::now() + 2s, false);
            signalled = reply && !reply->empty() && reply->front().rfind("SUCCESS:", 0) == 0;
        }
    }
    if (!signalled) {
        ::kill(pid, SIGTERM);
    }
    // Polls every 50 ms for up to 5 s after SIGTERM, then up to 2 s after SIGKILL, so the worst
    // case is about 7 s plus one step.
    auto deadline = Clock::now() + kGracefulStopLimit;
    while (processAlive(pid) && sleepUntilOr(deadline, 50ms)) {
    }
    if (processAlive(pid)) {
        ::kill(pid, SIGKILL);
        deadline = Clock::now() + kKillLimit;
        while (processAlive(pid) && sleepUntilOr(deadline, 50ms)) {
        }
    }
    return !processAlive(pid);
}

// Errors from unlink are ignored, so files that are already gone do no harm.
void removeRuntimeFiles() {
    ::unlink(managementSocketPath().c_str());
    ::unlink(pidFilePath().c_str());
}

// The length argument of 3 puts the NUL byte into the set; the plain literal would stop at it. A
// CR, LF or NUL would split the management line that carries the value.
bool hasLineBreak(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// OpenVPN's own pid as the management interface tells it (differs from the one we started when
// the profile makes it daemonize).
std::optional<pid_t> askPid(ManagementClient& client, Clock::time_point deadline) {
    // "SUCCESS: pid=" is 13 characters, hence the offset of 13. For example, "SUCCESS: pid=4242"
    // gives 4242. Unparsable digits give 0, which is answered as nullopt.
    const auto reply = client.command("pid", deadline, false);
    if (!reply || reply->empty() || reply->front().rfind("SUCCESS: pid=", 0) != 0) {
        return std::nullopt;
    }
    const long value = std::strtol(reply->front().c_str() + 13, nullptr, 10);
    return value > 0 ? std::optional<pid_t>(pid_t(value)) : std::nullopt;
}

// Attaches to the new openvpn's management interface, releases the hold and answers the
// credential query; `pid` becomes OpenVPN's own pid. Answers an empty text on success, else the
// reason.
std::string startHandshake(pid_t& pid, const Options& options) {
    // Matches cmdConnect, which adds the password-query flags under the same condition.
    const bool sendCredentials = options.haveUser || options.havePassword;
    // A single 15 s deadline covers the socket coming up, the hold release and the credential
    // exchange together.
    const auto deadline = Clock::now() + kStartLimit;
    ManagementClient client;
    std::string error;
    // The socket does not exist until openvpn creates it, so connect is retried every 50 ms. If
    // the process dies meanwhile, the last log line is returned as the reason.
    while (!client.connect(managementSocketPath(), error)) {
        if (!processAlive(pid)) {
            const std::string last = lastLogLine();
            return "OpenVPN exited during start-up" + (last.empty() ? std::string() : ": " + last);
        }
        if (!sleepUntilOr(deadline, 50ms)) {
            return "OpenVPN's management interface did not come up: " + error;
        }
    }
    // If the pid query fails, pid stays the one that was spawned.
    if (const std::optional<pid_t> own = askPid(client, deadline)) {
        pid = *own;
    }
    // Notifications that arrived while we waited for the pid answer come first.
    std::vector<std::string> pending = std::move(client.notifications);
    // Leaves the moved-from member in a known empty state, so later command calls start collecting
    // afresh.
    client.notifications.clear();
    size_t next = 0;
    bool released = false;
    bool credentialsSent = false;
    while (true) {
        // Lines saved during the pid query are replayed first; only after that are new lines read
        // from the socket.
        const std::optional<std::string> line = next < pending.size() ? pending[next++] : client.readLine(deadline);
        if (!line) {
            if (!processAlive(pid)) {
                const std::string last = lastLogLine();
                return "OpenVPN exited during start-up" + (last.empty() ? std::string() : ": " + last);
            }
            // Without a line before the deadline, the message tells which step was still awaited:
            // before the hold release it is the hold, after it the credentials.
            return "OpenVPN did not " + std::string(released ? "ask for the credentials" : "wait for us") + " in time";
        }
        if (line->rfind(">HOLD:", 0) == 0) {
            // The answer to this command arrives as "SUCCESS: hold release" and is handled by the
            // next branch.
            client.send("hold release");
        } else if (line->rfind("SUCCESS: hold release", 0) == 0) {
            released = true;
            if (!sendCredentials) {
                return {};
            }
        } else if (line->rfind(">PASSWORD:Need 'Auth'", 0) == 0) {
            if (!sendCredentials) {
                return "The profile needs a user name and password";
            }
            client.send("username \"Auth\" " + quoteManagementArgument(options.user));
            client.send("password \"Auth\" " + quoteManagementArgument(options.password));
            credentialsSent = true;
        } else if (line->rfind(">PASSWORD:Need '", 0) == 0) {
            // substr(10) drops ">PASSWORD:" and keeps the text from "Need '" on.
            return "OpenVPN asks for a secret this helper was not given: " + line->substr(10);
        } else if (line->rfind("SUCCESS: 'Auth' password entered", 0) == 0 && credentialsSent) {
            if (released) {
                return {};
            }
        } else if (line->rfind("ERROR:", 0) == 0) {
            return "OpenVPN refused a management command: " + *line;
        }
    }
}

// Cheap checks come first: the arguments, the profile, root rights, openvpn, the TUN device and
// the runtime folder. Only then is a previous tunnel stopped and a new openvpn spawned and
// handshaken, and the pid file holds its pid throughout.
int cmdConnect(const Options& options) {
    if (options.profile.empty()) {
        return failure("connect needs a profile: -c PROFILE", kExitUsage);
    }
    if (hasLineBreak(options.user) || hasLineBreak(options.password)) {
        return failure("The user name and password must not contain line breaks", kExitUsage);
    }
    // realpath resolves relative paths and symlinks, so openvpn and the working folder both get an
    // absolute path.
    char resolved[PATH_MAX];
    if (::realpath(options.profile.c_str(), resolved) == nullptr) {
        return failure("Cannot read profile " + options.profile + ": " + std::strerror(errno));
    }
    const std::string profilePath = resolved;
    struct stat info {};
    // Rejects directories, devices and other non-regular files.
    if (::stat(profilePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failure("Cannot read profile " + options.profile + ": not a regular file");
    }
    std::ifstream in(profilePath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole profile is read into memory so that devTypeOfProfile can scan it.
    if (!in.is_open() || in.bad()) {
        return failure("Cannot read profile " + options.profile);
    }
    if (text.empty()) {
        return failure("The profile " + options.profile + " is empty");
    }
    if (!isAdmin()) {
        return failure("Root rights are needed to create the tunnel", kExitFailed, {{"is_admin", false}});
    }
    const std::optional<std::string> openvpn = findOpenVpn();
    if (!openvpn) {
        return failure("OpenVPN not found", kExitFailed, {{"openvpn_found", false}});
    }
    if (!tunDeviceUsable()) {
        return failure("The TUN device /dev/net/tun is not usable; run install", kExitFailed,
                       {{"drivers_installed", false}});
    }
    std::string error;
    if (!ensureRuntimeDir(error)) {
        return failure("Runtime folder not usable: " + error);
    }
    // One tunnel at a time: a previous openvpn of ours goes first.
    if (const std::optional<pid_t> previous = readPidFile(); previous && !stopOpenVpn(*previous)) {
        return failure("The previous OpenVPN (pid " + std::to_string(*previous) + ") did not stop");
    }
    // Clears the leftover socket and pid file before the new openvpn creates its own.
    removeRuntimeFiles();

    // For example, "dev tap0" in the profile leads to --dev-type tap --dev zelvo-tap.
    const std::string devType = devTypeOfProfile(text);
    const std::string adapter = adapterNameFor(devType);
    // Options after --config override the profile's: the adapter, our management socket, the
    // log, and script-security 1 so that a downloaded profile cannot make root run scripts.
    std::vector<std::string> argv = {*openvpn,
                                     "--config",
                                     profilePath,
                                     "--dev-type",
                                     devType,
                                     "--dev",
                                     adapter,
                                     "--management",
                                     managementSocketPath(),
                                     "unix",
                                     "--management-hold",
                                     "--script-security",
                                     "1",
                                     "--log",
                                     openVpnLogPath()};
    if (options.haveUser || options.havePassword) {
        // With --management-query-passwords and no file given to --auth-user-pass, openvpn asks
        // for the credentials over the management socket, which startHandshake answers.
        argv.insert(argv.end(), {"--management-query-passwords", "--auth-user-pass"});
    }
    // openvpn runs in the profile's folder. For example, "/etc/vpn/a.ovpn" gives "/etc/vpn", and
    // "/a.ovpn" has its slash at 0 and gives "/".
    const size_t slash = profilePath.rfind('/');
    const std::string workDir = slash == 0 ? "/" : profilePath.substr(0, slash);
    const std::optional<pid_t> started = spawnDetached(argv, workDir, error);
    if (!started) {
        return failure("Cannot start OpenVPN: " + error);
    }
    pid_t pid = *started;
    // If the pid cannot be recorded, status and disconnect could not find this openvpn later, so
    // it is killed at once.
    if (!writePidFile(pid, error)) {
        ::kill(pid, SIGKILL);
        return failure(error);
    }
    const std::string problem = startHandshake(pid, options);
    if (!problem.empty()) {
        // On a handshake failure openvpn is stopped and its files are removed; the reply carries
        // the pid, which may already be openvpn's own.
        stopOpenVpn(pid);
        removeRuntimeFiles();
        return failure(problem, kExitFailed, {{"pid", pid}});
    }
    // The pid file is rewritten only when the management interface reported a pid other than the
    // spawned one.
    if (pid != *started && !writePidFile(pid, error)) {
        stopOpenVpn(pid);
        removeRuntimeFiles();
        return failure(error);
    }
    Json reply;
    reply["success"] = true;
    reply["message"] = "OpenVPN started";
    reply["pid"] = pid;
    reply["adapter_name"] = adapter;
    return answer(reply, kExitOk);
}

// Every key is filled in first, so each answer carries the full set. Only an unreadable runtime
// folder gives success false and exit code 1; every other outcome, including a silent management
// interface, exits 0.
int cmdStatus() {
    Json reply;
    reply["success"] = true;
    reply["connected"] = false;
    reply["process_running"] = false;
    reply["pid"] = nullptr;
    reply["adapter_name"] = currentAdapterName();
    reply["adapter_status"] = interfaceStatus(reply["adapter_name"].get<std::string>());
    reply["ip_address"] = "";
    reply["drivers_installed"] = tunDeviceUsable();
    reply["openvpn_state"] = "";
    reply["message"] = "";

    std::string detail;
    switch (inspectRuntimeDir(detail)) {
    case RuntimeDirState::absent:
        reply["message"] = "Not connected";
        return answer(reply, kExitOk);
    case RuntimeDirState::inaccessible:
    case RuntimeDirState::unsafe:
        reply["success"] = false;
        reply["message"] =
            "Cannot read the tunnel state (" + detail + ")" + (isAdmin() ? "" : "; root rights are needed");
        return answer(reply, kExitFailed);
    case RuntimeDirState::usable:
        break;
    }
    const std::optional<pid_t> pid = readPidFile();
    if (!pid || !ourOpenVpnRunning(*pid)) {
        reply["message"] = "Not connected";
        return answer(reply, kExitOk);
    }
    reply["process_running"] = true;
    reply["pid"] = *pid;

    // openvpn serves one management client at a time; a connect or another status may hold it.
    const auto deadline = Clock::now() + kStatusLimit;
    ManagementClient client;
    std::string error;
    std::optional<std::vector<std::string>> lines;
    // Both connect and the "state" command are retried every 100 ms until the 3 s deadline,
    // because another client may be holding the single management slot.
    while (true) {
        if (client.connect(managementSocketPath(), error)) {
            // The multi-line answer ends at END, and its last line is the current state.
            lines = client.command("state", deadline, true);
            if (lines) {
                break;
            }
        }
        if (!sleepUntilOr(deadline, 100ms)) {
            break;
        }
    }
    // A running process whose interface stays silent is still reported with success true and
    // process_running true.
    if (!lines || lines->empty()) {
        reply["message"] = "OpenVPN's management interface did not answer" + (error.empty() ? "" : ": " + error);
        return answer(reply, kExitOk);
    }
    const std::optional<OpenVpnState> state = parseStateLine(lines->back());
    if (!state) {
        reply["message"] = "Unreadable OpenVPN state";
        return answer(reply, kExitOk);
    }
    reply["openvpn_state"] = state->name;
    reply["connected"] = state->name == "CONNECTED" && state->description == "SUCCESS";
    reply["ip_address"] = state->tunnelAddress;
    reply["message"] = state->name == "CONNECTED" ? "Connected" : "OpenVPN state " + state->name;
    return answer(reply, kExitOk);
}

// An absent runtime folder, or a pid that is not our openvpn, counts as already disconnected; in
// the second case the stale files are removed too.
int cmdDisconnect() {
    std::string detail;
    switch (inspectRuntimeDir(detail)) {
    case RuntimeDirState::absent:
        return answer({{"success", true}, {"message", "Not connected"}}, kExitOk);
    case RuntimeDirState::inaccessible:
    case RuntimeDirState::unsafe:
        return failure("Cannot reach the tunnel (" + detail + ")" + (isAdmin() ? "" : "; root rights are needed"));
    case RuntimeDirState::usable:
        break;
    }
    const std::optional<pid_t> pid = readPidFile();
    if (!pid || !ourOpenVpnRunning(*pid)) {
        removeRuntimeFiles();
        return answer({{"success", true}, {"message", "Not connected"}}, kExitOk);
    }
    // When the stop fails, the files are kept, so a later call still finds the same pid.
    if (!stopOpenVpn(*pid)) {
        return failure("OpenVPN (pid " + std::to_string(*pid) + ") did not stop");
    }
    removeRuntimeFiles();
    return answer({{"success", true}, {"message", "Disconnected"}}, kExitOk);
}

// Shared by check and install, so both answer with the same fact keys.
Json systemFacts() {
    Json facts;
    const std::optional<std::string> openvpn = findOpenVpn();
    facts["is_admin"] = isAdmin();
    facts["openvpn_found"] = openvpn.has_value();
    facts["openvpn_path"] = openvpn.value_or("");
    facts["driver_installer_found"] = isExecutableFile(tunSetupPath());
    facts["drivers_installed"] = tunDeviceUsable();
    facts["adapter_name"] = currentAdapterName();
    return facts;
}

int cmdCheck() {
    Json reply;
    reply["success"] = true;
    reply["message"] = "";
    const Json facts = systemFacts();
    for (const auto& [key, value] : facts.items()) {
        reply[key] = value;
    }
    return answer(reply, kExitOk);
}

// withFacts captures facts by reference, so every reply built after the tun-setup run carries the
// refreshed drivers_installed value.
int cmdInstall() {
    Json facts = systemFacts();
    auto withFacts = [&facts](bool success, const std::string& message) {
        Json reply;
        reply["success"] = success;
        reply["message"] = message;
        for (const auto& [key, value] : facts.items()) {
            reply[key] = value;
        }
        return reply;
    };
    if (!facts["driver_installer_found"].get<bool>()) {
        return answer(withFacts(false, "Driver installer not found: " + tunSetupPath()), kExitFailed);
    }
    std::string error;
    // Gives nullopt with error filled in when tun-setup could not be run or did not end within 60
    // s; otherwise it gives the exit code.
    const std::optional<int> rc = runAndWait({tunSetupPath()}, kTunSetupLimit, error);
    facts["drivers_installed"] = tunDeviceUsable();
    if (!rc || *rc != 0) {
        const std::string why = !rc ? error : "tun-setup ended with code " + std::to_string(*rc);
        return answer(withFacts(false, why + (isAdmin() ? "" : "; root rights are needed")), kExitFailed);
    }
    // An exit code of 0 is not enough on its own; the TUN device must also be usable.
    if (!facts["drivers_installed"].get<bool>()) {
        return answer(withFacts(false, "/dev/net/tun is still not usable"), kExitFailed);
    }
    return answer(withFacts(true, "TUN device ready"), kExitOk);
}

// Reads the command line. The password's bytes in argv are wiped at once so that it does not
// stay readable in /proc/<pid>/cmdline while we work.
std::optional<Options> parseArguments(int argc, char** argv, std::string& error) {
    Options options;
    if (argc < 2) {
        error = "No command given (connect, status, disconnect, check, install)";
        return std::nullopt;
    }
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--json" is accepted and ignored, since every answer is JSON anyway.
        if (arg == "--json") {
            continue;
        }
        if (arg == "-c" || arg == "-u" || arg == "-p") {
            if (i + 1 >= argc) {
                error = "Option " + arg + " needs a value";
                return std::nullopt;
            }
            std::string value = argv[++i];
            if (arg == "-c") {
                options.profile = value;
            } else if (arg == "-u") {
                options.user = value;
                options.haveUser = true;
            } else {
                // argv[i] is now the value itself, and it was copied into value before being
                // wiped.
                std::memset(argv[i], 0, std::strlen(argv[i]));
                options.password = value;
                options.havePassword = true;
            }
            continue;
        }
        error = "Unknown option " + arg;
        return std::nullopt;
    }
    return options;
}

} // namespace
} // namespace brixovpn

int main(int argc, char** argv) {
    using namespace brixovpn;
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of
    // ending the process before it can answer.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    const std::optional<Options> options = parseArguments(argc, argv, error);
    if (!options) {
        return failure(error, kExitUsage);
    }
    // Any std::exception thrown by a command becomes a failure reply with exit code 1.
    try {
        if (options->command == "connect") {
            return cmdConnect(*options);
        }
        if (options->command == "status") {
            return cmdStatus();
        }
        if (options->command == "disconnect") {
            return cmdDisconnect();
        }
        if (options->command == "check") {
            return cmdCheck();
        }
        if (options->command == "install") {
            return cmdInstall();
        }
        return failure("Unknown command " + options->command, kExitUsage);
    } catch (const std::exception& e) {
        return failure(std::string("Internal error: ") + e.what());
    }
}
