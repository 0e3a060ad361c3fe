// A plainly written serial model of the whole deformation, used to check the module
// bit for bit. Written from the documented algorithm, step by step, without sharing
// code with the module; only the parameters' defaults come from the module's parameter
// table, which a test checks against the header text.
#pragma once

#include <cstdint>

#include "interface/parameter_table.h"

namespace reference {

struct Box {
    float minX, minY, minZ, maxX, maxY, maxZ;
};

// The nine values as a host stores them; unset ones hold the header's defaults.
struct Parameters {
    float effectOrder = btt::DefaultOf(btt::kSlotEffectOrder);
    float bendStrength = btt::DefaultOf(btt::kSlotBendStrength);
    float bendRadius = btt::DefaultOf(btt::kSlotBendRadius);
    float bendMode = btt::DefaultOf(btt::kSlotBendMode);
    float leftTaper = btt::DefaultOf(btt::kSlotLeftTaper);
    float rightTaper = btt::DefaultOf(btt::kSlotRightTaper);
    float leftTwistDegrees = btt::DefaultOf(btt::kSlotLeftTwist);
    float rightTwistDegrees = btt::DefaultOf(btt::kSlotRightTwist);
    float offset[3] = {btt::DefaultOf(btt::kSlotCenterOffset), btt::DefaultOf(btt::kSlotCenterOffset),
                       btt::DefaultOf(btt::kSlotCenterOffset)};
};

// Deforms buffer[0 .. 3 * (floatCount / 3)) as the module's Process would after
// SetBound(box) and the nine setters.
void Deform(float* buffer, int32_t floatCount, const Box& box, const Parameters& params);

}  // namespace reference
