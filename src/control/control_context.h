// What the queue handlers act through, handed to each as its user_data: where answers
// go, how a pulse waits and where a reload finds its database. The agent passes the
// broker client's publisher and the real wait and probe (core/lifecycle); tests and
// fuzzers pass their own, so that a handler runs without a broker, without sleeping and
// without the agent's fixed database paths.
#pragma once
#include <cstdint>

#include "util/publisher.h"

struct ControlContext {
    Publisher publisher;             // answers: "gpio_response", "fw_update_rsp"
    void (*sleep_ms)(int32_t ms);    // a pulse's wait; nullptr: util/clock's sleep_ms
    const char *(*find_database)();  // the reload's database; nullptr: board/db's db_probe
};
