// Capture requests from the "capture_request" queue: a capture of the full-rate signal
// around the moment the request arrives (capture/capture.h), answered on
// "capture_response".
//
// Runs on the broker thread with bindings_lock held; it only leaves a note for the
// capture thread, which answers an accepted request once it has taken it up.
#pragma once
#include "broker/rabbitmq_handler.h"

// The "capture_request" queue callback; user_data is the Publisher (util/publisher.h) on
// which errors are answered. A body that is not JSON or not a "capture_request" for
// "generic_board" gets no answer (a line only); a "data" that is not an object, or a
// "request_id" in it that is not a text, is answered "Invalid capture request"; a
// request that finds too many triggers waiting is answered "Too many capture requests
// waiting"; any other is taken up by the capture thread, which answers "accepted".
void handle_capture_request(const MessageBody *body, void *user_data);
