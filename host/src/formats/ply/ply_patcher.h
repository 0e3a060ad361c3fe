// The output the PLY writers go through.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/input_file.h"
#include "platform/output_buffer.h"
#include "platform/output_set.h"

namespace deformhost::ply {

// Copies the input to the output with some of its spans replaced, in file order,
// through an OutputBuffer; long unchanged spans go straight from the input file, and the
// input's pages are given back behind the copying.
class Patcher {
  public:
    Patcher(std::FILE* file, const InputFile& input)
        : file_(file), input_(input), bytes_(input.bytes().data()), out_(file, kBuffer), release_(input) {}

    // The input up to `begin`, then `n` bytes in place of the input's [begin, end).
    void Replace(std::size_t begin, std::size_t end, const char* bytes, std::size_t n) {
        CopyTo(begin);
        out_.Append(bytes, n);
        copied_ = end;
    }

    // The input up to `begin`, then the input's [begin, end) (at most kBuffer bytes) in
    // the buffer, where the caller may change it before it is written; with `fresh`
    // the caller writes every byte of it, and the input's are not copied first.
    char* Take(std::size_t begin, std::size_t end, bool fresh = false) {
        CopyTo(begin);
        const std::size_t n = end - begin;
        char* block = out_.Room(n);
        if (!fresh) std::memcpy(block, bytes_ + begin, n);
        out_.Advance(n);
        Advance(end);
        return block;
    }

    static constexpr std::size_t kBuffer = std::size_t{1} << 20;

    // The rest of the input; false when a write failed.
    bool Finish() {
        CopyTo(input_.bytes().size());
        input_.Release(0, input_.bytes().size());
        return out_.Flush() && ok_;
    }

  private:
    // The input up to `upTo`, a block at a time, each block's pages given back once it
    // is out of the input.
    void CopyTo(std::size_t upTo) {
        if (upTo - copied_ >= kBuffer) {
            out_.Flush();
            ok_ = input_.CopyTo(file_, copied_, upTo) && ok_;
            Advance(upTo);
        }
        while (copied_ < upTo) {
            const std::size_t n = std::min(upTo - copied_, 8 * kBuffer);
            out_.Append(bytes_ + copied_, n);
            Advance(copied_ + n);
        }
    }

    void Advance(std::size_t to) {
        copied_ = to;
        release_.Reached(copied_);
    }

    std::FILE* file_;
    const InputFile& input_;
    const char* bytes_;
    OutputBuffer out_;
    ReleaseBehind release_;
    std::size_t copied_ = 0;
    bool ok_ = true;
};

}  // namespace deformhost::ply
