// Bend: shifts z by a cosine profile of u, then in Curve mode (1) and the spatial mode
// (2) moves x and z back onto the vertex's former distance from the pivot. The steps
// below are the operator: the vector loops run them on four or eight vertices at once,
// ApplyBend on one.
#pragma once

#include <cmath>
#include <cstdint>

#include "lanes.h"
#include "lanes_scalar.h"

namespace btt {

enum BendMode : int32_t {
    kBendStretch = 0,
    kBendCurve = 1,
    kBendSpatial = 2,  // distance measured in space, still only x and z rescaled
};

// What a stored mode does: every value other than Curve and the spatial mode acts as
// Stretch.
constexpr BendMode EffectiveBendMode(int32_t bendMode) {
    return bendMode == kBendCurve ? kBendCurve : bendMode == kBendSpatial ? kBendSpatial : kBendStretch;
}

namespace {

// s = ((cos(u R) - 1) S) Q, in double, for every u. The steps take it rounded to float.
inline double BendShift(double u, double bendStrength, double bendRadius, double quarterCrossExtent) {
    return ((std::cos(u * bendRadius) - 1.0) * bendStrength) * quarterCrossExtent;
}

// z moves by the shift; x and y stay.
template <class V>
BTT_INLINE void BendStretch(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    const typename V::F z = l.z + v.bendShift;
    const auto write = FiniteMask(l.x, c.largest) & FiniteMask(z, c.largest);
    l.z = Select(write, z, l.z);
}

// z moves by the shift, then x and z are rescaled about the pivot so that the distance
// is what it was before, in float: in XZ for Curve, in space (summed x, y, z) for the
// spatial mode. No rescaling where the moved vertex is within 1e-6 of the pivot (no
// division by a near-zero length) or already within 1e-6 of its old distance. y is
// never rescaled.
template <class V, bool Spatial>
BTT_INLINE void BendRestore(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    const F dx = l.x - c.px;
    const F dz = l.z - c.pz;
    const F movedZ = l.z + v.bendShift;
    const F oz = movedZ - c.pz;
    F d2, lengthSquared;
    if (Spatial) {
        const F dy = l.y - c.py;
        const F xy = dx * dx + dy * dy;
        d2 = xy + dz * dz;
        lengthSquared = xy + oz * oz;
    } else {
        d2 = dx * dx + dz * dz;
        lengthSquared = dx * dx + oz * oz;
    }
    const F length = Sqrt(lengthSquared);
    const F oldLength = Sqrt(d2);
    // Lanes that are not rescaled may divide by zero here; their quotient is discarded.
    const F k = oldLength / length;
    const F rx = k * dx + c.px;
    const F rz = k * oz + c.pz;
    const auto rescale = Greater(length, c.epsilon) & Greater(Abs(length - oldLength), c.epsilon);
    const F x = Select(rescale, rx, l.x);
    const F z = Select(rescale, rz, movedZ);
    const auto write = FiniteMask(x, c.largest) & FiniteMask(z, c.largest);
    l.x = Select(write, x, l.x);
    l.z = Select(write, z, l.z);
}

// The bend on the vertex at buffer[index]; it is left as it was where its new x or z
// would not be finite.
inline void ApplyBend(float* buffer, int32_t index, double u, double bendStrength, double bendRadius,
                      double quarterCrossExtent, int32_t bendMode, const float* pivot) {
    LaneValues<Scalar> v{};
    v.bendShift = {static_cast<float>(BendShift(u, bendStrength, bendRadius, quarterCrossExtent))};
    Lanes<Scalar> l = LoadVertex(buffer + index);
    const LaneConstants<Scalar> c = MakeLaneConstants<Scalar>(pivot, 1.0);
    switch (EffectiveBendMode(bendMode)) {
        case kBendStretch:
            BendStretch(l, v, c);
            break;
        case kBendCurve:
            BendRestore<Scalar, false>(l, v, c);
            break;
        case kBendSpatial:
            BendRestore<Scalar, true>(l, v, c);
            break;
    }
    StoreVertex(buffer + index, l);
}

}  // namespace
}  // namespace btt
