#pragma once

// The key-event ring between the event-tap thread (the one producer) and the key writer (the
// one consumer). Neither side locks, allocates or waits. When the ring is full the producer
// drops the event but still records the key state; the reader then gets one snapshot of that
// state in place of every event lost since the previous snapshot.
//
// Usable from C and C++; the ring itself is opaque.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    N2_QUEUE_CAPACITY = 1024,  // a power of two: the slot of an index is the index masked
    N2_KEY_CODE_MAX = 255,
};

// The ring's own numbering of event kinds.
enum {
    N2_KIND_KEY_DOWN = 0,
    N2_KIND_KEY_UP = 1,
    N2_KIND_FLAGS_CHANGED = 2,
};

// Results of n2_queue_read.
enum {
    N2_READ_NOTHING = 0,
    N2_READ_EVENT = 1,
    N2_READ_SNAPSHOT = 2,
};

typedef struct N2KeyEvent {
    uint64_t seq;        // given by the producer, one more per reported event, from 1
    uint64_t timestamp;  // main-clock nanoseconds
    uint16_t key_code;   // 0..255
    uint8_t kind;        // N2_KIND_*
    uint8_t modifiers;   // shift 1, control 2, option 4, command 8, fn 16, caps lock 32
    bool is_repeat;
    bool swallowed;
} N2KeyEvent;

typedef struct N2KeySnapshot {
    uint64_t last_seq;          // seq of the last event offered to the ring, stored or dropped
    uint64_t dropped;           // events dropped since the ring was created
    uint64_t pressed[4];        // key k held: bit (k % 64) of word (k / 64)
    uint64_t hotkey_timestamp;  // main-clock ns of the last start or end of a push-to-talk hold
    uint64_t cancel_count;
    uint64_t cancel_timestamp;  // timestamp of the event at which cancel_count last grew
    bool hotkey_down;
} N2KeySnapshot;

typedef struct n2_queue n2_queue;

// A new empty ring, or NULL when the memory cannot be had. Free it with n2_queue_destroy.
n2_queue* n2_queue_create(void);
void n2_queue_destroy(n2_queue* queue);

// Producer only. `down`: the event's key is held after it; the last three are the hotkey
// state after the event. True when stored; false when refused (key code above 255 or kind
// above 2: nothing changes) or dropped (ring full: counted, key state still recorded).
bool n2_queue_push(n2_queue* queue, const N2KeyEvent* event, bool down, bool hotkey_down, uint64_t hotkey_timestamp,
                   uint64_t cancel_count);

// Consumer only. N2_READ_EVENT fills `event_out` with the next event; N2_READ_SNAPSHOT fills
// `snapshot_out` with the key state that replaces the events lost since the last snapshot;
// N2_READ_NOTHING means try again later.
int n2_queue_read(n2_queue* queue, N2KeyEvent* event_out, N2KeySnapshot* snapshot_out);

#ifdef __cplusplus
}
#endif
