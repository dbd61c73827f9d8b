#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brixovpn {

using Clock = std::chrono::steady_clock;

// A client of OpenVPN's management interface on a Unix socket: line-based, every read bounded
// by a deadline. OpenVPN accepts one management client at a time.
class ManagementClient {
public:
    ManagementClient() = default;
    ~ManagementClient();
    ManagementClient(const ManagementClient&) = delete;
    ManagementClient& operator=(const ManagementClient&) = delete;

    // Connects to the socket; answers false (with errno-based text in `error`) on failure.
    bool connect(const std::string& socketPath, std::string& error);
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Sends one command line (a newline is added).
    bool send(const std::string& line);

    // The next line, or none when the deadline passes or the peer closes the connection.
    std::optional<std::string> readLine(Clock::time_point deadline);

    // Sends a command and collects its reply: either one "SUCCESS:"/"ERROR:" line, or the lines
    // of a multi-line answer up to "END". Real-time notifications (">...") met on the way are
    // kept in `notifications`.
    std::optional<std::vector<std::string>> command(const std::string& line, Clock::time_point deadline,
                                                    bool multiLine);

    std::vector<std::string> notifications;

private:
    int m_fd = -1;
    std::string m_buffer;
};

// Quotes a value for a management command: double quotes around it, backslash before '"' and
// '\'. Values with line breaks cannot be sent and must be refused before.
std::string quoteManagementArgument(const std::string& value);

// Fields of the answer to "state": time, state name, description, local tunnel address, ...
struct OpenVpnState {
    std::string name;
    std::string description;
    std::string tunnelAddress;
};
std::optional<OpenVpnState> parseStateLine(const std::string& line);

} // namespace brixovpn
