/*
 * Checks the calibration curves from the single formulas up to a whole calibration applied to a
 * reading. The float curves are compared bit for bit with the same formula evaluated in the test,
 * so a change of precision or of the order of operations shows up as a failure. The fscale curve
 * works in double and is checked exactly or within a tolerance. The apply cases then cover what is
 * added around the curves: the clamp near zero, the choice by curve code and the pass-through for
 * unknown codes. Curve names are checked in both directions.
 */
#include "signal/calib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals another NaN with the same bits.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

struct CurveCase {
    const char *what;
    float got;
    float want;  // the single-precision formula, evaluated here
};

TEST(Calibration, SinglePrecisionCurvesMatchTheirFormulas) {
    // Input outside a curve's domain gives c instead of infinity or NaN. For exp the limit is an
    // exponent of 88 either way: 88 is computed, 88.5 gives c. Power needs x above 0 and b from
    // -10 to 10, and also watches b times ln x: 1000 to the 10th gives about 69 and is computed,
    // 1e9 to the 10th gives about 207 and returns c. In the log case 1e-30 times 1e-30 is too
    // small for a float and becomes 0.
    const CurveCase cases[] = {
        {"linear 2x-1 at 10", calib_linear(10.0f, 2.0f, -1.0f), 19.0f},
        {"linear 0.1x+0.3 at 517.25", calib_linear(517.25f, 0.1f, 0.3f), 0.1f * 517.25f + 0.3f},
        {"log at 1", calib_logarithmic(1.0f, 1.0f, 1.0f, 3.0f), 1.0f * logf(1.0f) + 3.0f},
        {"log at 100", calib_logarithmic(100.0f, 1.0f, 1.0f, 3.0f), 1.0f * logf(1.0f * 100.0f) + 3.0f},
        {"log 2.5ln(0.3x)-1 at 77", calib_logarithmic(77.0f, 2.5f, 0.3f, -1.0f), 2.5f * logf(0.3f * 77.0f) + -1.0f},
        {"log b 0 gives c", calib_logarithmic(100.0f, 1.0f, 0.0f, 3.0f), 3.0f},
        {"log b -1 gives c", calib_logarithmic(100.0f, 1.0f, -1.0f, 3.0f), 3.0f},
        {"log x 0 gives c", calib_logarithmic(0.0f, 1.0f, 1.0f, 3.0f), 3.0f},
        {"log underflowing product gives c", calib_logarithmic(1e-30f, 1.0f, 1e-30f, 3.0f), 3.0f},
        {"exp at 88 is computed", calib_exponential(88.0f, 1.0f, 1.0f, 5.0f), 1.0f * expf(88.0f) + 5.0f},
        {"exp at -88 is computed", calib_exponential(-88.0f, 1.0f, 1.0f, 5.0f), 1.0f * expf(-88.0f) + 5.0f},
        {"exp at 88.5 gives c", calib_exponential(88.5f, 1.0f, 1.0f, 5.0f), 5.0f},
        {"exp at -89 gives c", calib_exponential(-89.0f, 1.0f, 1.0f, 5.0f), 5.0f},
        {"exp 3e^(0.01x)+2 at 300", calib_exponential(300.0f, 3.0f, 0.01f, 2.0f), 3.0f * expf(0.01f * 300.0f) + 2.0f},
        {"power 2^10", calib_power(2.0f, 1.0f, 10.0f, 0.0f), 1024.0f},
        {"power b 10.5 gives c", calib_power(2.0f, 1.0f, 10.5f, 0.0f), 0.0f},
        {"power b -10.5 gives c", calib_power(2.0f, 1.0f, -10.5f, 7.0f), 7.0f},
        {"power b 0 gives a+c", calib_power(5.0f, 2.0f, 0.0f, 3.0f), 5.0f},
        {"power b 1 gives ax+c", calib_power(5.0f, 2.0f, 1.0f, 3.0f), 13.0f},
        {"power x 0 gives c", calib_power(0.0f, 1.0f, 2.0f, 4.0f), 4.0f},
        {"power x -1 gives c", calib_power(-1.0f, 1.0f, 2.0f, 4.0f), 4.0f},
        {"power x 1 gives a+c", calib_power(1.0f, 2.0f, 7.0f, 3.0f), 2.0f * powf(1.0f, 7.0f) + 3.0f},
        {"power 1.5x^0.5+0.25 at 300", calib_power(300.0f, 1.5f, 0.5f, 0.25f), 1.5f * powf(300.0f, 0.5f) + 0.25f},
        {"power overflow guard", calib_power(1000.0f, 1.0f, 10.0f, 9.0f), 1.0f * powf(1000.0f, 10.0f) + 9.0f},
        {"power b ln x above 88 gives c", calib_power(1e9f, 1.0f, 10.0f, 9.0f), 9.0f},
        {"power negative exponent below 1", calib_power(1e-9f, 1.0f, -10.0f, 9.0f), 9.0f},
    };
    for (const CurveCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(same_bits(c.got, c.want)) << c.got << " != " << c.want;
    }
    // The table uses the same math functions as its expected values, so two results are also held
    // against plain numbers: ln 100 is 4.60517, plus 3 gives 7.60517.
    EXPECT_NEAR(calib_logarithmic(100.0f, 1.0f, 1.0f, 3.0f), 7.60517f, 1e-5f);
    EXPECT_NEAR(calib_exponential(88.0f, 1.0f, 1.0f, 5.0f), 1.65e38f, 0.01e38f);
}

struct FscaleCase {
    const char *what;
    double x, raw1, raw2, m1, m2, curve;
    double want;
    double tolerance;
};

// The input is limited to the raw range and turned into a fraction, which is raised to
// 10^(-curve/10) and scaled to the measured range. For 25 in 0 to 100 the fraction is 0.25. Curve
// 10 gives the exponent 0.1 and, on a scale of 10, about 8.706; curve -10 gives the exponent 10
// and about 0.0000095. Curve 25 must equal curve 10.
TEST(Calibration, Fscale) {
    const FscaleCase cases[] = {
        {"identity inside", 512, 0, 1023, 0, 1023, 0, 512, 0},
        {"below the first point", -5, 0, 1023, 0, 1023, 0, 0, 0},
        {"above the second point", 2000, 0, 1023, 0, 1023, 0, 1023, 0},
        {"straight line", 25, 0, 100, 0, 10, 0, 2.5, 0},
        {"curve 10", 25, 0, 100, 0, 10, 10, 10 * pow(0.25, 0.1), 1e-12},
        {"curve 10 about 8.706", 25, 0, 100, 0, 10, 10, 8.706, 1e-3},
        {"curve -10", 25, 0, 100, 0, 10, -10, 10 * pow(0.25, 10), 1e-15},
        {"curve -10 about 0.0000095", 25, 0, 100, 0, 10, -10, 0.0000095, 1e-7},
        {"curve 25 clamps to 10", 25, 0, 100, 0, 10, 25, 10 * pow(0.25, 0.1), 1e-12},
        {"falling measured", 25, 0, 100, 100, 0, 0, 75, 0},
        {"reversed raw range", 50, 100, 0, 0, 10, 0, 0, 0},
    };
    for (const FscaleCase &c : cases) {
        SCOPED_TRACE(c.what);
        double got = calib_fscale(c.x, c.raw1, c.raw2, c.m1, c.m2, c.curve);
        // A tolerance of 0 asks for exact equality; the cases that go through pow with a curve
        // allow a small difference.
        if (c.tolerance == 0)
            EXPECT_EQ(got, c.want);
        else
            EXPECT_NEAR(got, c.want, c.tolerance);
    }
    // The shape exponent is 10^(-k/10), formed exactly as the double formula does.
    EXPECT_EQ(calib_fscale(25, 0, 100, 0, 10, 3.5),
              0 + (10.0 - 0) * pow((25.0 - 0) / (100.0 - 0), exp(-0.2302585092994046 * 3.5)));
}

// The curve is a plain integer so that codes without a curve can be passed too. Default points are
// filled in last, and a caller that needs other points overwrites them afterwards.
Calibration calibration(int32_t curve, float a, float b, float c, float clamp) {
    Calibration cal{};
    cal.curve_type = curve;
    cal.a = a;
    cal.b = b;
    cal.c = c;
    cal.zero_clamp_threshold = clamp;
    calib_set_default_points(&cal);
    return cal;
}

struct ApplyCase {
    const char *what;
    Calibration cal;
    float v;
    float want;
};

// The clamp comes before the curve: with threshold 5, an input of 4.9 gives 0 even where the curve
// would add 3, while 5.0 is computed. A threshold of 0 or below switches it off. A logarithmic
// calibration gives 0 for inputs of 0 and below, although calib_logarithmic itself returns c
// there.
TEST(Calibration, ApplyingACalibration) {
    Calibration neutral{};
    calib_set_neutral(&neutral);
    // For fscale, a carries the curve shape: 10 here, so an input of 25 gives 10 times 0.25^0.1.
    // The scale itself comes from the two points.
    Calibration fscale = calibration(CURVE_FSCALE, 10.0f, 0, 0, 0);
    fscale.points[0] = {0.0f, 0.0f};
    fscale.points[1] = {100.0f, 10.0f};
    const ApplyCase cases[] = {
        {"neutral passes through", neutral, 517.375f, 517.375f},
        {"clamp below threshold, any curve", calibration(CURVE_LOGARITHMIC, 1, 1, 3, 5.0f), 4.9f, 0.0f},
        {"clamp for linear", calibration(CURVE_LINEAR, 2, 100, 0, 5.0f), 4.9f, 0.0f},
        {"clamp for exponential", calibration(CURVE_EXPONENTIAL, 1, 1, 5, 5.0f), 4.9f, 0.0f},
        {"at the threshold not clamped", calibration(CURVE_LOGARITHMIC, 1, 1, 3, 5.0f), 5.0f, 1.0f * logf(5.0f) + 3.0f},
        {"threshold 0 clamps nothing", calibration(CURVE_LINEAR, 1, 0, 0, 0.0f), 0.5f, 0.5f},
        {"threshold -1 clamps nothing", calibration(CURVE_LINEAR, 1, 0, 0, -1.0f), 0.5f, 0.5f},
        {"log of 0 is 0, not c", calibration(CURVE_LOGARITHMIC, 1, 1, 3, 0), 0.0f, 0.0f},
        {"log of -2 is 0", calibration(CURVE_LOGARITHMIC, 1, 1, 3, 0), -2.0f, 0.0f},
        {"exponential", calibration(CURVE_EXPONENTIAL, 1, 1, 5, 0), 89.0f, 5.0f},
        {"power", calibration(CURVE_POWER, 1, 10, 0, 0), 2.0f, 1024.0f},
        {"fscale narrowed to float", fscale, 25.0f, static_cast<float>(10 * pow(0.25, 0.1))},
        {"unknown code 7 passes through", calibration(7, 2, 3, 4, 0), 12.5f, 12.5f},
        {"unknown code 9 passes through", calibration(9, 2, 3, 4, 0), 3.0f, 3.0f},
    };
    for (const ApplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(same_bits(calib_apply(c.cal, c.v), c.want)) << calib_apply(c.cal, c.v) << " != " << c.want;
    }
}

// The position in the array is the curve code, so a new curve has to be added at the end to keep
// existing codes valid. Lookup by name is case-sensitive, and a null name gives -1 like an unknown
// one.
TEST(Calibration, CurveNames) {
    const char *names[] = {"linear", "logarithmic", "exponential", "power", "fscale"};
    for (int32_t code = 0; code < 5; code++) {
        EXPECT_STREQ(calib_curve_name(code), names[code]);
        EXPECT_EQ(calib_curve_from_name(names[code]), code);
    }
    EXPECT_EQ(calib_curve_name(5), nullptr);
    EXPECT_EQ(calib_curve_name(-1), nullptr);
    EXPECT_EQ(calib_curve_from_name("Linear"), -1);
    EXPECT_EQ(calib_curve_from_name("Power"), -1);
    EXPECT_EQ(calib_curve_from_name(""), -1);
    EXPECT_EQ(calib_curve_from_name(nullptr), -1);
}

}  // namespace
