// Loads a deformation module at run time and resolves its nine entries, the way a
// host application does. Nothing of the module is linked in: only its published entry
// types are included.
#pragma once

#include <cstdint>
#include <string>

#include "interface/entry_signatures.h"

namespace deformhost {

struct ModuleEntries {
    BttDescriptionFn Description = nullptr;
    BttGPUShaderFn GPUShader = nullptr;
    BttGetPropertiesFn GetProperties = nullptr;
    BttInstanceSetupFn InstanceSetup = nullptr;
    BttInstanceSetdownFn InstanceSetdown = nullptr;
    BttSetBoundFn SetBound = nullptr;
    BttSetParameter1fFn SetParameter1f = nullptr;
    BttSetParameter3fFn SetParameter3f = nullptr;
    BttProcessFn Process = nullptr;
};

class Module {
  public:
    // Returns false with *error set when the file cannot be loaded or lacks an entry
    // (every missing entry is named).
    bool Load(const std::string& path, std::string* error);
    ~Module();

    const ModuleEntries& entries() const { return entries_; }
    const std::string& path() const { return path_; }

    // Size query, then a buffer of that size; empty on a nonsensical size.
    std::string ReadDescription() const;
    std::string ReadGpuShader() const;

  private:
    void* handle_ = nullptr;
    std::string path_;
    ModuleEntries entries_;
};

// bend_taper_twist.so beside the running executable, else in ../plugins (installed).
std::string DefaultModulePath();

}  // namespace deformhost
