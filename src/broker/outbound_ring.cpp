// The broker client's outbound rings, one per lane: requests (publications and subscribe
// requests in the own lane's ring, uplink copies in the copies' ring) that any thread
// queues and the broker thread sends in order on the lane's channel, with publisher
// confirms. A ring entry moves queued -> in_flight (published, delivery tag noted) ->
// done (basic.ack), and a ring's read index passes only done entries, so an entry leaves
// the ring once the broker holds it. A nack puts the entry back to queued (sent again
// after 1 s); a lost channel puts every in_flight entry of its lane back, a lost
// connection those of both lanes, and they are sent again in ring order.
//
// The rings are bounded each on its own (kOutboundRingSlots - 1 entries,
// kMaxQueuedBodyBytes of bodies): a copy never takes the place of one of the agent's own
// messages. A publication the own ring cannot take is refused with its copy; a copy the
// copies' ring cannot take is dropped alone, and its message goes out as usual.
//
// Threads and locks: publishers (main thread, fault detection, firmware worker, callbacks
// on the broker thread) copy the body into heap buffers outside any lock and move the
// entry, and its copy, into the rings at their write index under ring_lock (one
// acquisition for both, so the copies keep the order of their messages), then write
// wake_fd (outside every lock). Entries between a ring's read and write indexes belong to
// the broker thread, which reads the write index under ring_lock and then works on those
// entries without the lock; only it advances a read index (under ring_lock), after
// freeing the bodies of the done entries it passes. ring_lock is innermost: nothing is
// taken while it is held.
#include "broker/outbound_ring.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "util/clock.h"
#include "util/log.h"
#include "util/text.h"

// A nacked publication is sent again after this.
static constexpr int kNackRetryMs = 1000;

// Lines of the broker thread about the rings (standard output; docs/protocol.md lists them).
static constexpr const char *kLineDropped = "Warning: RabbitMQ message to %s dropped: refused by broker";
static constexpr const char *kLineRefusing = "Warning: RabbitMQ outbound queue full; refusing messages";
static constexpr const char *kLineAccepting = "RabbitMQ outbound queue accepting messages again; %llu refused";
static constexpr const char *kLineCopiesFull = "Warning: RabbitMQ uplink copies full; dropping copies, not messages";
static constexpr const char *kLineCopiesAccepted = "RabbitMQ uplink copies accepted again; %llu dropped";
static constexpr const char *kLineCopyRefused =
    "Warning: RabbitMQ uplink copy refused by broker: %u %.*s; dropping refused copies";
static constexpr const char *kLineCopiesConfirmed = "RabbitMQ uplink copies confirmed again; %llu refused";

// Entries the ring holds, bulk publications included.
static int32_t used_slots(const OutboundRing &ring) {
    return (ring.write - ring.read + kOutboundRingEntries) % kOutboundRingEntries;
}

// Position of `slot` counted from the oldest held entry of the lane's ring. Broker thread.
static int32_t outbound_ring_offset(const RabbitmqHandler *handler, Lane lane, int32_t slot) {
    return (slot - lane_ring(handler, lane).read + kOutboundRingEntries) % kOutboundRingEntries;
}

int32_t outbound_ring_end(RabbitmqHandler *handler, Lane lane) {
    pthread_mutex_lock(&handler->ring_lock);
    int32_t end = lane_ring(handler, lane).write;
    pthread_mutex_unlock(&handler->ring_lock);
    return end;
}

// A publication the lane's ring did not take. Caller holds ring_lock.
static void count_refusal_locked(RabbitmqHandler *handler, Lane lane) {
    lane_counters(handler, lane).refused.fetch_add(1, std::memory_order_relaxed);
    lane_ring(handler, lane).refusing = true;
}

// Moves the entry into the lane's ring. false (entry untouched) when its bounds would be
// passed: for a request of the agent's own (or its copy) the ring's slots
// (kOutboundRingSlots - 1 requests) and kMaxQueuedBodyBytes, for a bulk publication
// kMaxQueuedBulk and kMaxQueuedBulkBytes, each counted apart. Caller holds ring_lock.
static bool ring_push_locked(RabbitmqHandler *handler, Lane lane, const OutboundCommand &entry) {
    OutboundRing &ring = lane_ring(handler, lane);
    if (entry.bulk) {
        if (ring.bulk_count + 1 > kMaxQueuedBulk || entry.length > kMaxQueuedBulkBytes - ring.bulk_bytes) return false;
        ring.bulk_count++;
        ring.bulk_bytes += entry.length;
    } else {
        if (used_slots(ring) - ring.bulk_count + 1 > kOutboundRingSlots - 1 ||
            entry.length > kMaxQueuedBodyBytes - ring.bytes)
            return false;
        ring.bytes += entry.length;
    }
    ring.entries[ring.write] = entry;
    ring.write = outbound_ring_next(ring.write);
    if (entry.kind != OutboundKind::subscribe) {
        lane_counters(handler, lane).accepted.fetch_add(1, std::memory_order_relaxed);
        if (!entry.bulk) ring.refusing = false;
    }
    return true;
}

// Takes a released entry's body out of the count it was held in. Caller holds ring_lock.
static void forget_locked(OutboundRing &ring, const OutboundCommand &entry) {
    if (entry.bulk) {
        ring.bulk_count--;
        ring.bulk_bytes -= entry.length;
    } else {
        ring.bytes -= entry.length;
    }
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

// Whether the publication just queued gets a copy: every one, except that of the
// publications to fanout exchanges (the status reports) only every uplink_fanout_every-th
// is copied, the first included. Caller holds ring_lock.
static bool copy_wanted_locked(RabbitmqHandler *handler, OutboundKind kind) {
    if (kind != OutboundKind::publish_to_fanout || handler->uplink_fanout_every <= 1) return true;
    return handler->fanout_publications++ % static_cast<uint64_t>(handler->uplink_fanout_every) == 0;
}

// Queues the copy of the publication just queued, numbered in its stream, or drops it
// (counted) when it could not be made, its stream cannot be numbered or the copies' ring
// is full. true when it was queued. Caller holds ring_lock.
static bool queue_copy_locked(RabbitmqHandler *handler, OutboundCommand &copy, bool made) {
    copy.sequence = copy_sequence_next_locked(handler, copy.name);
    if (made && copy.sequence != 0 && ring_push_locked(handler, Lane::copies, copy)) return true;
    count_refusal_locked(handler, Lane::copies);
    return false;
}

void outbound_ring_wake(RabbitmqHandler *handler) {
    uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that wakes the thread anyway.
    if (write(handler->wake_fd, &one, sizeof one) < 0) {
    }
}

// Fills `entry` with a request for `name`, and for a publication with a heap copy of the
// body (NUL-terminated). false when that copy cannot be made.
static bool make_request(OutboundCommand &entry, OutboundKind kind, const char *name, const char *body,
                         size_t length, bool bulk) {
    entry = OutboundCommand{};
    entry.kind = kind;
    entry.bulk = bulk && kind != OutboundKind::subscribe;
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

int outbound_ring_queue(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body,
                        size_t length, bool bulk) {
    bool publication = kind != OutboundKind::subscribe;
    OutboundCommand entry;
    bool made = make_request(entry, kind, name, body, length, bulk);
    bool copying = made && publication && uplink_on(handler);
    OutboundCommand copy{};
    bool copy_made = copying && make_request(copy, OutboundKind::publish_copy, name, body, length, bulk);
    bool copied = false;

    pthread_mutex_lock(&handler->ring_lock);
    bool queued = made && ring_push_locked(handler, Lane::own, entry);
    // A refused bulk publication is its caller's to report.
    if (!queued && publication && !bulk) count_refusal_locked(handler, Lane::own);
    if (queued && copying && copy_wanted_locked(handler, kind)) copied = queue_copy_locked(handler, copy, copy_made);
    pthread_mutex_unlock(&handler->ring_lock);

    if (!queued) free(entry.body);
    if (!copied) free(copy.body);
    if (!queued) return -1;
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

int rabbitmq_handler_publish_bulk(RabbitmqHandler *handler, const char *name, const char *body, size_t length) {
    if (!handler || !name || !body || length > kMaxBulkBodyLength) return -1;
    return outbound_ring_queue(handler, OutboundKind::publish_to_queue, name, body, length, true);
}

int rabbitmq_handler_queued(RabbitmqHandler *handler) {
    if (!handler) return 0;
    pthread_mutex_lock(&handler->ring_lock);
    int queued = used_slots(lane_ring(handler, Lane::own));
    pthread_mutex_unlock(&handler->ring_lock);
    return queued;
}

int64_t rabbitmq_handler_oldest_queued_ms(RabbitmqHandler *handler) {
    if (!handler) return -1;
    int64_t oldest = -1;
    pthread_mutex_lock(&handler->ring_lock);
    // Only what publishers wrote before the entry entered the ring is read here (kind and
    // queued_ms), never the broker thread's bookkeeping.
    const OutboundRing &ring = lane_ring(handler, Lane::own);
    for (int32_t slot = ring.read; slot != ring.write; slot = outbound_ring_next(slot)) {
        if (ring.entries[slot].kind == OutboundKind::subscribe) continue;
        oldest = ring.entries[slot].queued_ms;
        break;
    }
    pthread_mutex_unlock(&handler->ring_lock);
    return oldest;
}

void outbound_ring_release_done(RabbitmqHandler *handler, Lane lane) {
    OutboundRing &ring = lane_ring(handler, lane);
    LaneSession &session = lane_session(handler, lane);
    int32_t end = outbound_ring_end(handler, lane);
    int32_t slot = ring.read;
    while (slot != end && ring.entries[slot].state == OutboundState::done) {
        OutboundCommand &entry = ring.entries[slot];
        free(entry.body);
        entry.body = nullptr;
        if (session.send_cursor == slot) session.send_cursor = outbound_ring_next(slot);
        slot = outbound_ring_next(slot);
    }
    if (slot == ring.read) return;
    pthread_mutex_lock(&handler->ring_lock);
    // The lengths and kinds of the passed entries are still the broker thread's to read:
    // nobody writes an entry before the read index has passed it.
    for (int32_t passed = ring.read; passed != slot; passed = outbound_ring_next(passed)) {
        forget_locked(ring, ring.entries[passed]);
        ring.entries[passed].length = 0;
    }
    ring.read = slot;
    pthread_mutex_unlock(&handler->ring_lock);
}

void outbound_ring_requeue_in_flight(RabbitmqHandler *handler, Lane lane) {
    OutboundRing &ring = lane_ring(handler, lane);
    int32_t end = outbound_ring_end(handler, lane);
    for (int32_t slot = ring.read; slot != end; slot = outbound_ring_next(slot)) {
        OutboundCommand &entry = ring.entries[slot];
        if (entry.state == OutboundState::in_flight) entry.state = OutboundState::queued;
    }
    LaneSession &session = lane_session(handler, lane);
    session.send_cursor = ring.read;
    session.unconfirmed_bytes = 0;
}

const char *outbound_ring_target(RabbitmqHandler *handler, Lane lane, int32_t slot) {
    const OutboundCommand &entry = lane_ring(handler, lane).entries[slot];
    return entry.kind == OutboundKind::publish_copy ? handler->uplink_exchange : entry.name;
}

void outbound_ring_drop(RabbitmqHandler *handler, Lane lane, int32_t slot) {
    OutboundCommand &entry = lane_ring(handler, lane).entries[slot];
    if (entry.state == OutboundState::done) return;
    if (entry.state == OutboundState::in_flight) lane_session(handler, lane).unconfirmed_bytes -= entry.length;
    entry.state = OutboundState::done;
    lane_counters(handler, lane).dropped.fetch_add(1, std::memory_order_relaxed);
    if (lane == Lane::own) log_line(LOG_INFO, kLineDropped, outbound_ring_target(handler, lane, slot));
}

// The end of a run of copies the broker refused: a copy was confirmed.
static void end_copy_refusals(RabbitmqHandler *handler) {
    RabbitmqSession &session = handler->session;
    if (!session.copy_refusals_reported) return;
    uint64_t refused = lane_counters(handler, Lane::copies).dropped.load(std::memory_order_relaxed);
    log_line(LOG_INFO, kLineCopiesConfirmed, static_cast<unsigned long long>(refused - session.copy_refusals_counted));
    session.copy_refusals_reported = false;
}

void outbound_ring_confirm(RabbitmqHandler *handler, Lane lane, uint64_t tag, bool multiple, bool ack) {
    OutboundRing &ring = lane_ring(handler, lane);
    LaneSession &session = lane_session(handler, lane);
    LaneCounters &counters = lane_counters(handler, lane);
    int32_t end = outbound_ring_end(handler, lane);
    int64_t retry_at = clock_monotonic_ms() + kNackRetryMs;
    for (int32_t slot = ring.read; slot != end; slot = outbound_ring_next(slot)) {
        OutboundCommand &entry = ring.entries[slot];
        if (entry.state != OutboundState::in_flight) continue;
        bool matches = multiple ? (tag == 0 || entry.delivery_tag <= tag) : entry.delivery_tag == tag;
        if (!matches) continue;
        session.unconfirmed_bytes -= entry.length;
        if (ack) {
            entry.state = OutboundState::done;
            counters.confirmed.fetch_add(1, std::memory_order_relaxed);
            if (lane == Lane::copies) end_copy_refusals(handler);
        } else {
            entry.state = OutboundState::queued;
            entry.not_before_ms = retry_at;
            counters.nacked.fetch_add(1, std::memory_order_relaxed);
            if (outbound_ring_offset(handler, lane, slot) < outbound_ring_offset(handler, lane, session.send_cursor))
                session.send_cursor = slot;
        }
        if (!multiple) break;
    }
}

// The "refusing" and "accepting again" lines of one lane's ring.
static void report_ring_refusals(RabbitmqHandler *handler, Lane lane, const char *starting, const char *ending) {
    LaneSession &session = lane_session(handler, lane);
    pthread_mutex_lock(&handler->ring_lock);
    uint64_t refused = lane_counters(handler, lane).refused.load(std::memory_order_relaxed);
    bool refusing = lane_ring(handler, lane).refusing;
    pthread_mutex_unlock(&handler->ring_lock);
    if (!session.refusals_reported && refused > session.refused_reported) {
        log_line(LOG_INFO, "%s", starting);
        session.refusals_reported = true;
    }
    if (session.refusals_reported && !refusing) {
        log_line(LOG_INFO, ending, static_cast<unsigned long long>(refused - session.refused_reported));
        session.refused_reported = refused;
        session.refusals_reported = false;
    }
}

void outbound_ring_report_refusals(RabbitmqHandler *handler) {
    report_ring_refusals(handler, Lane::own, kLineRefusing, kLineAccepting);
    if (uplink_on(handler)) report_ring_refusals(handler, Lane::copies, kLineCopiesFull, kLineCopiesAccepted);
}

void outbound_ring_copy_refused(RabbitmqHandler *handler, int32_t slot, uint16_t reply_code,
                                const amqp_bytes_t &reply_text) {
    RabbitmqSession &session = handler->session;
    if (!session.copy_refusals_reported) {
        log_line(LOG_INFO, kLineCopyRefused, reply_code, static_cast<int>(reply_text.len),
               static_cast<const char *>(reply_text.bytes));
        session.copy_refusals_reported = true;
        session.copy_refusals_counted = lane_counters(handler, Lane::copies).dropped.load(std::memory_order_relaxed);
    }
    outbound_ring_drop(handler, Lane::copies, slot);
}

int outbound_ring_held_publications(RabbitmqHandler *handler, Lane lane) {
    const OutboundRing &ring = lane_ring(handler, lane);
    int32_t end = outbound_ring_end(handler, lane);
    int held = 0;
    for (int32_t slot = ring.read; slot != end; slot = outbound_ring_next(slot)) {
        const OutboundCommand &entry = ring.entries[slot];
        if (entry.kind != OutboundKind::subscribe && entry.state != OutboundState::done) held++;
    }
    return held;
}

void outbound_ring_free_all(RabbitmqHandler *handler) {
    for (Lane lane : kAllLanes) {
        OutboundRing &ring = lane_ring(handler, lane);
        int32_t end = outbound_ring_end(handler, lane);
        for (int32_t slot = ring.read; slot != end; slot = outbound_ring_next(slot)) {
            free(ring.entries[slot].body);
            ring.entries[slot].body = nullptr;
        }
    }
}

void rabbitmq_handler_drain(RabbitmqHandler *handler, void (*visit)(const OutboundCommand &entry, void *context),
                            void *context) {
    OutboundRing &ring = lane_ring(handler, Lane::own);
    pthread_mutex_lock(&handler->ring_lock);
    while (ring.read != ring.write) {
        OutboundCommand &entry = ring.entries[ring.read];
        visit(entry, context);
        free(entry.body);
        entry.body = nullptr;
        forget_locked(ring, entry);
        entry.length = 0;
        ring.read = outbound_ring_next(ring.read);
    }
    pthread_mutex_unlock(&handler->ring_lock);
}
