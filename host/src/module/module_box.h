// How the module sees one object: the deform axis moved onto its X, and with --recenter
// the middle of the box at x = 0. ModuleDeformation does this to the points and the box;
// the no-effect warnings reason about the box it gives.
#pragma once

#include <cstddef>
#include <string>

#include "mesh/deformation.h"

namespace deformhost {

enum class Axis { X, Y, Z };

bool ParseAxis(const std::string& text, Axis* axis);

// Moves the chosen axis cyclically onto X (keeping handedness): y -> (y, z, x),
// z -> (z, x, y). UnpermuteAxis undoes it.
void PermuteAxis(Axis axis, float* xyz, std::size_t count);
void UnpermuteAxis(Axis axis, float* xyz, std::size_t count);
template <class Floats>
void PermuteAxis(Axis axis, Floats* positions) {
    PermuteAxis(axis, positions->data(), positions->size() / 3);
}
template <class Floats>
void UnpermuteAxis(Axis axis, Floats* positions) {
    UnpermuteAxis(axis, positions->data(), positions->size() / 3);
}

// The box as the module sees it: axes permuted as PermuteAxis permutes points (the deform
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

}  // namespace deformhost
