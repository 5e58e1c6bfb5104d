// The "fw_update_cmd" queue callback: checks that it has a context to answer through and
// hands the command to the firmware update worker (firmware/firmware_update), which runs
// on a thread of its own so that minutes of fwup never hold up the broker thread.
//
// Threads: runs on the broker thread with bindings_lock held, one command at a time.
#include "control/firmware_command.h"

#include "control/control_context.h"
#include "firmware/firmware_update.h"
#include "util/log.h"

void handle_firmware_update(const MessageBody *body, void *user_data) {
    const auto *context = static_cast<const ControlContext *>(user_data);
    if (!context) {
        log_line(LOG_INFO, "RabbitMQ handler is NULL");
        return;
    }
    firmware_update_begin(&context->publisher, body ? body->bytes : nullptr, body ? body->length : 0);
}
