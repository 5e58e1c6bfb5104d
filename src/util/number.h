// Conversions of JSON numbers (doubles) to the fixed-width integers the agent stores.
//
// Message numbers can be anything a double holds; a plain cast of a value outside the
// target range is undefined behaviour, so these truncate toward zero and saturate at the
// bounds of the target type instead. Pure functions.
#pragma once
#include <cstdint>

// x truncated toward zero to a 32-bit signed integer; values beyond the range give
// INT32_MIN or INT32_MAX, NaN gives 0.
int32_t number_trunc_i32(double x);

// x truncated toward zero to a 32-bit unsigned integer; negative values and NaN give 0,
// values beyond the range UINT32_MAX.
uint32_t number_trunc_u32(double x);
