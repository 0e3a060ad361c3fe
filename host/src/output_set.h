// Output files that appear together or not at all: each is written to a temporary file
// beside its final name, and Commit renames them all into place. Files not committed
// are removed when the set is destroyed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace deformhost {

class OutputSet {
  public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

    // A file open for writing that becomes finalPath on Commit; null with *error
    // ("cannot write 'PATH': reason") when the folder does not take it. The set owns it.
    std::FILE* Create(const std::string& finalPath, std::string* error);

    // Closes every file and renames each into place; false with *error on the first
    // failure (a write error included), in which case the files not yet renamed are removed.
    bool Commit(std::string* error);

  private:
    struct Entry {
        std::string finalPath, tempPath;
        std::FILE* file = nullptr;
    };
    std::vector<Entry> entries_;
};

// Writes size bytes; false when the stream has failed.
bool WriteBytes(std::FILE* f, const void* data, std::size_t size);

}  // namespace deformhost
