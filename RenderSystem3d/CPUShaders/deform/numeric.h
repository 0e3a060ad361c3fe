// Conversions and constants shared by the pass and the operators.
#pragma once

#include <cmath>
#include <cstdint>

namespace btt {

// The single-precision 1e-6, widened: an activity flag is set only strictly above it.
constexpr double kActivityThreshold = static_cast<double>(1e-6f);
// The same constant in float, for the bend's distance tests.
constexpr float kDistanceEpsilon = 1e-6f;

// Toward zero; NaN and values whose truncation does not fit give INT32_MIN. The range
// test comes first because the plain cast is undefined outside it.
inline int32_t TruncateToInt32(float value) {
    if (value >= -2147483648.0f && value < 2147483648.0f) return static_cast<int32_t>(value);
    return INT32_MIN;
}

inline bool AllFinite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }
inline bool AllFinite(float a, float b, float c) { return AllFinite(a, b) && std::isfinite(c); }

}  // namespace btt
