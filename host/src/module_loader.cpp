#include "module_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "cli.h"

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

const char* const kModuleName = "bend_taper_twist.so";

std::string Extension(const std::string& path) {
    std::size_t dot = path.rfind('.'), slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// Why a readable file is no module, from its first bytes; empty when it looks like an
// ELF object, whose faults the dynamic loader names better.
std::string NotAModuleReason(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    unsigned char magic[4] = {0, 0, 0, 0};
    ssize_t n = read(fd, magic, sizeof(magic));
    int readError = errno;
    close(fd);
    if (n < 0) return std::strerror(readError);
    if (n == 4 && std::memcmp(magic,
                              "\x7f"
                              "ELF",
                              4) == 0)
        return "";
    std::string reason = "the file is not a loadable module (a Linux module is an ELF shared object, .so)";
    const std::string ext = Extension(path);
    for (const char* mesh : {".obj", ".ply", ".stl", ".gltf", ".glb"})
        if (EqualsIgnoringCase(ext, mesh))
            return reason + "; to deform it: deformhost apply " + path + " -o OUT" + ext;
    if (n >= 2 && magic[0] == 'M' && magic[1] == 'Z') return reason + "; this is a Windows DLL";
    return reason;
}

}  // namespace

bool Module::Load(const std::string& path, std::string* error) {
    path_ = path;
    const std::string prefix = "cannot load module '" + path + "': ";
    if (access(path.c_str(), R_OK) != 0) {
        *error = prefix + std::strerror(errno);
        return false;
    }
    std::string notModule = NotAModuleReason(path);
    if (!notModule.empty()) {
        *error = prefix + notModule;
        return false;
    }
    // A path without a slash would make dlopen search the library path instead.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        std::string reason = why ? why : "unknown reason";
        // The loader starts its text with the path, which the message already names.
        if (reason.compare(0, openPath.size() + 2, openPath + ": ") == 0)
            reason = reason.substr(openPath.size() + 2);
        *error = prefix + reason;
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

bool Module::LoadExplicitOrDefault(const std::string& path, std::string* error) {
    if (!path.empty()) return Load(path, error);
    std::vector<std::string> candidates = DefaultModulePaths();
    for (const std::string& c : candidates)
        if (access(c.c_str(), F_OK) == 0) return Load(c, error);
    std::string tried;
    for (const std::string& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
    *error = std::string("cannot load module '") + kModuleName + "': " + std::strerror(ENOENT) + "; tried " +
             tried + " (give --module PATH)";
    return false;
}

std::vector<std::string> DefaultModulePaths() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return {kModuleName};
    std::string dir(exe, static_cast<std::size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return {dir + "/" + kModuleName, dir + "/../plugins/" + kModuleName};
}

}  // namespace deformhost
