#include "output_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace deformhost {

namespace {

mode_t CurrentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

OutputSet::~OutputSet() {
    for (Entry& e : entries_) {
        if (e.file != nullptr) std::fclose(e.file);
        if (!e.tempPath.empty()) unlink(e.tempPath.c_str());
    }
}

std::FILE* OutputSet::Create(const std::string& finalPath, std::string* error) {
    std::string tmpl = finalPath + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot write '" + finalPath + "': " + std::strerror(errno);
        return nullptr;
    }
    // mkstemp makes the file 0600; outputs get what a plain create would give.
    fchmod(fd, 0666 & ~CurrentUmask());
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        *error = "cannot write '" + finalPath + "': " + std::strerror(errno);
        close(fd);
        unlink(name.data());
        return nullptr;
    }
    entries_.push_back({finalPath, name.data(), f});
    return f;
}

bool OutputSet::Commit(std::string* error) {
    for (Entry& e : entries_) {
        bool ok = std::ferror(e.file) == 0;
        ok = std::fclose(e.file) == 0 && ok;
        e.file = nullptr;
        if (!ok) {
            *error = "cannot write '" + e.finalPath + "': " + std::strerror(errno ? errno : EIO);
            return false;
        }
    }
    for (Entry& e : entries_) {
        if (std::rename(e.tempPath.c_str(), e.finalPath.c_str()) != 0) {
            *error = "cannot write '" + e.finalPath + "': " + std::strerror(errno);
            return false;
        }
        e.tempPath.clear();
    }
    return true;
}

bool WriteBytes(std::FILE* f, const void* data, std::size_t size) {
    return size == 0 || std::fwrite(data, 1, size, f) == size;
}

}  // namespace deformhost
