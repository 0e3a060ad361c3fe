// Taper: scales a vertex's Y and Z offsets from the pivot by a raised-cosine profile
// of its axial coordinate u; the side u > 0 follows the right taper, u <= 0 the left.
// The step below is the operator: the vector loops run it on four or eight vertices at
// once, ApplyTaper on one.
#pragma once

#include <cmath>
#include <cstdint>

#include "lanes.h"
#include "lanes_scalar.h"

namespace btt {
namespace {

// t = (0.5 - 0.5 cos(u T)) * sign + 1, in [0, 2]; the sign alone decides widen or narrow.
inline double TaperFactor(double u, double leftTaper, double rightTaper, double leftTaperSign,
                          double rightTaperSign) {
    const bool right = u > 0.0;
    const double taper = right ? rightTaper : leftTaper;
    const double sign = right ? rightTaperSign : leftTaperSign;
    const double profile = 0.5 - 0.5 * std::cos(u * taper);
    return profile * sign + 1.0;
}

// Offsets are taken in float, scaled by t and shifted back in double.
template <class V>
BTT_INLINE void Taper(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    const F dy = l.y - c.py;
    const F dz = l.z - c.pz;
    const F y = Narrow(WidenLow(dy) * v.taperLow + c.pyWide, WidenHigh(dy) * v.taperHigh + c.pyWide);
    const F z = Narrow(WidenLow(dz) * v.taperLow + c.pzWide, WidenHigh(dz) * v.taperHigh + c.pzWide);
    WriteYZ(l, y, z, c);
}

// The taper on the vertex at buffer[index]; it is left as it was where its new y or z
// would not be finite.
inline void ApplyTaper(float* buffer, int32_t index, double u, double leftTaper, double rightTaper,
                       double leftTaperSign, double rightTaperSign, const float* pivot) {
    LaneValues<Scalar> v{};
    SetBoth(v.taperLow, v.taperHigh, TaperFactor(u, leftTaper, rightTaper, leftTaperSign, rightTaperSign));
    Lanes<Scalar> l = LoadVertex(buffer + index);
    Taper(l, v, MakeLaneConstants<Scalar>(pivot, 1.0));
    StoreVertex(buffer + index, l);
}

}  // namespace
}  // namespace btt
