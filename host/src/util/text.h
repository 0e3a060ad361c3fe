// Text helpers that need nothing but the standard library.
#pragma once

#include <string>

namespace deformhost {

// "x" and "X" alike for the names of axes and labels typed by hand.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

// Whether name matches a shell-style pattern: '*' any run of characters (none too), '?'
// any one; every other character itself, case counting.
bool GlobMatches(const std::string& pattern, const std::string& name);

}  // namespace deformhost
