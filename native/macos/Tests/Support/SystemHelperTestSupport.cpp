#include "SystemHelperTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "TemporaryFolder.h"

namespace norvel2::test {

std::string systemHelperProgram() { return NORVEL2_HELPER_PATH; }

std::string desktopControlPath(const std::string& name) {
    static const TemporaryFolder folder("control");
    auto path = folder / name;
    std::filesystem::remove(path);
    return path.string();
}

DesktopControlClient::DesktopControlClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 10);  // the helper is still starting
    }
}

DesktopControlClient::~DesktopControlClient() { ::close(fd_); }

nlohmann::json DesktopControlClient::call(const nlohmann::json& request) {
    if (!connected_) return {};
    const std::string bytes = request.dump() + "\n";
    // A send that fails has found the connection let go; the helper may have said why before it
    // let go (a client it cannot serve), and that answer is still there to read.
    [[maybe_unused]] const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    while (buffer_.find('\n') == std::string::npos) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 10'000) <= 0) return {};
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buffer_.append(chunk, static_cast<size_t>(n));
    }
    const auto end = buffer_.find('\n');
    auto reply = nlohmann::json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    return reply;
}

}  // namespace norvel2::test
