/*
 * Wraps the POSIX and Linux calls the host needs: mapping files, copying byte ranges, querying
 * paths, creating and renaming output files, and loading shared libraries. The functions share no
 * state; what must last between calls sits in a MappedFile, a FILE or a library handle that the
 * caller holds. A mapping runs from MapFile through ReleasePages and CopyFileBytes to UnmapFile,
 * while an output goes from CreateTemporaryBeside to MoveIntoPlace or RemoveFile. Functions with
 * an error pointer store an errno value there when they fail.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace deformhost {

const char* const kModuleFileName = "bend_taper_twist.so";

// An empty result means the prefix is acceptable. Size is tested before any byte is read, so a
// file of 0 or 1 bytes gets the plain reason. The literal is split because "\x7fE" would be read
// as one longer hex escape.
std::string NotAModuleReason(const unsigned char* magic, std::size_t size) {
    if (size >= 4 && std::memcmp(magic,
                                 "\x7f"
                                 "ELF",
                                 4) == 0)
        return "";
    std::string reason = "the file is not a loadable module (a Linux module is an ELF shared object, .so)";
    if (size >= 2 && magic[0] == 'M' && magic[1] == 'Z') reason += "; this is a Windows DLL";
    return reason;
}

bool IsPathSeparator(char c) { return c == '/'; }

std::size_t LastPathSeparator(const std::string& path) { return path.rfind('/'); }

std::string ErrorText(int code) { return std::strerror(code); }

// Reports -1 instead of an errno value when the path opens but is not a regular file, since no
// system call failed in that case.
bool MapFile(const std::string& path, MappedFile* file, int* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = -1;
        return false;
    }
    file->size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file succeeds with an open handle and its data
    // pointer left as the caller passed it.
    if (file->size > 0) {
        void* p = mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            *error = errno;
            close(fd);
            return false;
        }
        madvise(p, file->size, MADV_SEQUENTIAL);
        file->data = static_cast<const char*>(p);
    }
    // The descriptor outlives the mapping call because CopyFileBytes reads through it; UnmapFile
    // closes it.
    file->handle = fd;
    return true;
}

void UnmapFile(MappedFile* file) {
    if (file->data != nullptr) munmap(const_cast<char*>(file->data), file->size);
    if (file->handle >= 0) close(static_cast<int>(file->handle));
    *file = MappedFile{};
}

void ReleasePages(const char* begin, const char* end) {
    static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds inwards so that a page shared with neighbouring bytes is kept. With 4096-byte pages,
    // 5000 to 20000 becomes 8192 to 16384, two whole pages. A range of 5000 to 8000 gives lo 8192
    // and hi 4096, and the test below stops hi - lo from wrapping.
    uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) / kPage * kPage;
    uintptr_t hi = reinterpret_cast<uintptr_t>(end) / kPage * kPage;
    if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Advances *at to where the kernel copy stopped, which may be short of end, so the caller must
// write the remainder itself. The flush comes first because copy_file_range writes at the
// descriptor's own offset and bypasses the stdio buffer.
void CopyFileBytes(const MappedFile& file, std::FILE* out, std::size_t* at, std::size_t end) {
    if (file.handle < 0 || std::fflush(out) != 0) return;
    off_t from = static_cast<off_t>(*at);
    while (from < static_cast<off_t>(end)) {
        // Where the kernel cannot copy between these files, the rest comes from memory.
        if (copy_file_range(static_cast<int>(file.handle), &from, fileno(out), nullptr,
                            end - static_cast<std::size_t>(from), 0) <= 0)
            break;
    }
    *at = static_cast<std::size_t>(from);
}

bool ReadFilePrefix(const std::string& path, unsigned char* out, std::size_t size, std::size_t* got,
                    int* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    // A file shorter than size gives a smaller *got, not a failure. errno is saved before close
    // can change it, and means something only when the result is false.
    ssize_t n = read(fd, out, size);
    *error = errno;
    close(fd);
    if (n < 0) return false;
    *got = static_cast<std::size_t>(n);
    return true;
}

// stat follows symbolic links, so a link to a file counts as a File. Whatever makes stat fail
// yields Missing, with *error telling an absent path from, say, a denied one.
PathKind QueryPath(const std::string& path, int* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = errno;
        return PathKind::Missing;
    }
    return S_ISREG(st.st_mode) ? PathKind::File : S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

bool IsReadable(const std::string& path, int* error) {
    if (access(path.c_str(), R_OK) == 0) return true;
    *error = errno;
    return false;
}

bool IsWritableFolder(const std::string& folder, int* error) {
    // Creating an entry in a directory takes both write and search permission.
    if (access(folder.c_str(), W_OK | X_OK) == 0) return true;
    *error = errno;
    return false;
}

std::string CanonicalPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    std::free(r);
    return s;
}

namespace {

mode_t CurrentUmask() {
    // umask can be read only by setting it, so the old value is put back at once.
    mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

// The temporary shares the final file's directory, which lets MoveIntoPlace rename it without
// crossing file systems. mkstemp fills in the X characters in place, hence the writable,
// null-terminated copy. With a umask of 022 the file ends up 0644.
std::FILE* CreateTemporaryBeside(const std::string& finalPath, std::string* tempPath, int* error) {
    std::string tmpl = finalPath + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // mkstemp makes the file 0600; outputs get what a plain create would give.
    fchmod(fd, 0666 & ~CurrentUmask());
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        *error = errno;
        close(fd);
        unlink(name.data());
        return nullptr;
    }
    *tempPath = name.data();
    return f;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, int* error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = errno;
    return false;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

bool StderrIsTerminal() { return isatty(2) == 1; }

void WriteToDescriptor(int fd, const char* data, std::size_t size) {
    // write may accept only part of the data, so the loop resumes after the bytes taken.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string ExecutablePath() {
    char exe[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void* OpenLibrary(const std::string& path, std::string* reason) {
    // A path without a slash would make dlopen search the library path instead.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here, where a reason can be given, and not at a later
    // call.
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return handle;
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    *reason = why ? why : "unknown reason";
    // The loader starts its text with the path, which the caller's message already names.
    if (reason->compare(0, openPath.size() + 2, openPath + ": ") == 0)
        *reason = reason->substr(openPath.size() + 2);
    return nullptr;
}

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

}  // namespace deformhost
