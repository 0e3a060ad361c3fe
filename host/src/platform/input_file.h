// The input file as the readers see it: a regular file mapped into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/number_text.h"

namespace deformhost {

// A regular file's bytes, mapped read-only for the reader's lifetime.
class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // False with *error ("cannot open 'PATH': reason", "'PATH' is not a regular file").
    bool Open(const std::string& path, std::string* error);
    // Takes bytes held in memory instead (the built-in sample).
    void Adopt(std::string bytes);

    std::string_view bytes() const { return {data_, size_}; }
    const std::string& path() const { return path_; }

    // The reader is done with bytes [begin, end) for now: a mapped file gives their
    // whole pages back (touched again, they come from the page cache), so the
    // resident set does not grow with the file. Bytes held in memory stay.
    void Release(std::size_t begin, std::size_t end) const;
    // The same for a part read out of order with its neighbours, which other threads
    // may already have given back: a page fault maps a whole large folio of the page
    // cache, which may reach into those neighbours, so the edges around the part go too.
    void ReleasePart(std::size_t begin, std::size_t end) const;

    // Writes bytes [begin, end) to out (flushing it first): copied by the kernel from
    // the file where it can, else from memory. False when writing fails.
    bool CopyTo(std::FILE* out, std::size_t begin, std::size_t end) const;

  private:
    std::string path_, owned_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    MappedFile file_;
};

// Gives the pages back behind one walk forward through an input, a step at a time.
class ReleaseBehind {
  public:
    explicit ReleaseBehind(const InputFile& input) : input_(input) {}
    // Every byte before offset is done with.
    void Reached(std::size_t offset) {
        if (offset - released_ < kStep) return;
        const std::size_t to = offset - offset % kStep;
        input_.Release(released_, to);
        released_ = to;
    }

  private:
    static constexpr std::size_t kStep = std::size_t(8) << 20;  // a multiple of any page size
    const InputFile& input_;
    std::size_t released_ = 0;
};

// Gives a mapped input's pages back behind work done in parts on several threads:
// part i ends at end(i) (ascending), and once every part below an offset is done and
// that is a step past the last release, the pages up to it go (few, large releases:
// each costs every thread of the process a TLB flush). Pages still in use are read
// again from the page cache.
class ReleaseBehindParts {
  public:
    ReleaseBehindParts(const InputFile& input, std::size_t parts,
                       std::function<std::size_t(std::size_t)> end);
    // Part i is done with its bytes; any thread.
    void Done(std::size_t part);

  private:
    const InputFile& input_;
    std::function<std::size_t(std::size_t)> end_;
    std::mutex mutex_;
    std::vector<uint8_t> done_;
    std::size_t next_ = 0, released_ = 0;
};

}  // namespace deformhost
