// What a deformation does to a mesh, in the user's terms: the box the module sees,
// deforming about the box's middle (--recenter), how many vertices moved, and which set
// parameters cannot act on this mesh. Plain functions of positions, boxes and values,
// so that any way of driving the module can use them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mesh/mesh_file.h"
#include "module/module_deformation.h"
#include "module/module_header.h"
#include "module/parameters.h"

namespace deformhost {

// BoxOf over x, y, z triples held in a vector.
Box BoxOf(const std::vector<float>& positions);

// The box as the module sees it: axes permuted as Deform permutes them (the deform
// axis in [0]), and shifted along it by RecenterShift when recenter is set.
Box ModuleBox(const Box& fileBox, Axis axis, bool recenter);

// The shift along the module's X that puts the middle of the box at 0: -(lo + hi) / 2.
float RecenterShift(const Box& box);

// Adds shift to the x of each of count x, y, z triples.
void ShiftAlongX(float* positions, float shift, std::size_t count);

// Undoes ShiftAlongX after Process: an x the module left as it was (still original + shift,
// bit for bit) gets the original's bits back, so unmoved vertices are written as read;
// a moved x has the shift subtracted. y and z were never shifted.
void UnshiftAlongX(const float* original, float shift, float* positions, std::size_t count);

// 2117 -> "2 117": digits in groups of three.
std::string FormatCount(std::size_t n);

// One warning per parameter whose value differs from its default but cannot move a
// vertex of a mesh with this module box, saying why: a left (right) taper or twist when
// no vertex has u < 0 (u > 0), with u = (2 / X extent) x - offset x as the module
// computes it; everything on a box with no X extent; the bend's radius and mode when the
// bend is off, its strength when the radius is 0 or it is below the module's 1e-6.
// axisName names the deform axis in the file ("x"); recentered says whether --recenter
// is in effect (if not, the warning suggests it where it would help).
std::vector<std::string> NoEffectWarnings(const ModuleHeader& header, const std::vector<SlotValue>& values,
                                          const Box& moduleBox, const std::string& axisName, bool recentered);

}  // namespace deformhost
