// Saturating truncation of JSON numbers to fixed-width integers, shared by the message
// handlers. No state.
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
