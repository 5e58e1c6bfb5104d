// The broker client's outbound rings (see outbound_ring.cpp), one per lane: queueing a
// request from any thread, and the broker thread's bookkeeping of what it sent and what
// the broker confirmed. The public publish operations (rabbitmq_handler_publish,
// rabbitmq_handler_publish_fanout, rabbitmq_handler_queued) are defined here too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "broker/rabbitmq_handler_internal.h"

// The slot after `slot`.
inline int32_t outbound_ring_next(int32_t slot) { return (slot + 1) % kOutboundRingEntries; }

// The end of the lane's entries the broker thread may work on (its write index, read
// under ring_lock).
[[nodiscard]] int32_t outbound_ring_end(RabbitmqHandler *handler, Lane lane);

// Ends the broker thread's wait for input (or makes its next one return at once). Any
// thread, outside every lock.
void outbound_ring_wake(RabbitmqHandler *handler);

// Builds a request outside any lock, queues it in the own lane's ring and wakes the
// broker thread. 0 when queued, -1 otherwise: the ring is full, its body would take the
// held bytes beyond kMaxQueuedBodyBytes, or the body cannot be copied (nothing is kept of
// a refused request; a refused publication is counted). With the uplink on, a
// publication that was queued also gets its copy in the copies' ring, numbered in its
// stream; when that ring is full (or the copy cannot be made) the copy alone is dropped
// and counted. A bulk publication (`bulk`) is held within the bulk bounds instead
// (kMaxQueuedBulk, kMaxQueuedBulkBytes), and its refusal is not counted; its copy is held
// within the copies' ring's own bulk bounds. Any thread (takes ring_lock).
[[nodiscard]] int outbound_ring_queue(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body, size_t length,
                        bool bulk = false);

// Frees the bodies of the done entries at the front of the lane's ring and lets its read
// index pass them. Broker thread.
void outbound_ring_release_done(RabbitmqHandler *handler, Lane lane);

// Every publication of the lane sent but not confirmed goes back to queued, to be sent
// again in ring order on the lane's next channel. Broker thread.
void outbound_ring_requeue_in_flight(RabbitmqHandler *handler, Lane lane);

// The queue or exchange the publication in `slot` of the lane's ring is declared and
// published to: an uplink copy goes to the uplink exchange, anything else to its own
// name. Broker thread.
const char *outbound_ring_target(RabbitmqHandler *handler, Lane lane, int32_t slot);

// A publication the broker refused for good: it leaves the ring, counted. One of the
// own lane is reported with a line; the copies' refusals are reported once for a run of
// them (broker_frames). Broker thread.
void outbound_ring_drop(RabbitmqHandler *handler, Lane lane, int32_t slot);

// An uplink copy (in `slot` of the copies' ring) the broker refused for good, closing the
// copies' channel with reply_code and reply_text: dropped as outbound_ring_drop does. The
// first of a run of refused copies is reported with a line, and the run's end (a copy
// confirmed again) with another; the copies in between are only counted, so an exchange
// that refuses every copy does not flood the log. Broker thread.
void outbound_ring_copy_refused(RabbitmqHandler *handler, int32_t slot, uint16_t reply_code,
                                const amqp_bytes_t &reply_text);

// basic.ack (ack) or basic.nack from the broker on the lane's channel for publication
// `tag`, and every earlier one when `multiple`. Broker thread.
void outbound_ring_confirm(RabbitmqHandler *handler, Lane lane, uint64_t tag, bool multiple, bool ack);

// Prints a line when a lane's ring starts refusing (the own lane: publications refused;
// the copies: copies dropped) and one when it takes them again, with the number refused
// in between; and the line that ends a run of copies the broker refused, once a copy is
// confirmed again. Broker thread, once per iteration.
void outbound_ring_report_refusals(RabbitmqHandler *handler);

// Publications of the lane still held (queued or unconfirmed). Broker thread, or the
// owner after the broker thread has ended.
[[nodiscard]] int outbound_ring_held_publications(RabbitmqHandler *handler, Lane lane);

// Frees the body of every entry still held in either ring. The owner, at destroy, after
// the broker thread has ended.
void outbound_ring_free_all(RabbitmqHandler *handler);
