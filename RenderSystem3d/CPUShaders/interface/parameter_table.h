// The nine parameters as the header text declares them, in slot order: index,
// identifier, kind and default. The slot table takes its defaults from here, the
// settings read the slots by these names, and the tests and the benchmarks take their
// defaults from here; a test parses the header text back and checks it against this
// table, so the two cannot drift apart.
#pragma once

#include <cstdint>

namespace btt {

enum SlotIndex : int32_t {
    kSlotEffectOrder = 0,
    kSlotBendStrength = 1,
    kSlotBendRadius = 2,
    kSlotBendMode = 3,
    kSlotLeftTaper = 4,
    kSlotRightTaper = 5,
    kSlotLeftTwist = 6,
    kSlotRightTwist = 7,
    kSlotCenterOffset = 8,
    kSlotCount = 9,
};

// The header's keywords; every kind is stored as 32-bit floats.
enum class ParameterKind : int32_t { kInt, kFloat, kAngle, kPoint };

struct ParameterRow {
    SlotIndex slot;
    const char* identifier;
    ParameterKind kind;
    float defaultValue;  // for the point, the default of each of its three floats
};

inline constexpr ParameterRow kParameters[kSlotCount] = {
    {kSlotEffectOrder, "s_Effect_Order", ParameterKind::kInt, 0.0f},
    {kSlotBendStrength, "s_Bend_Strength", ParameterKind::kFloat, 0.0f},
    {kSlotBendRadius, "s_Bend_Radius", ParameterKind::kFloat, 1.0f},
    {kSlotBendMode, "s_Bend_Mode", ParameterKind::kInt, 1.0f},
    {kSlotLeftTaper, "s_Left_Taper", ParameterKind::kFloat, 0.0f},
    {kSlotRightTaper, "s_Right_Taper", ParameterKind::kFloat, 0.0f},
    {kSlotLeftTwist, "s_Left_Twist", ParameterKind::kAngle, 0.0f},
    {kSlotRightTwist, "s_Right_Twist", ParameterKind::kAngle, 0.0f},
    {kSlotCenterOffset, "s_Center_Offset", ParameterKind::kPoint, 0.0f},
};

constexpr bool RowsInSlotOrder() {
    for (int32_t i = 0; i < kSlotCount; ++i)
        if (kParameters[i].slot != i) return false;
    return true;
}
static_assert(RowsInSlotOrder(), "row n of the table describes slot n");

constexpr float DefaultOf(SlotIndex slot) { return kParameters[slot].defaultValue; }

// The slot that holds three floats; every other holds one.
constexpr bool IsPointSlot(int32_t index) {
    return index >= 0 && index < kSlotCount && kParameters[index].kind == ParameterKind::kPoint;
}

constexpr const char* KindKeyword(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::kInt:
            return "int";
        case ParameterKind::kFloat:
            return "float";
        case ParameterKind::kAngle:
            return "angle";
        case ParameterKind::kPoint:
            return "point";
    }
    return "";
}

}  // namespace btt
