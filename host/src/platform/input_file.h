// Shared pieces of the format readers and writers: input files mapped into memory,
// extensions, and float text that reads back to the same bits.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/platform.h"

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

    // Writes bytes [begin, end) to out (flushing it first): copied by the kernel from
    // the file where it can, else from memory. False when writing fails.
    bool CopyTo(std::FILE* out, std::size_t begin, std::size_t end) const;

  private:
    std::string path_, owned_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    MappedFile file_;
};

// ".obj" for "a/B.OBJ"; empty when the last path component has no dot.
std::string LowerExtension(const std::string& path);

// The shortest of "%.6g" ... "%.9g" that reads back as v, written to out (at least
// kFloatTextMax bytes); returns its length.
inline constexpr std::size_t kFloatTextMax = 32;
std::size_t FloatText(float v, char* out);
std::string FloatText(float v);

// Reads a float from [begin, end) as strtof would (a leading '+' allowed, no leading
// blanks; "inf" and "nan" taken); *stop is where the number ended. False when no number
// starts at begin. Beyond float's range it gives what strtof gives (an infinity, zero).
bool ParseFloat(const char* begin, const char* end, float* value, const char** stop);
// The same for a double, as strtod reads it.
bool ParseDouble(const char* begin, const char* end, double* value, const char** stop);

}  // namespace deformhost
