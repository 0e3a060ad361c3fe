// The module-wide ParameterSlotTable: nine slots in header order, made once by the
// load hook and never released.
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

inline bool IsPointSlot(int32_t index) { return index == kSlotCenterOffset; }

// Null until LoadModule has succeeded; stays null if any allocation failed.
extern float** g_parameterSlotTable;

// The load function that both platform hooks call. Allocates the table and its nine
// slots and fills them with the header's defaults. Returns false (and leaves no table)
// when an allocation fails. A second call keeps the existing table.
bool LoadModule();

}  // namespace btt
