// DejaVu Sans, built into the tool (cmake/embed_file.cmake makes its source from the
// font file at build time), so the pictures' text needs no font at run time.
#pragma once

#include <cstddef>

namespace deformhost {

extern const unsigned char kEmbeddedFont[];
extern const std::size_t kEmbeddedFontSize;

}  // namespace deformhost
