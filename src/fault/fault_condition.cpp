// The fault-condition vocabulary (see fault_condition.h): fixed tables indexed by code or
// operator, one comment per entry, and the few decoders around them. No state.
#include "fault/fault_condition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

uint32_t condition_code_to_operator(uint32_t code) {
    static constexpr uint32_t kOperatorOfCode[] = {
        OP_BOOLEAN_TRUE,   // CODE_BOOLEAN_TRUE
        OP_BOOLEAN_FALSE,  // CODE_BOOLEAN_FALSE
        OP_GREATER_THAN,   // CODE_GREATER_THAN
        OP_LESS_THAN,      // CODE_LESS_THAN
        OP_IN_RANGE,       // CODE_IN_RANGE
        OP_OUT_OF_RANGE,   // CODE_OUT_OF_RANGE
    };
    static_assert(std::size(kOperatorOfCode) == kConditionCodeCount, "one operator for every code");
    return code < kConditionCodeCount ? kOperatorOfCode[code] : code;
}

const char *condition_label(uint32_t code) {
    return condition_operator_label(condition_code_to_operator(code));
}

const char *condition_operator_name(uint32_t op) {
    static constexpr const char *kNameOfOperator[] = {
        "boolean_false",  // OP_BOOLEAN_FALSE
        "boolean_true",   // OP_BOOLEAN_TRUE
        "greater_than",   // OP_GREATER_THAN
        "less_than",      // OP_LESS_THAN
        "in_range",       // OP_IN_RANGE
        "out_of_range",   // OP_OUT_OF_RANGE
    };
    static_assert(std::size(kNameOfOperator) == kConditionOperatorCount, "one name for every operator");
    return op < kConditionOperatorCount ? kNameOfOperator[op] : "unknown";
}

const char *condition_operator_label(uint32_t op) {
    static constexpr const char *kLabelOfOperator[] = {
        "LOW",           // OP_BOOLEAN_FALSE
        "HIGH",          // OP_BOOLEAN_TRUE
        "HIGH",          // OP_GREATER_THAN
        "LOW",           // OP_LESS_THAN
        "IN_RANGE",      // OP_IN_RANGE
        "OUT_OF_RANGE",  // OP_OUT_OF_RANGE
    };
    static_assert(std::size(kLabelOfOperator) == kConditionOperatorCount, "one label for every operator");
    return op < kConditionOperatorCount ? kLabelOfOperator[op] : "UNKNOWN";
}

int32_t parse_condition_operator(const char *name) {
    // The first match wins; anything else is boolean_true.
    struct OperatorName {
        const char *name;
        int32_t code;
    };
    static constexpr OperatorName kOperatorNames[] = {
        {"boolean_true", CODE_BOOLEAN_TRUE},    // value equals 1.0
        {"boolean_false", CODE_BOOLEAN_FALSE},  // value equals 0.0
        {"greater_than", CODE_GREATER_THAN},    // above threshold_max
        {"less_than", CODE_LESS_THAN},          // below threshold_min
        {"in_range", CODE_IN_RANGE},            // within [threshold_min, threshold_max]
        {"out_of_range", CODE_OUT_OF_RANGE},    // outside [threshold_min, threshold_max]
    };
    static_assert(std::size(kOperatorNames) == kConditionCodeCount, "one name for every code");
    if (!name) return CODE_BOOLEAN_TRUE;
    for (const OperatorName &entry : kOperatorNames)
        if (strcmp(name, entry.name) == 0) return entry.code;
    return CODE_BOOLEAN_TRUE;
}

bool condition_code_is_adc(uint32_t code) { return code >= CODE_GREATER_THAN && code <= CODE_OUT_OF_RANGE; }

uint8_t condition_code_direction(uint32_t code) {
    return code == CODE_BOOLEAN_FALSE || code == CODE_LESS_THAN || code == CODE_IN_RANGE ? 0 : 1;
}

ConditionSourceKind condition_source_decode(const char *text, uint8_t *number) {
    static constexpr const char kAdc[] = "adc-";
    static constexpr const char kGpio[] = "gpio-";
    *number = 0;
    if (strncmp(text, kAdc, sizeof kAdc - 1) == 0) {
        *number = static_cast<uint8_t>(strtol(text + sizeof kAdc - 1, nullptr, 10) & 0xFF);
        return ConditionSourceKind::adc;
    }
    if (strncmp(text, kGpio, sizeof kGpio - 1) == 0) {
        *number = static_cast<uint8_t>(strtol(text + sizeof kGpio - 1, nullptr, 10) & 0xFF);
        return ConditionSourceKind::digital;
    }
    return ConditionSourceKind::none;
}

void condition_source_format(char *out, size_t size, bool is_adc, uint8_t number) {
    if (size == 0) return;
    snprintf(out, size, is_adc ? "adc-%d" : "gpio-%d", number);
}

bool condition_code_from_database(const char *name, ConditionSourceKind kind, uint32_t *code) {
    // An operator name of the database and the ConditionCode it gives for an ADC source
    // and for a digital (or unrecognised) source.
    struct OperatorEntry {
        const char *name;
        uint32_t adc_code;
        uint32_t digital_code;
    };
    static constexpr OperatorEntry kOperators[] = {
        {"greater_than", CODE_GREATER_THAN, CODE_BOOLEAN_TRUE},    // above max / line high
        {"less_than", CODE_LESS_THAN, CODE_BOOLEAN_FALSE},         // below min / line low
        {"in_range", CODE_IN_RANGE, CODE_IN_RANGE},                // inside [min, max]
        {"out_of_range", CODE_OUT_OF_RANGE, CODE_OUT_OF_RANGE},    // outside [min, max]
        {"boolean_true", CODE_BOOLEAN_TRUE, CODE_BOOLEAN_TRUE},    // value 1.0
        {"boolean_false", CODE_BOOLEAN_FALSE, CODE_BOOLEAN_FALSE}, // value 0.0
    };
    static_assert(std::size(kOperators) == kConditionCodeCount, "one database name for every code");
    const bool adc = kind == ConditionSourceKind::adc;
    for (const OperatorEntry &entry : kOperators) {
        if (strcmp(name, entry.name) == 0) {
            *code = adc ? entry.adc_code : entry.digital_code;
            return true;
        }
    }
    *code = adc ? CODE_GREATER_THAN : CODE_BOOLEAN_TRUE;
    return false;
}
