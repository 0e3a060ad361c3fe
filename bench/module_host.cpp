/*
 * Opens a shared library and turns four of its entries into function pointers, through which the
 * other methods call. Construction either fills all four or ends the process with status 2, so
 * those calls need no null checks. The setters forward their values and keep no copy here.
 */
#include "module_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

template <typename F>
void Resolve(void* handle, const char* name, F& out) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "module has no entry %s\n", name);
        std::exit(2);
    }
    out = reinterpret_cast<F>(symbol);
}

}  // namespace

ModuleHost::ModuleHost(const std::string& path) {
    // RTLD_NOW binds all functions at load, so an unresolved one fails here and not inside a timed
    // call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(2);
    }
    Resolve(handle_, "SetBound", setBound_);
    Resolve(handle_, "SetParameter1f", setParameter1f_);
    Resolve(handle_, "SetParameter3f", setParameter3f_);
    Resolve(handle_, "Process", process_);
}

ModuleHost::~ModuleHost() { dlclose(handle_); }

void ModuleHost::SetBox(float minX, float minY, float minZ, float maxX, float maxY, float maxZ) const {
    setBound_(minX, minY, minZ, maxX, maxY, maxZ);
}

void ModuleHost::SetParameters(const Parameters& p) const {
    // An entry's position is its slot number, so this order must follow the slot table.
    const float values[btt::kSlotCenterOffset] = {p.effectOrder,  p.bendStrength, p.bendRadius,
                                                  p.bendMode,     p.leftTaper,    p.rightTaper,
                                                  p.leftTwistDeg, p.rightTwistDeg};
    for (int32_t i = 0; i < btt::kSlotCenterOffset; ++i) setParameter1f_(i, values[i]);
    setParameter3f_(btt::kSlotCenterOffset, p.centerOffset[0], p.centerOffset[1], p.centerOffset[2]);
}

}  // namespace bench
