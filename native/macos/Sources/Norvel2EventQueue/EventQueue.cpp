/*
 * Implements the single-producer, single-consumer key-event ring. n2_queue_push updates the shared
 * key-state snapshot on every event between snapshot_version increments that leave the version odd
 * while it writes. It then stores the event only if a slot is free and publishes it with a release
 * store of write_index. n2_queue_read returns events in order until the dropped counter moves past
 * seen_dropped. It then copies a consistent snapshot, records its last_seq, and skips every queued
 * event that the snapshot already covers.
 */
#include "Norvel2EventQueue/EventQueue.h"

#include <new>

#include "Norvel2EventQueue/EventQueueLayout.h"

namespace {

constexpr uint64_t kSlotMask = N2_QUEUE_CAPACITY - 1;
// With a power-of-two capacity, masking an ever-growing index gives its slot.
static_assert((N2_QUEUE_CAPACITY & kSlotMask) == 0, "capacity must be a power of two");

}  // namespace

extern "C" n2_queue* n2_queue_create(void) {
    // Value-initialised: every field starts at zero.
    return new (std::nothrow) n2_queue{};
}

extern "C" void n2_queue_destroy(n2_queue* queue) { delete queue; }

extern "C" bool n2_queue_push(n2_queue* queue, const N2KeyEvent* event, bool down, bool hotkey_down,
                              uint64_t hotkey_timestamp, uint64_t cancel_count) {
    if (queue == nullptr || event == nullptr) return false;
    if (event->key_code > N2_KEY_CODE_MAX || event->kind > N2_KIND_FLAGS_CHANGED) return false;

    const uint64_t write = queue->write_index.load(std::memory_order_relaxed);
    const uint64_t read = queue->read_index.load(std::memory_order_acquire);
    // Unsigned subtraction counts stored but unread events: with write 1030 and read 6 the ring
    // holds 1024 and is full.
    const uint64_t used = write - read;

    // The snapshot always describes the state after the latest event, stored or dropped.
    queue->snapshot_version.fetch_add(1);
    // The version is now odd until one of the increments below, so a reader copying during this
    // window rejects its copy.
    std::atomic<uint64_t>& word = queue->pressed[event->key_code / 64];
    const uint64_t bit = uint64_t{1} << (event->key_code % 64);
    const uint64_t bits = word.load();
    // For example, key code 130 is bit 2 of word 2.
    word.store(down ? (bits | bit) : (bits & ~bit));  // only this thread writes it
    queue->last_seq.store(event->seq);
    queue->hotkey_down.store(hotkey_down ? 1 : 0);
    queue->hotkey_timestamp.store(hotkey_timestamp);
    // Compared before the new count is stored, so the timestamp marks only the event at which the
    // count grew.
    if (cancel_count > queue->cancel_count.load()) queue->cancel_timestamp.store(event->timestamp);
    queue->cancel_count.store(cancel_count);

    if (used >= N2_QUEUE_CAPACITY) {
        // Counted while the version is still odd, so a snapshot copy either includes this drop or
        // is rejected.
        queue->dropped.fetch_add(1);
        queue->snapshot_version.fetch_add(1);
        return false;
    }
    queue->snapshot_version.fetch_add(1);
    queue->slots[write & kSlotMask] = *event;
    // This release store pairs with the consumer's acquire load of write_index, so the slot's
    // contents are visible before the index moves.
    queue->write_index.store(write + 1, std::memory_order_release);
    return true;
}

namespace {

// False when the producer was updating the snapshot meanwhile; the caller tries later.
bool copySnapshot(const n2_queue& queue, N2KeySnapshot& out) {
    const uint64_t version = queue.snapshot_version.load();
    // An odd version means the producer is between its two increments.
    if (version % 2 != 0) return false;
    N2KeySnapshot copy{};
    copy.last_seq = queue.last_seq.load();
    copy.dropped = queue.dropped.load();
    for (int i = 0; i < 4; ++i) copy.pressed[i] = queue.pressed[i].load();
    copy.hotkey_timestamp = queue.hotkey_timestamp.load();
    copy.cancel_count = queue.cancel_count.load();
    copy.cancel_timestamp = queue.cancel_timestamp.load();
    copy.hotkey_down = queue.hotkey_down.load() != 0;
    // A changed version means the copied fields may mix two states.
    if (queue.snapshot_version.load() != version) return false;
    out = copy;
    return true;
}

}  // namespace

extern "C" int n2_queue_read(n2_queue* queue, N2KeyEvent* event_out, N2KeySnapshot* snapshot_out) {
    if (queue == nullptr || event_out == nullptr || snapshot_out == nullptr) return N2_READ_NOTHING;

    // seen_dropped is the drop count of the last snapshot handed out, so any difference means
    // events were lost since that snapshot.
    bool lost = queue->dropped.load() != queue->seen_dropped;
    if (!lost) {
        // Bounded by the capacity, so skipping stale events cannot loop without end within one
        // call.
        for (int inspected = 0; inspected < N2_QUEUE_CAPACITY; ++inspected) {
            const uint64_t read = queue->read_index.load(std::memory_order_relaxed);
            if (read == queue->write_index.load(std::memory_order_acquire)) return N2_READ_NOTHING;
            // The producer may have dropped an event and stored a later one since the check
            // above; that drop is visible now and its snapshot must come before the later event.
            if (queue->dropped.load() != queue->seen_dropped) {
                lost = true;
                break;
            }
            const N2KeyEvent event = queue->slots[read & kSlotMask];
            queue->read_index.store(read + 1, std::memory_order_release);
            // Events at or below the last snapshot's seq are already accounted for by it.
            if (!queue->gap_seen || event.seq > queue->gap_seq) {
                *event_out = event;
                return N2_READ_EVENT;
            }
        }
        // Every inspected event was already covered by the last snapshot, so the caller polls
        // again.
        if (!lost) return N2_READ_NOTHING;
    }

    N2KeySnapshot snapshot{};
    // A torn copy leaves seen_dropped unchanged, so the next read retries the snapshot.
    if (!copySnapshot(*queue, snapshot)) return N2_READ_NOTHING;
    queue->seen_dropped = snapshot.dropped;
    // Events with a seq up to this value are now stale: the loop below discards those already
    // queued, and later reads filter out any that remain.
    queue->gap_seq = snapshot.last_seq;
    queue->gap_seen = 1;

    for (int inspected = 0; inspected < N2_QUEUE_CAPACITY; ++inspected) {
        const uint64_t read = queue->read_index.load(std::memory_order_relaxed);
        if (read == queue->write_index.load(std::memory_order_acquire)) break;
        // Stops at the first event newer than the snapshot, which the next read returns normally.
        if (queue->slots[read & kSlotMask].seq > snapshot.last_seq) break;
        queue->read_index.store(read + 1, std::memory_order_release);
    }
    *snapshot_out = snapshot;
    return N2_READ_SNAPSHOT;
}
