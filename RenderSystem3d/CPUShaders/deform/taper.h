// Taper: scales a vertex's Y and Z offsets from the pivot by a raised-cosine profile
// of its axial coordinate u; the side u > 0 follows the right taper, u <= 0 the left.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric.h"

namespace btt {

// t = (0.5 - 0.5 cos(u T)) * sign + 1, in [0, 2]; the sign alone decides widen or narrow.
inline double TaperFactor(double u, double leftTaper, double rightTaper, double leftTaperSign,
                          double rightTaperSign) {
    const bool right = u > 0.0;
    const double taper = right ? rightTaper : leftTaper;
    const double sign = right ? rightTaperSign : leftTaperSign;
    const double profile = 0.5 - 0.5 * std::cos(u * taper);
    return profile * sign + 1.0;
}

// Offsets are taken in float, scaled and shifted back in double.
inline void ScaleAboutPivot(float* vertex, double factor, const float* pivot) {
    const float dy = vertex[1] - pivot[1];
    const float dz = vertex[2] - pivot[2];
    const float y = static_cast<float>(static_cast<double>(dy) * factor + static_cast<double>(pivot[1]));
    const float z = static_cast<float>(static_cast<double>(dz) * factor + static_cast<double>(pivot[2]));
    if (!AllFinite(y, z)) return;
    vertex[1] = y;
    vertex[2] = z;
}

inline void ApplyTaper(float* buffer, int32_t index, double u, double leftTaper, double rightTaper,
                       double leftTaperSign, double rightTaperSign, const float* pivot) {
    ScaleAboutPivot(buffer + index, TaperFactor(u, leftTaper, rightTaper, leftTaperSign, rightTaperSign),
                    pivot);
}

}  // namespace btt
