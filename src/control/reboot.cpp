// The "reboot" queue callback: starts the agent's orderly shutdown and reboots the
// machine. Runs on the broker thread, which is why the main thread's shutdown (which
// destroys the broker client first) waits until the reboot command has been issued.
#include "control/reboot.h"

#include <unistd.h>

#include <cstdlib>

#include "util/log.h"
#include "util/run_flag.h"

void handle_reboot(const MessageBody *, void *) {
    log_line(LOG_INFO, "Rebooting system...");
    running.store(false);
    sleep(2);
    int ignored = system("reboot");
    (void)ignored;
}
