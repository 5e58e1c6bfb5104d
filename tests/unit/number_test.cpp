// The conversions of message numbers to fixed-width integers: truncation toward zero,
// saturation at the bounds, and a fixed result for infinities and NaN (cJSON reads 1e999
// as an infinity), so no conversion of a message number is undefined.
#include "util/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Number, TruncatesSaturatesAndDefinesEveryDouble) {
    const struct {
        double x;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        int32_t index;
    } cases[] = {
        {0.0, 0, 0, 0, 0},
        {3.9, 3, 3, 3, 3},
        {-0.5, 0, 0, 0, 0},
        {-3.9, -3, 0, -3, -3},
        {2147483647.5, INT32_MAX, 2147483647u, 2147483647, INT32_MAX},
        {-2147483648.5, INT32_MIN, 0, -2147483648, INT32_MIN},
        {4294967296.0, INT32_MAX, UINT32_MAX, 4294967296, INT32_MAX},
        {1e300, INT32_MAX, UINT32_MAX, INT64_MAX, INT32_MAX},
        {-1e300, INT32_MIN, 0, INT64_MIN, INT32_MIN},
        {kInf, INT32_MAX, UINT32_MAX, INT64_MAX, -1},
        {-kInf, INT32_MIN, 0, INT64_MIN, -1},
        {kNan, 0, 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(number_trunc_i32(c.x), c.i32);
        EXPECT_EQ(number_trunc_u32(c.x), c.u32);
        EXPECT_EQ(number_trunc_i64(c.x), c.i64);
        EXPECT_EQ(number_index_i32(c.x), c.index);
    }
    // The last doubles inside 64 bits keep their value.
    EXPECT_EQ(number_trunc_i64(9223372036854774784.0), INT64_C(9223372036854774784));
    EXPECT_EQ(number_trunc_i64(-9223372036854775808.0), INT64_MIN);
}

}  // namespace
