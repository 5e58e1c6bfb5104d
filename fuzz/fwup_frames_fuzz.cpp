// libFuzzer target: the reader of fwup's framed output (fwup_frames_relay and
// fwup_frames_publish_result), fed the input bytes as fwup's standard output.
//
// Every message the relay would publish on "fw_update_rsp" is checked: compact JSON, an
// object that is either {"progress": 0..65535} or {"status": ..., "message": ...}; a
// progress message comes only before the closing one, and the closing one matches the
// outcome. Nothing is run: the bytes come from a memory stream.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "firmware/fwup_frames.h"
#include "fuzz_support.h"
#include "util/raii.h"

namespace {

struct Published {
    int progress = 0;      // progress messages
    int status = 0;        // status messages
    std::string last_status;
    std::string last_message;
};

void check_message(const char *json, void *context) {
    auto *seen = static_cast<Published *>(context);
    CjsonPtr root(cJSON_Parse(json));
    FUZZ_CHECK(cJSON_IsObject(root.get()));
    const cJSON *progress = cJSON_GetObjectItem(root.get(), "progress");
    if (progress) {
        FUZZ_CHECK(seen->status == 0);
        FUZZ_CHECK(cJSON_IsNumber(progress) && progress->valuedouble >= 0 && progress->valuedouble <= 65535);
        FUZZ_CHECK(cJSON_GetArraySize(root.get()) == 1);
        seen->progress++;
        return;
    }
    const cJSON *status = cJSON_GetObjectItem(root.get(), "status");
    const cJSON *message = cJSON_GetObjectItem(root.get(), "message");
    FUZZ_CHECK(cJSON_IsString(status) && cJSON_IsString(message));
    seen->status++;
    seen->last_status = status->valuestring;
    seen->last_message = message->valuestring;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_silent_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // fmemopen refuses an empty buffer; an empty output is the empty pipe of /dev/null.
    FILE *in = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fopen("/dev/null", "rb");
    FUZZ_CHECK(in != nullptr);
    Published seen;
    FwupResult result = fwup_frames_relay(in, check_message, &seen);
    fclose(in);
    FUZZ_CHECK(seen.status == 0);
    fwup_frames_publish_result(check_message, &seen, result);
    switch (result.outcome) {
    case FwupOutcome::complete:
        FUZZ_CHECK(seen.status == 1 && seen.last_status == "complete");
        break;
    case FwupOutcome::error:
        FUZZ_CHECK(seen.status == 1 && seen.last_status == "error" && seen.last_message == result.error_text);
        break;
    case FwupOutcome::read_failed:
        FUZZ_CHECK(seen.status == 0);
        break;
    }
    return 0;
}
