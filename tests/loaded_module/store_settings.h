// Stores a box and the nine parameters through a loaded module's entries, the way a
// host sets one object before Process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "module_api.h"
#include "reference_pass.h"

inline void StoreSettings(const ModuleApi& api, const reference::Box& b, const reference::Parameters& p) {
    api.SetBound(b.minX, b.minY, b.minZ, b.maxX, b.maxY, b.maxZ);
    const float one[8] = {p.effectOrder, p.bendStrength, p.bendRadius,       p.bendMode,
                          p.leftTaper,   p.rightTaper,   p.leftTwistDegrees, p.rightTwistDegrees};
    for (int32_t i = 0; i < 8; ++i) ASSERT_TRUE(api.SetParameter1f(i, one[i]));
    ASSERT_TRUE(api.SetParameter3f(8, p.offset[0], p.offset[1], p.offset[2]));
}
