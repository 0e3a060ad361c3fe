// Loads a deformation module at run time and resolves its nine entries, the way a
// host application does. Nothing of the module is linked in.
#pragma once

#include <cstdint>
#include <string>

namespace deformhost {

struct ModuleEntries {
    int32_t (*Description)(char*, int32_t) = nullptr;
    int32_t (*GPUShader)(char*, int32_t) = nullptr;
    void (*GetProperties)() = nullptr;
    void (*InstanceSetup)() = nullptr;
    void (*InstanceSetdown)() = nullptr;
    void (*SetBound)(float, float, float, float, float, float) = nullptr;
    bool (*SetParameter1f)(int32_t, float) = nullptr;
    bool (*SetParameter3f)(int32_t, float, float, float) = nullptr;
    void (*Process)(float*, int32_t, int32_t) = nullptr;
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
