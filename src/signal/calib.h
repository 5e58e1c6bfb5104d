// Calibration curves: the record each channel carries and the five curve families that
// turn a channel's averaged raw reading into a value in engineering units.
//
// Pure functions: no state, no locks, no output.
#pragma once
#include <cstdint>

// Curve codes as stored in Calibration::curve_type. Any other code passes the averaged
// value through unchanged.
enum CurveType : int32_t {
    CURVE_LINEAR = 0,
    CURVE_LOGARITHMIC = 1,
    CURVE_EXPONENTIAL = 2,
    CURVE_POWER = 3,
    CURVE_FSCALE = 4,
};
// The number of curves (the last one + 1): every table indexed by curve code has this many
// entries, which the build checks.
inline constexpr int32_t kCurveTypeCount = CURVE_FSCALE + 1;

struct CalibrationPoint {
    float raw;       // averaged raw reading at the point
    float measured;  // engineering value at that reading
};

struct Calibration {
    int32_t curve_type;          // a CurveType code
    float a;                     // gain / first coefficient / F-scale curve shape
    float b;                     // offset / second coefficient / exponent
    float c;                     // third coefficient
    float zero_clamp_threshold;  // > 0: averages below it calibrate to 0
    CalibrationPoint points[2];  // F-scale end points
};

// The neutral calibration: linear, a 1, b 0, c 0, no clamp. Points are not touched.
void calib_set_neutral(Calibration *cal);

// The default F-scale points (0, 0) and (1023, 1023).
void calib_set_default_points(Calibration *cal);

// The curve name of a code ("linear", "logarithmic", "exponential", "power", "fscale"),
// or nullptr for any other code; callers choose their own word for that case.
[[nodiscard]] const char *calib_curve_name(int32_t code);

// The code of a curve name, compared exactly and case-sensitively; -1 for no match
// (and for a null name).
[[nodiscard]] int32_t calib_curve_from_name(const char *name);

[[nodiscard]] float calib_linear(float x, float a, float b);
[[nodiscard]] float calib_logarithmic(float x, float a, float b, float c);
[[nodiscard]] float calib_exponential(float x, float a, float b, float c);
[[nodiscard]] float calib_power(float x, float a, float b, float c);
[[nodiscard]] double calib_fscale(double x, double raw1, double raw2, double measured1, double measured2,
                    double curve);

// Applies a channel's calibration to its averaged raw reading v: the zero clamp, then the
// curve by code (0.0 for a logarithmic input of 0 or less; v itself for an unknown code).
[[nodiscard]] float calib_apply(const Calibration &cal, float v);
