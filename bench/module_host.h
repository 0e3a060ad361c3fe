// Loads the module the way a host does (dlopen, then the entries by name) and sets
// one object's box and parameters through them.
#pragma once

#include <cstdint>
#include <string>

#include "interface/entry_signatures.h"
#include "interface/parameter_table.h"

namespace bench {

// One set of the nine parameters, as the host stores them (floats; angles in degrees);
// unset ones hold the header's defaults.
struct Parameters {
    float effectOrder = btt::DefaultOf(btt::kSlotEffectOrder);
    float bendStrength = btt::DefaultOf(btt::kSlotBendStrength);
    float bendRadius = btt::DefaultOf(btt::kSlotBendRadius);
    float bendMode = btt::DefaultOf(btt::kSlotBendMode);
    float leftTaper = btt::DefaultOf(btt::kSlotLeftTaper);
    float rightTaper = btt::DefaultOf(btt::kSlotRightTaper);
    float leftTwistDeg = btt::DefaultOf(btt::kSlotLeftTwist);
    float rightTwistDeg = btt::DefaultOf(btt::kSlotRightTwist);
    float centerOffset[3] = {btt::DefaultOf(btt::kSlotCenterOffset), btt::DefaultOf(btt::kSlotCenterOffset),
                             btt::DefaultOf(btt::kSlotCenterOffset)};
};

class ModuleHost {
  public:
    // Exits the process with a message when the module or an entry is missing.
    explicit ModuleHost(const std::string& path);
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    void SetBox(float minX, float minY, float minZ, float maxX, float maxY, float maxZ) const;
    void SetParameters(const Parameters& p) const;
    void Process(float* buffer, int32_t floatCount) const { process_(buffer, floatCount, 0); }

  private:
    void* handle_ = nullptr;
    BttSetBoundFn setBound_ = nullptr;
    BttSetParameter1fFn setParameter1f_ = nullptr;
    BttSetParameter3fFn setParameter3f_ = nullptr;
    BttProcessFn process_ = nullptr;
};

}  // namespace bench
