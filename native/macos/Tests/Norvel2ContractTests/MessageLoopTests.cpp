/*
 * Tests drainingMessageLoop, which pulls raw frames from a source, hands each valid
 * ContractMessage to a body and calls an invalid-frame callback for each frame it rejects. The
 * Frames source serves queued strings and counts its pulls, so a test can see exactly how far the
 * loop read. The tests check that each bad frame costs only itself, that a NUL byte anywhere
 * rejects the frame on every read path, that LoopStep::stop ends reading at once, and that
 * exceptions from the source or the body leave the loop.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "Norvel2Contract/ContractValidation.h"
#include "Norvel2Contract/MessageLoop.h"

namespace norvel2 {
namespace {

// Builds a minimal valid Ping frame carrying the given sequence.
std::string ping(int sequence) {
    return R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"Ping","payload":{"sequence":)" +
           std::to_string(sequence) + "}}";
}

// A source that hands out the given frames, then nothing.
struct Frames {
    std::deque<std::string> frames;
    int pulls = 0;
    // Counts every call, including the one that finds the queue empty.
    std::optional<std::string> operator()() {
        ++pulls;
        if (frames.empty()) return std::nullopt;
        auto frame = std::move(frames.front());
        frames.pop_front();
        return frame;
    }
};

TEST(MessageLoopTest, BadFramesCostOnlyThemselves) {
    std::string oversized = ping(9);
    // Spaces after the closing brace keep the text valid JSON while bringing it to 1048577 bytes.
    oversized += std::string(1048577 - oversized.size(), ' ');  // valid JSON, one byte over the loop's limit
    const std::vector<std::string> frames = {
        ping(1),
        "",
        "\r",
        "not json",
        "42",
        "[]",
        oversized,
        R"({"protocolVersion":1,"helperInstanceId":"h","messageType":"Ping","payload":{}})",  // schema mismatch
        ping(3) + std::string(1, '\0') + "garbage{{{",  // a message only up to a NUL byte
        ping(2)};
    // Only ping(1) and ping(2) are valid, so these 10 frames give 8 invalid ones.
    const auto invalidFrames = static_cast<int>(frames.size()) - 2;
    Frames source{{frames.begin(), frames.end()}};
    int invalid = 0;
    std::vector<std::int64_t> sequences;
    drainingMessageLoop(
        source, [&] { ++invalid; },
        [&](ContractMessage message) {
            // Only Ping frames arrive here, so sequence is always set.
            sequences.push_back(*message.payload.sequence);
            return LoopStep::next;
        });
    // Sequence 3 never arrives, because its frame carries a NUL byte.
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(invalid, invalidFrames);
    // Ten frames plus the final empty pull make 11 pulls.
    EXPECT_EQ(source.pulls, static_cast<int>(frames.size()) + 1);  // the last pull found nothing
}

// The parser takes a NUL byte for the end of its input; every way a frame is read must still
// judge the whole line, so a valid message followed by a NUL and garbage is not a message.
TEST(MessageLoopTest, ANulByteAnywhereMakesTheFrameInvalid) {
    using namespace std::string_literals;
    const std::string valid = ping(1);
    const std::size_t comma = valid.find(',');
    // Adding 2 skips the opening quote and the h, so the NUL lands inside the string value.
    const std::size_t instance = valid.find(R"("h")") + 2;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"at the start", "\0"s + valid},
        {"between two members", valid.substr(0, comma + 1) + "\0"s + valid.substr(comma + 1)},
        {"right after the object", valid + "\0garbage{{{"s},
        {"after the object and a space", valid + " \0"s},
        {"alone after the object", valid + "\0"s},
        {"inside a string", valid.substr(0, instance) + "\0"s + valid.substr(instance)},
    };
    ASSERT_TRUE(acceptMessage(valid));
    for (const auto& [where, frame] : cases) {
        EXPECT_NE(frame.find('\0'), std::string::npos) << where;
        EXPECT_FALSE(acceptMessage(frame)) << where;
        // Every read path must throw a parse error, not stop at the NUL and accept the part before
        // it.
        EXPECT_THROW(ContractMessage::fromData(frame), nlohmann::json::parse_error) << where;
        EXPECT_THROW(ContractValidation::validate(frame), nlohmann::json::parse_error) << where;
    }
    ASSERT_NO_THROW(Schema::fromData(R"({"sequence":1})"));
    // The payload decoder also judges the whole text, including what follows a NUL.
    EXPECT_THROW(Schema::fromData(R"({"sequence":1})"s + "\0}"s), nlohmann::json::parse_error);
}

TEST(MessageLoopTest, StopEndsTheLoopWithoutReadingFurther) {
    Frames source{{ping(1), ping(2), ping(3)}};
    int bodies = 0;
    drainingMessageLoop(
        source, [] { FAIL() << "no frame is invalid"; },
        [&](const ContractMessage&) { return ++bodies == 2 ? LoopStep::stop : LoopStep::next; });
    EXPECT_EQ(bodies, 2);
    EXPECT_EQ(source.frames.size(), 1u);
}

TEST(MessageLoopTest, SourceAndBodyErrorsEndTheLoop) {
    int pulls = 0;
    auto failingSource = [&]() -> std::optional<std::string> {
        // The second pull throws, so only the first frame reaches the body.
        if (++pulls == 2) throw std::runtime_error("read failed");
        return ping(pulls);
    };
    int bodies = 0;
    EXPECT_THROW(drainingMessageLoop(
                     failingSource, [] {},
                     [&](const ContractMessage&) {
                         ++bodies;
                         return LoopStep::next;
                     }),
                 std::runtime_error);
    EXPECT_EQ(bodies, 1);

    Frames source{{ping(1), ping(2)}};
    // The body throws on the first message, so the loop ends before pulling the second frame.
    EXPECT_THROW(
        drainingMessageLoop(
            source, [] {}, [](const ContractMessage&) -> LoopStep { throw std::logic_error("handler failed"); }),
        std::logic_error);
    EXPECT_EQ(source.frames.size(), 1u);
}

}  // namespace
}  // namespace norvel2
