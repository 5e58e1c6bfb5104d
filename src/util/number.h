// Conversions of JSON numbers (doubles) to the fixed-width integers the agent stores.
//
// Message numbers can be anything a double holds, infinities included (cJSON reads 1e999
// as one); a plain cast of a value outside the target range, of an infinity or of NaN is
// undefined behaviour, so these truncate toward zero and saturate at the bounds of the
// target type instead, and give a fixed value for NaN. Pure functions.
#pragma once
#include <cstdint>

// x truncated toward zero to a 32-bit signed integer; values beyond the range (+inf
// included) give INT32_MAX, values below it (-inf included) INT32_MIN, NaN gives 0.
[[nodiscard]] int32_t number_trunc_i32(double x);

// x truncated toward zero to a 32-bit unsigned integer; negative values (-inf included)
// and NaN give 0, values beyond the range (+inf included) UINT32_MAX.
[[nodiscard]] uint32_t number_trunc_u32(double x);

// x truncated toward zero to a 64-bit signed integer; values beyond the range (+inf
// included) give INT64_MAX, values below it (-inf included) INT64_MIN, NaN gives 0.
[[nodiscard]] int64_t number_trunc_i64(double x);

// An index (a channel, input or output number) from a message: x truncated toward zero to
// 32 bits as number_trunc_i32 does, except that an infinity or NaN, which is no number of
// anything, gives -1. -1 is outside every table of the board (the store reduces it to
// 255), so such an index addresses nothing; the saturated bound would not do, as the low
// 8 bits of INT32_MIN are those of channel 0.
[[nodiscard]] int32_t number_index_i32(double x);
