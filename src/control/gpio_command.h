// Output commands from the "gpio_command" queue: steady, pulse and toggle, each answered
// on "gpio_response".
//
// Runs on the broker thread with bindings_lock held; a pulse sleeps on that thread.
#pragma once
#include "broker/rabbitmq_handler.h"
#include "control/control_context.h"

// The "gpio_command" queue callback; user_data is the ControlContext (answers go to its
// publisher, a pulse waits with its sleep_ms). An infinite output_id (1e999 reads as one)
// is the invalid output -1; an infinite pulse_duration_ms is cut to 10 s (-inf: the
// default 100 ms); an infinite timestamp prints a delay of -inf or inf seconds.
void handle_gpio_command(const MessageBody *body, void *user_data);
