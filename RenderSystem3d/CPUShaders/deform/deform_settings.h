// DeformSettings: what Process derives once per call from the slots and the box, and
// shares read-only with every vertex iteration.
#pragma once

#include <cstdint>

#include "../interface/parameter_table.h"

namespace btt {

// The raw values Process takes from the module-wide state at the start of a call.
struct DeformInputs {
    float slots[kSlotCenterOffset];  // the one-float slots, indexed by SlotIndex
    float centerOffset[3];           // the point slot's x, y, z
    float minX, minY, minZ;
    float maxX, maxY, maxZ;
    float centreY, centreZ;
    float scaleX;
};

enum EffectOrder : int32_t {
    kBendTaperTwist = 0,
    kTaperTwistBend = 1,
    kTaperBendTwist = 2,
    kTwistBendTaper = 3,
};

struct DeformSettings {
    float halfCrossExtent;
    float quarterCrossExtent;
    float halfMaxExtent;
    int32_t effectOrder;
    double leftTwistRad;
    double rightTwistRad;
    double leftTaper;
    double rightTaper;
    double bendStrength;
    double bendRadius;
    int32_t bendMode;
    float pivot[3];
    double offsetX;
    double rightTaperSign;
    double leftTaperSign;
    bool bendActive;
    bool taperActive;
    bool twistActive;
    int32_t vertexCount;
    float scaleX;
};

DeformSettings MakeDeformSettings(const DeformInputs& inputs, int32_t floatCount);

}  // namespace btt
