// Firmware updates for the "fw_update_cmd" queue: a worker thread installs the named
// image into the inactive A/B slot with fwup and reports on "fw_update_rsp". The queue
// callback itself is control/firmware_command.h.
//
// One update holds /dev/mmcblk0 at a time: a command that names an image while another
// update holds the device is refused with an error message. At shutdown, main calls
// firmware_update_shutdown() before destroying the broker client, so no worker ever
// publishes on a destroyed client and a running update's last messages still go out.
#pragma once
#include <cstddef>

#include "broker/rabbitmq_handler.h"
#include "util/publisher.h"

struct FirmwareUpdateJob {
    Publisher publisher;  // where progress is published ("fw_update_rsp")
    char *command_text;   // NUL-terminated copy of the message body, owned by the job
};

// Starts an update for one "fw_update_cmd" message: copies the `length` bytes of command
// (JSON naming the image) into a job and starts a detached worker for it, publishing
// through a copy of *publisher (whose context must outlive the worker: see
// firmware_update_shutdown); returns at once. After firmware_update_shutdown() it starts no worker and
// answers with an error message. Called by the queue callback (control/firmware_command.h)
// on the broker thread, with bindings_lock held.
void firmware_update_begin(const Publisher *publisher, const char *command, size_t length);

// The worker thread body; takes ownership of the job (allocated with malloc, as is its
// command text) and releases it. Always returns nullptr.
void *firmware_update_worker(void *job);

// Refuses further updates and waits until every worker has ended, printing what it does
// when one is still running; after such a wait it also gives the broker thread up to
// kFirmwareShutdownDrainMs to send what the worker queued last (its closing message).
// Called by main before rabbitmq_handler_destroy(handler), while the broker thread runs.
// Main thread.
void firmware_update_shutdown(RabbitmqHandler *handler);

// How long shutdown waits for a finished update's last messages to leave the outbound ring.
inline constexpr int kFirmwareShutdownDrainMs = 5000;
