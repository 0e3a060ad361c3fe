#include "parameter_slots.h"

#include <new>

namespace btt {

float** g_parameterSlotTable = nullptr;

namespace {

// The defaults the header declares, so a Process before any setter changes nothing.
constexpr float kDefaults[kSlotCenterOffset] = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

void ReleasePartial(float** table) {
    for (int32_t i = 0; i < kSlotCount; ++i) delete[] table[i];
    delete[] table;
}

}  // namespace

bool LoadModule() {
    if (g_parameterSlotTable != nullptr) return true;

    float** table = new (std::nothrow) float*[kSlotCount]();
    if (table == nullptr) return false;
    for (int32_t i = 0; i < kSlotCount; ++i) {
        table[i] = new (std::nothrow) float[IsPointSlot(i) ? 3 : 1];
        if (table[i] == nullptr) {
            ReleasePartial(table);
            return false;
        }
        if (IsPointSlot(i)) {
            table[i][0] = table[i][1] = table[i][2] = 0.0f;
        } else {
            table[i][0] = kDefaults[i];
        }
    }
    g_parameterSlotTable = table;
    return true;
}

}  // namespace btt
