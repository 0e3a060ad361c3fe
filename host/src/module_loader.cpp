#include "module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace deformhost {

namespace {

template <typename F>
void Resolve(void* handle, const char* name, F* slot, std::vector<std::string>* missing) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) missing->push_back(name);
    *slot = reinterpret_cast<F>(sym);
}

std::string ReadText(int32_t (*entry)(char*, int32_t)) {
    int32_t size = entry(nullptr, 0);
    if (size <= 0 || size > (1 << 20)) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    entry(buffer.data(), size);
    return std::string(buffer.data());  // stops at the first NUL; the +1 guarantees one
}

}  // namespace

bool Module::Load(const std::string& path, std::string* error) {
    path_ = path;
    if (access(path.c_str(), R_OK) != 0) {
        *error = "cannot read module '" + path + "'";
        return false;
    }
    // A path without a slash would make dlopen search the library path instead.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        *error = "cannot load module '" + path + "': " + (why ? why : "unknown reason");
        return false;
    }
    std::vector<std::string> missing;
    Resolve(handle_, "Description", &entries_.Description, &missing);
    Resolve(handle_, "GPUShader", &entries_.GPUShader, &missing);
    Resolve(handle_, "GetProperties", &entries_.GetProperties, &missing);
    Resolve(handle_, "InstanceSetup", &entries_.InstanceSetup, &missing);
    Resolve(handle_, "InstanceSetdown", &entries_.InstanceSetdown, &missing);
    Resolve(handle_, "SetBound", &entries_.SetBound, &missing);
    Resolve(handle_, "SetParameter1f", &entries_.SetParameter1f, &missing);
    Resolve(handle_, "SetParameter3f", &entries_.SetParameter3f, &missing);
    Resolve(handle_, "Process", &entries_.Process, &missing);
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        *error = "module '" + path + "' lacks entr" + (missing.size() == 1 ? "y " : "ies ") + list;
        return false;
    }
    return true;
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}

std::string Module::ReadDescription() const { return ReadText(entries_.Description); }
std::string Module::ReadGpuShader() const { return ReadText(entries_.GPUShader); }

std::string DefaultModulePath() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "bend_taper_twist.so";
    std::string dir(exe, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    std::string beside = dir + "/bend_taper_twist.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
    std::string installed = dir + "/../plugins/bend_taper_twist.so";
    if (access(installed.c_str(), R_OK) == 0) return installed;
    return beside;
}

}  // namespace deformhost
