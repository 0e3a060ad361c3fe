// stb_truetype and stb_image_write (Debian's libstb-dev), read as system headers so that
// their own code's warnings stay theirs. render.cpp includes this once, after defining
// the implementation macros.
#pragma once
#pragma GCC system_header

#include <stb_image_write.h>
#include <stb_truetype.h>
