// Loads a deformation module at run time and resolves its nine entries, the way a
// host application does. Nothing of the module is linked in: only its published entry
// types are included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interface/entry_signatures.h"

namespace deformhost {

using ModuleEntries = BttEntries;

class Module {
  public:
    // Returns false with *error set when the file cannot be loaded or lacks an entry
    // (every missing entry is named): "cannot load module 'PATH': <reason>", the reason
    // being the system's, the dynamic loader's, or that the file is no shared object
    // (with a hint when it is a mesh or a Windows DLL).
    bool Load(const std::string& path, std::string* error);
    // Loads `path`, or when it is empty the first of DefaultModulePaths() that exists;
    // when none does, the error lists every path tried.
    bool LoadExplicitOrDefault(const std::string& path, std::string* error);
    ~Module();

    const ModuleEntries& entries() const { return entries_; }
    const std::string& path() const { return path_; }

    // Size query, then a buffer of that size; empty on a nonsensical size.
    std::string ReadDescription() const;
    std::string ReadGpuShader() const;

  private:
    void* handle_ = nullptr;
    std::string path_;
    ModuleEntries entries_{};
};

// Where the module is looked for, in order: bend_taper_twist.so (.dll on Windows) beside the running
// executable (the build), then where `cmake --install` puts it, BTT_PLUGIN_DIR seen from the
// tool's folder (../plugins by default; on Windows the tool's own folder, so no second place).
std::vector<std::string> DefaultModulePaths();

}  // namespace deformhost
