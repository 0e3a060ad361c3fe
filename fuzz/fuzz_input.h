// Reads a fuzz input as a stream of fixed-size fields. Past the end every field reads
// as zero bytes, so any input, the empty one included, decodes to one call sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t Byte() {
        uint8_t b = 0;
        Read(&b, 1);
        return b;
    }
    int32_t Int() {
        int32_t v = 0;
        Read(&v, sizeof v);
        return v;
    }
    // Raw bits: NaNs of either kind, infinities and subnormals all reach the module.
    float Float() {
        float v = 0.0f;
        Read(&v, sizeof v);
        return v;
    }

  private:
    void Read(void* out, size_t n) {
        std::memset(out, 0, n);
        const size_t take = Remaining() < n ? Remaining() : n;
        if (take > 0) std::memcpy(out, data_ + pos_, take);
        pos_ += n;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Signals a broken guarantee the way a sanitizer does: the fuzzer keeps the input.
[[noreturn]] void Fail(const char* what);

// Bit patterns, not values: NaN == NaN and 0.0 != -0.0 here.
inline bool SameBits(const float* a, const float* b, size_t count) {
    return count == 0 || std::memcmp(a, b, count * sizeof(float)) == 0;
}

}  // namespace fuzz
