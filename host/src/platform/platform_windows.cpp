/*
 * Implements the platform calls on the Win32 wide-character API: paths go in through Wide and come
 * back through Utf8, and ErrnoFor turns system error codes into errno values. A failed call's
 * error has to be fetched before another API call can replace it, which fixes the order of the
 * clean-up steps. Console events take the place of signals, reaching the stored callback through
 * OnConsoleEvent. Where the system offers no counterpart, as with copying between files in the
 * kernel, the function does nothing and leaves the work to its caller.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/platform.h"

namespace deformhost {

const char* const kModuleFileName = "bend_taper_twist.dll";

namespace {

std::wstring Wide(const std::string& s) {
    // The conversion call reports a length of zero as an error, so empty text is answered here.
    if (s.empty()) return {};
    // The first call only measures and the second fills a string of that size. Because the length
    // is passed explicitly, no terminator is counted and n is exactly the text.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Takes a length and not a terminated string, so that callers can convert the used part of a large
// buffer.
std::string Utf8(const wchar_t* w, std::size_t size) {
    if (size == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), s.data(), n, nullptr, nullptr);
    return s;
}

std::string ForwardSlashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The errno code for a system error, so that messages read as on Linux.
int ErrnoFor(DWORD code) {
    // Several causes share one code: a file that another process holds open (a sharing violation)
    // reads as a permission error, for example. A code not listed becomes EIO.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EIO;
    }
}

// Call it directly after the failure, since another API call may replace the thread's last error.
int LastErrno() { return ErrnoFor(GetLastError()); }

}  // namespace

std::string NotAModuleReason(const unsigned char* magic, std::size_t size) {
    // The two letters open executables as well as DLLs, so an .exe passes here and is left for the
    // loader to refuse.
    if (size >= 2 && magic[0] == 'M' && magic[1] == 'Z') return "";
    std::string reason = "the file is not a loadable module (a Windows module is a DLL)";
    if (size >= 4 && std::memcmp(magic,
                                 "\x7f"
                                 "ELF",
                                 4) == 0)
        reason += "; this is a Linux module";
    return reason;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// Either separator counts: in a/b\c.obj the last one is the backslash at index 3.
std::size_t LastPathSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string ErrorText(int code) { return std::strerror(code); }

bool MapFile(const std::string& path, MappedFile* file, int* error) {
    std::wstring w = Wide(path);
    // Asked before opening, because CreateFileW without the backup flag refuses a folder with
    // "access denied", which would hide the -1 that callers expect.
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = LastErrno();
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = -1;
        return false;
    }
    // Sharing reads, writes and deletion lets the open succeed while another program has the file
    // open for one of these.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return false;
    }
    LARGE_INTEGER size;
    // Devices and pipes can be opened by name too; a disk file is the one kind accepted.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
        CloseHandle(h);
        *error = -1;
        return false;
    }
    file->size = static_cast<std::size_t>(size.QuadPart);
    // CreateFileMappingW refuses an empty file, so such a file succeeds with data left null and
    // only the handle open.
    if (file->size > 0) {
        HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        // Zero offsets and a zero length map the file from its start to its end.
        const void* p = m ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (p == nullptr) {
            *error = LastErrno();
            // m is null when the mapping object itself could not be made. The error is taken
            // before these calls, which could replace it.
            if (m) CloseHandle(m);
            CloseHandle(h);
            return false;
        }
        file->data = static_cast<const char*>(p);
        file->mapping = reinterpret_cast<intptr_t>(m);
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

// Releases the view, the mapping object and the file, in the reverse of the order they were made.
// They are tested separately because an empty file has only the handle; after the reset a second
// call does nothing.
void UnmapFile(MappedFile* file) {
    if (file->data != nullptr) UnmapViewOfFile(file->data);
    if (file->mapping != 0) CloseHandle(reinterpret_cast<HANDLE>(file->mapping));
    if (file->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file->handle));
    *file = MappedFile{};
}

// VirtualUnlock acts on whole pages, including those the range only touches, so nothing is rounded
// here. The memory stays mapped, and a page that is needed again comes back on access.
void ReleasePages(const char* begin, const char* end) {
    // Unlocking pages that are not locked takes them out of the working set.
    if (begin < end) VirtualUnlock(const_cast<char*>(begin), static_cast<SIZE_T>(end - begin));
}

// Leaves *at where it was, so the caller writes the whole range from memory.
void CopyFileBytes(const MappedFile&, std::FILE*, std::size_t*, std::size_t) {}

bool ReadFilePrefix(const std::string& path, unsigned char* out, std::size_t size, std::size_t* got,
                    uint64_t* fileSize, int* error) {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return false;
    }
    LARGE_INTEGER length;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &length)) {
        CloseHandle(h);
        *error = -1;
        return false;
    }
    *fileSize = static_cast<uint64_t>(length.QuadPart);
    DWORD n = 0;
    // At the end of a short file ReadFile still succeeds, with n the number of bytes there were.
    bool ok = ReadFile(h, out, static_cast<DWORD>(size), &n, nullptr) != 0;
    *error = ok ? 0 : LastErrno();
    CloseHandle(h);
    *got = n;
    return ok;
}

PathKind QueryPath(const std::string& path, int* error) {
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = LastErrno();
        return PathKind::Missing;
    }
    // The attributes are used only to tell folders from the rest, so Other is not returned on this
    // system.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File;
}

bool IsReadable(const std::string& path, int* error) {
    // Mode 4 asks for read permission. The runtime sets errno itself here, so nothing needs
    // translating.
    if (_waccess(Wide(path).c_str(), 4) == 0) return true;
    *error = errno;
    return false;
}

bool IsWritableFolder(const std::string& folder, int* error) {
    // Windows has no access check for creating files: create one, removed on close, named
    // for this thread, since files written side by side probe their folders at once.
    std::wstring probe = Wide(folder) + L"\\.deformhost-probe-" + std::to_wstring(GetCurrentProcessId()) +
                         L"-" + std::to_wstring(GetCurrentThreadId());
    // CREATE_NEW fails rather than open an existing file of that name. Deletion on close also
    // covers a process that ends before CloseHandle, since the system closes its handles.
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return false;
    }
    CloseHandle(h);
    return true;
}

bool IsReplaceable(const std::string& path, int* error) {
    // MoveFileExW does not replace a read-only file.
    DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    // A file that cannot be examined, a missing one included, counts as replaceable.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return true;
    *error = EACCES;
    return false;
}

std::string CanonicalPath(const std::string& path) {
    // An access of 0 is enough to ask for the name and needs no right to read the contents; the
    // backup flag is what lets a folder be opened. Opening follows links, so the handle's final
    // name is the resolved path.
    HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::wstring w(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, w.data(), static_cast<DWORD>(w.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // On success n leaves out the terminator; a value as large as the buffer means that the path
    // did not fit.
    if (n == 0 || n >= w.size()) return "";
    w.resize(n);
    if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        w = L"\\\\" + w.substr(8);
    else if (w.compare(0, 4, L"\\\\?\\") == 0)
        w = w.substr(4);
    return ForwardSlashes(Utf8(w.data(), w.size()));
}

// Uniqueness rests on CREATE_NEW, which fails when the name exists; the loop then tries another,
// up to 100 times. The suffix only makes that rare, and the atomic counter gives threads that
// create files side by side different values.
std::FILE* CreateUniqueFile(const std::string& prefix, std::string* path, int* error) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[40];
        // Two values of at most 8 hex digits each and the terminator need 17 of the 40 characters.
        std::snprintf(suffix, sizeof suffix, "%lx%lx", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(counter++ * 7919u + GetTickCount()));
        std::string name = prefix + suffix;
        // FILE_SHARE_DELETE: an interruption removes the file while it is still open.
        HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            // Only a taken name is worth another attempt; a missing folder or a refused access
            // would fail again.
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            *error = ErrnoFor(code);
            return nullptr;
        }
        // Ownership moves up in steps: the descriptor takes over the handle, then the stream takes
        // over the descriptor. On failure only the topmost owner is closed, because closing the
        // descriptor closes the handle with it.
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
        std::FILE* f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (f == nullptr) {
            *error = errno;
            if (fd >= 0)
                _close(fd);
            else
                CloseHandle(h);
            DeleteFileW(Wide(name).c_str());
            return nullptr;
        }
        *path = name;
        return f;
    }
    *error = EEXIST;
    return nullptr;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, int* error) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy and
    // a delete, which would not be one step. Write-through makes the call return only when the
    // move has reached the disk.
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = LastErrno();
    return false;
}

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

void RemoveFileNow(const char* path) {
    // The console's handler runs on a thread of its own, where converting is safe.
    wchar_t w[32768];
    // Converts into the stack buffer because Wide would allocate. The length -1 includes the
    // terminator; n is 0 when the path does not convert or fit, and then nothing is deleted.
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, w, 32768);
    if (n > 0) DeleteFileW(w);
}

bool StderrIsTerminal() {
    DWORD mode = 0;
    // The call succeeds only for a console handle, so a stderr sent to a file or pipe gives false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void WriteToDescriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so one call is held to 1 << 30 bytes:
        // 3 GiB takes at least three.
        int n = _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string ExecutablePath() {
    std::wstring w(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, w.data(), static_cast<DWORD>(w.size()));
    // A length equal to the buffer's means that the path was cut short.
    if (n == 0 || n >= w.size()) return "";
    return Utf8(w.data(), n);
}

unsigned UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned count = 0;
    // Clearing the lowest set bit makes the loop run once per usable processor: the mask 1101 goes
    // to 1100, 1000 and 0, which counts 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

bool RandomBytes(unsigned char* out, std::size_t size, std::string* error) {
    // The length parameter is a ULONG of 32 bits; a larger size would be cut by the cast below and
    // leave part of out unfilled.
    if (size > ULONG_MAX) return *error = "too many random bytes asked for", false;
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is a failure.
    if (status < 0)
        return *error = "the system's random source failed (BCryptGenRandom: " + std::to_string(status) + ")",
               false;
    return true;
}

bool OpenInBrowser(const std::string& url) {
    // cmd's own start, from the system folder (not a cmd.exe beside the tool); the URL is
    // the tool's own, with none of cmd's special characters.
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, so a result of MAX_PATH or
    // more is a failure as well.
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring cmd = std::wstring(system, n) + L"\\cmd.exe";
    // start takes its first quoted argument as a window title, so an empty one stands before the
    // URL. /d skips cmd's AutoRun commands and /c ends it after this one. line is not const
    // because CreateProcessW may write to the buffer.
    std::wstring line = L"\"" + cmd + L"\" /d /c start \"\" \"" + Wide(url) + L"\"";
    STARTUPINFOW start;
    std::memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    PROCESS_INFORMATION child;
    if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &start, &child))
        return false;
    // Closing the handles does not end the child; it only gives up the means to wait for it.
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return true;
}

void SetProcessEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

}  // namespace deformhost

// The C runtime's own parse of the command line into wide arguments.
struct DeformhostStartupInfo {
    int newMode;
};
extern "C" int __wgetmainargs(int*, wchar_t***, wchar_t***, int, DeformhostStartupInfo*);

namespace deformhost {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    // In text mode the runtime would write each '\n' as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int wargc = 0;
    wchar_t **wargv = nullptr, **wenv = nullptr;
    DeformhostStartupInfo startup{0};
    // The 0 turns wildcard expansion off, so a pattern arrives as it was typed. When the parse
    // fails, main's own arguments are returned unconverted.
    if (__wgetmainargs(&wargc, &wargv, &wenv, 0, &startup) != 0 || wargv == nullptr)
        return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < wargc; ++i) args.push_back(Utf8(wargv[i], std::wcslen(wargv[i])));
    return args;
}

namespace {

void (*g_onInterrupt)(int) = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    // Windows runs this on a thread of its own; the exit codes are those a POSIX shell
    // gives SIGINT and SIGHUP.
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_onInterrupt(130);
            return TRUE;
        // Windows ends the process once a handler returns from these events, so any clean-up has
        // to be finished inside g_onInterrupt.
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_onInterrupt(129);
            return TRUE;
        // FALSE passes the event on to the next handler in the list.
        default:
            return FALSE;
    }
}

}  // namespace

void HandleInterruptions(void (*onInterrupt)(int exitCode), void (*)()) {
    // A mapped file cannot be cut short on Windows, so reading one does not fault.
    g_onInterrupt = onInterrupt;
    // Registered after g_onInterrupt is set, since an event may arrive straight away and the
    // handler calls it without a test.
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void* OpenLibrary(const std::string& path, std::string* reason) {
    // A relative path names a file from the current folder, as on Linux, not a search.
    std::wstring w = Wide(path), full(32768, L'\0');
    // When the full path cannot be had or does not fit, w stays as it was given.
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n > 0 && n < full.size()) w = full.substr(0, n);
    // Keeps a failed load from opening a dialog box that would hold up an unattended run; the
    // previous mode is put back as soon as the load returns.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The flag makes the search for the module's own dependencies start in its folder, and it
    // needs the absolute path made above.
    HMODULE module = LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Saved before SetErrorMode, which could replace it.
    DWORD code = GetLastError();
    SetErrorMode(previous);
    if (module != nullptr) return reinterpret_cast<void*>(module);
    wchar_t* text = nullptr;
    // The system allocates text, which LocalFree gives back. Inserts such as %1 are ignored
    // because no arguments are passed for them. The line break that ends system messages is
    // trimmed below, so that the reason can stand inside a sentence.
    DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    while (len > 0 && (text[len - 1] == L'\n' || text[len - 1] == L'\r' || text[len - 1] == L' ')) --len;
    *reason = len > 0 ? Utf8(text, len) : "system error " + std::to_string(code);
    if (text) LocalFree(text);
    return nullptr;
}

void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

}  // namespace deformhost
