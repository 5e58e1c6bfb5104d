// A thin layer over sd_notify(3) and sd_watchdog_enabled(3), so that the rest of the
// agent does not depend on libsystemd's headers. The environment is left as it is:
// libsystemd reads NOTIFY_SOCKET at every call, from any thread.
#include "util/service_notify.h"

#include <systemd/sd-daemon.h>

bool service_notify(const char *state) { return state && sd_notify(0, state) > 0; }

int64_t service_watchdog_interval_us() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    return usec > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(usec);
}
