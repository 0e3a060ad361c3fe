/*
 * Presents an input's bytes as one pointer and size, whether they come from a mapped file or an
 * owned string, and hands mapped pages back once readers are done with them. Parts finished on
 * several threads are held until they form an unbroken run from the start, which is then released
 * in large steps.
 */
#include "platform/input_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/output_set.h"

namespace deformhost {

InputFile::~InputFile() { UnmapFile(&file_); }

bool InputFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    int code = 0;
    if (!MapFile(path, &file_, &code)) {
        *error = code < 0 ? "'" + path + "' is not a regular file"
                          : "cannot open '" + path + "': " + ErrorText(code);
        return false;
    }
    data_ = file_.data;
    size_ = file_.size;
    return true;
}

void InputFile::Release(std::size_t begin, std::size_t end) const {
    if (file_.data == nullptr) return;
    // Clamping lets callers pass an end beyond the file, as ReleasePart does.
    end = std::min(end, size_);
    if (begin < end) ReleasePages(data_ + begin, data_ + end);
}

void InputFile::ReleasePart(std::size_t begin, std::size_t end) const {
    constexpr std::size_t kFolio = 2 << 20;
    Release(begin > kFolio ? begin - kFolio : 0, end + kFolio);
}

bool InputFile::CopyTo(std::FILE* out, std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    if (begin >= end) return true;
    // begin goes in by address, and whatever still lies between it and end afterwards is written
    // from memory.
    CopyFileBytes(file_, out, &begin, end);
    return begin >= end || WriteBytes(out, data_ + begin, end - begin);
}

void InputFile::Adopt(std::string bytes) {
    owned_ = std::move(bytes);
    data_ = owned_.data();
    size_ = owned_.size();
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
        // With parts 0, 1 and 3 done, next_ is 2 and the offset is end_(1); part 3 waits for part
        // 2.
        const std::size_t upTo = next_ == 0 ? 0 : end_(next_ - 1);
        // Less than a step is left for later, except after the last part, when no later call would
        // release it.
        if (upTo < released_ + kStep && next_ < done_.size()) return;
        from = released_;
        // The range is claimed under the lock, so no two threads release the same bytes, while the
        // release itself runs outside it.
        to = released_ = std::max(released_, upTo);
    }
    input_.Release(from, to);
}

}  // namespace deformhost
