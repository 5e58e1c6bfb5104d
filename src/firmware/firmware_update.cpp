// The firmware update worker: installs an image named on "fw_update_cmd" into the boot
// slot that is not running, with fwup, and relays fwup's progress and result on
// "fw_update_rsp".
//
// DESIGN: firmware_update_begin runs on the broker thread (the "fw_update_cmd" callback,
// control/firmware_command, hands it the message) and only copies the command into a
// FirmwareUpdateJob and starts a detached worker, so an update (minutes of fwup) never
// blocks the broker. The worker finds the running slot from the boot partition's
// label (blkid), checks the image name, looks for the image in the two image
// directories, runs fwup on it and removes it afterwards.
//
// Threads and state:
// - running_partition is written and read by workers; it is atomic because two workers
//   can read the label at the same time.
// - device_busy is claimed by the worker whose command names an image, and released after
//   fwup has ended and the image is removed: two fwup runs never write the device at the
//   same time, and a refused command leaves its image alone. The closing message
//   ("complete" or an error) is published after the release: it tells a client that fwup
//   has ended and the next command will be taken.
// - workers_lock guards live_workers and shutting_down. The callback counts a worker in
//   before starting it; the worker counts itself out after its last publish.
//   firmware_update_shutdown (main thread) sets shutting_down and waits for the count to
//   reach zero, so the RabbitmqHandler a worker publishes on outlives the worker, and then
//   for the outbound ring to empty, so the worker's closing message is sent.
//   workers_lock is a leaf: nothing else is taken while it is held except ring_lock (the
//   shutdown refusal publishes from the broker thread).
#include "firmware/firmware_update.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "firmware/fwup_frames.h"
#include "util/crash_report_thread.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/settings.h"

namespace {

constexpr const char *kBlkidCommandFormat = "blkid -s LABEL -o value %s";      // the boot partition
constexpr const char *kFwupCommandFormat = "fwup -a -F -U -d %s -i %s -t %s";  // device, image, task
// Longest image path and fwup command line.
constexpr size_t kMaxCommandLength = 255;

// 'A' or 'B' for the running slot, 'X' when unknown. Set by each update before use.
constinit std::atomic<char> running_partition{'X'};

// True while an update holds the device (from its claim until its image is removed).
constinit std::atomic<bool> device_busy{false};

constinit std::mutex workers_lock;
constinit int live_workers = 0;         // guarded by workers_lock
constinit bool shutting_down = false;   // guarded by workers_lock

std::condition_variable &workers_done() {
    static std::condition_variable done;
    return done;
}

struct JobDeleter {
    void operator()(FirmwareUpdateJob *job) const {
        free(job->command_text);
        free(job);
    }
};
using JobPtr = std::unique_ptr<FirmwareUpdateJob, JobDeleter>;

// A message the publisher cannot take is lost with the worker's printed line as its
// trace; the update goes on, as fwup does whether or not anyone listens.
void publish_response(const char *json, void *publisher) {
    (void)publisher_send(static_cast<const Publisher *>(publisher), kQueueFwUpdateRsp, json, strlen(json));
}

void publish_status(Publisher *publisher, const char *status, const char *message) {
    fwup_frames_publish_status(publish_response, publisher, status, message);
}

// fwup task for a running slot: write the other one, or the whole layout when unknown.
const char *task_for_slot(char slot) {
    switch (slot) {
    case 'A':
        return "upgrade.b";
    case 'B':
        return "upgrade.a";
    default:
        return "complete";
    }
}

// The running slot from the boot partition's label: 'A' for "BOOT-A", 'B' for "BOOT-B",
// 'X' when blkid cannot run, prints nothing or prints another label.
char read_running_slot() {
    char command[64];
    snprintf(command, sizeof command, kBlkidCommandFormat, kBootPartition);
    PipePtr blkid(popen(command, "r"));
    if (!blkid) return 'X';
    char label[32];
    if (!fgets(label, sizeof label, blkid.get())) return 'X';
    label[strcspn(label, "\r\n")] = '\0';
    log_line(LOG_INFO, "Partition label: %s", label);
    if (strcmp(label, "BOOT-A") == 0) return 'A';
    if (strcmp(label, "BOOT-B") == 0) return 'B';
    return 'X';
}

// A name that stays inside the image directories and is safe on the shell command line:
// not empty, not "." or "..", only letters, digits, dots, hyphens and underscores.
bool is_bare_file_name(const char *name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Writes the image path in dir and the fwup command line for it (kMaxCommandLength + 1
// bytes each). false when either would be longer than kMaxCommandLength.
bool build_candidate(const char *dir, const char *name, const char *task, char *path, char *command_line) {
    int n = snprintf(path, kMaxCommandLength + 1, "%s%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) > kMaxCommandLength) return false;
    n = snprintf(command_line, kMaxCommandLength + 1, kFwupCommandFormat, kFirmwareDevice, path, task);
    return n >= 0 && static_cast<size_t>(n) <= kMaxCommandLength;
}

// Looks for the image in the image directories, in order, printing each candidate; for
// the first that exists, path and command_line are filled in. false when none exists, or
// when the name is too long for some directory's path or command line (then nothing is
// searched, so which directory wins never depends on the name's length).
bool find_image(const char *name, const char *task, char *path, char *command_line) {
    for (const char *dir : kFirmwareDirs)
        if (!build_candidate(dir, name, task, path, command_line)) return false;
    for (const char *dir : kFirmwareDirs) {
        if (!build_candidate(dir, name, task, path, command_line)) return false;
        log_line(LOG_INFO, "Checking for firmware image: %s", path);
        if (access(path, F_OK) == 0) return true;
    }
    return false;
}

// The update proper: from the slot detection to the removal of the image.
void run_update(Publisher *publisher, const char *command_text) {
    log_line(LOG_INFO, "Starting firmware update thread %p, %s", static_cast<const void *>(command_text), command_text);

    running_partition.store(read_running_slot());
    char slot = running_partition.load();
    log_line(LOG_INFO, "Running partition: %c", slot);

    CjsonPtr command(cJSON_Parse(command_text));
    const cJSON *file = cJSON_IsObject(command.get()) ? cJSON_GetObjectItem(command.get(), "file") : nullptr;
    if (!cJSON_IsString(file)) {
        log_line(LOG_INFO, "Error parsing JSON: %s", command_text);
        return;
    }
    const char *name = file->valuestring;

    if (device_busy.exchange(true)) {
        log_line(LOG_INFO, "Firmware update already in progress.");
        publish_status(publisher, "error", "Firmware update already in progress.");
        return;
    }

    publish_status(publisher, "started", "Flashing firmware...");
    log_line(LOG_INFO, "Updating firmware... %s", name);

    // From here on the device is released before the closing message goes out, so a
    // client may send the next command as soon as it sees "complete" or an error.
    const char *task = task_for_slot(slot);
    char path[kMaxCommandLength + 1];
    char command_line[kMaxCommandLength + 1];
    if (!is_bare_file_name(name) || !find_image(name, task, path, command_line)) {
        log_line(LOG_INFO, "Firmware image not found.");
        device_busy.store(false);
        publish_status(publisher, "error", "Firmware image not found.");
        return;
    }
    log_line(LOG_INFO, "Found firmware image: %s", path);

    log_line(LOG_INFO, "Running command: %s", command_line);
    FwupResult result;
    FILE *fwup = popen(command_line, "r");
    bool ran = fwup != nullptr;
    if (!ran) {
        log_line(LOG_INFO, "Failed to run command");
    } else {
        result = fwup_frames_relay(fwup, publish_response, publisher);
        pclose(fwup);
    }
    remove(path);
    device_busy.store(false);
    if (ran) fwup_frames_publish_result(publish_response, publisher, result);
}

// Counts a worker out; after this the worker touches nothing shared.
void worker_finished() {
    std::lock_guard<std::mutex> guard(workers_lock);
    live_workers--;
    workers_done().notify_all();
}

}  // namespace

void firmware_update_begin(const Publisher *publisher, const char *command, size_t length) {
    JobPtr job(static_cast<FirmwareUpdateJob *>(calloc(1, sizeof(FirmwareUpdateJob))));
    char *text = static_cast<char *>(malloc(length + 1));
    if (!job || !text) {
        log_line(LOG_INFO, "Failed to duplicate arg");
        free(text);
        return;
    }
    if (length > 0) memcpy(text, command, length);
    text[length] = '\0';
    job->publisher = publisher ? *publisher : Publisher{};
    job->command_text = text;
    log_line(LOG_INFO, "Starting firmware update %u.", static_cast<unsigned>(length));

    {
        std::lock_guard<std::mutex> guard(workers_lock);
        if (shutting_down) {
            log_line(LOG_INFO, "Firmware update refused: the agent is shutting down.");
            publish_status(&job->publisher, "error", "Agent is shutting down.");
            return;
        }
        live_workers++;
    }

    pthread_attr_t attributes;
    pthread_t thread;
    int result = pthread_attr_init(&attributes);
    if (result == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        result = pthread_create(&thread, &attributes, firmware_update_worker, job.get());
        pthread_attr_destroy(&attributes);
    }
    if (result == 0) {
        job.release();  // the worker owns it now
    } else {
        worker_finished();
    }
}

void *firmware_update_worker(void *job_pointer) {
    crash_report_thread_init();
    {
        JobPtr job(static_cast<FirmwareUpdateJob *>(job_pointer));
        run_update(&job->publisher, job->command_text);
    }
    worker_finished();
    return nullptr;
}

void firmware_update_shutdown(RabbitmqHandler *handler) {
    {
        std::unique_lock<std::mutex> guard(workers_lock);
        shutting_down = true;
        if (live_workers == 0) return;
        log_line(LOG_INFO, "Waiting for the firmware update to finish...");
        workers_done().wait(guard, [] { return live_workers == 0; });
    }
    // The broker thread stops after its current iteration without emptying the ring, and
    // a publication leaves the ring only once the broker has confirmed it. So an empty
    // ring means the worker's messages have reached the broker (unless the broker is
    // unreachable: then give up after the drain time).
    for (int waited = 0; rabbitmq_handler_queued(handler) > 0 && waited < kFirmwareShutdownDrainMs; waited += 10)
        usleep(10 * 1000);
    log_line(LOG_INFO, "Firmware update finished.");
}
