/*
 * Builds the table aside and publishes it through the global pointer as the last step, so other
 * code sees either no table or a complete one.
 */
#include "parameter_slots.h"

#include <new>

namespace btt {

float** g_parameterSlotTable = nullptr;

namespace {

void ReleasePartial(float** table) {
    for (int32_t i = 0; i < kSlotCount; ++i) delete[] table[i];
    delete[] table;
}

}  // namespace

bool LoadModule() {
    if (g_parameterSlotTable != nullptr) return true;

    // The trailing parentheses null every entry, so ReleasePartial can run delete[] over slots
    // that were not allocated yet.
    float** table = new (std::nothrow) float*[kSlotCount]();
    if (table == nullptr) return false;
    for (int32_t i = 0; i < kSlotCount; ++i) {
        const int32_t floats = IsPointSlot(i) ? 3 : 1;
        table[i] = new (std::nothrow) float[floats];
        if (table[i] == nullptr) {
            ReleasePartial(table);
            return false;
        }
        // The header's defaults, so a Process before any setter changes nothing.
        for (int32_t k = 0; k < floats; ++k) table[i][k] = kParameters[i].defaultValue;
    }
    g_parameterSlotTable = table;
    return true;
}

}  // namespace btt
