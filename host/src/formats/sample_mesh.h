// The built-in sample: a square bar along X, subdivided finely enough for smooth
// bends and twists, as OBJ text so it takes the same path as a file.
#pragma once

#include <string>

namespace deformhost {

// x from -2 to 2, y and z from -0.25 to 0.25; 128 segments along X, 8 per side.
std::string SampleBarObj();

}  // namespace deformhost
