/*
 * Tests for the host's parts: the decimal parsers for command-line arguments, the answers to the
 * shared requests, the error and ack records, and the watch on the owning process. Requests are
 * built as JSON frames and parsed with ContractMessage::fromData. RecordingSink turns each reply's
 * Schema back into JSON, so the checks compare the payload the wire would carry. The watch runs on
 * a SerialQueue driven by a ManualClock: the test moves the clock forward, then syncs the queue or
 * waits on a condition variable until the ticks that are due have run.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "Norvel2Contract/ContractMessage.h"
#include "Norvel2Host/CommonRequests.h"
#include "Norvel2Host/DecimalArguments.h"
#include "Norvel2Host/ParentWatch.h"
#include "Norvel2Host/WireError.h"
#include "Norvel2Platform/Dispatch/Clock.h"
#include "Norvel2Platform/Dispatch/ClockAnchor.h"
#include "Norvel2Platform/Dispatch/SerialQueue.h"

namespace norvel2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each case holds what parseSignedDecimal32 returns and whether parseProcessID accepts the text.
// The process ID check refuses "1", "0" and negatives that the signed parse still accepts, and it
// accepts up to INT32_MAX. A leading '+' is allowed, but a bare sign, a doubled sign, surrounding
// spaces and trailing letters are not.
TEST(DecimalArgumentsTest, SignedAndProcessIDTable) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
        bool processID;
    };
    const std::vector<Case> cases = {
        {"1234", 1234, true},
        {"+5", 5, true},
        {"2", 2, true},
        {"1", 1, false},
        {"0", 0, false},
        {"-5", -5, false},
        {"2147483647", 2147483647, true},
        {"-2147483648", std::numeric_limits<int32_t>::min(), false},
        {"2147483648", std::nullopt, false},
        {"-2147483649", std::nullopt, false},
        {"99999999999999999999999", std::nullopt, false},
        {"12abc", std::nullopt, false},
        {"", std::nullopt, false},
        {"+", std::nullopt, false},
        {"-", std::nullopt, false},
        {" 12", std::nullopt, false},
        {"12 ", std::nullopt, false},
        {"+-3", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSignedDecimal32(c.text), c.value) << c.text;
        EXPECT_EQ(parseProcessID(c.text).has_value(), c.processID) << c.text;
    }
}

// Only bare digits parse here: no sign, no spaces and no "0x" prefix. 18446744073709551616 is one
// past UINT64_MAX, so it is refused rather than wrapped.
TEST(DecimalArgumentsTest, UnsignedSixtyFourBitTable) {
    EXPECT_EQ(parseUnsignedDecimal64("0"), 0u);
    EXPECT_EQ(parseUnsignedDecimal64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(parseUnsignedDecimal64("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parseUnsignedDecimal64("9999999999999999999"), 9'999'999'999'999'999'999ULL);
    for (const char* bad : {"", "+1", "-1", " 1", "1x", "0x10"})
        EXPECT_EQ(parseUnsignedDecimal64(bad), std::nullopt) << bad;
}

// requestID defaults to "r1". Passing nullopt leaves the "requestId" key out of the frame
// entirely, as the Ping case below needs.
ContractMessage message(const std::string& type, json payload, std::optional<std::string> requestID = "r1") {
    json frame = {{"protocolVersion", 1}, {"helperInstanceId", "ID"}, {"messageType", type}, {"payload", payload}};
    if (requestID) frame["requestId"] = *requestID;
    return ContractMessage::fromData(frame.dump());
}

struct Reply {
    MessageType type;
    json payload;
    std::optional<std::string> requestID;
};

// Hands every message to `record`, its payload as the JSON the wire carries.
class RecordingSink final : public MessageSink {
public:
    explicit RecordingSink(std::function<void(MessageType, json, const std::optional<std::string>&)> record)
        : record_(std::move(record)) {}
    // The Schema is turned into JSON here, so the tests compare exactly the keys the wire would
    // carry, with absent optionals left out.
    void send(MessageType type, Schema payload, const std::optional<std::string>& requestID) override {
        record_(type, payload.toJSON(), requestID);
    }

private:
    std::function<void(MessageType, json, const std::optional<std::string>&)> record_;
};

TEST(CommonRequestsTest, AnswersTheFourSharedRequests) {
    // The manual clock reads 123456. ClockSyncReply reports this as the string "123456" in peerNs
    // and echoes t0 back unchanged.
    auto clock = std::make_shared<ManualClock>(123'456);
    std::vector<Reply> replies;
    std::vector<ClockAnchor> anchors;
    auto sink =
        std::make_shared<RecordingSink>([&](MessageType type, json payload, const std::optional<std::string>& id) {
            // The anchor is in place before its acknowledgement goes out.
            if (type == MessageType::ack) {
                // This check runs inside the sink at the moment the ack is sent. It therefore
                // proves the ordering: the anchor is applied before the acknowledgement goes out,
                // not merely by the end of the test.
                EXPECT_EQ(anchors.size(), 1u);
            }
            replies.push_back({type, std::move(payload), id});
        });
    CommonRequests common(
        clock, [&](const ClockAnchor& anchor) { anchors.push_back(anchor); }, sink);

    common.answer(message("ClockSync", {{"t0", "77"}}));
    // This installs ClockAnchor{5000, 100} through the callback and answers with an Ack whose
    // command is the request's wire name.
    common.answer(message("ClockSyncApply", {{"mainNs", "5000"}, {"peerNs", "100"}}));
    common.answer(message("Ping", {{"sequence", 9}}, std::nullopt));
    common.answer(message("QueryReady", json::object()));

    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].type, MessageType::clockSyncReply);
    EXPECT_EQ(replies[0].payload, (json{{"t0", "77"}, {"peerNs", "123456"}}));
    EXPECT_EQ(replies[0].requestID, "r1");
    EXPECT_EQ(replies[1].type, MessageType::ack);
    EXPECT_EQ(replies[1].payload, (json{{"command", "ClockSyncApply"}}));
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0], (ClockAnchor{5000, 100}));
    EXPECT_EQ(replies[2].type, MessageType::ping);
    EXPECT_EQ(replies[2].payload, (json{{"sequence", 9}}));
    EXPECT_EQ(replies[2].requestID, std::nullopt);
    EXPECT_EQ(replies[3].type, MessageType::isReady);
    EXPECT_EQ(replies[3].payload, (json{{"ready", true}}));
}

// The helper that owns the requests may already be letting go: an answer then goes nowhere.
TEST(CommonRequestsTest, AnswersNothingOnceTheSinkHasGone) {
    auto clock = std::make_shared<ManualClock>(1);
    std::vector<ClockAnchor> anchors;
    auto sink = std::make_shared<RecordingSink>(
        [](MessageType, json, const std::optional<std::string>&) { ADD_FAILURE() << "a reply after the sink went"; });
    CommonRequests common(
        clock, [&](const ClockAnchor& anchor) { anchors.push_back(anchor); }, sink);
    // The test's handle is the last owning reference, so the sink is destroyed here. The answers
    // below only send nothing if CommonRequests does not keep the sink alive itself; the anchor is
    // still applied.
    sink.reset();
    common.answer(message("ClockSyncApply", {{"mainNs", "5"}, {"peerNs", "1"}}));
    common.answer(message("QueryReady", json::object()));
    EXPECT_EQ(anchors.size(), 1u);
}

TEST(CommonRequestsTest, ErrorRecordNeverCarriesRetryable) {
    // The error record's JSON holds only code and message, with no retryable key. The ack carries
    // the command's wire name, here "CopyText".
    EXPECT_EQ(errorRecord({"CODE", "Text."}).toJSON(), (json{{"code", "CODE"}, {"message", "Text."}}));
    EXPECT_EQ(ackRecord(MessageType::copyText).toJSON(), (json{{"command", "CopyText"}}));
}

// The watch on a manual clock: one tick per interval; `alive` while the owner lives, `gone`
// on every tick once it has gone.
TEST(ParentWatchTest, TicksOnTheQueueClockAndReportsTheOwnerGone) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("test.watch", clock);
    std::mutex mutex;
    std::condition_variable changed;
    bool ownerAlive = true;
    std::vector<std::string> events;
    ParentWatch watch({.queue = &queue,
                       .owner = 77,
                       .interval = 1s,
                       .isAlive =
                           [&](pid_t pid) {
                               EXPECT_EQ(pid, 77);
                               std::lock_guard lock(mutex);
                               return ownerAlive;
                           },
                       .alive =
                           [&] {
                               std::lock_guard lock(mutex);
                               events.push_back("alive");
                               changed.notify_all();
                           },
                       .gone =
                           [&] {
                               std::lock_guard lock(mutex);
                               events.push_back("gone");
                               changed.notify_all();
                           }});
    watch.start();
    auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
    };
    // At 999ms no tick is due yet. The empty sync runs after anything already queued, so a tick
    // that fired too early would show up in events.
    clock->advance(999ms);
    queue.sync([] {});
    EXPECT_TRUE(events.empty());
    // This reaches the 1s interval, so the first tick runs and reports "alive".
    clock->advance(1ms);
    ASSERT_TRUE(waitFor(1));
    clock->advance(1s);
    ASSERT_TRUE(waitFor(2));
    {
        std::lock_guard lock(mutex);
        // From the next tick on, isAlive returns false. Each tick after that reports "gone" again;
        // it is not reported only once.
        ownerAlive = false;
    }
    clock->advance(1s);
    ASSERT_TRUE(waitFor(3));
    clock->advance(1s);
    ASSERT_TRUE(waitFor(4));
    watch.cancel();
    // After cancel, five intervals pass with no new events. The sync makes sure any tick that was
    // still queued has run before events is checked.
    clock->advance(5s);
    queue.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"alive", "alive", "gone", "gone"}));
}

}  // namespace
}  // namespace norvel2
