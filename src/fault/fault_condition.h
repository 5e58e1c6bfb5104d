// The vocabulary of fault conditions, in one place: the code under which configuration
// names a condition (ConditionCode) and the operator a stored fault evaluates
// (ConditionOperator), the conversion between them, their names and labels, the source
// kind and fault direction a code implies, and the "adc-N" / "gpio-N" texts that name a
// condition's source. The database loader, the configuration updates, the fault table and
// operations, the detection thread, the notification and the status report all use it.
//
// Pure functions over fixed tables: no state, no lock, any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// The condition a stored fault evaluates.
enum ConditionOperator : uint32_t {
    OP_BOOLEAN_FALSE = 0,  // v == 0.0
    OP_BOOLEAN_TRUE = 1,   // v == 1.0
    OP_GREATER_THAN = 2,   // v > threshold_max
    OP_LESS_THAN = 3,      // v < threshold_min
    OP_IN_RANGE = 4,       // threshold_min <= v <= threshold_max
    OP_OUT_OF_RANGE = 5,   // v < threshold_min or v > threshold_max
};
// The number of operators (the last one + 1): every table indexed by operator has this
// many entries, which the build checks.
inline constexpr uint32_t kConditionOperatorCount = OP_OUT_OF_RANGE + 1;

// The code under which configuration names a condition (differs in its first two values).
enum ConditionCode : uint32_t {
    CODE_BOOLEAN_TRUE = 0,
    CODE_BOOLEAN_FALSE = 1,
    CODE_GREATER_THAN = 2,
    CODE_LESS_THAN = 3,
    CODE_IN_RANGE = 4,
    CODE_OUT_OF_RANGE = 5,
};
// The number of codes (the last one + 1): every table indexed by code or naming every
// code has this many entries, which the build checks.
inline constexpr uint32_t kConditionCodeCount = CODE_OUT_OF_RANGE + 1;

// ConditionCode -> stored ConditionOperator (table 1, 0, 2, 3, 4, 5); other codes are
// returned unchanged.
[[nodiscard]] uint32_t condition_code_to_operator(uint32_t code);

// Label of a ConditionCode in log lines: "HIGH", "LOW", "IN_RANGE", "OUT_OF_RANGE",
// "UNKNOWN".
[[nodiscard]] const char *condition_label(uint32_t code);

// Name of a stored ConditionOperator: "boolean_false" ... "out_of_range", "unknown".
[[nodiscard]] const char *condition_operator_name(uint32_t op);

// Type label of a stored ConditionOperator: "LOW", "HIGH", "HIGH", "LOW", "IN_RANGE",
// "OUT_OF_RANGE", "UNKNOWN".
[[nodiscard]] const char *condition_operator_label(uint32_t op);

// "boolean_true" 0, "boolean_false" 1, "greater_than" 2, "less_than" 3, "in_range" 4,
// "out_of_range" 5, compared exactly; anything else (and nullptr) gives 0. The names of a
// configuration message.
[[nodiscard]] int32_t parse_condition_operator(const char *name);

// Whether a code watches an ADC channel: codes 2-5; 0, 1 and any other code watch a
// digital input.
[[nodiscard]] bool condition_code_is_adc(uint32_t code);

// The fault_direction a code gives: 0 for the low or inside conditions (boolean_false,
// less_than, in_range), 1 for every other code.
[[nodiscard]] uint8_t condition_code_direction(uint32_t code);

// What kind of source an "input_source" text names.
enum class ConditionSourceKind { none, adc, digital };

// Decodes "adc-N" / "gpio-N": the kind, and in *number N as strtol reads it in base 10
// (no digits give 0), reduced to its low 8 bits. Any other text (the empty one included)
// is kind none with number 0. text must not be null.
[[nodiscard]] ConditionSourceKind condition_source_decode(const char *text, uint8_t *number);

// Writes the "input_source" text of a source, "adc-N" or "gpio-N", into out (at most
// size - 1 characters, NUL-terminated; size 0 writes nothing).
void condition_source_format(char *out, size_t size, bool is_adc, uint8_t number);

// The ConditionCode of an operator name of the configuration database
// (condition_operators.name) for a source of the given kind: the range names keep their
// code, greater_than and less_than on a digital (or unrecognised) source become
// boolean_true and boolean_false (line high / line low). false for an unknown name, with
// *code set to greater_than's code for that kind (the loader warns and goes on with it).
[[nodiscard]] bool condition_code_from_database(const char *name, ConditionSourceKind kind, uint32_t *code);
