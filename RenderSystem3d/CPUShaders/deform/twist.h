// Twist: rotates a vertex's Y and Z offsets about the line through the pivot parallel
// to X, by the side's angle times the raised-cosine profile of u. The step below is the
// operator: the vector loops run it on four or eight vertices at once, ApplyTwist on one.
#pragma once

#include <cmath>
#include <cstdint>

#include "lanes.h"
#include "lanes_scalar.h"

namespace btt {
namespace {

struct TwistRotation {
    double cosTheta;
    double sinTheta;
};

inline TwistRotation TwistAngle(double u, double leftTwistRad, double rightTwistRad) {
    const double profile = 0.5 - 0.5 * std::cos(u);
    const double angle = u > 0.0 ? rightTwistRad : leftTwistRad;
    const double theta = angle * profile;
    return {std::cos(theta), std::sin(theta)};
}

// The h the offsets are normalised by. A box flat in Y and Z has h = 0, where the
// normalisation is left out so the vertices still turn.
inline double NormalisingScale(double halfCrossExtent) {
    return halfCrossExtent == 0.0 ? 1.0 : halfCrossExtent;
}

// The offsets normalised by h and turned.
template <class D>
BTT_INLINE void Rotate(D dy, D dz, D cosTheta, D sinTheta, D h, D& ry, D& rz) {
    const D ny = dy / h;
    const D nz = dz / h;
    ry = cosTheta * ny - sinTheta * nz;
    rz = cosTheta * nz + sinTheta * ny;
}

// The offsets are taken in float, normalised by h and turned in double, rounded to
// float at the scale of h, then scaled back.
template <class V>
BTT_INLINE void Twist(Lanes<V>& l, const LaneValues<V>& v, const LaneConstants<V>& c) {
    using F = typename V::F;
    using D = typename V::D;
    const F dy = l.y - c.py;
    const F dz = l.z - c.pz;
    D yLow, zLow, yHigh, zHigh;
    Rotate(WidenLow(dy), WidenLow(dz), v.cosLow, v.sinLow, c.h, yLow, zLow);
    Rotate(WidenHigh(dy), WidenHigh(dz), v.cosHigh, v.sinHigh, c.h, yHigh, zHigh);
    const F fy = Narrow(yLow, yHigh);
    const F fz = Narrow(zLow, zHigh);
    const F y = Narrow(WidenLow(fy) * c.h + c.pyWide, WidenHigh(fy) * c.h + c.pyWide);
    const F z = Narrow(WidenLow(fz) * c.h + c.pzWide, WidenHigh(fz) * c.h + c.pzWide);
    WriteYZ(l, y, z, c);
}

// The twist on the vertex at buffer[index]; it is left as it was where its new y or z
// would not be finite.
inline void ApplyTwist(float* buffer, int32_t index, double u, double leftTwistRad, double rightTwistRad,
                       double halfCrossExtent, const float* pivot) {
    LaneValues<Scalar> v{};
    const TwistRotation r = TwistAngle(u, leftTwistRad, rightTwistRad);
    SetBoth(v.cosLow, v.cosHigh, r.cosTheta);
    SetBoth(v.sinLow, v.sinHigh, r.sinTheta);
    Lanes<Scalar> l = LoadVertex(buffer + index);
    Twist(l, v, MakeLaneConstants<Scalar>(pivot, NormalisingScale(halfCrossExtent)));
    StoreVertex(buffer + index, l);
}

}  // namespace
}  // namespace btt
