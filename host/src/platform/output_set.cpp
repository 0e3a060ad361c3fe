#include "platform/output_set.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace deformhost {

// The temporary files of every set, in slots that a signal handler can walk: blocks of
// slots are linked and never freed; a slot's name is set and cleared under the lock.
struct TemporarySlot {
    std::atomic<const char*> path{nullptr};
    std::string name;
};

namespace {

using Slot = TemporarySlot;

// Held while files are created (until they are registered), committed or let go, so that
// an interruption waits for any of them to finish or roll back.
std::mutex g_changeMutex;

struct SlotBlock {
    Slot slots[64];
    std::atomic<SlotBlock*> next{nullptr};
};
SlotBlock g_firstBlock;
std::atomic<int> g_writeError{0};

// Called with g_changeMutex held.
Slot* Register(const std::string& path) {
    for (SlotBlock* b = &g_firstBlock;; b = b->next.load()) {
        for (Slot& slot : b->slots) {
            if (slot.path.load() != nullptr) continue;
            slot.name = path;
            slot.path.store(slot.name.c_str());
            return &slot;
        }
        if (b->next.load() == nullptr) b->next.store(new SlotBlock);
    }
}

// Called with g_changeMutex held.
void Unregister(Slot** slot) {
    if (*slot != nullptr) (*slot)->path.store(nullptr);
    *slot = nullptr;
}

std::atomic<void (*)()> g_stopInstead{nullptr};

void OnInterrupt(int exitCode) {
    if (void (*stop)() = g_stopInstead.exchange(nullptr)) return stop();
    g_changeMutex.lock();
    RemoveUncommittedFiles();
    std::_Exit(exitCode);
}

std::string Failure(const std::string& path, int code) {
    return "cannot write '" + path + "': " + ErrorText(code);
}

// Moves an existing file at path aside under a temporary name (*kept), so that a commit
// that fails later can put it back; *kept empty when there is no file to keep.
bool SetAside(const std::string& path, std::string* kept, int* code) {
    kept->clear();
    if (QueryPath(path, code) != PathKind::File) return true;
    std::string placeholder;
    std::FILE* f = CreateUniqueFile(TemporaryPrefix(path), &placeholder, code);
    if (f == nullptr) return false;
    std::fclose(f);
    if (!MoveIntoPlace(path, placeholder, code)) {
        RemoveFile(placeholder);
        return false;
    }
    *kept = placeholder;
    return true;
}

}  // namespace

void RemoveUncommittedFiles() {
    for (SlotBlock* b = &g_firstBlock; b != nullptr; b = b->next.load())
        for (Slot& slot : b->slots)
            if (const char* path = slot.path.load()) RemoveFileNow(path);
}

void StopInterruptionsWith(void (*stop)()) { g_stopInstead.store(stop); }

void StopRunsCleanly() { HandleInterruptions(OnInterrupt, RemoveUncommittedFiles); }

std::string TemporaryPrefix(const std::string& path) {
    // Room for ".tmp." and the unique characters of either system (up to 16).
    constexpr std::size_t kNameMax = 255, kAdded = 5 + 16;
    const std::size_t slash = LastPathSeparator(path);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t keep = path.size() - start;
    if (keep + kAdded > kNameMax) {
        keep = kNameMax - kAdded;
        // Not inside a UTF-8 sequence: its continuation bytes are 10xxxxxx.
        while (keep > 0 && (static_cast<unsigned char>(path[start + keep]) & 0xc0) == 0x80) --keep;
    }
    return path.substr(0, start + keep) + ".tmp.";
}

OutputSet::~OutputSet() {
    std::lock_guard<std::mutex> hold(g_changeMutex);
    for (Entry& e : entries_) {
        if (e.file != nullptr) std::fclose(e.file);
        if (!e.tempPath.empty()) RemoveFile(e.tempPath);
        Unregister(&e.registered);
    }
}

std::FILE* OutputSet::Create(const std::string& finalPath, std::string* error) {
    std::string tempPath;
    int code = 0;
    // A folder in the way fails now, before any file of the set is written or renamed.
    if (QueryPath(finalPath, &code) == PathKind::Directory) {
        *error = Failure(finalPath, EISDIR);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_changeMutex);
    entries_.emplace_back();
    Entry& e = entries_.back();
    e.finalPath = finalPath;
    std::FILE* f = CreateUniqueFile(TemporaryPrefix(finalPath), &tempPath, &code);
    if (f == nullptr) {
        entries_.pop_back();
        *error = Failure(finalPath, code);
        return nullptr;
    }
    e.file = f;
    e.tempPath = tempPath;
    e.registered = Register(tempPath);
    return f;
}

bool OutputSet::CloseFiles(std::string* error) {
    for (Entry& e : entries_) {
        if (e.file == nullptr) continue;
        errno = 0;
        bool ok = std::ferror(e.file) == 0;
        ok = std::fclose(e.file) == 0 && ok;
        e.file = nullptr;
        if (!ok) {
            *error = errno != 0 ? Failure(e.finalPath, errno) : CannotWrite(e.finalPath);
            return false;
        }
    }
    return true;
}

bool OutputSet::Commit(std::string* error) {
    std::lock_guard<std::mutex> hold(g_changeMutex);
    if (!CloseFiles(error)) return false;
    int code = 0;
    for (Entry& e : entries_) {
        if (QueryPath(e.finalPath, &code) == PathKind::Directory) {
            *error = Failure(e.finalPath, EISDIR);
            return false;
        }
    }
    std::vector<std::string> kept(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (SetAside(e.finalPath, &kept[i], &code) && MoveIntoPlace(e.tempPath, e.finalPath, &code)) {
            e.tempPath.clear();
            Unregister(&e.registered);
            continue;
        }
        *error = Failure(e.finalPath, code);
        // Every file as it was: the ones renamed so far go, what they replaced comes back.
        for (std::size_t j = i + 1; j-- > 0;) {
            const std::string& target = entries_[j].finalPath;
            if (!kept[j].empty())
                MoveIntoPlace(kept[j], target, &code);
            else if (j < i)
                RemoveFile(target);
        }
        return false;
    }
    for (const std::string& k : kept)
        if (!k.empty()) RemoveFile(k);
    return true;
}

bool WriteBytes(std::FILE* f, const void* data, std::size_t size) {
    if (size == 0) return true;
    errno = 0;
    if (std::fwrite(data, 1, size, f) == size) return true;
    NoteWriteError(errno);
    return false;
}

void NoteWriteError(int code) {
    if (code != 0) g_writeError.store(code);
}

std::string CannotWrite(const std::string& path) {
    const int code = g_writeError.load();
    return Failure(path, code != 0 ? code : EIO);
}

}  // namespace deformhost
