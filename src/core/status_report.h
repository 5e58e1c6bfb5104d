// The status report: a complete snapshot of channels, inputs, outputs and faults,
// published on the fanout exchange "agent_data" every status period.
#pragma once
#include <cstdint>

struct RabbitmqHandler;

// Builds the report text (compact JSON) with wall time `timestamp`; nullptr when it cannot
// be built (an allocation failed: a report is complete or not made at all, and nothing of
// a failed one is left allocated). Takes adc_lock, io_lock and fault_lock one after
// another. Free with cJSON_free.
[[nodiscard]] char *status_report_build(int64_t timestamp);

// Builds the report and publishes it on "agent_data". Prints nothing.
void publish_status_report(RabbitmqHandler *handler);

// Reports publish_status_report has queued for the broker since the process started.
// Any thread.
uint64_t status_report_sent_total();
