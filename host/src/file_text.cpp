#include "file_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

void InputFile::Release(std::size_t begin, std::size_t end) const {
    if (!mapped_ || end > size_ || begin >= end) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = reinterpret_cast<uintptr_t>(data_) + begin,
              to = reinterpret_cast<uintptr_t>(data_) + end;
    from = (from + page - 1) / page * page;
    to = to / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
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

namespace {

// FloatText for a normal float that is not a power of two, from its shortest round trip
// (std::to_chars): no precision below that digit count n reads back, and at max(6, n)
// %g rounds to the shortest round trip's own digits (the nearest n-digit decimal, or,
// for n < 6, one that rounding to 6 digits cannot leave). A power of two has a nearer
// neighbour below than above and a subnormal too few bits for that; those are searched.
std::size_t FloatTextFromShortest(float v, char* out) {
    char sci[kFloatTextMax];
    const char* end = std::to_chars(sci, sci + kFloatTextMax, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[kFloatTextMax];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) digits[n++] = *p;
    const bool negative = p[1] == '-';
    int exponent = 0;
    for (p += 2; p < end; ++p) exponent = 10 * exponent + (*p - '0');
    if (negative) exponent = -exponent;
    const int precision = n > 6 ? n : 6;
    if (exponent >= 0 && exponent < precision) {
        for (int i = 0; i <= exponent; ++i) *o++ = i < n ? digits[i] : '0';
        if (n > exponent + 1) *o++ = '.';
        for (int i = exponent + 1; i < n; ++i) *o++ = digits[i];
    } else if (exponent < 0 && exponent >= -4) {
        *o++ = '0';
        *o++ = '.';
        for (int i = -1; i > exponent; --i) *o++ = '0';
        for (int i = 0; i < n; ++i) *o++ = digits[i];
    } else {
        *o++ = digits[0];
        if (n > 1) *o++ = '.';
        for (int i = 1; i < n; ++i) *o++ = digits[i];
        const int magnitude = exponent < 0 ? -exponent : exponent;
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        *o++ = static_cast<char>('0' + magnitude / 10);
        *o++ = static_cast<char>('0' + magnitude % 10);
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t FloatText(float v, char* out) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t biased = bits & 0x7f800000u;
    if ((bits & 0x7fffffu) != 0 && biased != 0 && biased != 0x7f800000u) return FloatTextFromShortest(v, out);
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
