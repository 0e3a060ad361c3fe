/*
 * Loads a shared library and fills a table of function pointers from its symbols. Load first
 * checks that the file can be read and looks like a library, so that common mistakes get a clear
 * message, and only then calls the system's loader. The handle stays with the Module until its
 * destructor, and the entry pointers are usable only for that long.
 */
#include "module_loader.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "platform.h"

namespace deformhost {

namespace {

// Calls the entry twice, first with a null buffer to learn the size. Zero, negative sizes and
// anything above 1048576 bytes give an empty string without a second call.
std::string ReadText(int32_t (*entry)(char*, int32_t)) {
    int32_t size = entry(nullptr, 0);
    if (size <= 0 || size > (1 << 20)) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    entry(buffer.data(), size);
    return std::string(buffer.data());  // stops at the first NUL; the +1 guarantees one
}

std::string Extension(const std::string& path) {
    std::size_t dot = path.rfind('.'), slash = LastPathSeparator(path);
    // A dot before the last separator belongs to a folder: "a.b/mesh" has no extension, while
    // "a.b/mesh.obj" has ".obj".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// Why a readable file is no module, from its first bytes; empty when it looks like
// one, whose faults the system's loader names better.
std::string FileNotAModule(const std::string& path) {
    unsigned char magic[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    int code = 0;
    if (!ReadFilePrefix(path, magic, sizeof(magic), &n, &code)) return ErrorText(code);
    std::string reason = NotAModuleReason(magic, n);
    if (reason.empty()) return reason;
    const std::string ext = Extension(path);
    for (const char* mesh : {".obj", ".ply", ".stl", ".gltf", ".glb"})
        if (EqualsIgnoringCase(ext, mesh))
            return reason + "; to deform it: deformhost apply " + path + " -o OUT" + ext;
    return reason;
}

}  // namespace

bool Module::Load(const std::string& path, std::string* error) {
    // Set before any check, so path() names the file last tried even when loading failed.
    path_ = path;
    const std::string prefix = "cannot load module '" + path + "': ";
    int code = 0;
    if (!IsReadable(path, &code)) {
        *error = prefix + ErrorText(code);
        return false;
    }
    std::string notModule = FileNotAModule(path);
    if (!notModule.empty()) {
        *error = prefix + notModule;
        return false;
    }
    std::string reason;
    handle_ = OpenLibrary(path, &reason);
    if (handle_ == nullptr) {
        *error = prefix + reason;
        return false;
    }
    std::vector<std::string> missing;
    // Looks up every entry before failing, so that one error can list all the missing ones. The
    // handle is kept in that case too, and the destructor closes it.
    BttLookUpEntries(entries_, [&](const char* name, auto& slot) {
        void* sym = LibrarySymbol(handle_, name);
        if (sym == nullptr) missing.push_back(name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    });
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        *error = "module '" + path + "' lacks entr" + (missing.size() == 1 ? "y " : "ies ") + list;
        return false;
    }
    return true;
}

Module::~Module() {
    if (handle_ != nullptr) CloseLibrary(handle_);
}

// Both readers call through the table, whose pointers are null until Load fills them, so they need
// a successful Load first.
std::string Module::ReadDescription() const { return ReadText(entries_.Description); }
std::string Module::ReadGpuShader() const { return ReadText(entries_.GPUShader); }

bool Module::LoadExplicitOrDefault(const std::string& path, std::string* error) {
    if (!path.empty()) return Load(path, error);
    std::vector<std::string> candidates = DefaultModulePaths();
    for (const std::string& c : candidates) {
        int code = 0;
        // The first path that exists settles it: if that file fails to load, its own error is
        // returned and later candidates are not tried.
        if (QueryPath(c, &code) != PathKind::Missing) return Load(c, error);
    }
    std::string tried;
    for (const std::string& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
    *error = std::string("cannot load module '") + kModuleFileName + "': " + ErrorText(ENOENT) + "; tried " +
             tried + " (give --module PATH)";
    return false;
}

std::vector<std::string> DefaultModulePaths() {
    std::string exe = ExecutablePath();
    std::size_t slash = LastPathSeparator(exe);
    if (slash == std::string::npos) return {kModuleFileName};
    std::string dir = exe.substr(0, slash + 1);
    // The folder keeps its trailing separator, so names can be appended directly.
    return {dir + kModuleFileName, dir + "../plugins/" + kModuleFileName};
}

}  // namespace deformhost
