#pragma once

// The ring's memory, for the ring itself and for tests that need to hold the producer
// mid-update. Everything else sees only the opaque n2_queue.

#include <atomic>
#include <cstdint>

#include "Norvel2EventQueue/EventQueue.h"

struct n2_queue {
    N2KeyEvent slots[N2_QUEUE_CAPACITY];

    // Each index on its own cache line: the producer and the consumer write one each.
    alignas(64) std::atomic<uint64_t> write_index;
    alignas(64) std::atomic<uint64_t> read_index;

    // Key-state snapshot, written by the producer; the version is odd while it is updated.
    alignas(64) std::atomic<uint64_t> snapshot_version;
    std::atomic<uint64_t> last_seq;
    std::atomic<uint64_t> dropped;
    std::atomic<uint64_t> pressed[4];
    std::atomic<uint64_t> hotkey_timestamp;
    std::atomic<uint64_t> cancel_count;
    std::atomic<uint64_t> cancel_timestamp;
    std::atomic<uint64_t> hotkey_down;

    // The consumer's own bookkeeping.
    alignas(64) uint64_t seen_dropped;
    uint64_t gap_seq;
    uint8_t gap_seen;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the ring must not lock");
