// The "reboot" queue callback.
#pragma once
#include "broker/rabbitmq_handler.h"

// Prints "Rebooting system...", clears `running`, waits 2 s and runs "reboot".
void handle_reboot(const MessageBody *body, void *user_data);
