// Saturating truncation of JSON numbers to fixed-width integers, shared by the message
// handlers and talvikctl. No state.
#include "util/number.h"

#include <cmath>

int32_t number_trunc_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x <= -2147483648.0) return INT32_MIN;
    if (x >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(x);
}

uint32_t number_trunc_u32(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

int64_t number_trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    // -2^63 and 2^63 are exact doubles; every double strictly between them truncates to a
    // representable value.
    if (x <= -9223372036854775808.0) return INT64_MIN;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<int64_t>(x);
}

int32_t number_index_i32(double x) { return std::isfinite(x) ? number_trunc_i32(x) : -1; }
