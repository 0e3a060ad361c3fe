// Twist: rotates a vertex's Y and Z offsets about the line through the pivot parallel
// to X, by the side's angle times the raised-cosine profile of u.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric.h"

namespace btt {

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

// The offsets are normalised by h before the rotation and scaled back after it; the
// float rounding in between falls at the scale of h.
inline void RotateAboutPivot(float* vertex, TwistRotation rotation, double halfCrossExtent,
                             const float* pivot) {
    const double h = NormalisingScale(halfCrossExtent);
    const float dy = vertex[1] - pivot[1];
    const float dz = vertex[2] - pivot[2];
    const double ny = static_cast<double>(dy) / h;
    const double nz = static_cast<double>(dz) / h;
    const double ry = rotation.cosTheta * ny - rotation.sinTheta * nz;
    const double rz = rotation.cosTheta * nz + rotation.sinTheta * ny;
    const float fy = static_cast<float>(ry);
    const float fz = static_cast<float>(rz);
    const float y = static_cast<float>(static_cast<double>(fy) * h + static_cast<double>(pivot[1]));
    const float z = static_cast<float>(static_cast<double>(fz) * h + static_cast<double>(pivot[2]));
    if (!AllFinite(y, z)) return;
    vertex[1] = y;
    vertex[2] = z;
}

inline void ApplyTwist(float* buffer, int32_t index, double u, double leftTwistRad, double rightTwistRad,
                       double halfCrossExtent, const float* pivot) {
    RotateAboutPivot(buffer + index, TwistAngle(u, leftTwistRad, rightTwistRad), halfCrossExtent, pivot);
}

}  // namespace btt
