// The capture message's encoder and decoder (see capture_format.h; the text is described
// in docs/protocol.md, "Published: capture").
//
// DESIGN: the JSON object is built with cJSON, so that numbers are written exactly as in
// every other message of the agent. The packed arrays are encoded into buffers of their
// own and handed to cJSON as string references (not copied), and the whole text is
// printed once into a buffer sized for it: a capture of several hundred kilobytes is held
// about twice (its arrays and its text), never four times. Decoding parses the text with
// cJSON and unpacks each array into the record's own arrays after checking every item.
// No state; any thread.
#include "capture/capture_format.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "fault/fault_condition.h"
#include "util/base64.h"
#include "util/number.h"
#include "util/raii.h"
#include "util/text.h"

namespace {

// ---- packing ----------------------------------------------------------------------------

// The little-endian bytes of n items of T (1, 2 or 4 bytes each).
template <typename T> void pack_le(const T *items, uint32_t n, uint8_t *out) {
    // Bytes are taken by shifting, so the result is the same on a big-endian machine. An int16_t
    // of 1023 (0x03FF) becomes FF 03, and -1 becomes FF FF.
    for (uint32_t i = 0; i < n; i++) {
        // The item is made unsigned first, so that the shifts work on its bit pattern and a
        // negative reading needs no special case.
        auto v = static_cast<std::make_unsigned_t<T>>(items[i]);
        for (size_t b = 0; b < sizeof(T); b++) out[i * sizeof(T) + b] = static_cast<uint8_t>(v >> (8 * b));
    }
}

// The inverse of pack_le: n * sizeof(T) bytes must be readable at `bytes`, which get_packed makes
// sure of before it calls this. The bytes are gathered in an unsigned value and turned into T at
// the end, so FF FF comes back as -1 for an int16_t.
template <typename T> void unpack_le(const uint8_t *bytes, uint32_t n, T *items) {
    for (uint32_t i = 0; i < n; i++) {
        std::make_unsigned_t<T> v = 0;
        for (size_t b = 0; b < sizeof(T); b++)
            v = static_cast<std::make_unsigned_t<T>>(v | static_cast<std::make_unsigned_t<T>>(bytes[i * sizeof(T) + b]) << (8 * b));
        items[i] = static_cast<T>(v);
    }
}

// The base64 texts of the packed arrays, kept until the tree that refers to them is
// printed.
struct PackedTexts {
    // Room for the largest capture encodable lets through: the sweep times, 16 channels and 4
    // inputs, 21 texts. add_packed does not check the index, so a further packed array in the
    // message needs a further place here.
    char *texts[1 + 16 + 4] = {};
    int count = 0;
    size_t bytes = 0;  // characters of all of them
    // Frees the texts, which the tree does not own. The struct is passed by reference: a copy
    // would free the same texts a second time.
    ~PackedTexts() {
        for (int i = 0; i < count; i++) free(texts[i]);
    }
};

// Packs n items into a base64 text, keeps it in `packed` and adds it to object under key
// as a string reference. false when an allocation fails.
template <typename T>
bool add_packed(cJSON *object, const char *key, const T *items, uint32_t n, PackedTexts &packed) {
    size_t raw_bytes = static_cast<size_t>(n) * sizeof(T);
    // One byte is asked for when there are no items, because malloc(0) may return a null pointer,
    // which would be taken for a failed allocation.
    auto *bytes = static_cast<uint8_t *>(malloc(raw_bytes ? raw_bytes : 1));
    size_t length = base64_encoded_length(raw_bytes);
    auto *text = static_cast<char *>(malloc(length + 1));
    // The two allocations are checked together. free accepts a null pointer, so whichever of them
    // succeeded is released here.
    if (!bytes || !text) {
        free(bytes);
        free(text);
        return false;
    }
    pack_le(items, n, bytes);
    base64_encode(bytes, raw_bytes, text);
    text[length] = '\0';
    free(bytes);
    // From here on the text belongs to `packed`. It is recorded before the cJSON item is created,
    // so its destructor frees the text even when creating or adding the item fails.
    packed.texts[packed.count++] = text;
    packed.bytes += length;
    cJSON *item = cJSON_CreateStringReference(text);
    return item && cJSON_AddItemToObject(object, key, item);
}

// ---- encoding ---------------------------------------------------------------------------

void add_number(cJSON *object, const char *key, double value) {
    // cJSON prints a NaN or an infinity as null, since JSON has no such numbers. That matters for
    // the values that come through add_float; get_float reads the null back.
    cJSON_AddItemToObject(object, key, cJSON_CreateNumber(value));
}

// Widening a float to a double is exact, so narrowing the parsed number again in get_float gives
// the same float for a finite value. An infinity does not survive: it is written as null and comes
// back as NaN.
void add_float(cJSON *object, const char *key, float value) { add_number(object, key, static_cast<double>(value)); }

// Builds one element of "triggers". The members depend on the kind, and decode_trigger expects the
// same ones under the same names, so both must be changed together. The caller owns the object
// until it is added to the array; nullptr when it cannot be created.
cJSON *trigger_object(const CaptureTrigger &trigger) {
    cJSON *object = cJSON_CreateObject();
    if (!object) return nullptr;
    switch (trigger.kind) {
    case CaptureTriggerKind::fault: {
        const CaptureFaultTrigger &f = trigger.fault;
        char source[20];
        // The source is written as one text holding both its kind and its number; decode_fault
        // takes the two apart again with condition_source_decode.
        condition_source_format(source, sizeof source, f.is_adc_source, f.channel_or_pin);
        cJSON_AddStringToObject(object, "kind", "fault");
        add_number(object, "sweep", trigger.sweep);
        add_number(object, "fault_id", f.id);
        cJSON_AddStringToObject(object, "fault_name", f.name);
        cJSON_AddBoolToObject(object, "fault_active", f.active);
        cJSON_AddStringToObject(object, "input_source", source);
        // The operator goes out twice: as a name for the reader and as its number in
        // "threshold_type". decode_fault reads the number and leaves the name alone.
        cJSON_AddStringToObject(object, "condition_operator", condition_operator_name(f.condition_operator));
        add_number(object, "threshold_type", f.condition_operator);
        add_float(object, "threshold_min", f.threshold_min);
        add_float(object, "threshold_max", f.threshold_max);
        add_float(object, "hysteresis", f.hysteresis);
        add_number(object, "delay_ms", f.delay_ms);
        break;
    }
    case CaptureTriggerKind::input:
        cJSON_AddStringToObject(object, "kind", "input");
        add_number(object, "sweep", trigger.sweep);
        add_number(object, "input_id", trigger.input.id);
        cJSON_AddStringToObject(object, "input_name", trigger.input.name);
        cJSON_AddBoolToObject(object, "state", trigger.input.state != 0);
        // "edge" follows from "state" and is there for the reader of the message; decode_trigger
        // takes the state and ignores the edge.
        cJSON_AddStringToObject(object, "edge", trigger.input.state ? "rising" : "falling");
        break;
    case CaptureTriggerKind::request:
        cJSON_AddStringToObject(object, "kind", "request");
        add_number(object, "sweep", trigger.sweep);
        cJSON_AddStringToObject(object, "request_id", trigger.request.id);
        break;
    }
    return object;
}

// Writes the calibration into the channel, so that a reader of the capture can turn raw readings
// into measured values without the board's settings. The caller owns the object until it is added
// to the channel.
cJSON *calibration_object(const Calibration &cal) {
    cJSON *object = cJSON_CreateObject();
    if (!object) return nullptr;
    // A code without a name is written as "unknown" rather than refused. Nothing is lost by it,
    // because decode_calibration goes by "curve_code".
    const char *name = calib_curve_name(cal.curve_type);
    cJSON_AddStringToObject(object, "curve_type", name ? name : "unknown");
    add_number(object, "curve_code", cal.curve_type);
    cJSON *coefficients = cJSON_AddObjectToObject(object, "coefficients");
    if (coefficients) {
        add_float(coefficients, "a", cal.a);
        add_float(coefficients, "b", cal.b);
        add_float(coefficients, "c", cal.c);
    }
    add_float(object, "zero_clamp_threshold", cal.zero_clamp_threshold);
    cJSON *points = cJSON_AddArrayToObject(object, "points");
    for (const CalibrationPoint &p : cal.points) {
        cJSON *point = cJSON_CreateObject();
        if (!point || !points) {
            cJSON_Delete(point);
            continue;
        }
        add_float(point, "rawValue", p.raw);
        add_float(point, "measuredValue", p.measured);
        cJSON_AddItemToArray(points, point);
    }
    return object;
}

// Whether the record can be written: counts within their bounds, ids in order and on the
// board, every array present, trigger sweeps within the sweeps.
bool encodable(const Capture &c) {
    // A capture without sweeps cannot be written, and the upper bound is the one decode_header
    // applies, so a message this encoder writes is not refused for its sweep count.
    if (c.sweep_count == 0 || c.sweep_count > kCaptureMaxSweeps || !c.sweep_time_us) return false;
    if (c.trigger_count == 0 || c.trigger_count > kCaptureMaxTriggers) return false;
    if (c.channel_count > 16 || c.input_count > 4) return false;
    for (uint32_t i = 0; i < c.trigger_count; i++)
        if (c.triggers[i].sweep >= c.sweep_count) return false;
    // Ids must rise strictly, which rules out a wrong order and a duplicate with one comparison:
    // 0, 3, 7 passes, while 0, 3, 3 fails at the third. decode_header demands the same.
    for (uint32_t i = 0; i < c.channel_count; i++) {
        if (!c.channels[i].raw || c.channels[i].id > 15) return false;
        if (i > 0 && c.channels[i].id <= c.channels[i - 1].id) return false;
    }
    for (uint32_t i = 0; i < c.input_count; i++) {
        if (!c.inputs[i].state || c.inputs[i].id > 3) return false;
        if (i > 0 && c.inputs[i].id <= c.inputs[i - 1].id) return false;
    }
    return true;
}

// Builds the tree; the packed texts it refers to are kept in `packed`.
cJSON *capture_tree(const Capture &c, PackedTexts &packed) {
    // The owning pointer frees the part built so far on each early return below. The packed texts
    // are not freed with it, since the tree holds them as references.
    CjsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON *object = root.get();
    cJSON_AddStringToObject(object, "message_type", kCaptureMessageType);
    cJSON_AddStringToObject(object, "system_type", "generic_board");
    add_number(object, "format", kCaptureFormat);
    cJSON_AddStringToObject(object, "capture_id", c.id);
    cJSON_AddStringToObject(object, "board", c.board);
    // JSON numbers pass through a double here, which holds whole numbers exactly up to 2^53, about
    // 9.007e15. decode_header accepts -9e15 to 9e15, just inside that range.
    add_number(object, "timestamp", static_cast<double>(c.timestamp));
    add_number(object, "trigger_time_us", static_cast<double>(c.trigger_time_us));
    add_number(object, "pre_ms", c.pre_ms);
    add_number(object, "post_ms", c.post_ms);
    cJSON_AddBoolToObject(object, "complete", c.complete);
    add_number(object, "sweep_count", c.sweep_count);
    if (!add_packed(object, "sweep_times_us", c.sweep_time_us, c.sweep_count, packed)) return nullptr;

    cJSON *triggers = cJSON_AddArrayToObject(object, "triggers");
    if (!triggers) return nullptr;
    for (uint32_t i = 0; i < c.trigger_count; i++) {
        cJSON *trigger = trigger_object(c.triggers[i]);
        if (!trigger) return nullptr;
        cJSON_AddItemToArray(triggers, trigger);
    }
    add_number(object, "triggers_dropped", c.triggers_dropped);

    cJSON *channels = cJSON_AddArrayToObject(object, "channels");
    if (!channels) return nullptr;
    for (uint32_t i = 0; i < c.channel_count; i++) {
        const CaptureChannel &ch = c.channels[i];
        cJSON *channel = cJSON_CreateObject();
        if (!channel) return nullptr;
        // The channel is attached while still empty, so that the root owns it: a failure further
        // down then needs no clean-up of its own. The inputs below are built the same way.
        cJSON_AddItemToArray(channels, channel);
        add_number(channel, "id", ch.id);
        cJSON_AddStringToObject(channel, "name", ch.name);
        cJSON_AddStringToObject(channel, "units", ch.units);
        add_number(channel, "avg_samples", ch.avg_samples);
        cJSON *cal = calibration_object(ch.calibration);
        if (!cal) return nullptr;
        cJSON_AddItemToObject(channel, "calibration", cal);
        // The array has one item a sweep and its length is not written anywhere else, so the
        // decoder takes it from "sweep_count". The sweep times and the input states follow the
        // same rule.
        if (!add_packed(channel, "raw", ch.raw, c.sweep_count, packed)) return nullptr;
    }

    cJSON *inputs = cJSON_AddArrayToObject(object, "inputs");
    if (!inputs) return nullptr;
    for (uint32_t i = 0; i < c.input_count; i++) {
        const CaptureInput &in = c.inputs[i];
        cJSON *input = cJSON_CreateObject();
        if (!input) return nullptr;
        cJSON_AddItemToArray(inputs, input);
        add_number(input, "id", in.id);
        cJSON_AddStringToObject(input, "name", in.name);
        cJSON_AddBoolToObject(input, "invert_logic", in.invert_logic != 0);
        if (!add_packed(input, "states", in.state, c.sweep_count, packed)) return nullptr;
    }
    // Ownership passes to the caller, who must delete the tree and keep `packed` alive for as long
    // as the tree is printed.
    return root.release();
}

// ---- decoding ---------------------------------------------------------------------------

// Why a body is refused, written once into the caller's buffer.
struct Refusal {
    char *text;
    size_t size;
    bool set = false;
    // The first reason given is kept and later ones are ignored, so the innermost cause is what
    // the caller sees. It returns -1 each time, which lets a decoder write "return
    // refusal.fail(...)". The text is cut to the buffer, and without a buffer just the result
    // remains. In the format attribute the arguments count from 2 because the object itself is the
    // first.
    int fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (!set && text && size > 0) {
            va_list args;
            va_start(args, format);
            vsnprintf(text, size, format, args);
            va_end(args);
        }
        set = true;
        return -1;
    }
};

// A member that must be a finite number; false when missing or of another kind.
bool get_number(const cJSON *object, const char *key, double *value) {
    // cJSON_GetObjectItem gives a null pointer for a missing member and the cJSON_Is... tests are
    // false for it, so missing and wrong kind need no separate checks. It ignores the case of the
    // key. The finite test is for a number too large for a double, such as 1e999, which is parsed
    // as an infinity.
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
    *value = item->valuedouble;
    return true;
}

// A whole number from min to max.
bool get_whole(const cJSON *object, const char *key, double min, double max, double *value) {
    double v;
    // The range is tested on the double, before a caller narrows it: converting an out-of-range
    // double to an integer type is undefined behaviour. 2.5 fails the trunc comparison. `value` is
    // left untouched on failure.
    if (!get_number(object, key, &v) || v != std::trunc(v) || v < min || v > max) return false;
    *value = v;
    return true;
}

// A uint32_t fits a double exactly, so the limits 0 and `max` are compared without rounding, even
// for 4294967295.
bool get_u32(const cJSON *object, const char *key, uint32_t max, uint32_t *value) {
    double v;
    if (!get_whole(object, key, 0, max, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool get_float(const cJSON *object, const char *key, float *value) {
    const cJSON *item = cJSON_GetObjectItem(object, key);
    // null stands for NaN or an infinity, as cJSON writes them.
    if (cJSON_IsNull(item)) {
        *value = NAN;
        return true;
    }
    if (!cJSON_IsNumber(item)) return false;
    *value = static_cast<float>(item->valuedouble);
    return true;
}

bool get_bool(const cJSON *object, const char *key, bool *value) {
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsBool(item)) return false;
    *value = cJSON_IsTrue(item);
    return true;
}

// A text member, cut to the field.
bool get_text(const cJSON *object, const char *key, char *out, size_t size) {
    // A missing member and one that is not a text both give a null pointer here. An empty text is
    // accepted; a caller that needs content checks for it, as decode_header does for the capture's
    // id.
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(object, key));
    if (!text) return false;
    text_copy(out, size, text);
    return true;
}

// Unpacks the base64 member `key` into n items of T, each within min..max.
template <typename T>
int get_packed(const cJSON *object, const char *key, uint32_t n, T *items, long min, long max, Refusal &refusal) {
    const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(object, key));
    if (!text) return refusal.fail("\"%s\" missing or not a text", key);
    const size_t length = strlen(text);
    // The size comes from the item count in the header, not from the text, and the text must match
    // it. Three int16_t readings make 6 bytes, hence 8 characters of base64; a text of 12
    // characters is refused before anything is allocated for it.
    const size_t expected = static_cast<size_t>(n) * sizeof(T);
    // The text of `expected` bytes decodes to at most 2 bytes more than that.
    if (base64_decoded_max(length) < expected || base64_decoded_max(length) > expected + 2)
        return refusal.fail("\"%s\" does not hold %u items", key, n);
    // The check above keeps this within 3 bytes of what the items need, however long the text in
    // the message is.
    auto *bytes = static_cast<uint8_t *>(malloc(base64_decoded_max(length) + 1));
    if (!bytes) return refusal.fail("out of memory");
    size_t got = 0;
    const bool ok = base64_decode(text, length, bytes, &got);
    // Unpacking waits for the exact byte count. The length check allows for padding and so lets
    // through texts that decode to a byte or two more or less than expected, and with too few
    // bytes unpack_le would read past what was decoded.
    if (ok && got == expected) unpack_le(bytes, n, items);
    free(bytes);
    if (!ok) return refusal.fail("\"%s\" is not base64", key);
    if (got != expected) return refusal.fail("\"%s\" does not hold %u items", key, n);
    // The items are already in the caller's array when this check fails, so after a refusal the
    // array must be discarded; capture_decode releases the whole record.
    for (uint32_t i = 0; i < n; i++)
        if (items[i] < min || items[i] > max)
            return refusal.fail("\"%s\" item %u out of range: %ld", key, i, static_cast<long>(items[i]));
    return 0;
}

// Fills `f` member by member and stops at the first one that is missing or wrong, leaving the
// earlier ones set. capture_decode clears the record after a refusal, so a half-filled trigger
// does not reach its caller.
int decode_fault(const cJSON *object, CaptureFaultTrigger &f, Refusal &refusal) {
    double id;
    if (!get_whole(object, "fault_id", 0, 65535, &id)) return refusal.fail("fault trigger without a valid \"fault_id\"");
    f.id = static_cast<uint16_t>(id);
    if (!get_text(object, "fault_name", f.name, sizeof f.name)) return refusal.fail("fault trigger without \"fault_name\"");
    if (!get_bool(object, "fault_active", &f.active)) return refusal.fail("fault trigger without \"fault_active\"");
    char source[24];
    if (!get_text(object, "input_source", source, sizeof source)) return refusal.fail("fault trigger without \"input_source\"");
    uint8_t number = 0;
    ConditionSourceKind kind = condition_source_decode(source, &number);
    if (kind == ConditionSourceKind::none) return refusal.fail("fault trigger with an invalid \"input_source\"");
    // After `none` is ruled out above, a source that is not an ADC channel is taken as a pin.
    f.is_adc_source = kind == ConditionSourceKind::adc;
    f.channel_or_pin = number;
    // Any 32-bit number is accepted, known operator or not. The "condition_operator" text is not
    // compared with it.
    if (!get_u32(object, "threshold_type", UINT32_MAX, &f.condition_operator))
        return refusal.fail("fault trigger without a valid \"threshold_type\"");
    if (!get_float(object, "threshold_min", &f.threshold_min) || !get_float(object, "threshold_max", &f.threshold_max) ||
        !get_float(object, "hysteresis", &f.hysteresis))
        return refusal.fail("fault trigger without its thresholds");
    if (!get_u32(object, "delay_ms", UINT32_MAX, &f.delay_ms)) return refusal.fail("fault trigger without a valid \"delay_ms\"");
    return 0;
}

// Needs a sweep_count of at least 1: the highest sweep allowed is sweep_count - 1, which for 0
// would wrap round to 4294967295 and let every sweep through. decode_header checks the count
// before it comes here.
int decode_trigger(const cJSON *object, uint32_t sweep_count, CaptureTrigger &t, Refusal &refusal) {
    if (!cJSON_IsObject(object)) return refusal.fail("a trigger is not an object");
    const char *kind = cJSON_GetStringValue(cJSON_GetObjectItem(object, "kind"));
    if (!kind) return refusal.fail("a trigger without \"kind\"");
    if (!get_u32(object, "sweep", sweep_count - 1, &t.sweep)) return refusal.fail("a trigger's \"sweep\" is not one of the sweeps");
    if (strcmp(kind, "fault") == 0) {
        t.kind = CaptureTriggerKind::fault;
        return decode_fault(object, t.fault, refusal);
    }
    if (strcmp(kind, "input") == 0) {
        t.kind = CaptureTriggerKind::input;
        double id;
        bool state;
        if (!get_whole(object, "input_id", 0, 3, &id)) return refusal.fail("input trigger without a valid \"input_id\"");
        if (!get_text(object, "input_name", t.input.name, sizeof t.input.name)) return refusal.fail("input trigger without \"input_name\"");
        if (!get_bool(object, "state", &state)) return refusal.fail("input trigger without \"state\"");
        t.input.id = static_cast<uint8_t>(id);
        t.input.state = state ? 1 : 0;
        return 0;
    }
    if (strcmp(kind, "request") == 0) {
        t.kind = CaptureTriggerKind::request;
        if (!get_text(object, "request_id", t.request.id, sizeof t.request.id)) return refusal.fail("request trigger without \"request_id\"");
        return 0;
    }
    // The kind comes from the message and may be of any length; the precision keeps at most 32
    // characters of it in the reason.
    return refusal.fail("unknown trigger kind \"%.32s\"", kind);
}

// Takes the curve from "curve_code" and does not look at the name in "curve_type". A code this
// program does not know is accepted as long as it fits an int32_t.
int decode_calibration(const cJSON *object, Calibration &cal, Refusal &refusal) {
    if (!cJSON_IsObject(object)) return refusal.fail("a channel without \"calibration\"");
    double code;
    if (!get_whole(object, "curve_code", INT32_MIN, INT32_MAX, &code)) return refusal.fail("a calibration without a valid \"curve_code\"");
    cal.curve_type = static_cast<int32_t>(code);
    const cJSON *coefficients = cJSON_GetObjectItem(object, "coefficients");
    if (!cJSON_IsObject(coefficients) || !get_float(coefficients, "a", &cal.a) || !get_float(coefficients, "b", &cal.b) ||
        !get_float(coefficients, "c", &cal.c))
        return refusal.fail("a calibration without its \"coefficients\"");
    if (!get_float(object, "zero_clamp_threshold", &cal.zero_clamp_threshold))
        return refusal.fail("a calibration without \"zero_clamp_threshold\"");
    const cJSON *points = cJSON_GetObjectItem(object, "points");
    // Exactly two points, because the loop below fills cal.points[0] and cal.points[1]. With one
    // point the second would be missing, and a third would have no place.
    if (!cJSON_IsArray(points) || cJSON_GetArraySize(points) != 2) return refusal.fail("a calibration without two \"points\"");
    for (int i = 0; i < 2; i++) {
        const cJSON *point = cJSON_GetArrayItem(points, i);
        if (!cJSON_IsObject(point) || !get_float(point, "rawValue", &cal.points[i].raw) ||
            !get_float(point, "measuredValue", &cal.points[i].measured))
            return refusal.fail("a calibration point without \"rawValue\" and \"measuredValue\"");
    }
    return 0;
}

// The header members, the triggers and the channel and input configurations; the packed
// arrays are read afterwards, once the counts are known.
int decode_header(const cJSON *root, Capture &c, Refusal &refusal) {
    const char *type = cJSON_GetStringValue(cJSON_GetObjectItem(root, "message_type"));
    if (!type || strcmp(type, kCaptureMessageType) != 0) return refusal.fail("not a capture message");
    double format;
    if (!get_number(root, "format", &format)) return refusal.fail("\"format\" missing");
    if (format != kCaptureFormat) return refusal.fail("unsupported format %g", format);
    // An empty id is refused as well as a missing one.
    if (!get_text(root, "capture_id", c.id, sizeof c.id) || c.id[0] == '\0') return refusal.fail("\"capture_id\" missing");
    if (!get_text(root, "board", c.board, sizeof c.board)) return refusal.fail("\"board\" missing");
    double number;
    if (!get_whole(root, "timestamp", -9e15, 9e15, &number)) return refusal.fail("\"timestamp\" missing");
    c.timestamp = static_cast<int64_t>(number);
    if (!get_whole(root, "trigger_time_us", -9e15, 9e15, &number)) return refusal.fail("\"trigger_time_us\" missing");
    c.trigger_time_us = static_cast<int64_t>(number);
    if (!get_u32(root, "pre_ms", UINT32_MAX, &c.pre_ms) || !get_u32(root, "post_ms", UINT32_MAX, &c.post_ms))
        return refusal.fail("\"pre_ms\" or \"post_ms\" missing");
    if (!get_bool(root, "complete", &c.complete)) return refusal.fail("\"complete\" missing");
    // This must come before the triggers, since each trigger's sweep is checked against it. It
    // also limits what capture_allocate is later asked for.
    if (!get_u32(root, "sweep_count", kCaptureMaxSweeps, &c.sweep_count) || c.sweep_count == 0)
        return refusal.fail("\"sweep_count\" missing or not 1-%u", kCaptureMaxSweeps);

    const cJSON *triggers = cJSON_GetObjectItem(root, "triggers");
    // Something that is not an array counts as 0 triggers and is refused by the next test,
    // together with an empty array. The upper bound keeps the index into c.triggers within its
    // places.
    int trigger_count = cJSON_IsArray(triggers) ? cJSON_GetArraySize(triggers) : 0;
    if (trigger_count < 1 || trigger_count > static_cast<int>(kCaptureMaxTriggers))
        return refusal.fail("\"triggers\" missing or not 1-%u triggers", kCaptureMaxTriggers);
    c.trigger_count = static_cast<uint32_t>(trigger_count);
    for (int i = 0; i < trigger_count; i++)
        if (decode_trigger(cJSON_GetArrayItem(triggers, i), c.sweep_count, c.triggers[i], refusal) != 0) return -1;
    if (!get_u32(root, "triggers_dropped", UINT32_MAX, &c.triggers_dropped)) return refusal.fail("\"triggers_dropped\" missing");

    const cJSON *channels = cJSON_GetObjectItem(root, "channels");
    const cJSON *inputs = cJSON_GetObjectItem(root, "inputs");
    // Both counts are checked before they are stored, as they index c.channels and c.inputs here
    // and in decode_arrays. Empty arrays are accepted: a capture may have no channels or no
    // inputs.
    if (!cJSON_IsArray(channels) || cJSON_GetArraySize(channels) > 16) return refusal.fail("\"channels\" missing or more than 16");
    if (!cJSON_IsArray(inputs) || cJSON_GetArraySize(inputs) > 4) return refusal.fail("\"inputs\" missing or more than 4");
    c.channel_count = static_cast<uint32_t>(cJSON_GetArraySize(channels));
    c.input_count = static_cast<uint32_t>(cJSON_GetArraySize(inputs));
    for (uint32_t i = 0; i < c.channel_count; i++) {
        const cJSON *channel = cJSON_GetArrayItem(channels, static_cast<int>(i));
        CaptureChannel &ch = c.channels[i];
        double id, window;
        if (!cJSON_IsObject(channel) || !get_whole(channel, "id", 0, 15, &id)) return refusal.fail("a channel without a valid \"id\"");
        ch.id = static_cast<uint8_t>(id);
        // Compared with the previous id alone, which is enough because the ids before it are
        // already known to rise. For 2, 5, 5 the third channel is refused.
        if (i > 0 && ch.id <= c.channels[i - 1].id) return refusal.fail("channel %u out of order or given twice", ch.id);
        if (!get_text(channel, "name", ch.name, sizeof ch.name) || !get_text(channel, "units", ch.units, sizeof ch.units))
            return refusal.fail("channel %u without \"name\" or \"units\"", ch.id);
        if (!get_whole(channel, "avg_samples", 0, 65535, &window)) return refusal.fail("channel %u without a valid \"avg_samples\"", ch.id);
        ch.avg_samples = static_cast<uint16_t>(window);
        if (decode_calibration(cJSON_GetObjectItem(channel, "calibration"), ch.calibration, refusal) != 0) return -1;
    }
    for (uint32_t i = 0; i < c.input_count; i++) {
        const cJSON *input = cJSON_GetArrayItem(inputs, static_cast<int>(i));
        CaptureInput &in = c.inputs[i];
        double id;
        bool invert;
        if (!cJSON_IsObject(input) || !get_whole(input, "id", 0, 3, &id)) return refusal.fail("an input without a valid \"id\"");
        in.id = static_cast<uint8_t>(id);
        if (i > 0 && in.id <= c.inputs[i - 1].id) return refusal.fail("input %u out of order or given twice", in.id);
        if (!get_text(input, "name", in.name, sizeof in.name) || !get_bool(input, "invert_logic", &invert))
            return refusal.fail("input %u without \"name\" or \"invert_logic\"", in.id);
        in.invert_logic = invert ? 1 : 0;
    }
    return 0;
}

// The packed arrays, into the record's allocated arrays.
int decode_arrays(const cJSON *root, Capture &c, Refusal &refusal) {
    // The limits are those of the type, so this call checks the text and its length; what matters
    // about the times is checked just below.
    if (get_packed(root, "sweep_times_us", c.sweep_count, c.sweep_time_us, 0, UINT32_MAX, refusal) != 0) return -1;
    // Times count from the first sweep, so the first item is 0. Later ones may repeat but not
    // fall: 0, 250, 250, 500 passes, while 0, 250, 249 is refused at sweep 2.
    if (c.sweep_time_us[0] != 0) return refusal.fail("\"sweep_times_us\" does not begin at 0");
    for (uint32_t i = 1; i < c.sweep_count; i++)
        if (c.sweep_time_us[i] < c.sweep_time_us[i - 1]) return refusal.fail("\"sweep_times_us\" goes back at sweep %u", i);
    const cJSON *channels = cJSON_GetObjectItem(root, "channels");
    // Readings run from 0 to 1023, and -1 marks a sweep without one, which capture_channel_values
    // passes over. The elements are looked up again by position, which matches c.channels because
    // decode_header filled it in that order.
    for (uint32_t i = 0; i < c.channel_count; i++)
        if (get_packed(cJSON_GetArrayItem(channels, static_cast<int>(i)), "raw", c.sweep_count, c.channels[i].raw, -1, 1023,
                       refusal) != 0)
            return -1;
    const cJSON *inputs = cJSON_GetObjectItem(root, "inputs");
    for (uint32_t i = 0; i < c.input_count; i++)
        if (get_packed(cJSON_GetArrayItem(inputs, static_cast<int>(i)), "states", c.sweep_count, c.inputs[i].state, -1, 1,
                       refusal) != 0)
            return -1;
    return 0;
}

}  // namespace

// Allocates one array for the sweep times and one for each channel and input in use, so
// channel_count and input_count must be set beforehand. The arrays start at zero and belong to the
// record until capture_release. On failure it holds no arrays and its sweep_count is unchanged.
bool capture_allocate(Capture *capture, uint32_t sweep_count) {
    if (!capture || sweep_count == 0 || sweep_count > kCaptureMaxSweeps || capture->channel_count > 16 ||
        capture->input_count > 4)
        return false;
    // All pointers are cleared first, also those beyond the counts, so that capture_release after
    // a partial failure frees just what was allocated here. Arrays the record still held would be
    // lost, so release them before calling this.
    capture->sweep_time_us = nullptr;
    for (CaptureChannel &ch : capture->channels) ch.raw = nullptr;
    for (CaptureInput &in : capture->inputs) in.state = nullptr;
    bool ok = (capture->sweep_time_us = static_cast<uint32_t *>(calloc(sweep_count, sizeof(uint32_t)))) != nullptr;
    // `ok` ends both loops at the first failed allocation; the arrays not reached stay null.
    for (uint32_t i = 0; ok && i < capture->channel_count; i++)
        ok = (capture->channels[i].raw = static_cast<int16_t *>(calloc(sweep_count, sizeof(int16_t)))) != nullptr;
    for (uint32_t i = 0; ok && i < capture->input_count; i++)
        ok = (capture->inputs[i].state = static_cast<int8_t *>(calloc(sweep_count, sizeof(int8_t)))) != nullptr;
    if (!ok) {
        capture_release(capture);
        return false;
    }
    capture->sweep_count = sweep_count;
    return true;
}

// Goes through all channel and input places whatever the counts say, as free ignores a null
// pointer. The pointers are cleared, so a second call does nothing. The counts and the other
// members stay as they were.
void capture_release(Capture *capture) {
    if (!capture) return;
    free(capture->sweep_time_us);
    capture->sweep_time_us = nullptr;
    for (CaptureChannel &ch : capture->channels) {
        free(ch.raw);
        ch.raw = nullptr;
    }
    for (CaptureInput &in : capture->inputs) {
        free(in.state);
        in.state = nullptr;
    }
}

// Checks the record, builds the tree and prints it in one piece. The text belongs to the caller
// and is released with free; `length` leaves out the terminating null character and is not set
// when nullptr is returned.
char *capture_encode(const Capture *capture, size_t *length) {
    if (!capture || !length || !encodable(*capture)) return nullptr;
    // Declared before `root` on purpose: locals are destroyed in reverse order, so the tree goes
    // first and the texts it refers to after it.
    PackedTexts packed;
    CjsonPtr root(capture_tree(*capture, packed));
    if (!root) return nullptr;
    // The packed texts, with their quotes, and room for everything else: about 700 bytes
    // a trigger, 500 a channel or input and 1 kB for the rest, which escapes in names can
    // at most multiply by six. cJSON asks for 5 bytes more than it writes.
    size_t others = 1024 + 700 * capture->trigger_count + 500 * (capture->channel_count + capture->input_count);
    // For 1 trigger, 2 channels and 1 input, `others` is 1024 + 700 + 1500 = 3224 and packed.count
    // is 4, which makes 8 + 19344 + 5 = 19357 bytes on top of the packed texts. Base64 has no
    // characters that JSON escapes, so those count once, plus two quotes each.
    size_t size = packed.bytes + 2 * static_cast<size_t>(packed.count) + 6 * others + 5;
    auto *text = static_cast<char *>(malloc(size));
    if (!text) return nullptr;
    // When the text does not fit, cJSON reports failure and the capture is not encoded, so a
    // cut-off message is not returned. Members added to the message must therefore be covered by
    // the estimate above.
    if (!cJSON_PrintPreallocated(root.get(), text, static_cast<int>(size), false)) {
        free(text);
        return nullptr;
    }
    *length = strlen(text);
    // Give the unused room back (a large block shrinks in place).
    if (char *shrunk = static_cast<char *>(realloc(text, *length + 1))) text = shrunk;
    return text;
}

// Works in three steps: the header with its counts, the allocation those counts call for, then the
// packed arrays. 0 on success, and the caller then owns the arrays and gives them back with
// capture_release; -1 with a reason in `error` otherwise, and the record is empty. Arrays `out`
// held from earlier use are not released here.
int capture_decode(const char *body, size_t length, Capture *out, char *error, size_t error_size) {
    Refusal refusal{error, error_size};
    if (error && error_size > 0) error[0] = '\0';
    if (!out) return refusal.fail("no record");
    *out = Capture{};
    if (!body) return refusal.fail("no body");
    CjsonPtr root(cJSON_ParseWithLength(body, length));
    if (!root || !cJSON_IsObject(root.get())) return refusal.fail("not a JSON object");
    // No arrays exist yet at this point, so clearing the record is enough.
    if (decode_header(root.get(), *out, refusal) != 0) {
        *out = Capture{};
        return -1;
    }
    // The header has already checked the counts against the same bounds, so a failure here means
    // that memory ran out.
    if (!capture_allocate(out, out->sweep_count)) {
        *out = Capture{};
        return refusal.fail("out of memory");
    }
    if (decode_arrays(root.get(), *out, refusal) != 0) {
        // The arrays are released before the record is cleared, as clearing it first would lose
        // the pointers to them.
        capture_release(out);
        *out = Capture{};
        return -1;
    }
    return 0;
}

// Recomputes for each sweep the mean of the last avg_samples readings and its calibrated value.
// With a window of 3, the readings 10, 20, -1, 30, 40 give the means 10, 15, 15, 20, 30. Sweeps
// before the first reading give NaN. Either output may be null; otherwise it needs room for
// sweep_count items.
void capture_channel_values(const CaptureChannel &channel, uint32_t sweep_count, float *raw_value, float *value) {
    const uint32_t window = channel.avg_samples;
    // At least one item is allocated, so that a null pointer means a failed allocation even for a
    // window of 0. After such a failure no reading is taken in and both outputs are NaN
    // throughout.
    auto *held = static_cast<int32_t *>(malloc((window ? window : 1) * sizeof(int32_t)));
    uint32_t head = 0, count = 0;
    // The sum is kept in whole numbers, so adding and removing readings over a long capture builds
    // up no rounding error, as a floating-point sum could.
    int64_t total = 0;
    float mean = NAN, calibrated = NAN;
    for (uint32_t i = 0; i < sweep_count; i++) {
        // A channel without an array is treated like one whose sweeps all lack a reading. Such a
        // sweep changes neither the window nor the mean, so the previous values are repeated for
        // it.
        const int16_t reading = channel.raw ? channel.raw[i] : -1;
        if (reading >= 0 && held) {
            // The ring's push: the oldest reading leaves once the window is full.
            if (window > 0) {
                // `head` is the place of the oldest reading. In a full window the new reading
                // overwrites it and `head` moves on to the next oldest; the old value must leave
                // the total before it is overwritten. Until the window is full, `head` stays 0 and
                // readings fill the places in order.
                if (count == window) {
                    total -= held[head];
                    held[head] = reading;
                    head = (head + 1) % window;
                } else {
                    held[(head + count) % window] = reading;
                    count++;
                }
                total += reading;
            }
            // While the window is filling, the divisor is the number of readings so far, not the
            // window. With a window of 0 nothing is counted, so the mean is 0 for a valid reading
            // and no division by zero takes place.
            mean = static_cast<float>(count ? static_cast<double>(total) / count : 0.0);
            calibrated = calib_apply(channel.calibration, mean);
        }
        if (raw_value) raw_value[i] = mean;
        if (value) value[i] = calibrated;
    }
    free(held);
}
