// The five calibration curves and the procedure that applies a channel's calibration.
// The first four work in single precision with the single-precision maths functions;
// F-scale works in double precision. Pure functions, callable from any thread.
#include "signal/calib.h"

#include <cmath>
#include <cstring>
#include <iterator>

// Curve names, indexed by CurveType code.
static constexpr const char *kCurveNames[] = {
    "linear",       // CURVE_LINEAR
    "logarithmic",  // CURVE_LOGARITHMIC
    "exponential",  // CURVE_EXPONENTIAL
    "power",        // CURVE_POWER
    "fscale",       // CURVE_FSCALE
};
static_assert(std::size(kCurveNames) == kCurveTypeCount, "one name for every curve");

void calib_set_neutral(Calibration *cal) {
    cal->curve_type = CURVE_LINEAR;
    cal->a = 1.0f;
    cal->b = 0.0f;
    cal->c = 0.0f;
    cal->zero_clamp_threshold = 0.0f;
}

void calib_set_default_points(Calibration *cal) {
    // With these points and a curve shape of 0, calib_fscale returns its input limited to 0..1023.
    cal->points[0] = {0.0f, 0.0f};
    cal->points[1] = {1023.0f, 1023.0f};
}

const char *calib_curve_name(int32_t code) {
    if (code < 0 || code >= kCurveTypeCount) return nullptr;
    return kCurveNames[code];
}

int32_t calib_curve_from_name(const char *name) {
    if (!name) return -1;
    for (int32_t i = 0; i < kCurveTypeCount; i++)
        if (strcmp(name, kCurveNames[i]) == 0) return i;
    return -1;
}

float calib_linear(float x, float a, float b) { return a * x + b; }

float calib_logarithmic(float x, float a, float b, float c) {
    // Written as negated comparisons so that a NaN x or b also gives c.
    if (!(x > 0.0f) || !(b > 0.0f)) return c;
    float p = b * x;
    // Two tiny positive factors can underflow to 0, where logf would give minus infinity.
    if (!(p > 0.0f)) return c;
    return a * logf(p) + c;
}

float calib_exponential(float x, float a, float b, float c) {
    float t = b * x;
    // Keeps expf within float range, which ends near 88.7. With b 0.1 and x 1000, t is 100 and the
    // result is c alone.
    if (t < -88.0f || t > 88.0f) return c;
    return a * expf(t) + c;
}

float calib_power(float x, float a, float b, float c) {
    if (!(x > 0.0f)) return c;
    if (b == 0.0f) return a + c;
    if (b == 1.0f) return a * x + c;
    if (b > 10.0f || b < -10.0f) return c;
    // x^b equals e^(b ln x), so the exponent is tested before powf can overflow. With b 10, x 1000
    // gives about 69 and is computed; x 1e9 gives about 207 and returns c.
    if (((b < 0.0f && x < 1.0f) || (b > 0.0f && x > 1.0f)) && b * logf(x) > 88.0f) return c;
    return a * powf(x, b) + c;
}

double calib_fscale(double x, double raw1, double raw2, double measured1, double measured2,
                    double curve) {
    if (raw1 > raw2) return 0.0;
    double k = curve < -10.0 ? -10.0 : (curve > 10.0 ? 10.0 : curve);
    // p is 10^(-k/10): shape 0 gives 1, a straight line; 10 gives 0.1, which lifts the middle; -10
    // gives 10, which flattens the low end.
    double p = exp(-0.2302585092994046 * k);
    // Holding x between the end points keeps t from going negative, where pow with a fractional p
    // gives NaN.
    double xc = x < raw1 ? raw1 : (x > raw2 ? raw2 : x);
    double t = (xc - raw1) / (raw2 - raw1);
    return measured1 + (measured2 - measured1) * pow(t, p);
}

float calib_apply(const Calibration &cal, float v) {
    // Compares the reading before the curve, so a clamped channel reports 0 and not its offset b.
    if (cal.zero_clamp_threshold > 0.0f && v < cal.zero_clamp_threshold) return 0.0f;
    switch (cal.curve_type) {
    case CURVE_LINEAR:
        return calib_linear(v, cal.a, cal.b);
    case CURVE_LOGARITHMIC:
        // Returns 0 here, where calib_logarithmic itself would return c.
        return v <= 0.0f ? 0.0f : calib_logarithmic(v, cal.a, cal.b, cal.c);
    case CURVE_EXPONENTIAL:
        return calib_exponential(v, cal.a, cal.b, cal.c);
    case CURVE_POWER:
        return calib_power(v, cal.a, cal.b, cal.c);
    case CURVE_FSCALE:
        // Here a is the shape, not a gain: the neutral a of 1 gives p of about 0.79, a slight
        // bend.
        return static_cast<float>(calib_fscale(v, cal.points[0].raw, cal.points[1].raw,
                                               cal.points[0].measured, cal.points[1].measured,
                                               cal.a));
    default:
        return v;
    }
}
