/*
 * Implements the platform calls on POSIX and Linux system calls, passing errno on in *error.
 * Mapped inputs are also entered in a global slot table, so that the SIGBUS handler can turn a
 * faulting address back into a path without locking or allocating. HandleInterruptions installs
 * that handler and hands the stop signals to one waiting thread; it has to run before other
 * threads start, because they inherit the signal mask it sets.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace deformhost {

const char* const kModuleFileName = "bend_taper_twist.so";

std::string NotAModuleReason(const unsigned char* magic, std::size_t size) {
    // The size test comes first so that a shorter prefix is not compared beyond its end. The
    // literal is in two pieces because "\x7fELF" would take the E as a further hex digit.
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

namespace {

// The mapped inputs, for the SIGBUS handler to name: records are never freed while the
// process runs, so the handler can read any it finds in a slot.
struct MappedRecord {
    // Atomic because the handler reads these on whichever thread faulted. path needs no atomic: it
    // is complete before the record is published and does not change afterwards.
    std::atomic<const char*> begin{nullptr};
    std::atomic<std::size_t> size{0};
    std::string path;
};
// With every slot taken a further mapping still works but is not watched, so a fault in it gets
// the default action instead of the message.
constexpr std::size_t kMappedSlots = 1024;
std::atomic<MappedRecord*> g_mapped[kMappedSlots];
// Serialises the threads that change slots. The handler goes without it, since waiting for a lock
// inside a signal handler could block for good.
std::mutex g_mappedMutex;
// Allocated with new and not deleted, so the records outlive static destruction and a late fault
// still finds them.
std::vector<std::unique_ptr<MappedRecord>>* g_mappedRecords = new std::vector<std::unique_ptr<MappedRecord>>;
void (*g_removeNow)() = nullptr;

// The record is filled in before slot.store publishes it, so the handler sees either no record or
// a complete one.
void WatchMapping(const std::string& path, const MappedFile& file) {
    std::lock_guard<std::mutex> lock(g_mappedMutex);
    for (std::atomic<MappedRecord*>& slot : g_mapped) {
        if (slot.load() != nullptr) continue;
        g_mappedRecords->push_back(std::make_unique<MappedRecord>());
        MappedRecord* r = g_mappedRecords->back().get();
        r->path = path;
        r->size.store(file.size);
        r->begin.store(file.data);
        slot.store(r);
        return;
    }
}

// Clears the slot but keeps the record: a handler that has already loaded the pointer goes on
// reading live memory.
void UnwatchMapping(const MappedFile& file) {
    std::lock_guard<std::mutex> lock(g_mappedMutex);
    for (std::atomic<MappedRecord*>& slot : g_mapped) {
        MappedRecord* r = slot.load();
        if (r != nullptr && r->begin.load() == file.data) slot.store(nullptr);
    }
}

void Say(const char* text) { WriteToDescriptor(2, text, std::strlen(text)); }

// Runs on the thread that faulted and keeps to atomics and async-signal-safe calls. It looks for
// the mapping whose range [begin, begin + size) holds the faulting address; when none does, the
// handler returns with the default action restored, and the repeated access then ends the process.
void OnBusError(int, siginfo_t* info, void*) {
    const char* at = static_cast<const char*>(info->si_addr);
    for (std::atomic<MappedRecord*>& slot : g_mapped) {
        const MappedRecord* r = slot.load();
        if (r == nullptr) continue;
        const char* begin = r->begin.load();
        if (at < begin || at >= begin + r->size.load()) continue;
        // Threads that fault together: the first reports, the others wait for its exit.
        static std::atomic<bool> reporting{false};
        while (reporting.exchange(true)) pause();
        Say("deformhost: error: '");
        WriteToDescriptor(2, r->path.data(), r->path.size());
        Say("' changed while it was being read\n");
        if (g_removeNow != nullptr) g_removeNow();
        // _exit, because exit would run atexit handlers and flush streams, which a signal handler
        // must not do.
        _exit(1);
    }
    // Not a mapped input: the fault is the tool's own, and the default action reports it.
    signal(SIGBUS, SIG_DFL);
}

// Opens a regular file for reading: O_NONBLOCK so that a FIFO is found out, not waited on.
int OpenRegular(const std::string& path, struct stat* st, int* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // Tested on the open descriptor and not on the path, so the type and size belong to the very
    // file that will be read, even if the name is given to another meanwhile.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        *error = -1;
        return -1;
    }
    return fd;
}

}  // namespace

bool MapFile(const std::string& path, MappedFile* file, int* error) {
    struct stat st;
    int fd = OpenRegular(path, &st, error);
    if (fd < 0) return false;
    file->size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file succeeds with data left null and only the
    // descriptor open.
    if (file->size > 0) {
        void* p = mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            *error = errno;
            close(fd);
            return false;
        }
        madvise(p, file->size, MADV_SEQUENTIAL);
        file->data = static_cast<const char*>(p);
        WatchMapping(path, *file);
    }
    // The descriptor stays open beside the mapping because CopyFileBytes reads from it.
    file->handle = fd;
    return true;
}

void UnmapFile(MappedFile* file) {
    if (file->data != nullptr) {
        // Before munmap: afterwards a new mapping could get the same address, and the slot would
        // then name the wrong file.
        UnwatchMapping(*file);
        munmap(const_cast<char*>(file->data), file->size);
    }
    if (file->handle >= 0) close(static_cast<int>(file->handle));
    *file = MappedFile{};
}

void ReleasePages(const char* begin, const char* end) {
    static const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded inwards, so that neighbouring bytes keep their pages: with 4096-byte pages, 5000 to
    // 13000 becomes 8192 to 12288. A range that holds no whole page gives lo >= hi and is left
    // alone.
    uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) / kPage * kPage;
    uintptr_t hi = reinterpret_cast<uintptr_t>(end) / kPage * kPage;
    if (lo < hi) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void CopyFileBytes(const MappedFile& file, std::FILE* out, std::size_t* at, std::size_t end) {
    // Buffered bytes must reach the file first, since the copy writes through the descriptor and
    // would otherwise land ahead of them. When the flush fails, *at stays where it was.
    if (file.handle < 0 || std::fflush(out) != 0) return;
    off_t from = static_cast<off_t>(*at);
    // The kernel may copy less than asked and advances from by what it did copy, hence the loop;
    // *at then marks exactly where writing from memory has to take over.
    while (from < static_cast<off_t>(end)) {
        // Where the kernel cannot copy between these files, the rest comes from memory.
        if (copy_file_range(static_cast<int>(file.handle), &from, fileno(out), nullptr,
                            end - static_cast<std::size_t>(from), 0) <= 0)
            break;
    }
    *at = static_cast<std::size_t>(from);
}

bool ReadFilePrefix(const std::string& path, unsigned char* out, std::size_t size, std::size_t* got,
                    uint64_t* fileSize, int* error) {
    struct stat st;
    int fd = OpenRegular(path, &st, error);
    if (fd < 0) return false;
    *fileSize = static_cast<uint64_t>(st.st_size);
    // A file shorter than size is no failure: *got is then just smaller.
    ssize_t n = read(fd, out, size);
    *error = errno;
    close(fd);
    if (n < 0) return false;
    *got = static_cast<std::size_t>(n);
    return true;
}

PathKind QueryPath(const std::string& path, int* error) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a Directory and a dangling link as
    // Missing.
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
    // Creating an entry takes both write and search permission on the folder.
    if (access(folder.c_str(), W_OK | X_OK) == 0) return true;
    *error = errno;
    return false;
}

bool IsReplaceable(const std::string& path, int* error) {
    struct stat file, folder;
    // lstat, because a rename replaces a link itself and not its target, so the link's owner is
    // the one that counts.
    if (lstat(path.c_str(), &file) != 0) return true;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &folder) != 0) return true;
    // In a sticky folder (/tmp) only the file's owner, the folder's or root may replace it.
    const uid_t me = geteuid();
    if ((folder.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && folder.st_uid != me) {
        *error = EPERM;
        return false;
    }
    return true;
}

std::string CanonicalPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which is freed here; its null on failure
    // becomes the empty string.
    char* r = realpath(path.c_str(), nullptr);
    std::string s = r ? r : "";
    std::free(r);
    return s;
}

namespace {

// umask has no form that only reads: setting 0 returns the old value, which the second call puts
// back. With 022, a new output gets 0666 & ~022 = 0644.
mode_t CurrentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

std::FILE* CreateUniqueFile(const std::string& prefix, std::string* path, int* error) {
    std::string tmpl = prefix + "XXXXXX";
    // mkstemp writes the unique characters over the six X's in place, so it needs a writable,
    // terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // mkstemp makes the file 0600; outputs get what a plain create would give.
    fchmod(fd, 0666 & ~CurrentUmask());
    // On success the stream owns the descriptor. On failure the descriptor is closed and the new
    // file unlinked, so a null result leaves nothing behind.
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        *error = errno;
        close(fd);
        unlink(name.data());
        return nullptr;
    }
    *path = name.data();
    return f;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, int* error) {
    // rename replaces an existing target in one step but fails across file systems, so from has to
    // lie on the same one as to.
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = errno;
    return false;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

void RemoveFileNow(const char* path) { unlink(path); }

bool StderrIsTerminal() { return isatty(2) == 1; }

// write may take only part of the bytes, so the rest goes round again. Nothing but write is
// called, which lets OnBusError use this.
void WriteToDescriptor(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string ExecutablePath() {
    char exe[PATH_MAX];
    // readlink adds no terminator; the length it returns bounds the string.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

bool RandomBytes(unsigned char* out, std::size_t size, std::string* error) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // The comma expression sets the message and makes the function return false.
    if (fd < 0) return *error = "cannot open /dev/urandom: " + ErrorText(errno), false;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, out + got, size - got);
        // A signal may interrupt the read before any byte arrives, which is worth another try; end
        // of file or another error leaves got short and is reported below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got < size) return *error = "/dev/urandom gave too few bytes", false;
    return true;
}

bool OpenInBrowser(const std::string& url) {
    // With neither variable set there is no desktop to show a browser on, so nothing is forked.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // A grandchild runs the opener, so no zombie waits for the tool.
        if (fork() == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) dup2(null, 1), dup2(null, 2);
            execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        }
        // Reached by the child, and by the grandchild when execlp fails. _exit keeps their copies
        // of the stdio buffers from being flushed a second time.
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void SetProcessEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

void HandleInterruptions(void (*onInterrupt)(int exitCode), void (*removeNow)()) {
    // Set before the handler is installed, so that a fault right afterwards already finds it.
    g_removeNow = removeNow;
    struct sigaction bus;
    std::memset(&bus, 0, sizeof bus);
    bus.sa_sigaction = OnBusError;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // One ignored when the tool started (nohup, a background job) stays ignored.
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    if (sigisemptyset(&set)) return;
    // Blocked here and in threads created later, the signals stay pending until sigwait takes
    // them. onInterrupt then runs as ordinary code that may lock and allocate, which a signal
    // handler may not.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // set is captured by value because the thread is detached and outlives this call. The loop
    // continues when onInterrupt returns, so later signals are passed on too.
    std::thread([onInterrupt, set] {
        for (int sig = 0;;)
            if (sigwait(&set, &sig) == 0) onInterrupt(128 + sig);
    }).detach();
}

void* OpenLibrary(const std::string& path, std::string* reason) {
    // A path without a slash would make dlopen search the library path instead.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves the functions a module needs at once, so a missing one fails here and not
    // at its first call; RTLD_LOCAL keeps the module's symbols from serving libraries loaded
    // later.
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return handle;
    // Fetched once and kept, since dlerror clears its message when read.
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
