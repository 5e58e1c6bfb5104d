// The broker client's outbound ring (see outbound_ring.cpp): queueing a request from any
// thread, and the broker thread's bookkeeping of what it sent and what the broker
// confirmed. The public publish operations (rabbitmq_handler_publish,
// rabbitmq_handler_publish_fanout, rabbitmq_handler_queued) are defined here too.
#pragma once
#include <cstddef>
#include <cstdint>

#include "broker/rabbitmq_handler_internal.h"

// The slot after `slot`.
inline int32_t outbound_ring_next(int32_t slot) { return (slot + 1) % kOutboundRingSlots; }

// Position of `slot` counted from the oldest held entry. Broker thread.
[[nodiscard]] int32_t outbound_ring_offset(const RabbitmqHandler *handler, int32_t slot);

// The end of the entries the broker thread may work on (ring_write, read under ring_lock).
[[nodiscard]] int32_t outbound_ring_end(RabbitmqHandler *handler);

// Ends the broker thread's wait for input (or makes its next one return at once). Any
// thread, outside every lock.
void outbound_ring_wake(RabbitmqHandler *handler);

// Builds a request outside any lock, queues it and wakes the broker thread. 0 when
// queued, -1 otherwise: the ring is full, its body would take the held bytes beyond
// kMaxQueuedBodyBytes, or the body cannot be copied (nothing is kept of a refused
// request; a refused publication is counted). Any thread (takes ring_lock).
int outbound_ring_queue(RabbitmqHandler *handler, OutboundKind kind, const char *name, const char *body, size_t length);

// Frees the bodies of the done entries at the front of the ring and lets the ring's read
// index pass them. Broker thread.
void outbound_ring_release_done(RabbitmqHandler *handler);

// Every publication sent but not confirmed goes back to queued, to be sent again in ring
// order on the next channel. Broker thread.
void outbound_ring_requeue_in_flight(RabbitmqHandler *handler);

// The queue or exchange the publication in `slot` is declared and published to: an
// uplink copy goes to the uplink exchange, anything else to its own name (broker thread).
const char *outbound_ring_target(const RabbitmqHandler *handler, int32_t slot);

// A publication the broker refused for good: it leaves the ring, with a line. Broker
// thread.
void outbound_ring_drop(RabbitmqHandler *handler, int32_t slot);

// basic.ack (ack) or basic.nack from the broker for publication `tag`, and every earlier
// one when `multiple`. Broker thread.
void outbound_ring_confirm(RabbitmqHandler *handler, uint64_t tag, bool multiple, bool ack);

// Prints a line when publications start being refused and one when the ring takes them
// again, with the number refused in between. Broker thread, once per iteration.
void outbound_ring_report_refusals(RabbitmqHandler *handler);

// Publications still held (queued or unconfirmed). Broker thread, or the owner after the
// broker thread has ended.
[[nodiscard]] int outbound_ring_held_publications(RabbitmqHandler *handler);

// Frees the body of every entry still held. The owner, at destroy, after the broker
// thread has ended.
void outbound_ring_free_all(RabbitmqHandler *handler);
