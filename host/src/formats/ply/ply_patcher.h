// The output the PLY writers go through.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/input_file.h"
#include "platform/output_set.h"

namespace deformhost::ply {

// Copies the input to the output with some of its spans replaced, in file order,
// through a buffer; long unchanged spans go straight from the input file, and the
// input's pages are given back behind the copying.
class Patcher {
  public:
    Patcher(std::FILE* file, const InputFile& input)
        : file_(file), input_(input), bytes_(input.bytes().data()), buffer_(kBuffer) {}

    // The input up to `begin`, then `n` bytes in place of the input's [begin, end).
    void Replace(std::size_t begin, std::size_t end, const char* bytes, std::size_t n) {
        CopyTo(begin);
        Put(bytes, n);
        copied_ = end;
    }

    // The input up to `begin`, then the input's [begin, end) (at most kBuffer bytes) in
    // the buffer, where the caller may change it before it is written; with `fresh`
    // the caller writes every byte of it, and the input's are not copied first.
    char* Take(std::size_t begin, std::size_t end, bool fresh = false) {
        CopyTo(begin);
        const std::size_t n = end - begin;
        if (n > kBuffer - used_) Flush();
        char* block = buffer_.data() + used_;
        if (!fresh) std::memcpy(block, bytes_ + begin, n);
        used_ += n;
        Advance(end);
        return block;
    }

    static constexpr std::size_t kBuffer = std::size_t{1} << 20;

    // The rest of the input; false when a write failed.
    bool Finish() {
        CopyTo(input_.bytes().size());
        Flush();
        return ok_;
    }

  private:
    // The input up to `upTo`, a block at a time, each block's pages given back once it
    // is out of the input.
    void CopyTo(std::size_t upTo) {
        if (upTo - copied_ >= kBuffer) {
            Flush();
            ok_ = input_.CopyTo(file_, copied_, upTo) && ok_;
            Advance(upTo);
        }
        while (copied_ < upTo) {
            const std::size_t n = std::min(upTo - copied_, 8 * kBuffer);
            Put(bytes_ + copied_, n);
            Advance(copied_ + n);
        }
    }

    void Advance(std::size_t to) {
        copied_ = to;
        if (copied_ >= released_ + kBuffer || copied_ == input_.bytes().size()) {
            input_.Release(released_, copied_);
            released_ = copied_ / kBuffer * kBuffer;
        }
    }

    void Put(const char* p, std::size_t n) {
        if (n > kBuffer - used_) {
            Flush();
            if (n >= kBuffer) {
                ok_ = WriteBytes(file_, p, n) && ok_;
                return;
            }
        }
        std::memcpy(buffer_.data() + used_, p, n);
        used_ += n;
    }

    void Flush() {
        ok_ = WriteBytes(file_, buffer_.data(), used_) && ok_;
        used_ = 0;
    }

    std::FILE* file_;
    const InputFile& input_;
    const char* bytes_;
    std::vector<char> buffer_;
    std::size_t used_ = 0, copied_ = 0, released_ = 0;
    bool ok_ = true;
};

}  // namespace deformhost::ply
