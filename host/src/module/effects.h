// What a deformation does to a mesh, in the user's terms: counts of vertices, and which
// set parameters cannot act on this mesh. Plain functions of positions, boxes and values,
// so that any way of driving the module can use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh_file.h"
#include "module/module_box.h"
#include "module/module_header.h"
#include "module/parameters.h"

namespace deformhost {

// BoxOf over x, y, z triples held in a vector.
Box BoxOf(const std::vector<float>& positions);

// 2117 -> "2 117": digits in groups of three.

// One warning per parameter whose value differs from its default but cannot move a
// vertex of a mesh with this module box, saying why: a left (right) taper or twist when
// no vertex has u < 0 (u > 0), with u = (2 / X extent) x - offset x as the module
// computes it; everything on a box with no X extent; the bend's radius and mode when the
// bend is off, its strength when the radius is 0 or it is below the module's 1e-6;
// s_Center_Offset when the module would form the same u and the same pivot components it
// reads without it (no operator on; only the bend, with a radius of 0 or in a mode that
// reads none or only some of the pivot). An effect order outside 0 to 3, as the module
// truncates it, is said once, alone: no operator runs at all.
// axisName names the deform axis in the file ("x"); recentered says whether --recenter
// is in effect (if not, the warning suggests it where it would help).
std::vector<std::string> NoEffectWarnings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                          const Box& moduleBox, const std::string& axisName, bool recentered);

// Where the module's u runs over an object, and how many of its vertices each side's
// parameters can move, u taken per vertex as the module takes it (the deform axis's
// coordinate, shifted with recenter, times 2 / the box's extent, minus the offset's x):
// the left taper and twist act where u < 0, the right ones where u > 0; at u = 0 both
// profiles are 0. On a box with no finite, positive extent along the axis the module
// moves no vertex, and nothing is counted.
struct SideCounts {
    bool runs = false;        // the box has that extent: u is defined
    double uLo = 0, uHi = 0;  // u at the box's two ends
    uint64_t left = 0, right = 0;
};
SideCounts CountSides(const ModuleHeader& header, const std::vector<SlotValue>& values, const Box& fileBox,
                      Axis axis, bool recenter, const float* xyz, std::size_t count);

}  // namespace deformhost
