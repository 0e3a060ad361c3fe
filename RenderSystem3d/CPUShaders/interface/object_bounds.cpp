#include "object_bounds.h"

namespace btt {

ObjectBounds g_objectBounds = {-1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, {0.0f, 0.0f, 0.0f}, 1.0f};

namespace {

// min plus half the extent, which can differ in the last bit from (min + max) * 0.5.
float AxisCentre(float min, float max) {
    const float extent = max - min;
    const float half = extent * 0.5f;
    return half + min;
}

}  // namespace

void StoreBounds(ObjectBounds& bounds, float minX, float minY, float minZ, float maxX, float maxY,
                 float maxZ) {
    bounds.minX = minX;
    bounds.minY = minY;
    bounds.minZ = minZ;
    bounds.maxX = maxX;
    bounds.maxY = maxY;
    bounds.maxZ = maxZ;
    bounds.centre[0] = AxisCentre(minX, maxX);
    bounds.centre[1] = AxisCentre(minY, maxY);
    bounds.centre[2] = AxisCentre(minZ, maxZ);
    const float extentX = maxX - minX;
    bounds.scaleX = 2.0f / extentX;
}

}  // namespace btt
