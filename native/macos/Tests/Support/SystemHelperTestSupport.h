#pragma once

// Starting the system helper as its main process would, and driving its simulated desktop
// through the test-only control socket.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace norvel2::test {

// The built Norvel2Helper program.
std::string systemHelperProgram();

// A fresh control socket path in this test process's own temporary folder (nothing exists there
// yet; the folder goes when the process ends).
std::string desktopControlPath(const std::string& name);

// One connection to a helper's control socket; connects within 10 s while the helper starts.
class DesktopControlClient {
public:
    explicit DesktopControlClient(const std::string& path);
    ~DesktopControlClient();

    DesktopControlClient(const DesktopControlClient&) = delete;
    DesktopControlClient& operator=(const DesktopControlClient&) = delete;

    // One command and its answer; null when the socket failed or no answer came within 10 s. A
    // client the helper let go before it read the command still gets what it was told.
    nlohmann::json call(const nlohmann::json& request);

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace norvel2::test
