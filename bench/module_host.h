// Loads the module the way a host does (dlopen, then the entries by name) and sets
// one object's box and parameters through them.
#pragma once

#include <cstdint>
#include <string>

#include "interface/entry_signatures.h"

namespace bench {

// One set of the nine parameters, as the host stores them (floats; angles in degrees).
struct Parameters {
    float effectOrder = 0.0f;
    float bendStrength = 0.0f;
    float bendRadius = 0.0f;
    float bendMode = 1.0f;
    float leftTaper = 0.0f;
    float rightTaper = 0.0f;
    float leftTwistDeg = 0.0f;
    float rightTwistDeg = 0.0f;
    float centerOffset[3] = {0.0f, 0.0f, 0.0f};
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
