// The module-wide box of the object being deformed, with the centre and X scale that
// SetBound derives from it.
#pragma once

namespace btt {

struct ObjectBounds {
    float minX, minY, minZ;
    float maxX, maxY, maxZ;
    float centre[3];
    float scaleX;
};

// Initially the box from -1 to 1 on every axis: what StoreBounds(-1, -1, -1, 1, 1, 1) gives.
extern ObjectBounds g_objectBounds;

// Every step rounds to float: extent = max - min, centre = extent * 0.5 + min,
// scaleX = 2 / extentX. Checks nothing.
void StoreBounds(ObjectBounds& bounds, float minX, float minY, float minZ, float maxX, float maxY,
                 float maxZ);

}  // namespace btt
