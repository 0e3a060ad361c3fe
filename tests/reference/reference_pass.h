// A plainly written serial model of the whole deformation, used to check the module
// bit for bit. Written from the documented algorithm, step by step, without sharing
// code with the module.
#pragma once

#include <cstdint>

namespace reference {

struct Box {
    float minX, minY, minZ, maxX, maxY, maxZ;
};

struct Parameters {
    float effectOrder = 0.0f;
    float bendStrength = 0.0f;
    float bendRadius = 1.0f;
    float bendMode = 1.0f;
    float leftTaper = 0.0f;
    float rightTaper = 0.0f;
    float leftTwistDegrees = 0.0f;
    float rightTwistDegrees = 0.0f;
    float offset[3] = {0.0f, 0.0f, 0.0f};
};

// Deforms buffer[0 .. 3 * (floatCount / 3)) as the module's Process would after
// SetBound(box) and the nine setters.
void Deform(float* buffer, int32_t floatCount, const Box& box, const Parameters& params);

}  // namespace reference
