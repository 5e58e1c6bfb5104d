// The broker client's outbound ring: requests (publications and subscribe requests) that
// any thread queues and the broker thread sends in order, with publisher confirms. A ring
// entry moves queued -> in_flight (published, delivery tag noted) -> done (basic.ack), and
// the ring's read index passes only done entries, so an entry leaves the ring once the
// broker holds it. A nack puts the entry back to queued (sent again after 1 s); a lost
// connection or channel puts every in_flight entry back, and they are sent again in ring
// order.
//
// Threads and locks: publishers (main thread, fault detection, firmware worker, callbacks
// on the broker thread) copy the body into a heap buffer outside any lock and move the
// entry into the ring at ring_write under ring_lock, then write wake_fd (outside every
// lock). Entries between ring_read and ring_write belong to the broker thread, which reads
// ring_write under ring_lock and then works on those entries without the lock; only it
// advances ring_read (under ring_lock), after freeing the bodies of the done entries it
// passes. ring_lock is innermost: nothing is taken while it is held.
#include "broker/outbound_ring.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/clock.h"
#include "util/text.h"

// A nacked publication is sent again after this.
static constexpr int kNackRetryMs = 1000;

// Lines of the broker thread about the ring (standard output; docs/protocol.md lists them).
static constexpr const char *kLineDropped = "Warning: RabbitMQ message to %s dropped: refused by broker\n";
static constexpr const char *kLineRefusing = "Warning: RabbitMQ outbound queue full; refusing messages\n";
static constexpr const char *kLineAccepting = "RabbitMQ outbound queue accepting messages again; %llu refused\n";

// Position of `slot` counted from the oldest held entry (broker thread).
int32_t outbound_ring_offset(const RabbitmqHandler *handler, int32_t slot) {
    return (slot - handler->ring_read + kOutboundRingSlots) % kOutboundRingSlots;
}

// The end of the entries the broker thread may work on.
int32_t outbound_ring_end(RabbitmqHandler *handler) {
    pthread_mutex_lock(&handler->ring_lock);
    int32_t end = handler->ring_write;
    pthread_mutex_unlock(&handler->ring_lock);
    return end;
}

static void count_refusal_locked(RabbitmqHandler *handler) {
    handler->counters.refused.fetch_add(1, std::memory_order_relaxed);
    handler->refusing = true;
}

// The next number of the stream of uplink copies to `name` (1 for its first copy), or 0
// when kMaxCopyStreams other streams are numbered already. Caller holds ring_lock.
static uint64_t copy_sequence_next_locked(RabbitmqHandler *handler, const char *name) {
    for (int32_t i = 0; i < handler->copy_stream_count; i++) {
        CopyStream &stream = handler->copy_streams[i];
        if (strcmp(stream.name, name) == 0) return ++stream.last;
    }
    if (handler->copy_stream_count >= kMaxCopyStreams) return 0;
    CopyStream &stream = handler->copy_streams[handler->copy_stream_count++];
    text_copy(stream.name, name);
    stream.last = 1;
    return 1;
}

// Moves the `count` entries into the ring, one after the other, or none of them. false
// (entries untouched) when the ring lacks the slots or their bodies would take the held
// bytes beyond kMaxQueuedBodyBytes; a refused publish is counted once. An uplink copy is
// numbered in its stream here, in ring order.
static bool ring_push(RabbitmqHandler *handler, OutboundCommand *entries, int32_t count) {
    bool publication = entries[0].kind != OutboundKind::subscribe;
    size_t length = 0;
    for (int32_t i = 0; i < count; i++) length += entries[i].length;
    pthread_mutex_lock(&handler->ring_lock);
    int32_t used = (handler->ring_write - handler->ring_read + kOutboundRingSlots) % kOutboundRingSlots;
    bool full = used + count > kOutboundRingSlots - 1;
    bool too_many_bytes = length > kMaxQueuedBodyBytes - handler->ring_bytes;
    if (full || too_many_bytes) {
        if (publication) count_refusal_locked(handler);
        pthread_mutex_unlock(&handler->ring_lock);
        return false;
    }
    int32_t pushed = 0;
    for (int32_t i = 0; i < count; i++) {
        OutboundCommand &entry = entries[i];
        if (entry.kind == OutboundKind::publish_copy) {
            entry.sequence = copy_sequence_next_locked(handler, entry.name);
            if (entry.sequence == 0) {  // no stream left to number it: the message goes alone
                free(entry.body);
                length -= entry.length;
                handler->counters.dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        }
        handler->ring[handler->ring_write] = entry;
        handler->ring_write = (handler->ring_write + 1) % kOutboundRingSlots;
        pushed++;
    }
    handler->ring_bytes += length;
    if (publication) {
        handler->counters.accepted.fetch_add(static_cast<uint64_t>(pushed), std::memory_order_relaxed);
        handler->refusing = false;
    }
    pthread_mutex_unlock(&handler->ring_lock);
    return true;
}

// Ends the broker thread's wait for input (or makes its next one return at once).
void outbound_ring_wake(RabbitmqHandler *handler) {
    uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that wakes the thread anyway.
    if (write(handler->wake_fd, &one, sizeof one) < 0) {
    }
}

// Fills `entry` with a request for `name`, and for a publication with a heap copy of the
// body (NUL-terminated). false when that copy cannot be made.
static bool make_request(OutboundCommand &entry, OutboundKind kind, const char *name, const char *body,
                         size_t length) {
    entry = OutboundCommand{};
    entry.kind = kind;
    text_copy(entry.name, name);
    entry.state = OutboundState::queued;
    entry.queued_ms = clock_monotonic_ms();
    if (kind == OutboundKind::subscribe) return true;
    entry.created_s = clock_wall_seconds();
    entry.body = static_cast<char *>(malloc(length + 1));
    if (!entry.body) return false;
    memcpy(entry.body, body, length);
    entry.body[length] = '\0';
    entry.length = length;
    return true;
}

// Builds the requests outside any lock (with the uplink on, a publication and its copy)
// and queues them together. 0 when queued, -1 otherwise (nothing is kept of a refused
// request).
int outbound_ring_queue(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body,
                        size_t length) {
    OutboundCommand entries[2];
    int32_t count = 1;
    bool made = make_request(entries[0], kind, name, body, length);
    if (made && kind != OutboundKind::subscribe && handler->uplink_exchange[0] != '\0') {
        made = make_request(entries[1], OutboundKind::publish_copy, name, body, length);
        count = 2;
        if (!made) free(entries[0].body);
    }
    if (!made) {
        pthread_mutex_lock(&handler->ring_lock);
        count_refusal_locked(handler);
        pthread_mutex_unlock(&handler->ring_lock);
        return -1;
    }
    if (!ring_push(handler, entries, count)) {
        for (int32_t i = 0; i < count; i++) free(entries[i].body);
        return -1;
    }
    outbound_ring_wake(handler);
    return 0;
}

static int publish(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body, size_t length) {
    if (!handler || !name || !body || length > kMaxBodyLength) return -1;
    return outbound_ring_queue(handler, kind, name, body, length);
}

int rabbitmq_handler_publish(RabbitmqHandler *handler, const char *name, const char *body, size_t length) {
    return publish(handler, OutboundKind::publish_to_queue, name, body, length);
}

int rabbitmq_handler_publish_fanout(RabbitmqHandler *handler, const char *name, const char *body, size_t length) {
    return publish(handler, OutboundKind::publish_to_fanout, name, body, length);
}

int rabbitmq_handler_queued(RabbitmqHandler *handler) {
    if (!handler) return 0;
    pthread_mutex_lock(&handler->ring_lock);
    int queued = (handler->ring_write - handler->ring_read + kOutboundRingSlots) % kOutboundRingSlots;
    pthread_mutex_unlock(&handler->ring_lock);
    return queued;
}

int64_t rabbitmq_handler_oldest_queued_ms(RabbitmqHandler *handler) {
    if (!handler) return -1;
    int64_t oldest = -1;
    pthread_mutex_lock(&handler->ring_lock);
    // Only what publishers wrote before the entry entered the ring is read here (kind and
    // queued_ms), never the broker thread's bookkeeping.
    for (int32_t slot = handler->ring_read; slot != handler->ring_write; slot = outbound_ring_next(slot)) {
        if (handler->ring[slot].kind == OutboundKind::subscribe) continue;
        oldest = handler->ring[slot].queued_ms;
        break;
    }
    pthread_mutex_unlock(&handler->ring_lock);
    return oldest;
}

// Frees the bodies of the done entries at the front of the ring and lets the ring's read
// index pass them (broker thread).
void outbound_ring_release_done(RabbitmqHandler *handler) {
    int32_t end = outbound_ring_end(handler);
    int32_t slot = handler->ring_read;
    size_t bytes = 0;
    while (slot != end && handler->ring[slot].state == OutboundState::done) {
        OutboundCommand &entry = handler->ring[slot];
        free(entry.body);
        entry.body = nullptr;
        bytes += entry.length;
        entry.length = 0;
        if (handler->session.send_cursor == slot) handler->session.send_cursor = outbound_ring_next(slot);
        slot = outbound_ring_next(slot);
    }
    if (slot == handler->ring_read) return;
    pthread_mutex_lock(&handler->ring_lock);
    handler->ring_read = slot;
    handler->ring_bytes -= bytes;
    pthread_mutex_unlock(&handler->ring_lock);
}

// Every publication sent but not confirmed goes back to queued, to be sent again in ring
// order on the next channel.
void outbound_ring_requeue_in_flight(RabbitmqHandler *handler) {
    int32_t end = outbound_ring_end(handler);
    for (int32_t slot = handler->ring_read; slot != end; slot = outbound_ring_next(slot)) {
        OutboundCommand &entry = handler->ring[slot];
        if (entry.state == OutboundState::in_flight) entry.state = OutboundState::queued;
    }
    handler->session.send_cursor = handler->ring_read;
    handler->session.unconfirmed_bytes = 0;
}

const char *outbound_ring_target(const RabbitmqHandler *handler, int32_t slot) {
    const OutboundCommand &entry = handler->ring[slot];
    return entry.kind == OutboundKind::publish_copy ? handler->uplink_exchange : entry.name;
}

// A publication the broker refused for good: it leaves the ring, with a line.
void outbound_ring_drop(RabbitmqHandler *handler, int32_t slot) {
    OutboundCommand &entry = handler->ring[slot];
    if (entry.state == OutboundState::done) return;
    if (entry.state == OutboundState::in_flight) handler->session.unconfirmed_bytes -= entry.length;
    entry.state = OutboundState::done;
    handler->counters.dropped.fetch_add(1, std::memory_order_relaxed);
    printf(kLineDropped, outbound_ring_target(handler, slot));
}

// basic.ack / basic.nack from the broker for publication `tag` (and every earlier one
// when `multiple`).
void outbound_ring_confirm(RabbitmqHandler *handler, uint64_t tag, bool multiple, bool ack) {
    RabbitmqSession &session = handler->session;
    int32_t end = outbound_ring_end(handler);
    int64_t retry_at = clock_monotonic_ms() + kNackRetryMs;
    for (int32_t slot = handler->ring_read; slot != end; slot = outbound_ring_next(slot)) {
        OutboundCommand &entry = handler->ring[slot];
        if (entry.state != OutboundState::in_flight) continue;
        bool matches = multiple ? (tag == 0 || entry.delivery_tag <= tag) : entry.delivery_tag == tag;
        if (!matches) continue;
        session.unconfirmed_bytes -= entry.length;
        if (ack) {
            entry.state = OutboundState::done;
            handler->counters.confirmed.fetch_add(1, std::memory_order_relaxed);
        } else {
            entry.state = OutboundState::queued;
            entry.not_before_ms = retry_at;
            handler->counters.nacked.fetch_add(1, std::memory_order_relaxed);
            if (outbound_ring_offset(handler, slot) < outbound_ring_offset(handler, session.send_cursor))
                session.send_cursor = slot;
        }
        if (!multiple) break;
    }
}

// Prints a line when publications start being refused and one when the ring takes them
// again, with the number refused in between (broker thread, once per iteration).
void outbound_ring_report_refusals(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    pthread_mutex_lock(&handler->ring_lock);
    uint64_t refused = handler->counters.refused.load(std::memory_order_relaxed);
    bool refusing = handler->refusing;
    pthread_mutex_unlock(&handler->ring_lock);
    if (!session.refusals_reported && refused > session.refused_reported) {
        printf("%s", kLineRefusing);
        session.refusals_reported = true;
    }
    if (session.refusals_reported && !refusing) {
        printf(kLineAccepting, static_cast<unsigned long long>(refused - session.refused_reported));
        session.refused_reported = refused;
        session.refusals_reported = false;
    }
}

// Publications still held (queued or unconfirmed).
int outbound_ring_held_publications(RabbitmqHandler *handler) {
    int32_t end = outbound_ring_end(handler);
    int held = 0;
    for (int32_t slot = handler->ring_read; slot != end; slot = outbound_ring_next(slot)) {
        const OutboundCommand &entry = handler->ring[slot];
        if (entry.kind != OutboundKind::subscribe && entry.state != OutboundState::done) held++;
    }
    return held;
}

void outbound_ring_free_all(RabbitmqHandler *handler) {
    int32_t end = outbound_ring_end(handler);
    for (int32_t slot = handler->ring_read; slot != end; slot = outbound_ring_next(slot)) {
        free(handler->ring[slot].body);
        handler->ring[slot].body = nullptr;
    }
}

void rabbitmq_handler_drain(RabbitmqHandler *handler, void (*visit)(const OutboundCommand &entry, void *context),
                            void *context) {
    pthread_mutex_lock(&handler->ring_lock);
    while (handler->ring_read != handler->ring_write) {
        OutboundCommand &entry = handler->ring[handler->ring_read];
        visit(entry, context);
        free(entry.body);
        entry.body = nullptr;
        handler->ring_bytes -= entry.length;
        entry.length = 0;
        handler->ring_read = outbound_ring_next(handler->ring_read);
    }
    pthread_mutex_unlock(&handler->ring_lock);
}
