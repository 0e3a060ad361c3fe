// stb_truetype and stb_image_write (Debian's libstb-dev), read as system headers so that
// their own code's warnings stay theirs. render.cpp includes this once, after defining
// the implementation macros.
#pragma once
#pragma GCC system_header

// GCC's sanitizer builds see through stb's growing buffer after inlining and warn of a
// write past a size they cannot know; the warning is placed in stb's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <stb_image_write.h>
#include <stb_truetype.h>
#pragma GCC diagnostic pop
