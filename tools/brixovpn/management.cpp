/*
 * Talks to openvpn's management interface over a Unix stream socket, one text line at a time.
 * connect must come first: it drops any earlier connection along with its buffered bytes. send
 * writes one line with a newline appended. readLine splits received bytes on newlines and gives up
 * at a deadline. command puts these together, setting aside lines that start with '>' in the
 * public notifications vector, where startHandshake later reads them. Two helpers quote command
 * arguments and parse a state line.
 */
#include "management.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brixovpn {

ManagementClient::~ManagementClient() {
    close();
}

// The buffer is cleared as well, so leftover bytes from one connection are never returned as lines
// of the next.
void ManagementClient::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_buffer.clear();
}

bool ManagementClient::connect(const std::string& socketPath, std::string& error) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of exactly sizeof(sun_path)
    // bytes is already too long.
    if (socketPath.size() >= sizeof(address.sun_path)) {
        error = "management socket path too long";
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // SOCK_CLOEXEC keeps the socket from being inherited by processes started later.
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = std::strerror(errno);
        // Closing on failure resets m_fd to -1, so later send and readLine calls fail at once.
        close();
        return false;
    }
    return true;
}

// Writes until the whole line is out and retries after EINTR. MSG_NOSIGNAL turns a closed peer
// into an error return instead of SIGPIPE.
bool ManagementClient::send(const std::string& line) {
    if (m_fd < 0) {
        return false;
    }
    const std::string data = line + "\n";
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::send(m_fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += size_t(n);
    }
    return true;
}

// An already buffered line is returned even after the deadline has passed. A trailing CR is
// stripped. Otherwise poll waits for the remaining milliseconds, and a timeout, a poll error or a
// peer that closed gives nullopt; a closed peer also closes the client.
std::optional<std::string> ManagementClient::readLine(Clock::time_point deadline) {
    while (m_fd >= 0) {
        const size_t newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return std::nullopt;
        }
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, int(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close();
            return std::nullopt;
        }
        m_buffer.append(chunk, size_t(n));
    }
    return std::nullopt;
}

// In single-line mode the first line that is not a notification is the whole answer. In multi-line
// mode lines are gathered up to END, which is left out, while an ERROR line ends the answer at
// once and is kept. On a timeout the partial answer is dropped.
std::optional<std::vector<std::string>> ManagementClient::command(const std::string& line, Clock::time_point deadline,
                                                                  bool multiLine) {
    if (!send(line)) {
        return std::nullopt;
    }
    std::vector<std::string> reply;
    while (true) {
        std::optional<std::string> next = readLine(deadline);
        if (!next) {
            return std::nullopt;
        }
        if (!next->empty() && (*next)[0] == '>') {
            notifications.push_back(*next);
            continue;
        }
        if (!multiLine || next->rfind("ERROR:", 0) == 0) {
            reply.push_back(*next);
            return reply;
        }
        if (*next == "END") {
            return reply;
        }
        reply.push_back(*next);
    }
}

std::string quoteManagementArgument(const std::string& value) {
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::optional<OpenVpnState> parseStateLine(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (fields.size() < 2 || fields[1].empty()) {
        return std::nullopt;
    }
    OpenVpnState state;
    state.name = fields[1];
    state.description = fields.size() > 2 ? fields[2] : std::string();
    state.tunnelAddress = fields.size() > 3 ? fields[3] : std::string();
    return state;
}

} // namespace brixovpn
