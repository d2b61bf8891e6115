#include "Norvel2Helper/TestDesktopControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/JSONCoding.h"
#include "Norvel2Helper/TestControlNumbers.h"
#include "Norvel2Helper/TestDesktopContextCommands.h"
#include "Norvel2Helper/TestDesktopFields.h"
#include "Norvel2Helper/TestDesktopPasteCommands.h"
#include "Norvel2Platform/Accessibility/SimulatedAccessibility.h"
#include "Norvel2Platform/Applications/SimulatedApplications.h"
#include "Norvel2Platform/Audio/SimulatedAudio.h"
#include "Norvel2Platform/Diagnostics/Diagnostics.h"
#include "Norvel2Platform/Keyboard/SimulatedKeyboard.h"
#include "Norvel2Platform/Pasteboard/SimulatedPasteboard.h"
#include "Norvel2Platform/Permissions/SimulatedPermissions.h"

namespace norvel2 {

using nlohmann::json;

namespace {
constexpr size_t maximumClients = 16;
constexpr size_t maximumLineBytes = 1 << 20;

constexpr std::string_view cannotServe = R"({"error":"cannot serve this client","ok":false})"
                                         "\n";

// The answer to a command that found no memory, as any failed command is answered.
constexpr std::string_view outOfMemory = R"({"error":"std::bad_alloc","ok":false})"
                                         "\n";

// Tells a client it is let go, without waiting on it, and closes its connection.
void refuseClient(int connection, std::string_view refusal) {
    [[maybe_unused]] const ssize_t sent =
        ::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(connection);
}

// A client the control has no thread, memory or descriptor for: told so, let go, and on record.
void letGoUnserved(int connection) {
    writeDiagnosticLine("TEST_DESKTOP_CONTROL_CLIENT_REFUSED");
    refuseClient(connection, cannotServe);
}
}  // namespace

struct TestDesktopControl::State {
    std::shared_ptr<SimulatedDesktop> desktop;
    std::string path;
    int listener = -1;
    int wake[2] = {-1, -1};
    // Held for the moment the process has no descriptor left: given up, it lets the listener
    // take a client it cannot serve and let it go, rather than leave it waiting in the backlog
    // (which keeps the listener readable, so the loop would spin).
    int spare = -1;
    std::thread thread;
    TestDesktopFields fields;

    json run(const json& request);
    std::string answerLine(const std::string& line);
    void serve();
    void serveConnection(int connection);
    void serveClient(int connection) noexcept;
};

json TestDesktopControl::State::run(const json& request) {
    const std::string command = request.at("command").get<std::string>();
    if (auto answer = runContextControlCommand(*desktop, command, request)) return *answer;
    if (auto answer = runPasteControlCommand(*desktop, fields, command, request)) return *answer;
    auto& applications = desktop->componentRef<SimulatedApplications>();
    auto& accessibility = desktop->componentRef<SimulatedAccessibility>();
    auto& keyboard = desktop->componentRef<SimulatedKeyboard>();
    if (command == "launchApplication") {
        SimulatedApplications::ApplicationSpec spec;
        spec.name = request.at("name").get<std::string>();
        if (request.contains("bundleId")) spec.bundleIdentifier = request["bundleId"].get<std::string>();
        if (auto pid = optionalControlInteger(request, "pid", 2, INT32_MAX)) spec.pid = static_cast<pid_t>(*pid);
        return {{"pid", applications.launch(spec)}};
    }
    if (command == "addTextField") {
        const auto pid = static_cast<pid_t>(controlInteger(request, "pid", 0, INT32_MAX));
        auto window = accessibility.addWindow(pid, request.value("title", std::string("Dokument")));
        auto field = accessibility.addTextField(window, request.value("text", std::string()));
        accessibility.focus(field);
        return {{"field", fields.add(field)}};
    }
    if (command == "pressKey" || command == "releaseKey" || command == "typeKey") {
        const auto code = static_cast<uint16_t>(controlInteger(request, "keyCode", 0, UINT16_MAX));
        const bool delivered = command == "pressKey"     ? keyboard.pressKey(code)
                               : command == "releaseKey" ? keyboard.releaseKey(code)
                                                         : keyboard.typeKey(code);
        return {{"delivered", delivered}};
    }
    if (command == "fieldText") {
        return {{"text", accessibility.text(fields.at(controlInteger(request, "field", 0, INT64_MAX)))}};
    }
    if (command == "pasteboardText") {
        json answer = json::object();
        // Read as a process of its own, so a lazily provided item is asked as a paste would.
        if (auto text = desktop->componentRef<SimulatedPasteboard>().readStringAsApplication(1)) answer["text"] = *text;
        return answer;
    }
    if (command == "log") {
        return {{"entries", desktop->logOf(request.value("concept", std::string()))}};
    }
    if (command == "disableTaps") {
        // The system disables the taps, as it does when one is too slow or the user types fast.
        const auto reason = request.value("reason", std::string("timeout")) == "userInput"
                                ? SimulatedKeyboard::TapDisableReason::userInput
                                : SimulatedKeyboard::TapDisableReason::timeout;
        for (auto i = optionalControlInteger(request, "times", 0, 1000).value_or(1); i > 0; --i)
            keyboard.disableTaps(reason);
        return json::object();
    }
    if (command == "pasteReadDelay") {
        // How long the application takes to read the pasteboard after Command-V; never without "ms".
        const auto pid = static_cast<pid_t>(controlInteger(request, "pid", 0, INT32_MAX));
        std::optional<std::chrono::nanoseconds> delay;
        if (request.contains("ms")) delay = controlLatency(request, "ms");
        keyboard.setPasteReadDelay(pid, delay);
        return json::object();
    }
    if (command == "setMicrophoneAuthorization") {
        const std::string status = request.at("status").get<std::string>();
        auto& permissions = desktop->componentRef<SimulatedPermissions>();
        if (status == "notDetermined") {
            permissions.setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
        } else if (status == "granted") {
            permissions.setMicrophoneAuthorization(MicrophoneAuthorization::authorized);
        } else if (status == "denied") {
            permissions.setMicrophoneAuthorization(MicrophoneAuthorization::denied);
        } else {
            throw std::invalid_argument("unknown status");
        }
        return json::object();
    }
    if (command == "answerMicrophoneRequest") {
        auto& permissions = desktop->componentRef<SimulatedPermissions>();
        const bool open = permissions.openMicrophoneRequests() > 0;
        permissions.answerMicrophoneRequest(request.at("granted").get<bool>());
        return {{"answered", open}};
    }
    if (command == "feedMicrophone") {
        // Paced like speech: the samples reach the running capture as they are "spoken".
        desktop->componentRef<SimulatedAudio>().feedWaveFile(
            request.value("device", std::string(SimulatedAudio::builtInID)), request.at("wav").get<std::string>(),
            request.value("asFastAsPossible", false) ? SimulatedAudio::Pacing::asFastAsPossible
                                                     : SimulatedAudio::Pacing::realTime,
            SimulatedAudio::defaultFramesPerBuffer, SimulatedAudio::WaveChannels::monoOnly);
        return json::object();
    }
    throw std::invalid_argument("unknown command");
}

std::string TestDesktopControl::State::answerLine(const std::string& line) {
    json reply;
    try {
        // The whole line is the request: the parser alone would stop at a NUL byte and carry
        // out what came before it.
        reply = run(parseJSONText(line));
        reply["ok"] = true;
    } catch (const std::bad_alloc&) {
        // Building the answer would need memory too (serveConnection answers without).
        throw;
    } catch (const std::exception& error) {
        reply = {{"ok", false}, {"error", error.what()}};
    }
    return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string TestDesktopControl::answer(const std::string& line) { return state_->answerLine(line); }

void TestDesktopControl::State::serveConnection(int connection) {
    std::string buffer;
    char chunk[4096];
    while (true) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(connection, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        if (buffer.find('\n') == std::string::npos && buffer.size() > maximumLineBytes) {
            static const std::string refusal = R"({"error":"line too long","ok":false})"
                                               "\n";
            [[maybe_unused]] const ssize_t sent = ::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            return;
        }
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            std::string answer;
            std::string_view bytes = outOfMemory;
            try {
                answer = answerLine(line);
                bytes = answer;
            } catch (const std::bad_alloc&) {
                // The command found no memory: it failed, and the client, still connected, is
                // told so in words that need none.
            }
            for (size_t written = 0; written < bytes.size();) {
                const ssize_t w = ::send(connection, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
                if (w <= 0) return;
                written += static_cast<size_t>(w);
            }
        }
    }
}

void TestDesktopControl::State::serveClient(int connection) noexcept {
    try {
        serveConnection(connection);
    } catch (...) {
        // A client whose line cannot be held or answered (no memory) is let go like one that
        // cannot be served at all; the others are not disturbed.
        letGoUnserved(connection);
        return;
    }
    ::close(connection);
}

void TestDesktopControl::State::serve() {
    // Each client on a thread of its own, so a second one is served while the first stays
    // connected. A client's thread ends with its connection or with the control.
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Client> clients;
    auto reap = [&clients](bool all) {
        for (auto it = clients.begin(); it != clients.end();) {
            if (all || it->done->load()) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    };
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            writeDiagnosticLine("TEST_DESKTOP_CONTROL_FAILED");
            break;
        }
        if (fds[1].revents != 0) break;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno != EMFILE && errno != ENFILE) continue;
            if (spare >= 0) {
                ::close(spare);
                if (const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); refused >= 0) {
                    letGoUnserved(refused);
                }
            }
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Another thread took the descriptor meanwhile: the client waits in the backlog
            // until one comes free, looked for again shortly rather than in a busy loop.
            if (spare < 0) ::poll(fds + 1, 1, 100);
            continue;
        }
        reap(false);
        if (clients.size() >= maximumClients) {
            static const std::string refusal = R"({"error":"too many clients","ok":false})"
                                               "\n";
            refuseClient(connection, refusal);
            continue;
        }
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            clients.reserve(clients.size() + 1);
            clients.push_back({std::thread([this, connection, done] {
                                   serveClient(connection);
                                   done->store(true);
                               }),
                               done});
        } catch (...) {
            // No thread or memory for this client: it is let go, the others are still served,
            // and the helper runs on.
            letGoUnserved(connection);
        }
    }
    reap(true);  // the wake pipe that ended this loop ends every client too
}

TestDesktopControl::TestDesktopControl(std::shared_ptr<SimulatedDesktop> desktop, const std::string& socketPath)
    : state_(std::make_shared<State>()) {
    state_->desktop = std::move(desktop);
    state_->path = socketPath;
    checkSocketPath(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listener < 0) throw std::system_error(errno, std::generic_category(), "control socket");
    // Owner-only from the moment it exists; bind never replaces an existing path.
    const mode_t previous = ::umask(0077);
    const int bound = ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previous);
    // What is made so far goes again, the socket's file among it, when the rest cannot be had.
    auto undo = [&](bool unlink) {
        ::close(state_->listener);
        for (int fd : state_->wake) {
            if (fd >= 0) ::close(fd);
        }
        if (state_->spare >= 0) ::close(state_->spare);
        if (unlink) ::unlink(socketPath.c_str());
    };
    if (bound != 0 || ::listen(state_->listener, 4) != 0 || ::pipe2(state_->wake, O_CLOEXEC) != 0 ||
        (state_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        const int error = bound != 0 ? bindError : errno;
        undo(bound == 0);
        throw std::system_error(error, std::generic_category(), "control socket");
    }
    try {
        state_->thread = std::thread([state = state_] { state->serve(); });
    } catch (...) {
        undo(true);
        throw;
    }
}

void TestDesktopControl::checkSocketPath(const std::string& socketPath) {
    if (socketPath.empty() || socketPath.size() >= sizeof sockaddr_un::sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "control socket path");
    }
}

void TestDesktopControl::removeSocket() noexcept { ::unlink(state_->path.c_str()); }

TestDesktopControl::~TestDesktopControl() {
    const char stop = 1;
    if (::write(state_->wake[1], &stop, 1) != 1) writeDiagnosticLine("TEST_DESKTOP_CONTROL_FAILED");
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->listener);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    if (state_->spare >= 0) ::close(state_->spare);
    ::unlink(state_->path.c_str());
}

}  // namespace norvel2
