/*
 * Collects output streams opened on temporary files and moves them to their final paths only after
 * every one has closed without error. Until Commit moves a file it stays temporary, and the
 * destructor closes and removes what is left.
 */
#include "output_set.h"

#include <cerrno>

#include "platform.h"

namespace deformhost {

OutputSet::~OutputSet() {
    for (Entry& e : entries_) {
        if (e.file != nullptr) std::fclose(e.file);
        if (!e.tempPath.empty()) RemoveFile(e.tempPath);
    }
}

std::FILE* OutputSet::Create(const std::string& finalPath, std::string* error) {
    std::string tempPath;
    int code = 0;
    std::FILE* f = CreateTemporaryBeside(finalPath, &tempPath, &code);
    if (f == nullptr) {
        *error = "cannot write '" + finalPath + "': " + ErrorText(code);
        return nullptr;
    }
    entries_.push_back({finalPath, tempPath, f});
    return f;
}

bool OutputSet::Commit(std::string* error) {
    for (Entry& e : entries_) {
        // The error flag is read first because fclose ends the stream; fclose can itself fail
        // while flushing, and it runs even when ok is already false.
        bool ok = std::ferror(e.file) == 0;
        ok = std::fclose(e.file) == 0 && ok;
        e.file = nullptr;
        if (!ok) {
            *error = "cannot write '" + e.finalPath + "': " + ErrorText(errno ? errno : EIO);
            return false;
        }
    }
    for (Entry& e : entries_) {
        int code = 0;
        if (!MoveIntoPlace(e.tempPath, e.finalPath, &code)) {
            *error = "cannot write '" + e.finalPath + "': " + ErrorText(code);
            return false;
        }
        // Tells the destructor there is nothing left to remove.
        e.tempPath.clear();
    }
    return true;
}

bool WriteBytes(std::FILE* f, const void* data, std::size_t size) {
    return size == 0 || std::fwrite(data, 1, size, f) == size;
}

}  // namespace deformhost
