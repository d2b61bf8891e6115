/*
 * Starts the system helper as a separate process, with the desktop-control variable set to a
 * socket path. The tests drive its simulated desktop through DesktopControlClient while sending
 * typed protocol messages on its input and reading its replies as frames. They check the socket's
 * permissions and the handling of commands, and a captured target read back through its handle
 * within and across sessions. They also check that an existing path is never taken over, that
 * lines holding a NUL byte are refused, and that the microphone takes only 16 kHz 16-bit mono.
 * Where the helper starts, closing its input must end it with exit status 0.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "HelperProcess.h"
#include "Norvel2Helper/TestDesktopControl.h"
#include "SystemHelperTestSupport.h"
#include "TemporaryFolder.h"
#include "WaveHeader.h"

namespace norvel2::test {
namespace {

using nlohmann::json;

TEST(TestDesktopControlProcessTest, DrivesTheHelpersDesktopFromOutside) {
    const auto path = desktopControlPath("drive");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    // readHello gives the helper's id once it has said hello; empty means the start failed.
    ASSERT_FALSE(readHello(helper).empty()) << helper.diagnostics();
    // The socket may carry no permission bits for others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
    DesktopControlClient control(path);
    auto launched =
        control.call({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
    ASSERT_EQ(launched["ok"], true) << launched.dump();
    auto field = control.call({{"command", "addTextField"}, {"pid", launched["pid"]}, {"text", "Hallo"}});
    ASSERT_EQ(field["ok"], true) << field.dump();
    // Keys go to the field just added, whose text was "Hallo".
    EXPECT_EQ(control.call({{"command", "typeKey"}, {"keyCode", 49}})["delivered"], true);  // space
    EXPECT_EQ(control.call({{"command", "typeKey"}, {"keyCode", 0}})["delivered"], true);   // "a"
    auto text = control.call({{"command", "fieldText"}, {"field", field["field"]}});
    // The space and "a" land after the existing text.
    EXPECT_EQ(text["text"], "Hallo a") << text.dump();
    EXPECT_EQ(control.call({{"command", "log"}})["ok"], true);
    // An unknown command is answered with ok false rather than ending the connection.
    auto unknown = control.call({{"command", "format the disk"}});
    EXPECT_EQ(unknown["ok"], false);
    // No field 99 was ever added.
    EXPECT_EQ(control.call({{"command", "fieldText"}, {"field", 99}})["ok"], false);
    // A request that is not a JSON object is refused too.
    EXPECT_EQ(control.call(json::array())["ok"], false);

    // Closing the helper's input ends it; a clean end is exit status 0.
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// Skips any frame whose requestId does not match. It returns the empty optional when frames run
// out, so a helper that has died ends the loop.
std::optional<json> replyTo(HelperProcess& helper, const std::string& requestID) {
    for (;;) {
        auto frame = helper.nextFrame();
        if (!frame || (*frame)["requestId"] == requestID) return frame;
    }
}

TEST(SystemHelperContextProcessTest, CaptureTargetRegistersTheFrontApplication) {
    const auto path = desktopControlPath("capture");
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    const auto id = readHello(helper);
    ASSERT_FALSE(id.empty());
    DesktopControlClient control(path);
    auto app = control.call({{"command", "launchApplication"}, {"name", "Notizen"}, {"bundleId", "com.example.notes"}});
    ASSERT_EQ(control.call({{"command", "addTextField"}, {"pid", app["pid"]}, {"text", "Hallo"}})["ok"], true);

    // Without context options nothing but the target is captured.
    helper.send(id, "CaptureTarget", {{"sessionId", "S1"}}, "c1");
    auto captured = replyTo(helper, "c1");
    ASSERT_TRUE(captured);
    ASSERT_EQ((*captured)["messageType"], "TargetCaptured");
    const auto& payload = (*captured)["payload"];
    EXPECT_EQ(payload["sessionId"], "S1");
    // The captured app is the one launched last, with the name and bundle id it was given.
    EXPECT_EQ(payload["app"], (json{{"name", "Notizen"}, {"bundleId", "com.example.notes"}}));
    ASSERT_TRUE(payload.contains("targetHandle"));
    // Even without context options, fastContext carries a status.
    EXPECT_TRUE(payload["fastContext"].contains("status"));

    // With cursorPosition asked for, beforeCursor is the field's text before the caret; the caret
    // stands after "Hallo".
    helper.send(id, "CaptureTarget",
                {{"sessionId", "S2"},
                 {"contextCapture", {{"enabled", true}, {"selectedText", false}, {"cursorPosition", true}}}},
                "c2");
    auto withContext = replyTo(helper, "c2");
    ASSERT_TRUE(withContext);
    EXPECT_EQ((*withContext)["payload"]["fastContext"]["status"], "available") << withContext->dump();
    EXPECT_EQ((*withContext)["payload"]["fastContext"]["beforeCursor"], "Hallo") << withContext->dump();

    // The handle captured under session S1 is reused below in both sessions.
    const std::string handle = payload["targetHandle"];
    helper.send(id, "ReadCorrectionField", {{"sessionId", "S1"}, {"targetHandle", handle}}, "f1");
    auto field = replyTo(helper, "f1");
    ASSERT_TRUE(field);
    EXPECT_EQ((*field)["messageType"], "CorrectionFieldRead");
    EXPECT_EQ((*field)["payload"]["targetHandle"], handle);

    // A handle of another session is not this session's target.
    helper.send(id, "ReadCorrectionField", {{"sessionId", "S2"}, {"targetHandle", handle}}, "f2");
    // Under S2 the S1 handle must not reach the field.
    auto foreign = replyTo(helper, "f2");
    ASSERT_TRUE(foreign);
    EXPECT_EQ((*foreign)["payload"]["field"]["status"], "unavailable") << foreign->dump();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

TEST(TestDesktopControlProcessTest, AnExistingPathIsNeverTakenOver) {
    const auto path = desktopControlPath("taken");
    { std::ofstream(path) << "someone else's file"; }
    HelperProcess helper(systemHelperProgram(),
                         {.arguments = {"--typed", std::to_string(::getpid()), "x"},
                          .environment = {std::string(testDesktopControlVariable) + "=" + path}});
    // Exit status 64 with nothing written on output means the helper stopped before its hello.
    EXPECT_EQ(helper.waitExit(), 64);
    EXPECT_EQ(helper.rawOutput(), "");
    // The foreign file must still hold its first line untouched.
    std::ifstream kept(path);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "someone else's file");
    // The helper leaves the file alone, so the test removes it itself.
    std::filesystem::remove(path);
}

// The same arguments and control variable as the tests above, for the tests below.
HelperProcess::Options withControl(const std::string& path) {
    return {.arguments = {"--typed", std::to_string(::getpid()), "x"},
            .environment = {std::string(testDesktopControlVariable) + "=" + path}};
}

// Sends `bytes` on a connection of its own and answers the first line that comes back (without
// its newline); empty when none comes within 10 s.
std::string exchangeRaw(const std::string& path, const std::string& bytes) {
    DesktopControlClient waitForSocket(path);  // connects once the helper listens
    // A raw socket is used so that arbitrary bytes, NUL included, can be sent as they are.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size - 1 bytes are copied, so sun_path always
    // ends in a NUL.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    std::string reply;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            // Polling in 100 ms steps checks the deadline at least that often; timeouts and errors
            // just loop.
            if (::poll(&entry, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // End of stream or a read error ends the wait with whatever has arrived.
            if (n <= 0) break;
            reply.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const auto end = reply.find('\n');
    // Bytes after the first newline are dropped; a reply without any newline counts as no answer.
    return end == std::string::npos ? std::string() : reply.substr(0, end);
}

// A control line is one JSON text and nothing else: what stands before a NUL byte is not
// carried out as though the line ended there.
TEST(TestDesktopControlProcessTest, ALineWithANulByteIsRefusedAndNotCarriedOut) {
    const auto path = desktopControlPath("nul");
    HelperProcess helper(systemHelperProgram(), withControl(path));
    ASSERT_FALSE(readHello(helper).empty()) << helper.diagnostics();
    // A pid of 5,000,001 stays free unless one of the lines below is carried out, and the final
    // launch checks exactly that.
    const json launch = {{"command", "launchApplication"}, {"name", "Nullbyte"}, {"pid", 5'000'001}};
    const std::string nul(1, '\0');
    // NUL at the end, NUL before a second request, NUL between blanks, and NUL at the start.
    for (const std::string& line : {launch.dump() + nul, launch.dump() + nul + R"({"command": "log"})",
                                    launch.dump() + " " + nul + " ", nul + launch.dump()}) {
        // Each line goes over a connection of its own, so one refusal cannot affect the next.
        const auto reply = exchangeRaw(path, line + "\n");
        ASSERT_FALSE(reply.empty()) << "no answer";
        const auto answer = json::parse(reply);
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        // The error has to name the NUL byte as the reason.
        EXPECT_NE(answer.value("error", "").find("NUL"), std::string::npos) << answer.dump();
    }
    // None of them was carried out: the pid is still free.
    DesktopControlClient control(path);
    const auto launched = control.call(launch);
    // Succeeds only if none of the refused lines launched an application with this pid.
    EXPECT_EQ(launched["ok"], true) << launched.dump();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

// The microphone hears mono 16 kHz 16-bit PCM and nothing else; a recording it could not have
// made is refused with the reason, and nothing of it is fed.
TEST(TestDesktopControlProcessTest, FeedMicrophoneTakesOnlyWhatTheMicrophoneDelivers) {
    const auto path = desktopControlPath("wav");
    HelperProcess helper(systemHelperProgram(), withControl(path));
    ASSERT_FALSE(readHello(helper).empty()) << helper.diagnostics();
    DesktopControlClient control(path);
    const TemporaryFolder folder("feed-microphone");
    // At 16000 frames a second, 1600 frames are 0.1 s.
    constexpr uint32_t frames = 1600;  // 0.1 s
    // A 16 kHz 16-bit header with one little-endian field of the format chunk changed.
    auto changed = [](std::string header, size_t offset, uint32_t value, int bytes) {
        // Writes the value little-endian: 8000 (0x1F40) at offset 24 with 4 bytes gives 40 1F 00
        // 00. In the canonical header, offset 24 is the sample rate and 34 the bits per sample.
        for (int i = 0; i < bytes; ++i) header[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return header;
    };
    struct Case {
        std::string label;
        std::string header;
        uint32_t dataBytes;
        std::string refusal;  // empty: fed
    };
    // Data sizes follow channels times 2 bytes per 16-bit sample: frames * 2 for mono, * 4 for
    // stereo, * 8 for four channels, and frames * 1 for 8-bit mono.
    const std::vector<Case> cases = {
        {"mono", pcmWaveHeader(frames * 2), frames * 2, ""},
        {"stereo", pcmWaveHeader(frames * 4, 2), frames * 4, "mono"},
        {"four channels", pcmWaveHeader(frames * 8, 4), frames * 8, "mono"},
        {"mono at 8 kHz", changed(pcmWaveHeader(frames * 2), 24, 8000, 4), frames * 2, "16 kHz 16-bit PCM"},
        {"mono with 8-bit samples", changed(pcmWaveHeader(frames), 34, 8, 2), frames, "16 kHz 16-bit PCM"},
    };
    for (const auto& c : cases) {
        const auto file = folder / (c.label + ".wav");
        // The header is followed by its data bytes, each 0x10.
        TemporaryFolder::write(file, c.header + std::string(c.dataBytes, '\x10'));
        const auto answer =
            control.call({{"command", "feedMicrophone"}, {"wav", file.string()}, {"asFastAsPossible", true}});
        if (c.refusal.empty()) {
            EXPECT_EQ(answer["ok"], true) << c.label << ": " << answer.dump();
        } else {
            EXPECT_EQ(answer["ok"], false) << c.label << ": " << answer.dump();
            // The error must say why, with the text given for the case.
            EXPECT_NE(answer.value("error", "").find(c.refusal), std::string::npos) << c.label << ": " << answer.dump();
        }
    }
    const auto audio = control.call({{"command", "log"}, {"concept", "audio"}})["entries"];
    const auto feeds = std::count_if(audio.begin(), audio.end(),
                                     [](const json& entry) { return entry.get<std::string>().rfind("feed ", 0) == 0; });
    // Refused recordings must leave no feed entry, so only the mono one counts.
    EXPECT_EQ(feeds, 1) << "only the mono recording is fed: " << audio.dump();

    helper.closeInput();
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
}  // namespace norvel2::test
