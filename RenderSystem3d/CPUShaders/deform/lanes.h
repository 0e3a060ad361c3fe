// What the operators' steps work on, written once for every lane set (lanes_scalar.h,
// lanes_sse2.h, lanes_avx2.h): the coordinates of a group of vertices, one per lane, the
// libm values of their u and the call's constants. A step is the operator's arithmetic,
// operation for operation in the documented order and precision, on every lane at once
// (the doubles on a low and a high half); the same IEEE operations give the same bits
// lane by lane, whichever set runs them. Branches are selects.
//
// A step finds its lane set's operations by argument-dependent lookup. Like the sets,
// everything here has internal linkage, so no out-of-line copy built for one
// instruction set can be linked in for another.
#pragma once

#include <cfloat>

#include "numeric.h"

// The steps are small and run once per group of lanes; a call to one would cost more
// than the step.
#define BTT_INLINE __attribute__((always_inline)) inline

namespace btt {
namespace {

template <class V>
struct Lanes {
    typename V::F x, y, z;
};

// The lanes' libm-derived values.
template <class V>
struct LaneValues {
    typename V::F bendShift;
    typename V::D taperLow, taperHigh, cosLow, cosHigh, sinLow, sinHigh;
};

// What the steps need of the call's settings, as vectors: the pivot, and the twist's
// normalising scale h.
template <class V>
struct LaneConstants {
    typename V::F px, py, pz, largest, epsilon;
    typename V::D pyWide, pzWide, h;
};

template <class V>
LaneConstants<V> MakeLaneConstants(const float* pivot, double twistScale) {
    LaneConstants<V> c;
    c.px = V::Broadcast(pivot[0]);
    c.py = V::Broadcast(pivot[1]);
    c.pz = V::Broadcast(pivot[2]);
    c.largest = V::Broadcast(FLT_MAX);
    c.epsilon = V::Broadcast(kDistanceEpsilon);
    c.pyWide = V::Broadcast(static_cast<double>(pivot[1]));
    c.pzWide = V::Broadcast(static_cast<double>(pivot[2]));
    c.h = V::Broadcast(twistScale);
    return c;
}

template <class F>
BTT_INLINE auto FiniteMask(F a, F largest) {
    return LessEqual(Abs(a), largest);
}

// The new y and z go in only where both are finite.
template <class V>
BTT_INLINE void WriteYZ(Lanes<V>& l, typename V::F y, typename V::F z, const LaneConstants<V>& c) {
    const auto write = FiniteMask(y, c.largest) & FiniteMask(z, c.largest);
    l.y = Select(write, y, l.y);
    l.z = Select(write, z, l.z);
}

}  // namespace
}  // namespace btt
