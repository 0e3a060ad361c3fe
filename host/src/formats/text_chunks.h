// Text formats read and written on all cores: the input cut at line ends into chunks,
// each chunk's work on a thread of a small team.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace deformhost {

// How a text reader splits its work; the defaults suit big files.
struct ChunkOptions {
    // Bytes a chunk holds about; 0 picks a size from the file's size and the threads.
    std::size_t chunkBytes = 0;
    // Threads that share the chunks; 0: one per core (at most 64).
    unsigned threads = 0;
    // Only the plain one-pass reader and writer, which every reading falls back to
    // where a file is not laid out as the chunked one expects.
    bool serial = false;
    // When not null: the parts the file was read in, 0 when in one plain pass.
    std::size_t* partsRead = nullptr;
};

// The chunk size options ask for, for `size` bytes on `threads` threads.
std::size_t ChunkBytes(const ChunkOptions& options, std::size_t size, unsigned threads);

// Offsets that cut [from, to) into pieces of about chunkBytes, each ending just after a
// '\n' (the last at `to`): from, cut 1, ..., to. continued, when set, is asked of each
// '\n' found and true keeps the next line with this one.
std::vector<std::size_t> CutAtLineEnds(std::string_view text, std::size_t from, std::size_t to,
                                       std::size_t chunkBytes,
                                       const std::function<bool(const char*)>& continued = {});

}  // namespace deformhost
