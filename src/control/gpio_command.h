// Output commands from the "gpio_command" queue: steady, pulse and toggle, each answered
// on "gpio_response".
//
// Runs on the broker thread with bindings_lock held; a pulse sleeps on that thread.
#pragma once
#include <cstdint>

#include "broker/rabbitmq_handler.h"

// The "gpio_command" queue callback; user_data is the RabbitmqHandler. An infinite
// output_id (1e999 reads as one) is the invalid output -1; an infinite pulse_duration_ms
// is cut to 10 s (-inf: the default 100 ms); an infinite timestamp prints a delay of
// -inf or inf seconds.
void handle_gpio_command(const MessageBody *body, void *user_data);

// Builds, prints and publishes one indented "gpio_command_response" on "gpio_response".
void send_gpio_response(const char *status, const char *message, int32_t output_id, const char *action,
                        RabbitmqHandler *handler);
