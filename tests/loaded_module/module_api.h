// The module as a host sees it: a file loaded at run time and nine entries looked up by
// their undecorated names. The same host tests run against the Linux .so (dlopen) and
// the Windows DLL (LoadLibrary).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "interface/entry_signatures.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

struct ModuleApi : BttEntries {
    void* handle = nullptr;
    std::string missing;  // names that could not be resolved, space separated
};

inline void* OpenModule(const std::string& path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

inline void* FindEntry(void* handle, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

inline void CloseModule(void* handle) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

// Loads the module and resolves all nine entries; handle is null when loading failed.
inline ModuleApi LoadModuleApi(const std::string& path) {
    ModuleApi api{};
    api.handle = OpenModule(path);
    if (api.handle == nullptr) return api;
    BttLookUpEntries(api, [&](const char* name, auto& slot) {
        void* p = FindEntry(api.handle, name);
        if (p == nullptr) api.missing += std::string(api.missing.empty() ? "" : " ") + name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    });
    return api;
}
