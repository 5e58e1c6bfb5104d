// Output commands from the "gpio_command" queue: steady, pulse and toggle, each answered
// on "gpio_response".
//
// Runs on the broker thread with bindings_lock held; a pulse sleeps on that thread.
#pragma once
#include <cstdint>

#include "messaging/rabbitmq_handler.h"

// The "gpio_command" queue callback; user_data is the RabbitmqHandler.
void handle_gpio_command(const MessageBody *body, void *user_data);

// Builds, prints and publishes one indented "gpio_command_response" on "gpio_response".
void send_gpio_response(const char *status, const char *message, int32_t output_id, const char *action,
                        RabbitmqHandler *handler);
