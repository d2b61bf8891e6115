/*
 * Tests a fixed-capacity key-event ring through its C interface. `n2_queue_push` stores an event,
 * or on a full ring counts it as dropped and folds it into a pressed-key, hotkey and cancel
 * snapshot. `n2_queue_read` yields nothing, the next event, or that snapshot. Once a snapshot is
 * read, stored events older than its `last_seq` are skipped. The single-threaded cases check
 * ordering, refusal of invalid input, overflow accounting and the snapshot version guard. The
 * stress case runs a producer thread against a consumer and checks every read against a model
 * computed from the sequence number alone.
 */
#include "Norvel2EventQueue/EventQueue.h"
#include "Norvel2EventQueue/EventQueueLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Lets every early return from an ASSERT still release the queue through `n2_queue_destroy`.
struct QueueDeleter {
    void operator()(n2_queue* queue) const { n2_queue_destroy(queue); }
};
using Queue = std::unique_ptr<n2_queue, QueueDeleter>;

// Uses EXPECT rather than ASSERT, so a failed create is recorded but the pointer is still returned
// to the caller.
Queue makeQueue() {
    Queue queue(n2_queue_create());
    EXPECT_NE(queue, nullptr);
    return queue;
}

// A timestamp of 0 means "derive it": seq 3 gets 3000. An explicit timestamp of 0 therefore cannot
// be requested here.
N2KeyEvent keyEvent(uint64_t seq, uint16_t keyCode, uint8_t kind = N2_KIND_KEY_DOWN, uint64_t timestamp = 0) {
    N2KeyEvent event{};
    event.seq = seq;
    event.timestamp = timestamp == 0 ? seq * 1000 : timestamp;
    event.key_code = keyCode;
    event.kind = kind;
    return event;
}

// Pressed keys are 256 bits in 64-bit words: key 130 is bit 2 of word 2.
bool pressed(const N2KeySnapshot& snapshot, int keyCode) {
    return (snapshot.pressed[keyCode / 64] >> (keyCode % 64)) & 1;
}

// Result of one read with whatever it filled.
struct Read {
    // Defaults to the nothing result, so a default-constructed Read reads as an empty queue.
    int result = N2_READ_NOTHING;
    N2KeyEvent event{};
    N2KeySnapshot snapshot{};
};

// Both out-parameters start zeroed, and only the one matching `result` carries data.
Read readOnce(n2_queue* queue) {
    Read read;
    read.result = n2_queue_read(queue, &read.event, &read.snapshot);
    return read;
}

// Fills the ring with `count` key-downs of key 1 starting at `firstSeq`.
void fill(n2_queue* queue, uint64_t firstSeq, int count) {
    // Each push passes down=true and no hotkey or cancel. Pushes beyond the free slots become
    // counted drops.
    for (int i = 0; i < count; ++i) {
        auto event = keyEvent(firstSeq + i, 1);
        n2_queue_push(queue, &event, true, false, 0, 0);
    }
}

TEST(EventQueueTest, FreshRingHasNothingToDeliver) {
    auto queue = makeQueue();
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
}

TEST(EventQueueTest, EventsComeOutInOrderWithEveryField) {
    auto queue = makeQueue();
    // The explicit timestamp, the modifiers and both flags check that every field survives the
    // ring unchanged.
    N2KeyEvent first = keyEvent(1, 0, N2_KIND_KEY_DOWN, 77);
    first.modifiers = 63;
    first.is_repeat = true;
    first.swallowed = true;
    N2KeyEvent second = keyEvent(2, 255, N2_KIND_FLAGS_CHANGED);
    EXPECT_TRUE(n2_queue_push(queue.get(), &first, true, false, 0, 0));
    EXPECT_TRUE(n2_queue_push(queue.get(), &second, false, false, 0, 0));

    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_EVENT);
    EXPECT_EQ(read.event.seq, 1u);
    EXPECT_EQ(read.event.timestamp, 77u);
    EXPECT_EQ(read.event.key_code, 0);
    EXPECT_EQ(read.event.kind, N2_KIND_KEY_DOWN);
    EXPECT_EQ(read.event.modifiers, 63);
    EXPECT_TRUE(read.event.is_repeat);
    EXPECT_TRUE(read.event.swallowed);
    read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_EVENT);
    EXPECT_EQ(read.event.seq, 2u);
    EXPECT_EQ(read.event.key_code, 255);
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
}

TEST(EventQueueTest, InvalidKeyCodeOrKindIsRefusedAndChangesNothing) {
    struct Case {
        uint16_t keyCode;
        uint8_t kind;
    };
    // Key codes 256 and 65535 lie outside the 256-key range, and kinds 3 and 255 lie past the
    // three kinds the stress model uses.
    for (const Case c : {Case{256, N2_KIND_KEY_DOWN}, Case{65535, N2_KIND_KEY_UP}, Case{5, 3}, Case{5, 255}}) {
        SCOPED_TRACE(testing::Message() << "key " << c.keyCode << " kind " << int(c.kind));
        auto queue = makeQueue();
        // With the ring already full, a refused push that was wrongly counted would move `dropped`
        // and the snapshot version.
        fill(queue.get(), 1, N2_QUEUE_CAPACITY);  // full: a counted drop would show
        const uint64_t versionBefore = queue->snapshot_version.load();
        auto event = keyEvent(9999, c.keyCode, c.kind);
        // Hotkey and cancel arguments are non-zero, so even a partial update would show in the
        // fields below.
        EXPECT_FALSE(n2_queue_push(queue.get(), &event, true, true, 5, 5));
        EXPECT_EQ(queue->snapshot_version.load(), versionBefore);
        EXPECT_EQ(queue->dropped.load(), 0u);
        // `last_seq` stays at the last stored seq, so the refused seq 9999 is never recorded.
        EXPECT_EQ(queue->last_seq.load(), uint64_t{N2_QUEUE_CAPACITY});
        EXPECT_EQ(queue->hotkey_down.load(), 0u);
        EXPECT_EQ(queue->cancel_count.load(), 0u);
        EXPECT_EQ(queue->write_index.load(), uint64_t{N2_QUEUE_CAPACITY});
        // The first read is an event rather than a snapshot, because nothing was dropped.
        EXPECT_EQ(readOnce(queue.get()).result, N2_READ_EVENT);  // no snapshot: nothing was lost
    }
}

TEST(EventQueueTest, OverflowRecordsTheDroppedEventInOneSnapshotAndNeverDeliversCoveredEvents) {
    auto queue = makeQueue();
    fill(queue.get(), 1, N2_QUEUE_CAPACITY);
    // The cancel count rises from 0 to 3 with this push, so its timestamp 5555 becomes the cancel
    // timestamp.
    auto dropped = keyEvent(N2_QUEUE_CAPACITY + 1, 200, N2_KIND_KEY_DOWN, 5555);
    EXPECT_FALSE(n2_queue_push(queue.get(), &dropped, true, true, 4444, 3));

    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_EQ(read.snapshot.last_seq, uint64_t{N2_QUEUE_CAPACITY + 1});
    EXPECT_EQ(read.snapshot.dropped, 1u);
    // The snapshot holds both the dropped key 200 and key 1, which was set by the stored events.
    EXPECT_TRUE(pressed(read.snapshot, 200));
    EXPECT_TRUE(pressed(read.snapshot, 1));
    EXPECT_TRUE(read.snapshot.hotkey_down);
    EXPECT_EQ(read.snapshot.hotkey_timestamp, 4444u);
    EXPECT_EQ(read.snapshot.cancel_count, 3u);
    EXPECT_EQ(read.snapshot.cancel_timestamp, 5555u);

    // The 1024 stored events are older than the snapshot: never delivered.
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
    // Once the snapshot has been read, the ring accepts and delivers newer events again.
    auto newer = keyEvent(N2_QUEUE_CAPACITY + 2, 7);
    EXPECT_TRUE(n2_queue_push(queue.get(), &newer, true, true, 4444, 3));
    read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_EVENT);
    EXPECT_EQ(read.event.seq, uint64_t{N2_QUEUE_CAPACITY + 2});
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
}

TEST(EventQueueTest, EventsReadBeforeTheOverflowStayDeliveredAndLaterOnesFollowTheSnapshot) {
    auto queue = makeQueue();
    fill(queue.get(), 1, 10);
    // Reading these ten frees their slots before the big fill.
    for (uint64_t seq = 1; seq <= 10; ++seq) ASSERT_EQ(readOnce(queue.get()).event.seq, seq);
    // Of 1029 pushes, capacity (1024) fit and five drop, so `last_seq` is 10 + 1024 + 5.
    fill(queue.get(), 11, N2_QUEUE_CAPACITY + 5);  // five dropped
    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_EQ(read.snapshot.dropped, 5u);
    EXPECT_EQ(read.snapshot.last_seq, uint64_t{10 + N2_QUEUE_CAPACITY + 5});
    // Every event stored during the fill is older than the snapshot, so none is delivered.
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
}

TEST(EventQueueTest, PressedBitFollowsDroppedEvents) {
    auto queue = makeQueue();
    fill(queue.get(), 1, N2_QUEUE_CAPACITY);
    uint64_t seq = N2_QUEUE_CAPACITY;
    // The ring is full, so each push fails. The `down` argument, not the kind, decides the key's
    // bit.
    auto push = [&](uint16_t keyCode, uint8_t kind, bool down) {
        auto event = keyEvent(++seq, keyCode, kind);
        EXPECT_FALSE(n2_queue_push(queue.get(), &event, down, false, 0, 0));
    };
    push(70, N2_KIND_KEY_DOWN, true);  // dropped key-down still sets the bit
    push(130, N2_KIND_KEY_DOWN, true);
    push(130, N2_KIND_KEY_UP, false);  // key-up after a dropped key-down clears it
    // A flags-changed event with down=true sets key 0.
    push(0, N2_KIND_FLAGS_CHANGED, true);
    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_TRUE(pressed(read.snapshot, 70));
    EXPECT_FALSE(pressed(read.snapshot, 130));
    EXPECT_TRUE(pressed(read.snapshot, 0));
    EXPECT_TRUE(pressed(read.snapshot, 1));
    EXPECT_EQ(read.snapshot.dropped, 4u);
}

TEST(EventQueueTest, TwoOverflowsWithoutAReadGiveOneSnapshotWithTheTotal) {
    auto queue = makeQueue();
    // Three drops here and seven in the next fill add up in one unread snapshot: 3 + 7 = 10.
    fill(queue.get(), 1, N2_QUEUE_CAPACITY + 3);
    fill(queue.get(), N2_QUEUE_CAPACITY + 4, 7);
    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_EQ(read.snapshot.dropped, 10u);
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);

    // A later overflow gives a second snapshot carrying the running total.
    fill(queue.get(), N2_QUEUE_CAPACITY + 11, N2_QUEUE_CAPACITY + 2);
    read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_EQ(read.snapshot.dropped, 12u);
}

TEST(EventQueueTest, CancelTimestampMovesOnlyWhenTheCountGrows) {
    auto queue = makeQueue();
    struct Step {
        uint64_t timestamp;
        uint64_t cancelCount;
        uint64_t expectedCancelTimestamp;
    };
    // The count goes 0→1 at timestamp 200 and 1→3 at timestamp 400. At 300 and 500 it holds, so
    // the cancel timestamp holds too.
    const Step steps[] = {{100, 0, 0}, {200, 1, 200}, {300, 1, 200}, {400, 3, 400}, {500, 3, 400}};
    uint64_t seq = 0;
    for (const Step& step : steps) {
        auto event = keyEvent(++seq, 4, N2_KIND_KEY_DOWN, step.timestamp);
        // The return value is ignored: five events never fill the ring.
        n2_queue_push(queue.get(), &event, true, false, 0, step.cancelCount);
        EXPECT_EQ(queue->cancel_timestamp.load(), step.expectedCancelTimestamp) << "at " << step.timestamp;
        EXPECT_EQ(queue->cancel_count.load(), step.cancelCount);
    }
}

TEST(EventQueueTest, SnapshotIsNotReadWhileTheProducerIsUpdatingIt) {
    auto queue = makeQueue();
    fill(queue.get(), 1, N2_QUEUE_CAPACITY + 1);
    // One extra increment leaves the version in its mid-update state, and reads return nothing
    // until the matching second increment.
    queue->snapshot_version.fetch_add(1);  // as if the producer stood between its two increments
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
    EXPECT_EQ(readOnce(queue.get()).result, N2_READ_NOTHING);
    queue->snapshot_version.fetch_add(1);
    auto read = readOnce(queue.get());
    ASSERT_EQ(read.result, N2_READ_SNAPSHOT);
    EXPECT_EQ(read.snapshot.dropped, 1u);
}

// Each null queue or null event is refused or reads as nothing, and destroying null is a no-op.
TEST(EventQueueTest, NullArgumentsAreHarmless) {
    auto queue = makeQueue();
    auto event = keyEvent(1, 1);
    N2KeySnapshot snapshot{};
    EXPECT_FALSE(n2_queue_push(nullptr, &event, true, false, 0, 0));
    EXPECT_FALSE(n2_queue_push(queue.get(), nullptr, true, false, 0, 0));
    EXPECT_EQ(n2_queue_read(nullptr, &event, &snapshot), N2_READ_NOTHING);
    EXPECT_EQ(n2_queue_read(queue.get(), nullptr, &snapshot), N2_READ_NOTHING);
    n2_queue_destroy(nullptr);
}

// The producer's state after event `seq`, derived from seq alone so that the consumer can
// tell a consistent snapshot from a torn one.
struct Model {
    // Key codes cycle through 0..255. Seqs 0..255 are downs, 256..511 are ups, and so on in blocks
    // of 256.
    static uint16_t keyCode(uint64_t seq) { return static_cast<uint16_t>(seq % 256); }
    static bool down(uint64_t seq) { return (seq / 256) % 2 == 0; }
    static uint64_t timestamp(uint64_t seq) { return seq * 10; }
    static bool hotkeyDown(uint64_t seq) { return seq % 2 == 1; }
    static uint64_t hotkeyTimestamp(uint64_t seq) { return seq * 2 + 1; }
    static uint64_t cancelCount(uint64_t seq) { return seq / 3; }
    // The count steps up at each multiple of 3, so the timestamp is that of the latest one: seq 7
    // gives 6 * 10 = 60.
    static uint64_t cancelTimestamp(uint64_t seq) { return seq < 3 ? 0 : timestamp(seq / 3 * 3); }
    static bool pressed(uint64_t seq, int key) {
        // The last event up to seq that touched `key`.
        if (seq < static_cast<uint64_t>(key) || (key == 0 && seq < 256)) return false;
        // Finds the largest seq ≤ `seq` whose key is `key`. For seq 600 and key 70, (600 - 70) %
        // 256 = 18, so last = 582, and 582 / 256 = 2 is even, which means down. Key 0 is first
        // touched at 256 because seqs start at 1.
        const uint64_t last = seq - ((seq - key) % 256);
        return down(last);
    }
    static N2KeyEvent event(uint64_t seq) {
        N2KeyEvent event{};
        event.seq = seq;
        event.timestamp = timestamp(seq);
        event.key_code = keyCode(seq);
        // Using seq % 3 exercises all three valid kinds.
        event.kind = static_cast<uint8_t>(seq % 3);
        event.modifiers = static_cast<uint8_t>(seq % 64);
        event.is_repeat = seq % 5 == 0;
        event.swallowed = seq % 7 == 0;
        return event;
    }
};

TEST(EventQueueConcurrencyTest, StressKeepsOrderCountsEveryDropAndNeverTearsASnapshot) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer slows each push, so fewer events keep the run within the deadline.
    constexpr uint64_t kEvents = 200'000;
#else
    constexpr uint64_t kEvents = 2'000'000;
#endif
    auto queue = makeQueue();
    std::atomic<bool> producerDone{false};
    std::atomic<bool> consumerHeld{false};
    // Written only by the producer and read only after `join`.
    uint64_t producerDrops = 0;

    // Joined on every way out, so a failed assertion reports instead of terminating.
    std::jthread producer([&] {
        for (uint64_t seq = 1; seq <= kEvents; ++seq) {
            // Now and then hold the consumer back long enough to overflow for certain.
            if (seq % 50'000 == 1) consumerHeld.store(true);
            const N2KeyEvent event = Model::event(seq);
            if (!n2_queue_push(queue.get(), &event, Model::down(seq), Model::hotkeyDown(seq),
                               Model::hotkeyTimestamp(seq), Model::cancelCount(seq))) {
                ++producerDrops;
            }
            // The consumer is released 2999 pushes after being held, more than the ring's 1024
            // slots, so each hold forces drops.
            if (seq % 50'000 == 3000) consumerHeld.store(false);
        }
        // Clearing the hold before setting done lets the consumer drain whatever is left.
        consumerHeld.store(false);
        producerDone.store(true);
    });

    uint64_t lastSeen = 0;  // highest seq delivered or covered by a snapshot
    uint64_t snapshots = 0;
    uint64_t lastDropped = 0;
    uint64_t delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (true) {
        // A failing ASSERT returns from the test body, and the `jthread` destructor then joins the
        // producer.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "consumer stuck at seq " << lastSeen;
        if (consumerHeld.load()) {
            std::this_thread::yield();
            continue;
        }
        // Loading done before the read means an empty read after done has seen every push. In the
        // other order, the loop could stop with events still unread.
        const bool finished = producerDone.load();
        const Read read = readOnce(queue.get());
        if (read.result == N2_READ_EVENT) {
            const N2KeyEvent expected = Model::event(read.event.seq);
            // Every seq between the last one seen and this one must have come with a snapshot.
            ASSERT_EQ(read.event.seq, lastSeen + 1) << "lost or stale event";
            ASSERT_EQ(read.event.timestamp, expected.timestamp);
            ASSERT_EQ(read.event.key_code, expected.key_code);
            ASSERT_EQ(read.event.kind, expected.kind);
            ASSERT_EQ(read.event.modifiers, expected.modifiers);
            ASSERT_EQ(read.event.is_repeat, expected.is_repeat);
            ASSERT_EQ(read.event.swallowed, expected.swallowed);
            lastSeen = read.event.seq;
            ++delivered;
        } else if (read.result == N2_READ_SNAPSHOT) {
            const N2KeySnapshot& s = read.snapshot;
            // A snapshot must move strictly past everything already seen, and its running drop
            // total must grow.
            ASSERT_GT(s.last_seq, lastSeen);
            ASSERT_GT(s.dropped, lastDropped);
            // Every field must match the model at `last_seq`. A snapshot mixing two producer
            // states would fail at least one check.
            ASSERT_EQ(s.hotkey_down, Model::hotkeyDown(s.last_seq)) << "torn at " << s.last_seq;
            ASSERT_EQ(s.hotkey_timestamp, Model::hotkeyTimestamp(s.last_seq)) << "torn at " << s.last_seq;
            ASSERT_EQ(s.cancel_count, Model::cancelCount(s.last_seq)) << "torn at " << s.last_seq;
            ASSERT_EQ(s.cancel_timestamp, Model::cancelTimestamp(s.last_seq)) << "torn at " << s.last_seq;
            for (int key = 0; key < 256; ++key) {
                ASSERT_EQ(pressed(s, key), Model::pressed(s.last_seq, key))
                    << "key " << key << " torn at " << s.last_seq;
            }
            lastSeen = s.last_seq;
            lastDropped = s.dropped;
            ++snapshots;
        } else if (finished) {
            break;
        }
    }
    producer.join();

    // The last seq is reached either as a delivered event or as covered by a snapshot.
    EXPECT_EQ(lastSeen, kEvents);
    EXPECT_GT(snapshots, 0u);
    // The snapshot's running total must equal the number of pushes that returned false.
    EXPECT_EQ(lastDropped, producerDrops) << "every drop is counted";
    // Stored events covered by a snapshot are skipped, so delivered plus dropped is at most the total.
    EXPECT_LE(delivered + producerDrops, kEvents);
}

}  // namespace
