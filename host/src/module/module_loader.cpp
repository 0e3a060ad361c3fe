/*
 * Finds a module's library file, refuses files that cannot be one, opens the rest and looks up
 * their entries by name. Load goes from checks on the path, through the file's own headers, to the
 * system's loader, and the first failure writes the message and returns false. The handle and the
 * entry table it fills serve the text readers until the destructor closes the library.
 */
#include "module/module_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "util/text.h"

namespace deformhost {

namespace {

// Asks the entry twice: with no buffer for the size, then with one to fill. A size of 0 or less,
// or above 1 MiB, gives an empty string, so callers cannot tell these cases from an empty text.
std::string ReadText(int32_t (*entry)(char*, int32_t)) {
    int32_t size = entry(nullptr, 0);
    if (size <= 0 || size > (1 << 20)) return {};
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    entry(buffer.data(), size);
    return std::string(buffer.data());  // stops at the first NUL; the +1 guarantees one
}

// Keeps the dot, and ignores one in a folder's name: "a.b/mesh" has no extension.
std::string Extension(const std::string& path) {
    std::size_t dot = path.rfind('.'), slash = LastPathSeparator(path);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// the bytes 34 12 (hex) read little-endian give 0x1234. It holds at most 8 bytes.
uint64_t Read(const unsigned char* p, int bytes, bool bigEndian) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= uint64_t{p[bigEndian ? bytes - 1 - k : k]} << (8 * k);
    return v;
}

// The end of the furthest table or segment an ELF file's headers place in the file,
// from its first n bytes; 0 where they do not say.
uint64_t ElfEnd(const unsigned char* h, std::size_t n) {
    // Bytes 4 and 5 give the word size and the byte order, on which each later read depends. They
    // are read before n is checked, so the caller must have at least 6 bytes.
    const bool wide = h[4] == 2, big = h[5] == 2;
    const std::size_t headerSize = wide ? 64 : 52;
    if (n < headerSize) return 0;
    auto at = [&](std::size_t offset, int bytes) { return Read(h + offset, bytes, big); };
    const int word = wide ? 8 : 4;
    const uint64_t phoff = at(wide ? 0x20 : 0x1c, word), shoff = at(wide ? 0x28 : 0x20, word);
    const uint64_t phentsize = at(wide ? 0x36 : 0x2a, 2), phnum = at(wide ? 0x38 : 0x2c, 2);
    const uint64_t shentsize = at(wide ? 0x3a : 0x2e, 2), shnum = at(wide ? 0x3c : 0x30, 2);
    uint64_t end = headerSize;
    // An offset of 0 means the file has no such table. With shoff 1000 and 10 entries of 64 bytes,
    // end becomes 1640.
    if (shoff != 0) end = std::max(end, shoff + shnum * shentsize);
    if (phoff != 0) end = std::max(end, phoff + phnum * phentsize);
    // Only program headers lying wholly within the first n bytes are followed; segments described
    // further on do not count toward the end.
    for (uint64_t i = 0; phoff != 0 && i < phnum && phoff + (i + 1) * phentsize <= n; ++i) {
        const unsigned char* ph = h + phoff + i * phentsize;
        const uint64_t offset = Read(ph + (wide ? 8 : 4), word, big);
        // The segment's size in the file, not in memory, where a zero-filled rest may make it
        // larger.
        const uint64_t size = Read(ph + (wide ? 0x20 : 16), word, big);
        end = std::max(end, offset + size);
    }
    return end;
}

// The same for a PE file: its section table and every section's raw data.
uint64_t PeEnd(const unsigned char* h, std::size_t n) {
    if (n < 0x40) return 0;
    const uint64_t pe = Read(h + 0x3c, 4, false);
    if (pe + 24 > n || std::memcmp(h + pe, "PE\0\0", 4) != 0) return 0;
    const uint64_t sections = Read(h + pe + 6, 2, false), optional = Read(h + pe + 20, 2, false);
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header, whose size varies. With pe 128, optional 240 and 5 sections, table is 392 and end
    // starts at 592.
    const uint64_t table = pe + 24 + optional;
    uint64_t end = table + 40 * sections;
    for (uint64_t i = 0; i < sections && table + 40 * (i + 1) <= n; ++i) {
        const unsigned char* s = h + table + 40 * i;
        const uint64_t size = Read(s + 16, 4, false), offset = Read(s + 20, 4, false);
        // A section without raw data takes no room in the file, so its offset is ignored.
        if (size > 0) end = std::max(end, offset + size);
    }
    return end;
}

// Why a readable file is no module, from its first bytes and its size; empty when it
// looks like one, whose faults the system's loader names better. A module cut short is
// refused here: mapped by the loader, its missing pages would fault on first use.
std::string FileNotAModule(const std::string& path) {
    std::vector<unsigned char> head(std::size_t{1} << 20);
    std::size_t n = 0;
    uint64_t size = 0;
    int code = 0;
    if (!ReadFilePrefix(path, head.data(), head.size(), &n, &size, &code))
        return code < 0 ? "not a regular file" : ErrorText(code);
    std::string reason = NotAModuleReason(head.data(), n);
    if (reason.empty()) {
        const bool elf = n >= 6 && head[0] == 0x7f && head[1] == 'E';
        // An end of 0, where the headers do not say, never exceeds the size, so such a file is
        // left to the loader. Bytes beyond the end are no fault either.
        const uint64_t end = elf ? ElfEnd(head.data(), n) : PeEnd(head.data(), n);
        if (end > size)
            return "the file is cut short: its headers place " + std::to_string(end) + " bytes, it has " +
                   std::to_string(size);
        return reason;
    }
    const std::string ext = Extension(path);
    for (const char* mesh : {".obj", ".ply", ".stl", ".gltf", ".glb"})
        if (EqualsIgnoringCase(ext, mesh))
            return reason + "; to look at it: deformhost inspect " + path +
                   "; to deform it: deformhost apply " + path + " -o OUT" + ext;
    return reason;
}

}  // namespace

bool Module::Load(const std::string& path, std::string* error) {
    path_ = path;
    const std::string prefix = "cannot load module '" + path + "': ";
    int code = 0;
    if (!IsReadable(path, &code)) {
        *error = prefix + ErrorText(code);
        return false;
    }
    // Checked before anything opens it: opening a FIFO to read waits for a writer.
    if (QueryPath(path, &code) != PathKind::File) {
        *error = prefix + "not a regular file";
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
    // Missing names are collected rather than ending the lookup at the first, so one message lists
    // them all.
    std::vector<std::string> missing;
    BttLookUpEntries(entries_, [&](const char* name, auto& slot) {
        void* sym = LibrarySymbol(handle_, name);
        if (sym == nullptr) missing.push_back(name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    });
    // The handle stays open here and the destructor closes it; the entries not found are null in
    // the table, so none may be called after a false return.
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
        *error = "module '" + path + "' lacks entr" + (missing.size() == 1 ? "y " : "ies ") + list;
        return false;
    }
    return true;
}

// The entry pointers lead into the library, so a ModuleDeformation that refers to this module must
// not be applied after this.
Module::~Module() {
    if (handle_ != nullptr) CloseLibrary(handle_);
}

std::string Module::ReadDescription() const { return ReadText(entries_.Description); }
std::string Module::ReadGpuShader() const { return ReadText(entries_.GPUShader); }

bool Module::LoadExplicitOrDefault(const std::string& path, std::string* error) {
    if (!path.empty()) return Load(path, error);
    std::vector<std::string> candidates = DefaultModulePaths();
    for (const std::string& c : candidates) {
        int code = 0;
        // The first candidate that exists decides: if it fails to load, its error is returned and
        // later ones are not tried, so a broken module beside the tool is reported, not passed
        // over.
        if (QueryPath(c, &code) != PathKind::Missing) return Load(c, error);
    }
    std::string tried;
    for (const std::string& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
    *error = std::string("cannot load module '") + kModuleFileName + "': " + ErrorText(ENOENT) + "; tried " +
             tried + " (give --module PATH)";
    return false;
}

// The tool's own folder comes first, so a module there wins over the installed one.
std::vector<std::string> DefaultModulePaths() {
    std::string exe = ExecutablePath();
    std::size_t slash = LastPathSeparator(exe);
    if (slash == std::string::npos) return {kModuleFileName};
    std::string dir = exe.substr(0, slash + 1);
    // The build's install layout: the module's folder seen from the tool's, or absolute.
    const std::string installed = DEFORMHOST_MODULE_DIR_FROM_TOOL;
    if (installed.empty()) return {dir + kModuleFileName};
    // dir ends in its separator, so "/opt/bin/" and "../lib" give "/opt/bin/../lib/" before the
    // file name.
    return {dir + kModuleFileName, (installed[0] == '/' ? "" : dir) + installed + "/" + kModuleFileName};
}

}  // namespace deformhost
