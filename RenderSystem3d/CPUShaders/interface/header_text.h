// The constant texts the host reads: the parameter description header and the name of
// the GPU variant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace btt {

// 607 characters in 14 CR LF lines; the tabs and blanks at line ends belong to it.
extern const char kParameterDescriptionHeader[];
extern const std::size_t kParameterDescriptionHeaderLength;

extern const char kGpuShaderName[];
extern const std::size_t kGpuShaderNameLength;

// Delivers text the way both text entries do: null buffer is a size query (length + 2),
// otherwise strncpy with count = length and length returned; a negative length writes
// nothing and returns 0.
int32_t CopyText(const char* text, std::size_t textLength, char* buffer, int32_t length);

}  // namespace btt
