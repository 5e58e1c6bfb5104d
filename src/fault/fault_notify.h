// Fault notifications: the callback every fault carries, which prints the change and
// publishes a "fault_notification" message on the "agent_fault" queue.
//
// Runs on the detection thread with the monitor lock held. Takes adc_lock or io_lock
// briefly to copy the source's name (through the board store's operations); publishes
// through the fault engine's publisher (fault_engine.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "fault/fault_table.h"

// The FaultCallback of every fault: prints "Fault callback triggered", publishes the
// notification with the fault engine's publisher (when one is set) and prints the
// summary line. Returns 0.
int fault_notification_callback(IoFault *fault);

// The compact JSON text of the notification for *fault at wall time `timestamp`, with the
// given source record and source name; nullptr when it cannot be built. Free with
// cJSON_free.
[[nodiscard]] char *fault_notification_json(const IoFault *fault, const FaultSource &source, const char *source_name,
                              int64_t timestamp);

// The configured name of the source's ADC channel or digital input, copied into out (at
// most size - 1 characters) under adc_lock or io_lock. A number outside the board gives
// the empty text. Takes no other lock; the detection thread calls it with the monitor
// lock held.
void fault_notification_source_name(const FaultSource &source, char *out, size_t size);

// What the notification callback has done since the process started, for the metrics:
// notifications queued for the broker, notifications the broker client refused, and how
// long the last call of the callback took (printing and queuing), in nanoseconds.
// Relaxed atomics, any thread.
struct FaultNotificationStats {
    uint64_t sent;
    uint64_t failed;
    int64_t last_callback_ns;
};
void fault_notification_stats(FaultNotificationStats *out);
