// Firmware updates from the "fw_update_cmd" queue: a worker thread installs the named
// image into the inactive A/B slot with fwup and reports on "fw_update_rsp".
//
// One update holds /dev/mmcblk0 at a time: a command that names an image while another
// update holds the device is refused with an error message. At shutdown, main calls
// firmware_update_shutdown() before destroying the broker client, so no worker ever
// publishes on a destroyed client and a running update's last messages still go out.
#pragma once
#include "broker/rabbitmq_handler.h"

struct FirmwareUpdateJob {
    RabbitmqHandler *handler;  // where progress is published
    char *command_text;        // NUL-terminated copy of the message body, owned by the job
};

// The "fw_update_cmd" queue callback; user_data is the RabbitmqHandler. Copies the body
// into a job and starts a detached worker for it; returns at once. After
// firmware_update_shutdown() it starts no worker and answers with an error message.
// Broker thread (bindings_lock held).
void handle_firmware_update(const MessageBody *body, void *user_data);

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
