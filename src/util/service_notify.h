// Telling the service manager (systemd) how the agent is doing: readiness, stopping, a
// one-line status and the watchdog's keep-alive, through libsystemd's sd_notify.
//
// Where the agent runs without a service manager listening (no NOTIFY_SOCKET: a terminal,
// the sandbox, the tests), every call is a no-op that costs one environment look-up.
// Any thread; the service manager sees the notifications as the agent's own, since every
// thread sends them with the process's id (the unit's NotifyAccess=main).
#pragma once
#include <cstdint>

// Sends the assignments in `state` (newline-separated, as "READY=1" or
// "WATCHDOG=1\nSTATUS=connected"). true when a service manager received them; false
// when none listens or the message could not be sent.
bool service_notify(const char *state);

// The watchdog interval the service manager expects keep-alives within, in
// microseconds (WATCHDOG_USEC for this process, as systemd sets it with WatchdogSec=),
// or 0 when it expects none.
int64_t service_watchdog_interval_us();
