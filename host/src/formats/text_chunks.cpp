/*
 * Sizes the pieces a text is split into and finds where to cut, looking forward from each target
 * size for a line end the caller accepts.
 */
#include "formats/text_chunks.h"

#include <algorithm>
#include <cstring>

namespace deformhost {

std::size_t ChunkBytes(const ChunkOptions& options, std::size_t size, unsigned threads) {
    if (options.chunkBytes > 0) return options.chunkBytes;
    // About eight chunks a thread, held between 256 KiB and 2 MiB: 64 MiB on 16 threads gives 512
    // KiB.
    return std::clamp<std::size_t>(size / (8 * std::size_t{threads}), 256 << 10, 2 << 20);
}

std::vector<std::size_t> CutAtLineEnds(std::string_view text, std::size_t from, std::size_t to,
                                       std::size_t chunkBytes,
                                       const std::function<bool(const char*)>& continued) {
    std::vector<std::size_t> cuts = {from};
    const char* base = text.data();
    std::size_t at = from;
    while (to - at > chunkBytes) {
        const char* q = base + at + chunkBytes - 1;
        while (
            (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(base + to - q)))) &&
            continued && continued(q))
            ++q;
        // A cut at the very end would leave an empty last piece.
        if (q == nullptr || static_cast<std::size_t>(q - base) + 1 >= to) break;
        at = static_cast<std::size_t>(q - base) + 1;
        cuts.push_back(at);
    }
    cuts.push_back(to);
    return cuts;
}

}  // namespace deformhost
