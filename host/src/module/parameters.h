// Turns the user's NAME=VALUE settings into the nine slot values the module stores,
// using the parsed header for names, kinds, labels, defaults and ranges, and describes
// parameters and values back to the user.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "module/module_header.h"

namespace deformhost {

using SlotValue = std::array<float, 3>;  // one-float slots use [0]

// Appends the labels the tool gives to values the module acts on but its header leaves
// unlabelled (s_Bend_Mode 2: "Spatial", the distance measured in space), so that --set,
// info, --help and the sheet all see them. A declaration gets one only when its header
// labels exactly the values below it.
void NameUnlabelledValues(ModuleHeader* header);

// The slot of the parameter named so, in any case; header.params.size() for none.
std::size_t SlotNamed(const ModuleHeader& header, const std::string& name);

// values[n] is slot n: the header's default unless a setting names it. Names and labels
// match in any case. Integer kinds take a label or a number, angles are degrees, a point
// is "x,y,z" (or one number for all three). A value outside the declared range, or an
// integer kind's fraction (which the module truncates), is kept, with a warning.
// Fails on an unknown name, a bad number or a bad label, listing what is accepted.
bool ResolveParameters(const ModuleHeader& header, const std::vector<std::string>& settings,
                       std::vector<SlotValue>* values, std::vector<std::string>* warnings,
                       std::string* error);

// The slot value a declaration's default stands for.
SlotValue DefaultValue(const ParamDecl& decl);

// What a declaration accepts, for info and --help: "0 Stretch | 1 Curve | 2 Spatial
// (distance measured in space)", "[-100, 100] within, usual [-20, 20]", "degrees, no range".
std::string DescribeValues(const ParamDecl& decl);

// The label of an integer kind's value n, with the tool's explanation for labels the
// header lacks: "Curve", "Spatial (distance measured in space)".
std::string LabelTitle(const ParamDecl& decl, std::size_t n);

// "NAME=VALUE" for every slot whose value differs from its default, slot order, except
// the slots listed; labels for labelled integer values, "x,y,z" for points.
std::vector<std::string> ChangedSettings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                         const std::vector<std::size_t>& except = {});

}  // namespace deformhost
