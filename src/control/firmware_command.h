// Firmware update commands from the "fw_update_cmd" queue: the queue's entry point. The
// update itself (a worker running fwup and relaying its progress on "fw_update_rsp") is
// firmware/firmware_update.h.
#pragma once
#include "broker/rabbitmq_handler.h"

// The "fw_update_cmd" queue callback; user_data is the ControlContext, whose publisher
// the update answers on. Prints "RabbitMQ handler is NULL" and does nothing without one;
// otherwise hands the body to firmware_update_begin, which copies it into a job and
// starts a detached worker, and returns at once. Broker thread (bindings_lock held).
void handle_firmware_update(const MessageBody *body, void *user_data);
