// One float lane and one double lane in plain scalars, with the operations the steps
// use: the lane set of the per-vertex operators (ApplyBend, ApplyTaper, ApplyTwist),
// which so run the very steps the vector loops run. Selects are plain conditionals.
#pragma once

#include <cstdint>

#include "lanes.h"

namespace btt {
namespace {

struct F1 {
    float v;
};
struct D1 {
    double v;
};
// A lane's condition.
struct M1 {
    bool v;
};

BTT_INLINE F1 operator+(F1 a, F1 b) { return {a.v + b.v}; }
BTT_INLINE F1 operator-(F1 a, F1 b) { return {a.v - b.v}; }
BTT_INLINE F1 operator*(F1 a, F1 b) { return {a.v * b.v}; }
BTT_INLINE F1 operator/(F1 a, F1 b) { return {a.v / b.v}; }
BTT_INLINE D1 operator+(D1 a, D1 b) { return {a.v + b.v}; }
BTT_INLINE D1 operator-(D1 a, D1 b) { return {a.v - b.v}; }
BTT_INLINE D1 operator*(D1 a, D1 b) { return {a.v * b.v}; }
BTT_INLINE D1 operator/(D1 a, D1 b) { return {a.v / b.v}; }
BTT_INLINE M1 operator&(M1 a, M1 b) { return {a.v && b.v}; }

// The compiler's own correctly rounded square root and absolute value, as sqrtf and
// fabsf give them; no library function is called out of line.
BTT_INLINE F1 Sqrt(F1 a) { return {__builtin_sqrtf(a.v)}; }
BTT_INLINE F1 Abs(F1 a) { return {__builtin_fabsf(a.v)}; }
BTT_INLINE F1 Select(M1 mask, F1 a, F1 b) { return mask.v ? a : b; }
BTT_INLINE M1 LessEqual(F1 a, F1 b) { return {a.v <= b.v}; }
BTT_INLINE M1 Greater(F1 a, F1 b) { return {a.v > b.v}; }
// One lane has no high half: it widens the lane again, which adds no other operation
// than the low half's, and Narrow keeps the low half alone.
BTT_INLINE D1 WidenLow(F1 a) { return {static_cast<double>(a.v)}; }
BTT_INLINE D1 WidenHigh(F1 a) { return {static_cast<double>(a.v)}; }
// g++ 12 pairs the y and z of a step into vectors on its own and then drops a rounding
// to float that is widened again (the twist's y and z at the scale of h); the empty asm
// hands the rounded float on as it is.
BTT_INLINE F1 Narrow(D1 low, D1) {
    float rounded = static_cast<float>(low.v);
    __asm__("" : "+x"(rounded));
    return {rounded};
}

struct Scalar {
    using F = F1;
    using D = D1;
    static constexpr int32_t kLanes = 1;

    static BTT_INLINE F Broadcast(float a) { return {a}; }
    static BTT_INLINE D Broadcast(double a) { return {a}; }
};

// One vertex's coordinates as lanes and back.
BTT_INLINE Lanes<Scalar> LoadVertex(const float* vertex) { return {{vertex[0]}, {vertex[1]}, {vertex[2]}}; }
BTT_INLINE void StoreVertex(float* vertex, const Lanes<Scalar>& l) {
    vertex[0] = l.x.v;
    vertex[1] = l.y.v;
    vertex[2] = l.z.v;
}

// The same values on both halves.
BTT_INLINE void SetBoth(D1& low, D1& high, double value) { low = high = {value}; }

}  // namespace
}  // namespace btt
