// The fault-condition vocabulary: codes and operators with their names and labels, the
// names of configuration messages and of the database, the source kind and direction of
// a code, and the "adc-N" / "gpio-N" source texts.
#include "fault/fault_condition.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FaultCondition, CodeAndOperatorWords) {
    struct WordCase {
        uint32_t code;
        uint32_t op;            // stored operator of the configuration code
        const char *label;      // condition_label of the configuration code
        const char *op_name;    // condition_operator_name of `code` read as an operator
        const char *op_label;   // condition_operator_label of `code` read as an operator
    };
    const WordCase cases[] = {
        {0, 1, "HIGH", "boolean_false", "LOW"},
        {1, 0, "LOW", "boolean_true", "HIGH"},
        {2, 2, "HIGH", "greater_than", "HIGH"},
        {3, 3, "LOW", "less_than", "LOW"},
        {4, 4, "IN_RANGE", "in_range", "IN_RANGE"},
        {5, 5, "OUT_OF_RANGE", "out_of_range", "OUT_OF_RANGE"},
        {6, 6, "UNKNOWN", "unknown", "UNKNOWN"},
        {0xFFFFFFFFu, 0xFFFFFFFFu, "UNKNOWN", "unknown", "UNKNOWN"},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(condition_code_to_operator(c.code), c.op);
        EXPECT_STREQ(condition_label(c.code), c.label);
        EXPECT_STREQ(condition_operator_name(c.code), c.op_name);
        EXPECT_STREQ(condition_operator_label(c.code), c.op_label);
    }
}

TEST(FaultCondition, ParseConditionOperatorNamesToCodes) {
    struct NameCase {
        const char *name;
        int32_t code;
    };
    const NameCase cases[] = {
        {"boolean_true", 0}, {"boolean_false", 1}, {"greater_than", 2}, {"less_than", 3},
        {"in_range", 4},     {"out_of_range", 5},  {"IN_RANGE", 0},     {"", 0},
        {"in_range ", 0},    {"in", 0},            {"greater", 0},      {nullptr, 0},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(parse_condition_operator(c.name), c.code);
    }
}

TEST(FaultCondition, CodeKindAndDirection) {
    struct CodeCase {
        uint32_t code;
        bool adc;           // watches an ADC channel
        uint8_t direction;  // 1 high or outside, 0 low or inside
    };
    const CodeCase cases[] = {
        {CODE_BOOLEAN_TRUE, false, 1}, {CODE_BOOLEAN_FALSE, false, 0}, {CODE_GREATER_THAN, true, 1},
        {CODE_LESS_THAN, true, 0},     {CODE_IN_RANGE, true, 0},       {CODE_OUT_OF_RANGE, true, 1},
        {6, false, 1},                 {0xFFFFFFFFu, false, 1},
    };
    for (const CodeCase &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(condition_code_is_adc(c.code), c.adc);
        EXPECT_EQ(condition_code_direction(c.code), c.direction);
    }
}

TEST(FaultCondition, SourceTexts) {
    struct SourceCase {
        const char *text;
        ConditionSourceKind kind;
        uint8_t number;
        const char *formatted;  // the text the kind and number are published as; nullptr: none
    };
    const SourceCase cases[] = {
        {"adc-2", ConditionSourceKind::adc, 2, "adc-2"},
        {"gpio-3", ConditionSourceKind::digital, 3, "gpio-3"},
        {"adc-15x", ConditionSourceKind::adc, 15, "adc-15"},       // digits as strtol reads them
        {"adc-", ConditionSourceKind::adc, 0, "adc-0"},            // no digits
        {"adc-258", ConditionSourceKind::adc, 2, "adc-2"},         // low 8 bits
        {"gpio--1", ConditionSourceKind::digital, 255, "gpio-255"},  // -1 kept to its low 8 bits
        {"ADC-2", ConditionSourceKind::none, 0, nullptr},          // the prefix is exact
        {"analog-2", ConditionSourceKind::none, 0, nullptr},
        {"", ConditionSourceKind::none, 0, nullptr},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t number = 99;
        EXPECT_EQ(condition_source_decode(c.text, &number), c.kind);
        EXPECT_EQ(number, c.number);
        if (!c.formatted) continue;
        char text[20];
        condition_source_format(text, sizeof text, c.kind == ConditionSourceKind::adc, number);
        EXPECT_STREQ(text, c.formatted);
    }
    // A short buffer is cut and terminated; size 0 writes nothing.
    char small[4] = {'x', 'x', 'x', 'x'};
    condition_source_format(small, sizeof small, false, 200);
    EXPECT_STREQ(small, "gpi");
    char untouched = 'u';
    condition_source_format(&untouched, 0, true, 1);
    EXPECT_EQ(untouched, 'u');
}

TEST(FaultCondition, DatabaseOperatorNames) {
    struct NameCase {
        const char *name;
        bool known;
        uint32_t adc_code;      // on an "adc-N" source
        uint32_t digital_code;  // on a "gpio-N" or unrecognised source
    };
    const NameCase cases[] = {
        {"greater_than", true, CODE_GREATER_THAN, CODE_BOOLEAN_TRUE},
        {"less_than", true, CODE_LESS_THAN, CODE_BOOLEAN_FALSE},
        {"in_range", true, CODE_IN_RANGE, CODE_IN_RANGE},
        {"out_of_range", true, CODE_OUT_OF_RANGE, CODE_OUT_OF_RANGE},
        {"boolean_true", true, CODE_BOOLEAN_TRUE, CODE_BOOLEAN_TRUE},
        {"boolean_false", true, CODE_BOOLEAN_FALSE, CODE_BOOLEAN_FALSE},
        {"Greater_Than", false, CODE_GREATER_THAN, CODE_BOOLEAN_TRUE},  // names are exact
        {"", false, CODE_GREATER_THAN, CODE_BOOLEAN_TRUE},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t code = 99;
        EXPECT_EQ(condition_code_from_database(c.name, ConditionSourceKind::adc, &code), c.known);
        EXPECT_EQ(code, c.adc_code);
        code = 99;
        EXPECT_EQ(condition_code_from_database(c.name, ConditionSourceKind::digital, &code), c.known);
        EXPECT_EQ(code, c.digital_code);
        code = 99;
        EXPECT_EQ(condition_code_from_database(c.name, ConditionSourceKind::none, &code), c.known);
        EXPECT_EQ(code, c.digital_code);
    }
}

}  // namespace
