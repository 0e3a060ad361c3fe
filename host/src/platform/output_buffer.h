// Output in large writes: small pieces gather in a buffer, long ones go straight to the
// stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/output_set.h"

namespace deformhost {

class OutputBuffer {
  public:
    explicit OutputBuffer(std::FILE* f, std::size_t size = std::size_t(1) << 18)
        : f_(f), size_(size), buffer_(new char[size]) {}
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void Append(const char* p, std::size_t n) {
        if (n > size_ - used_) {
            Flush();
            if (n >= size_) {
                ok_ = WriteBytes(f_, p, n) && ok_;
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, p, n);
        used_ += n;
    }
    void Append(const char* begin, const char* end) { Append(begin, static_cast<std::size_t>(end - begin)); }

    // Room for n bytes (n <= size) to fill in place, then Advance by what was filled.
    char* Room(std::size_t n) {
        if (n > size_ - used_) Flush();
        return buffer_.get() + used_;
    }
    void Advance(std::size_t n) { used_ += n; }

    // Writes what the buffer holds; false once any write has failed.
    bool Flush() {
        ok_ = WriteBytes(f_, buffer_.get(), used_) && ok_;
        used_ = 0;
        return ok_;
    }
    bool Finish() { return Flush(); }
    bool ok() const { return ok_; }
    std::FILE* file() const { return f_; }

  private:
    std::FILE* f_;
    std::size_t size_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

}  // namespace deformhost
