#pragma once

// A system helper on its simulated desktop, driven as the main process would drive it, with
// the test desktop control connected: replies are collected by request id, so requests
// answered out of order can be awaited in any order.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"

namespace norvel2::test {

class DesktopHelper {
public:
    struct Options {
        pid_t owner = ::getpid();                // the main process the helper watches
        std::vector<std::string> arguments{};    // after "--typed <owner> x"
        std::vector<std::string> environment{};  // extra NAME=value entries
        bool fillableOutput = false;             // see HelperProcess::Options
        bool smallError = false;                 // see HelperProcess::Options
        bool fillableError = false;              // see HelperProcess::Options
        std::vector<int> blockedSignals{};       // see HelperProcess::Options
    };

    explicit DesktopHelper(const std::string& name) : DesktopHelper(name, Options{}) {}
    DesktopHelper(const std::string& name, Options options)
        : folder_("desktop-" + name), path_((folder_ / "control").string()) {
        std::vector<std::string> arguments = {"--typed", std::to_string(options.owner), "x"};
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        options.environment.push_back(std::string(testDesktopControlVariable) + "=" + path_);
        helper_ = std::make_unique<HelperProcess>(systemHelperProgram(),
                                                  HelperProcess::Options{.arguments = std::move(arguments),
                                                                         .environment = std::move(options.environment),
                                                                         .fillableOutput = options.fillableOutput,
                                                                         .smallError = options.smallError,
                                                                         .fillableError = options.fillableError,
                                                                         .blockedSignals = options.blockedSignals});
        instance_ = readHello(*helper_);
        client_ = std::make_unique<DesktopControlClient>(path_);
    }
    ~DesktopHelper() { client_.reset(); }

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
            keepReply(*frame);
        }
    }
    // The next frame without a request id that `match` accepts, or none when none came within
    // `timeout`; frames with a request id on the way are kept for `reply`.
    std::optional<nlohmann::json> event(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto frame = helper_->nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!frame) return std::nullopt;
            if (!keepReply(*frame) && match(*frame)) return frame;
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
            keepReply(*frame);
        }
        return order_.size() == before;
    }

    nlohmann::json control(const nlohmann::json& request) { return client_->call(request); }

private:
    // Keeps a frame with a request id for `reply`; false for an event.
    bool keepReply(const nlohmann::json& frame) {
        if (!frame.contains("requestId")) return false;
        const std::string id = frame["requestId"];
        replies_[id] = frame;
        order_.push_back(id);
        return true;
    }

    TemporaryFolder folder_;
    std::string path_;
    std::unique_ptr<HelperProcess> helper_;
    std::string instance_;
    std::unique_ptr<DesktopControlClient> client_;
    std::map<std::string, nlohmann::json> replies_;
    std::vector<std::string> order_;
};

}  // namespace norvel2::test
