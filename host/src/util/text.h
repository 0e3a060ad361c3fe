// Text helpers that need nothing but the standard library.
#pragma once

#include <string>

namespace deformhost {

// "x" and "X" alike for the names of axes and labels typed by hand.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace deformhost
