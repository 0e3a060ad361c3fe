// What the tool needs of the operating system, one implementation per system
// (platform_posix.cpp, platform_windows.cpp). Paths are UTF-8 strings everywhere; on
// Windows they go to the wide-character APIs. Failures give an errno code, so the
// messages read the same on both systems ("No such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace deformhost {

// The module's file name on this system.
extern const char* const kModuleFileName;
// Empty when a file's first bytes are those of a module this system loads, else why
// not ("the file is not a loadable module (...)"), with a hint when it is the other
// system's module.
std::string NotAModuleReason(const unsigned char* magic, std::size_t size);

// '/' everywhere; '\\' too on Windows.
bool IsPathSeparator(char c);
// The last separator's index; std::string::npos when there is none.
std::size_t LastPathSeparator(const std::string& path);
// Text for an errno code.
std::string ErrorText(int code);

// ---- reading ----

// A regular file's bytes mapped read-only. A path that names no regular file (a FIFO, a
// device) is refused without being opened in a way that blocks. While it is mapped, a
// fault reading it (another program cut the file short) ends the run through the
// handler that HandleInterruptions installs.
struct MappedFile {
    const char* data = nullptr;
    std::size_t size = 0;
    intptr_t handle = -1;  // the open file (a descriptor or a HANDLE)
    intptr_t mapping = 0;  // the mapping object where the system has one
};
// False with *error set to an errno code, or to -1 when the path is no regular file.
bool MapFile(const std::string& path, MappedFile* file, int* error);
void UnmapFile(MappedFile* file);
// Gives the whole pages of [begin, end) back; touched again, they come from the file.
void ReleasePages(const char* begin, const char* end);
// Copies from *at up to end straight from the file to out where the kernel can, and
// advances *at; the caller writes the rest from memory.
void CopyFileBytes(const MappedFile& file, std::FILE* out, std::size_t* at, std::size_t end);
// The first bytes of a regular file, for telling what it is, and the file's size; false
// with *error (-1 when the path is no regular file, found without blocking on a FIFO).
bool ReadFilePrefix(const std::string& path, unsigned char* out, std::size_t size, std::size_t* got,
                    uint64_t* fileSize, int* error);

// ---- the file system ----

enum class PathKind { Missing, File, Directory, Other };
// What path names; Missing with *error when it cannot be examined.
PathKind QueryPath(const std::string& path, int* error);
bool IsReadable(const std::string& path, int* error);
// True when files can be created in folder.
bool IsWritableFolder(const std::string& folder, int* error);
// False with *error when an existing file at path could not be replaced by a rename: in
// a sticky folder, another user's file; on Windows, a read-only one. True when there is
// no file.
bool IsReplaceable(const std::string& path, int* error);
// The absolute path with links and dot segments resolved, '/'-separated on every
// system; empty when path does not exist.
std::string CanonicalPath(const std::string& path);

// ---- writing ----

// A new file named prefix and a few more characters that make it unique, open for binary
// writing, with the permissions a plain create gives; null with *error set.
std::FILE* CreateUniqueFile(const std::string& prefix, std::string* path, int* error);
// Puts from in place of to, replacing it, in one step; false with *error set.
bool MoveIntoPlace(const std::string& from, const std::string& to, int* error);
void RemoveFile(const std::string& path);
// The same from a signal handler: no allocation, no lock.
void RemoveFileNow(const char* path);

// ---- the process ----

bool StderrIsTerminal();
// Writes the bytes to a file descriptor unbuffered, stopping at the first failure.
void WriteToDescriptor(int fd, const char* data, std::size_t size);
// The running executable's path; empty when unknown.
std::string ExecutablePath();
// How many processors this process may run on (its affinity: sched_getaffinity, on
// Windows the process affinity mask); 0 when the system does not say.
unsigned UsableProcessors();
// size bytes from the system's random source (/dev/urandom; Windows: BCryptGenRandom);
// false with *error set when it gives fewer.
bool RandomBytes(unsigned char* out, std::size_t size, std::string* error);
// Opens the user's default browser at url, where the desktop has one (xdg-open; Windows:
// cmd's start), without waiting for it; false when none could be started.
bool OpenInBrowser(const std::string& url);
// Sets a variable of the process's environment, for what it loads afterwards to read.
void SetProcessEnvironment(const char* name, const std::string& value);
// The arguments as UTF-8 (Windows gives them to main in the ANSI code page). Also sets
// stdout and stderr to pass their bytes as they are: UTF-8 text with '\n' line ends, as
// on Linux, so that what a pipeline reads does not depend on the system.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Sets up how the run ends when it is stopped from outside or its input changes under it:
// - on SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C, Ctrl-Break, the console closed) every
//   other thread has the signals blocked and a thread of their own calls
//   onInterrupt(130, 143 or 129: 128 + the signal), which ends the process or has it end;
// - a fault reading a mapped input (SIGBUS: the file was cut short while mapped) writes
//   "deformhost: error: 'PATH' changed while it was being read", calls removeNow (which
//   must be async-signal-safe) and exits with 1.
// Call it first in main, before any thread starts.
void HandleInterruptions(void (*onInterrupt)(int exitCode), void (*removeNow)());

// ---- dynamic libraries ----

// Null with *reason, the loader's own text.
void* OpenLibrary(const std::string& path, std::string* reason);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

}  // namespace deformhost
