#include "deform_pass.h"

#include <cstdint>

#include "bend.h"
#include "numeric.h"
#include "taper.h"
#include "twist.h"

namespace btt {

namespace {

inline void Bend(float* buffer, int32_t index, double u, const DeformSettings& s) {
    if (s.bendActive)
        ApplyBend(buffer, index, u, s.bendStrength, s.bendRadius, static_cast<double>(s.quarterCrossExtent),
                  s.bendMode, s.pivot);
}

inline void Taper(float* buffer, int32_t index, double u, const DeformSettings& s) {
    if (s.taperActive)
        ApplyTaper(buffer, index, u, s.leftTaper, s.rightTaper, s.leftTaperSign, s.rightTaperSign, s.pivot);
}

inline void Twist(float* buffer, int32_t index, double u, const DeformSettings& s) {
    if (s.twistActive)
        ApplyTwist(buffer, index, u, s.leftTwistRad, s.rightTwistRad, static_cast<double>(s.halfCrossExtent),
                   s.pivot);
}

inline void DeformVertex(float* buffer, int32_t index, const DeformSettings& s) {
    const float* v = buffer + index;
    // A vertex the host already holds as NaN or infinity is left exactly as it is.
    if (!AllFinite(v[0], v[1], v[2])) return;
    // u comes from x before any operator moves it, and every operator gets the same u.
    const float scaled = s.scaleX * v[0];
    const double u = static_cast<double>(scaled) - s.offsetX;
    switch (s.effectOrder) {
        case kBendTaperTwist:
            Bend(buffer, index, u, s);
            Taper(buffer, index, u, s);
            Twist(buffer, index, u, s);
            break;
        case kTaperTwistBend:
            Taper(buffer, index, u, s);
            Twist(buffer, index, u, s);
            Bend(buffer, index, u, s);
            break;
        case kTaperBendTwist:
            Taper(buffer, index, u, s);
            Bend(buffer, index, u, s);
            Twist(buffer, index, u, s);
            break;
        case kTwistBendTaper:
            Twist(buffer, index, u, s);
            Bend(buffer, index, u, s);
            Taper(buffer, index, u, s);
            break;
        default:
            break;
    }
}

}  // namespace

void RunDeformPass(float* buffer, const DeformSettings& settings) {
    const int32_t vertexCount = settings.vertexCount;
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < vertexCount; ++i) DeformVertex(buffer, 3 * i, settings);
}

}  // namespace btt
