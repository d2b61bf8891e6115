#pragma once

// A system helper on its simulated desktop, driven as the main process would drive it, with
// the test desktop control connected: replies are collected by request id, so requests
// answered out of order can be awaited in any order.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"

namespace norvel2::testing {

class DesktopHelper {
public:
    explicit DesktopHelper(const std::string& name)
        : path_(
              (std::filesystem::temp_directory_path() / ("n2r-" + std::to_string(::getpid()) + "-" + name)).string()) {
        std::filesystem::remove(path_);
        helper_ = std::make_unique<HelperProcess>(
            systemHelperProgram(),
            HelperProcess::Options{.arguments = {"--typed", std::to_string(::getpid()), "x"},
                                   .environment = {std::string(testDesktopControlVariable) + "=" + path_}});
        instance_ = readHello(*helper_);
        connect();
    }
    ~DesktopHelper() {
        if (fd_ >= 0) ::close(fd_);
        std::filesystem::remove(path_);
    }

    HelperProcess& process() { return *helper_; }
    const std::string& instance() const { return instance_; }

    void send(const std::string& type, nlohmann::json payload, const std::string& requestID) {
        helper_->send(instance_, type, std::move(payload), requestID);
    }

    // The reply to `requestID`, or none when it has not come within `timeout`.
    std::optional<nlohmann::json> reply(const std::string& requestID,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto found = replies_.find(requestID); found != replies_.end()) return found->second;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto frame = helper_->nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!frame) return std::nullopt;
            if (frame->contains("requestId")) {
                const std::string id = (*frame)["requestId"];
                replies_[id] = *frame;
                order_.push_back(id);
            }
        }
    }
    // Request ids in the order their replies arrived (as far as read).
    const std::vector<std::string>& replyOrder() const { return order_; }

    // Nothing with a request id arrives within `window`.
    bool quietFor(std::chrono::milliseconds window) {
        const auto before = order_.size();
        const auto deadline = std::chrono::steady_clock::now() + window;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto frame = helper_->nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!frame) break;
            if (frame->contains("requestId")) {
                const std::string id = (*frame)["requestId"];
                replies_[id] = *frame;
                order_.push_back(id);
            }
        }
        return order_.size() == before;
    }

    nlohmann::json control(nlohmann::json request) {
        const std::string bytes = request.dump() + "\n";
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
        while (buffer_.find('\n') == std::string::npos) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10'000) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        const auto end = buffer_.find('\n');
        auto answer = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return answer;
    }

private:
    void connect() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            ::poll(nullptr, 0, 10);  // the helper is still starting
        }
    }

    std::string path_;
    std::unique_ptr<HelperProcess> helper_;
    std::string instance_;
    int fd_ = -1;
    std::string buffer_;
    std::map<std::string, nlohmann::json> replies_;
    std::vector<std::string> order_;
};

}  // namespace norvel2::testing
