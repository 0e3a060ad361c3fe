// Turns the user's NAME=VALUE settings into the nine slot values the module stores,
// using the parsed header for names, kinds, labels, defaults and ranges.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "header_parser.h"

namespace deformhost {

using SlotValue = std::array<float, 3>;  // one-float slots use [0]

// values[n] is slot n: the header's default unless a setting names it. Integer kinds
// take a label or a number, angles are degrees, a point is "x,y,z" (or one number for
// all three). A value outside the declared outer range is kept, with a warning.
// Fails on an unknown name, a bad number or a bad label, listing what is accepted.
bool ResolveParameters(const ModuleHeader& header, const std::vector<std::string>& settings,
                       std::vector<SlotValue>* values, std::vector<std::string>* warnings,
                       std::string* error);

// The slot value a declaration's default stands for.
SlotValue DefaultValue(const ParamDecl& decl);

}  // namespace deformhost
