/*
 * Turns one call's raw slots and box into the settings the deformation pass reads. The extents
 * come first because the pivot is scaled by half the largest one, and the twist is in radians
 * before its activity flag tests it. An unlisted effect order or bend mode is stored unchanged;
 * the pass resolves it.
 */
#include "deform_settings.h"

#include <cmath>

#include "numeric.h"

namespace btt {

namespace {

constexpr double kPi = 3.14159265358979323846;

// a if a > b, else b: a tie or a NaN gives b.
float GreaterOr(float a, float b) { return a > b ? a : b; }

double DegreesToRadians(float degrees) { return static_cast<double>(degrees) * kPi / 180.0; }

// Zero, negative zero and NaN all give 1.0, so the result is never 0.
double SignOf(double value) { return value < 0.0 ? -1.0 : 1.0; }

float PivotComponent(float centre, float halfMaxExtent, float offset) {
    const float shift = halfMaxExtent * offset;
    return centre + shift;
}

}  // namespace

DeformSettings MakeDeformSettings(const DeformInputs& in, int32_t floatCount) {
    DeformSettings s{};
    const float extentX = in.maxX - in.minX;
    const float extentY = in.maxY - in.minY;
    const float extentZ = in.maxZ - in.minZ;
    // Extents 4, 2, 1 in x, y, z give crossMax 2, half 1, quarter 0.5 and halfMaxExtent 2.
    const float crossMax = GreaterOr(extentY, extentZ);
    s.halfCrossExtent = 0.5f * crossMax;
    s.quarterCrossExtent = 0.5f * s.halfCrossExtent;
    s.halfMaxExtent = 0.5f * GreaterOr(extentX, crossMax);

    s.effectOrder = TruncateToInt32(in.slots[kSlotEffectOrder]);
    s.leftTwistRad = DegreesToRadians(in.slots[kSlotLeftTwist]);
    s.rightTwistRad = DegreesToRadians(in.slots[kSlotRightTwist]);
    s.leftTaper = static_cast<double>(in.slots[kSlotLeftTaper]);
    s.rightTaper = static_cast<double>(in.slots[kSlotRightTaper]);
    s.bendStrength = static_cast<double>(in.slots[kSlotBendStrength]);
    s.bendRadius = static_cast<double>(in.slots[kSlotBendRadius]);
    s.bendMode = TruncateToInt32(in.slots[kSlotBendMode]);

    // Neither the box centre's X nor the offset's x moves the pivot.
    s.pivot[0] = 0.0f;
    s.pivot[1] = PivotComponent(in.centreY, s.halfMaxExtent, in.centerOffset[1]);
    s.pivot[2] = PivotComponent(in.centreZ, s.halfMaxExtent, in.centerOffset[2]);
    s.offsetX = static_cast<double>(in.centerOffset[0]);

    s.rightTaperSign = SignOf(s.rightTaper);
    s.leftTaperSign = SignOf(s.leftTaper);
    s.bendActive = std::fabs(s.bendStrength) > kActivityThreshold;
    // Magnitudes are summed so that opposite ends, such as 0.5 and -0.5, don't cancel; a NaN
    // compares false and leaves the operator off.
    s.taperActive = std::fabs(s.rightTaper) + std::fabs(s.leftTaper) > kActivityThreshold;
    s.twistActive = std::fabs(s.rightTwistRad) + std::fabs(s.leftTwistRad) > kActivityThreshold;
    // Leftover floats are dropped: 8 floats make 2 vertices.
    s.vertexCount = floatCount / 3;
    s.scaleX = in.scaleX;
    return s;
}

}  // namespace btt
