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

// A vertex's axial coordinate: (scaleX * x) rounded to float, widened, less offsetX. It
// comes from x before any operator moves it, and every operator of the vertex gets it.
inline double AxialCoord(float x, const DeformSettings& s) {
    const float scaled = s.scaleX * x;
    return static_cast<double>(scaled) - s.offsetX;
}

}  // namespace btt
