#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace deformhost {

unsigned ThreadCount(unsigned asked) {
    if (asked > 0) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
}

std::size_t ChunkBytes(const ChunkOptions& options, std::size_t size, unsigned threads) {
    if (options.chunkBytes > 0) return options.chunkBytes;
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
        if (q == nullptr || static_cast<std::size_t>(q - base) + 1 >= to) break;
        at = static_cast<std::size_t>(q - base) + 1;
        cuts.push_back(at);
    }
    cuts.push_back(to);
    return cuts;
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) body(i);
    };
    std::vector<std::thread> team;
    const std::size_t helpers = std::min<std::size_t>(threads, count);
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            team.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads do the same work
        }
    }
    work();
    for (std::thread& t : team) t.join();
}

ReleaseBehindParts::ReleaseBehindParts(const InputFile& input, std::size_t parts,
                                       std::function<std::size_t(std::size_t)> end)
    : input_(input), end_(std::move(end)), done_(parts, 0) {}

void ReleaseBehindParts::Done(std::size_t part) {
    constexpr std::size_t kStep = std::size_t{8} << 20;
    std::size_t from = 0, to = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[part] = 1;
        while (next_ < done_.size() && done_[next_]) ++next_;
        const std::size_t upTo = next_ == 0 ? 0 : end_(next_ - 1);
        if (upTo < released_ + kStep && next_ < done_.size()) return;
        from = released_;
        to = released_ = std::max(released_, upTo);
    }
    input_.Release(from, to);
}

void TextPiece::Grow(std::size_t n) {
    const std::size_t capacity = std::max({2 * capacity_, used_ + n, std::size_t{1} << 16});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (used_ > 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

}  // namespace deformhost
