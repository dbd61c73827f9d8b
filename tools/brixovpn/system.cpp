/*
 * Builds the paths inside the tunnel's runtime folder and checks that folder before use, finds the
 * openvpn binary, reads /proc to tell whether a recorded pid is still the expected process, and
 * writes the pid file by atomic rename. Child programs start in two ways: spawnDetached forks
 * twice so the program outlives this one and reports exec failures through a close-on-exec pipe,
 * while runAndWait forks, execs and polls until a time limit. Both reset the child's standard
 * streams and signal state through prepareChild. interfaceStatus reads interface flags with an
 * ioctl.
 */
#include "system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brixovpn {

namespace {

// An unset variable and one set to the empty string both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

// A missing or unreadable file yields an empty string, which the /proc readers below treat as a
// process that is not there.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::string runtimeDir() {
    return envOr("BRIXOVPN_RUNTIME_DIR", "/run/zelvo-brixovpn");
}

std::string managementSocketPath() {
    return runtimeDir() + "/management.sock";
}

std::string pidFilePath() {
    return runtimeDir() + "/openvpn.pid";
}

std::string openVpnLogPath() {
    return runtimeDir() + "/openvpn.log";
}

RuntimeDirState inspectRuntimeDir(std::string& detail) {
    struct stat st {};
    const std::string dir = runtimeDir();
    // lstat, not stat, so a symbolic link at this path is judged as a link: it fails the directory
    // test below and counts as unsafe instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return RuntimeDirState::absent;
        }
        detail = dir + ": " + std::strerror(errno);
        return RuntimeDirState::inaccessible;
    }
    // Any group or other permission bit makes the folder unsafe: mode 0755 gives 0755 & 077 = 055
    // and is refused, while 0700 gives 0 and moves on to the access check.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        detail = dir + " is not a private folder owned by this user";
        return RuntimeDirState::unsafe;
    }
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        detail = dir + ": " + std::strerror(errno);
        return RuntimeDirState::inaccessible;
    }
    return RuntimeDirState::usable;
}

bool ensureRuntimeDir(std::string& error) {
    std::string detail;
    switch (inspectRuntimeDir(detail)) {
    case RuntimeDirState::usable:
        return true;
    case RuntimeDirState::inaccessible:
    case RuntimeDirState::unsafe:
        error = detail;
        return false;
    case RuntimeDirState::absent:
        break;
    }
    const std::string dir = runtimeDir();
    // Mode 0700 can only be narrowed by the umask, never widened. EEXIST is tolerated because the
    // folder may appear between the inspection above and this call; the second inspection below
    // then decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Re-check what is there now (another instance may have created it meanwhile).
    if (inspectRuntimeDir(detail) != RuntimeDirState::usable) {
        error = detail;
        return false;
    }
    return true;
}

bool isAdmin() {
    return ::geteuid() == 0;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findOpenVpn() {
    // A forced path that is not an executable regular file gives no result at all; the PATH search
    // is not tried as a fallback.
    if (const char* forced = std::getenv("BRIXOVPN_OPENVPN"); forced != nullptr && *forced != '\0') {
        return isExecutableFile(forced) ? std::optional<std::string>(forced) : std::nullopt;
    }
    std::string search = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    // The sbin folders go last, so any openvpn earlier on PATH wins; for PATH "/opt/bin:." the
    // order is /opt/bin, then, with "." skipped, /usr/local/sbin, /usr/sbin and /sbin.
    search += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream parts(search);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        if (dir.empty() || dir[0] != '/') {
            continue; // never pick up a relative folder such as "."
        }
        const std::string candidate = dir + "/openvpn";
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool tunDeviceUsable() {
    // The device is opened read-write only as a probe and closed at once; a missing node and a
    // refused permission both count as unusable.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::string selfDir() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the length n builds the string. A failed or empty read falls
    // back to ".".
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buffer, size_t(n));
    const size_t slash = path.rfind('/');
    // For "/opt/x/brixovpn" this gives "/opt/x"; a binary directly in "/" gives the empty string,
    // so tunSetupPath becomes "/drivers/tun-setup".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string tunSetupPath() {
    return selfDir() + "/drivers/tun-setup";
}

bool processAlive(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) S ...": the state letter follows the last ')'. A zombie is not running.
    const size_t close = stat.rfind(')');
    // A missing /proc entry reads as empty and ends here as not alive, as does text too short to
    // hold the state letter.
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

bool processMatches(pid_t pid, const std::string& imageName, const std::string& marker) {
    if (!processAlive(pid)) {
        return false;
    }
    // The kernel ends comm with a newline, which is stripped so that the comparison with imageName
    // is exact.
    std::string comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) {
        comm.pop_back();
    }
    if (comm != imageName) {
        return false;
    }
    std::string cmdline = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets a marker span
    // arguments, so "--config /run/x" matches the two arguments "--config" and "/run/x".
    for (char& c : cmdline) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return cmdline.find(marker) != std::string::npos;
}

std::optional<pid_t> readPidFile() {
    std::ifstream in(pidFilePath());
    long value = 0;
    // Only the first number counts and trailing text is ignored; zero, negative values and values
    // above INT_MAX give no pid.
    if (!(in >> value) || value <= 0 || value > INT_MAX) {
        return std::nullopt;
    }
    return pid_t(value);
}

bool writePidFile(pid_t pid, std::string& error) {
    const std::string path = pidFilePath();
    const std::string temp = path + ".tmp";
    // Writing a temporary file and renaming it over the real one means a reader sees either the
    // old pid or the new one, never a half-written file. O_NOFOLLOW refuses to open through a
    // symbolic link at the temporary name, and mode 0600 keeps it owner-only.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::to_string(pid) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {

// The pointers refer into argv's strings, so argv must outlive the result. The trailing nullptr is
// the terminator execv requires, and const_cast only matches execv's parameter type.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) {
        pointers.push_back(const_cast<char*>(a.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In a freshly forked child: standard streams on /dev/null, default signal handling.
void prepareChild() {
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // If descriptors 0 to 2 were closed, open may itself return one of them; closing it then
        // would undo the dup2 just done, so only a descriptor above 2 is closed.
        if (devNull > STDERR_FILENO) {
            ::close(devNull);
        }
    }
    // A blocked-signal mask and an ignored SIGPIPE both survive exec, so both are reset here or
    // the new program would start with them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGPIPE, SIG_DFL);
}

} // namespace

std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv, const std::string& cwd, std::string& error) {
    int pipeFds[2];
    // O_CLOEXEC is what turns the pipe into a success signal: exec closes the grandchild's copy of
    // the write end, and once every writer is gone the parent's read sees end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // The argument pointers are built before forking, so both children only use memory already
    // laid out.
    std::vector<char*> args = argvPointers(argv);
    const pid_t first = ::fork();
    if (first < 0) {
        error = std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (first == 0) {
        // Intermediate child: new session, fork the real program, report its pid, leave. The
        // program is then adopted by init and tied to neither us nor our caller.
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t second = ::fork();
        if (second == 0) {
            prepareChild();
            ::umask(077);
            // Tell the parent when the program cannot start: write -errno (the pipe closes
            // without a word on a successful exec).
            if (::chdir(cwd.c_str()) == 0) {
                ::execv(args[0], args.data());
            }
            const int failure = -errno;
            (void)!::write(pipeFds[1], &failure, sizeof(failure));
            ::_exit(127);
        }
        // A failed second fork reaches the parent as a negative errno in place of a pid.
        const int reported = second > 0 ? int(second) : -errno;
        (void)!::write(pipeFds[1], &reported, sizeof(reported));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Reaping the intermediate child, which exits right after writing its message, leaves no
    // zombie of it behind.
    int status = 0;
    ::waitpid(first, &status, 0);
    int pidValue = 0;
    // The first message comes from the intermediate child: the grandchild's pid, or -errno when
    // that fork failed. The parent closed its own write end above; without that, this read could
    // never see end of file.
    ssize_t n = ::read(pipeFds[0], &pidValue, sizeof(pidValue));
    if (n == sizeof(pidValue) && pidValue > 0) {
        // A second message means exec failed in the grandchild (the pipe closes on success).
        int failure = 0;
        // This read blocks until the grandchild either execs, which gives end of file and a result
        // of 0, or writes its -errno and exits. For a missing program execv fails with ENOENT and
        // the error reads "cannot start <path>: " followed by that errno's text.
        if (::read(pipeFds[0], &failure, sizeof(failure)) == sizeof(failure) && failure < 0) {
            ::close(pipeFds[0]);
            error = std::string("cannot start ") + argv[0] + ": " + std::strerror(-failure);
            return std::nullopt;
        }
        ::close(pipeFds[0]);
        return pid_t(pidValue);
    }
    ::close(pipeFds[0]);
    // A short or empty first read gives just "cannot start <path>"; a full read holding a
    // non-positive value appends the text for that errno.
    error = std::string("cannot start ") + argv[0] +
            (n == sizeof(pidValue) ? std::string(": ") + std::strerror(-pidValue) : "");
    return std::nullopt;
}

std::optional<int> runAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::string& error) {
    std::vector<char*> args = argvPointers(argv);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        prepareChild();
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The limit is measured from just after the fork on the monotonic clock, so changes to the
    // wall clock do not move it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        // The loop polls every 20 ms with WNOHANG; a 1000 ms limit allows about 50 checks before
        // the kill.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // On timeout the child is killed with SIGKILL and then reaped with a blocking wait, so no
        // zombie remains.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            error = std::string(argv[0]) + " did not finish in time";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) {
        // 127 is what the child's own _exit reports when execv fails, but a program that exits
        // with 127 by itself gets the same text; the code is returned either way.
        if (WEXITSTATUS(status) == 127) {
            error = std::string("cannot run ") + argv[0];
        }
        return WEXITSTATUS(status);
    }
    error = std::string(argv[0]) + " ended by a signal";
    return std::nullopt;
}

std::string interfaceStatus(const std::string& name) {
    // ifr_name must hold the name and its terminator, so a name of IFNAMSIZ characters or more is
    // refused before the copy below, which includes the terminating NUL.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return "absent";
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "absent";
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    const int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
    ::close(fd);
    // Any ioctl failure reports "absent", not only an unknown interface.
    if (rc != 0) {
        return "absent";
    }
    return (request.ifr_flags & IFF_UP) != 0 ? "up" : "down";
}

} // namespace brixovpn
