// The pass on one vertex, through the operators' call forms: what the pass gives that
// vertex, computed alone and afresh. The tests and the benchmarks hold the batch loops
// to it; the module's own loop never calls it.
#pragma once

#include <cstdint>

#include "bend.h"
#include "deform_settings.h"
#include "effect_order.h"
#include "numeric.h"
#include "taper.h"
#include "twist.h"

namespace btt {
namespace {

// The vertex at buffer[index]; one the host holds as NaN or infinity is left as it is.
inline void DeformVertex(float* buffer, int32_t index, const DeformSettings& s) {
    const float* v = buffer + index;
    if (!AllFinite(v[0], v[1], v[2]) || !IsEffectOrder(s.effectOrder)) return;
    const double u = AxialCoord(v[0], s);
    for (Operator op : kEffectOrders[s.effectOrder]) {
        switch (op) {
            case kOperatorBend:
                if (s.bendActive)
                    ApplyBend(buffer, index, u, s.bendStrength, s.bendRadius,
                              static_cast<double>(s.quarterCrossExtent), s.bendMode, s.pivot);
                break;
            case kOperatorTaper:
                if (s.taperActive)
                    ApplyTaper(buffer, index, u, s.leftTaper, s.rightTaper, s.leftTaperSign, s.rightTaperSign,
                               s.pivot);
                break;
            case kOperatorTwist:
                if (s.twistActive)
                    ApplyTwist(buffer, index, u, s.leftTwistRad, s.rightTwistRad,
                               static_cast<double>(s.halfCrossExtent), s.pivot);
                break;
        }
    }
}

}  // namespace
}  // namespace btt
