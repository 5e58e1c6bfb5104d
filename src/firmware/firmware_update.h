// Firmware updates from the "fw_update_cmd" queue: a worker thread installs the named
// image into the inactive A/B slot with fwup and reports on "fw_update_rsp".
#pragma once
#include "messaging/rabbitmq_handler.h"

struct FirmwareUpdateJob {
    RabbitmqHandler *handler;  // where progress is published
    char *command_text;        // NUL-terminated copy of the message body, owned by the job
};

// The "fw_update_cmd" queue callback; user_data is the RabbitmqHandler. Starts a worker.
void handle_firmware_update(const MessageBody *body, void *user_data);

// The worker thread body; takes ownership of the job.
void *firmware_update_worker(void *job);
