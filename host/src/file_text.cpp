#include "file_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace deformhost {

InputFile::~InputFile() {
    if (mapped_) munmap(const_cast<char*>(data_), size_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "'" + path + "' is not a regular file";
        return false;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            *error = "cannot read '" + path + "': " + std::strerror(errno);
            close(fd);
            return false;
        }
        madvise(p, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const char*>(p);
        mapped_ = true;
    }
    close(fd);
    return true;
}

void InputFile::Release(std::size_t offset, std::size_t size) const {
    if (!mapped_ || offset >= size_) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages inside the range only: the pages at its ends may hold bytes still in use.
    std::size_t from = (offset + page - 1) / page * page, to = std::min(size_, offset + size) / page * page;
    if (from < to) madvise(const_cast<char*>(data_) + from, to - from, MADV_DONTNEED);
}

void InputFile::Adopt(std::string bytes) {
    owned_ = std::move(bytes);
    data_ = owned_.data();
    size_ = owned_.size();
}

std::string LowerExtension(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::size_t FloatText(float v, char* out) {
    // The shortest round trip fixes the digits; %g's choice between fixed and exponent
    // form depends on the precision, so that is what is searched, from 6 up.
    std::to_chars_result r{};
    for (int precision = 6; precision <= 9; ++precision) {
        r = std::to_chars(out, out + kFloatTextMax, v, std::chars_format::general, precision);
        float back = 0;
        std::from_chars_result b = std::from_chars(out, r.ptr, back);
        if (b.ec == std::errc() && (back == v || (v != v && back != back))) break;
    }
    return static_cast<std::size_t>(r.ptr - out);
}

std::string FloatText(float v) {
    char buf[kFloatTextMax];
    return std::string(buf, FloatText(v, buf));
}

bool ParseFloat(const char* begin, const char* end, float* value, const char** stop) {
    const char* p = begin;
    if (p < end && *p == '+') ++p;
    if (p < end && *p == '-' && p + 1 < end && p[1] == '+') return false;
    std::from_chars_result r = std::from_chars(p, end, *value);
    if (r.ec == std::errc::result_out_of_range) {
        // strtof gives +-HUGE_VAL for overflow and a (sub)normal or zero for underflow;
        // the caller sees the same value strtof would give.
        std::string text(p, r.ptr);
        errno = 0;
        *value = std::strtof(text.c_str(), nullptr);
        *stop = r.ptr;
        return true;
    }
    if (r.ec != std::errc()) return false;
    *stop = r.ptr;
    return true;
}

}  // namespace deformhost
