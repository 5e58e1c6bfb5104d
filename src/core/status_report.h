// The status report: a complete snapshot of channels, inputs, outputs and faults,
// published on the fanout exchange "agent_data" every status period.
#pragma once
#include <cstdint>

#include "system/generic_board.h"

struct RabbitmqHandler;

// The report text (compact JSON) of a snapshot of the board system taken now
// (generic_board_snapshot, which takes the board system's locks), with wall time
// `timestamp`; nullptr when it cannot be built (an allocation failed: a report is complete
// or not made at all, and nothing of a failed one is left allocated). Free with cJSON_free. Any thread but the acquisition thread's own
// cycle.
[[nodiscard]] char *status_report_build(int64_t timestamp);

// Builds the report from a snapshot taken as the acquisition cycle takes the store's
// locks, and publishes it on "agent_data". Prints nothing. The acquisition thread.
void publish_status_report(RabbitmqHandler *handler);

// Reports publish_status_report has queued for the broker since the process started.
// Any thread.
uint64_t status_report_sent_total();
