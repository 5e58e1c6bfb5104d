// libFuzzer target: the firmware update command ("fw_update_cmd"), worker included, with
// every outside effect replaced.
//
// Input: up to four parts separated by kFuzzMessageSeparator:
//   1. the command body (JSON with "file", as a client sends it)
//   2. what blkid prints for the boot partition's label
//   3. one byte of switches: bit 0 the image lies in /mnt/app/fwup/, bit 1 in /tmp/fwup/,
//      bit 2 fwup cannot be started, bit 3 blkid cannot be started
//   4. fwup's framed output (the rest of the input, separators included)
// Missing parts are empty.
//
// The worker runs on the fuzzer's thread (firmware_update_worker with a job, as the
// callback would hand it over). The link wraps popen, pclose, access and remove
// (-Wl,--wrap, see CMakeLists.txt): popen answers the blkid and fwup command lines from
// the input through memory streams and stops the fuzzer on any other command, so no
// program is ever started; access answers for the two image folders from the switches;
// remove deletes nothing and stops the fuzzer on a path outside the image folders. The
// checks: a command line names only a bare file name inside an image folder and a known
// task, only a found image is removed (once, and the one fwup was given), and what the
// worker publishes on "fw_update_rsp" (through a publisher that keeps it) is valid JSON in the order started, progress...,
// closing message.
#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/firmware_update.h"
#include "fuzz_support.h"
#include "util/raii.h"
#include "util/settings.h"

// The real functions are referenced so that the link fails when a wrap is missing.
extern "C" FILE *__real_popen(const char *command, const char *mode);
extern "C" int __real_access(const char *path, int mode);
extern "C" int __real_remove(const char *path);
[[maybe_unused]] __attribute__((used)) static void *const kReal[] = {
    reinterpret_cast<void *>(__real_popen), reinterpret_cast<void *>(__real_remove)};

namespace {

constexpr const char *kBlkid = "blkid -s LABEL -o value /dev/mmcblk0p1";
constexpr const char *kFwupPrefix = "fwup -a -F -U -d /dev/mmcblk0 -i ";

// The current input's parts and what the worker did with them.
struct Run {
    std::string blkid_output;
    uint8_t switches = 0;
    std::string fwup_output;
    std::vector<FILE *> open_pipes;
    std::string fwup_image;  // image path on the fwup command line, if fwup was started
    std::string removed;     // path removed, if any
    int removals = 0;
    int fwup_starts = 0;
    std::vector<std::string> published;
} run;

// The image folder that path lies in directly (index 0 or 1), or -1.
int image_folder(const char *path) {
    for (int i = 0; i < 2; i++) {
        size_t n = strlen(kFirmwareDirs[i]);
        if (strncmp(path, kFirmwareDirs[i], n) == 0) return i;
    }
    return -1;
}

bool bare_name(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// A memory stream over text (an empty one reads as the end at once).
FILE *stream_of(const std::string &text) {
    FILE *f = text.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    FUZZ_CHECK(f != nullptr);
    run.open_pipes.push_back(f);
    return f;
}

// The worker's publisher: keeps each message for check_published.
int publish(void *, const char *queue, const char *body, size_t length) {
    FUZZ_CHECK(strcmp(queue, kQueueFwUpdateRsp) == 0);
    FUZZ_CHECK(strlen(body) == length);
    run.published.emplace_back(body, length);
    return 0;
}

// What the worker published, in order: nothing, or "started" then progress messages then at
// most one closing message.
void check_published() {
    bool started = false;
    bool closed = false;
    for (const std::string &text : run.published) {
        FUZZ_CHECK(!closed);
        CjsonPtr root(cJSON_Parse(text.c_str()));
        FUZZ_CHECK(cJSON_IsObject(root.get()));
        const cJSON *progress = cJSON_GetObjectItem(root.get(), "progress");
        const cJSON *status = cJSON_GetObjectItem(root.get(), "status");
        if (progress) {
            FUZZ_CHECK(started && cJSON_IsNumber(progress));
            continue;
        }
        FUZZ_CHECK(cJSON_IsString(status) && cJSON_IsString(cJSON_GetObjectItem(root.get(), "message")));
        if (strcmp(status->valuestring, "started") == 0) {
            FUZZ_CHECK(!started);
            started = true;
        } else {
            FUZZ_CHECK(strcmp(status->valuestring, "complete") == 0 || strcmp(status->valuestring, "error") == 0);
            closed = true;
        }
    }
    // "complete" only after fwup ran.
    if (!run.published.empty() && run.published.back().find("\"complete\"") != std::string::npos)
        FUZZ_CHECK(run.fwup_starts == 1);
}

}  // namespace

extern "C" FILE *__wrap_popen(const char *command, const char *mode) {
    FUZZ_CHECK(strcmp(mode, "r") == 0);
    if (strcmp(command, kBlkid) == 0) return run.switches & 8 ? nullptr : stream_of(run.blkid_output);
    // Anything but the fwup command line of an image in an image folder ends the fuzzing.
    size_t prefix = strlen(kFwupPrefix);
    FUZZ_CHECK(strncmp(command, kFwupPrefix, prefix) == 0);
    const char *path = command + prefix;
    const char *task = strstr(path, " -t ");
    FUZZ_CHECK(task != nullptr);
    std::string image(path, static_cast<size_t>(task - path));
    task += 4;
    FUZZ_CHECK(strcmp(task, "upgrade.a") == 0 || strcmp(task, "upgrade.b") == 0 || strcmp(task, "complete") == 0);
    int folder = image_folder(image.c_str());
    FUZZ_CHECK(folder >= 0 && bare_name(image.substr(strlen(kFirmwareDirs[folder]))));
    FUZZ_CHECK(run.switches & (1 << folder));
    run.fwup_image = image;
    run.fwup_starts++;
    return run.switches & 4 ? nullptr : stream_of(run.fwup_output);
}

extern "C" int __wrap_pclose(FILE *pipe) {
    for (FILE *&f : run.open_pipes)
        if (f == pipe) {
            f = nullptr;
            return fclose(pipe) == 0 ? 0 : -1;
        }
    fuzz_check_failed("pclose of a stream popen did not give", __FILE__, __LINE__);
}

extern "C" int __wrap_access(const char *path, int mode) {
    int folder = image_folder(path);
    if (folder < 0) return __real_access(path, mode);
    FUZZ_CHECK(bare_name(path + strlen(kFirmwareDirs[folder])));
    return run.switches & (1 << folder) ? 0 : -1;
}

extern "C" int __wrap_remove(const char *path) {
    int folder = image_folder(path);
    FUZZ_CHECK(folder >= 0 && bare_name(path + strlen(kFirmwareDirs[folder])));
    run.removed = path;
    run.removals++;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_silent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run = Run{};
    // The parts of the input; the fourth takes the rest whole.
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t end = i < 3 ? input.find(kFuzzMessageSeparator, start) : std::string::npos;
        parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        start = end + strlen(kFuzzMessageSeparator);
    }
    run.blkid_output = parts[1];
    run.switches = parts[2].empty() ? 0 : static_cast<uint8_t>(parts[2][0]);
    run.fwup_output = parts[3];

    // The job as firmware_update_begin makes it: malloc'd, with a NUL-terminated copy.
    auto *job = static_cast<FirmwareUpdateJob *>(calloc(1, sizeof(FirmwareUpdateJob)));
    char *text = static_cast<char *>(malloc(parts[0].size() + 1));
    FUZZ_CHECK(job && text);
    memcpy(text, parts[0].data(), parts[0].size());
    text[parts[0].size()] = '\0';
    job->publisher = Publisher{publish, nullptr};
    job->command_text = text;
    firmware_update_worker(job);

    for (FILE *f : run.open_pipes) FUZZ_CHECK(f == nullptr);  // every pipe closed
    FUZZ_CHECK(run.fwup_starts <= 1 && run.removals <= 1);
    if (run.removals) FUZZ_CHECK(run.fwup_starts == 1 && run.removed == run.fwup_image);
    if (run.fwup_starts) FUZZ_CHECK(run.removals == 1);
    check_published();
    run = Run{};  // the input frees what it allocated (see fuzz_reset_board)
    return 0;
}
