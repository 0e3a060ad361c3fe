// Bend: shifts z by a cosine profile of u, then in Curve mode (1) and the spatial mode
// (2) moves x and z back onto the vertex's former distance from the pivot.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric.h"

namespace btt {

enum BendMode : int32_t {
    kBendStretch = 0,
    kBendCurve = 1,
    kBendSpatial = 2,  // distance measured in space, still only x and z rescaled
};

inline bool RestoresDistance(int32_t bendMode) { return bendMode == kBendCurve || bendMode == kBendSpatial; }

// Squared distance from the pivot, all in float: in XZ for Curve, in space (summed x, y,
// z) for the spatial mode. Other modes form none and get 0, which nothing reads.
inline float SquaredPivotDistance(const float* vertex, const float* pivot, int32_t bendMode) {
    const float dx = vertex[0] - pivot[0];
    const float dz = vertex[2] - pivot[2];
    if (bendMode == kBendCurve) return dx * dx + dz * dz;
    if (bendMode == kBendSpatial) {
        const float dy = vertex[1] - pivot[1];
        return (dx * dx + dy * dy) + dz * dz;
    }
    return 0.0f;
}

// Rescales x and z about the pivot so the distance is sqrtf(d2) again, unless the
// vertex is within 1e-6 of the pivot (no division by a near-zero length) or already
// within 1e-6 of that distance. y is never rescaled.
inline void RestorePivotDistance(float* vertex, const float* pivot, float d2, int32_t bendMode) {
    if (!RestoresDistance(bendMode)) return;
    const float ox = vertex[0] - pivot[0];
    const float oz = vertex[2] - pivot[2];
    float lengthSquared;
    if (bendMode == kBendSpatial) {
        const float oy = vertex[1] - pivot[1];
        lengthSquared = (ox * ox + oy * oy) + oz * oz;
    } else {
        lengthSquared = ox * ox + oz * oz;
    }
    const float length = std::sqrt(lengthSquared);
    const float oldLength = std::sqrt(d2);
    if (!(length > kDistanceEpsilon && std::fabs(length - oldLength) > kDistanceEpsilon)) return;
    const float k = oldLength / length;
    vertex[0] = k * ox + pivot[0];
    vertex[2] = k * oz + pivot[2];
}

// s = ((cos(u R) - 1) S) Q, in double, for every u.
inline double BendShift(double u, double bendStrength, double bendRadius, double quarterCrossExtent) {
    return ((std::cos(u * bendRadius) - 1.0) * bendStrength) * quarterCrossExtent;
}

inline void ShiftAndRestore(float* vertex, double shift, int32_t bendMode, const float* pivot) {
    float moved[3] = {vertex[0], vertex[1], vertex[2]};
    const float d2 = SquaredPivotDistance(moved, pivot, bendMode);
    moved[2] = moved[2] + static_cast<float>(shift);
    RestorePivotDistance(moved, pivot, d2, bendMode);
    if (!AllFinite(moved[0], moved[2])) return;
    vertex[0] = moved[0];
    vertex[2] = moved[2];
}

inline void ApplyBend(float* buffer, int32_t index, double u, double bendStrength, double bendRadius,
                      double quarterCrossExtent, int32_t bendMode, const float* pivot) {
    ShiftAndRestore(buffer + index, BendShift(u, bendStrength, bendRadius, quarterCrossExtent), bendMode, pivot);
}

}  // namespace btt
