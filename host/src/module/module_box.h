// How the module sees one object: the deform axis moved onto its X, the cross-section
// turned so that the module's -Z is the direction chosen to bend toward, and with
// --recenter the middle of the box at x = 0. ModuleDeformation does this to the points
// and the box; the no-effect warnings reason about the box it gives.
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

// The direction a positive s_Bend_Strength bends toward, in the file's axes: "+y", "-y",
// "+z" or "-z" along x, the two axes across the deform axis in general (any case). Read as
// the quarter turns of the cross-section about the module's X (counterclockwise seen from
// +X) that bring that direction onto the module's -Z: 0 for the module's own -Z, which is
// the file's -z along x, -x along y and -y along z. False for any other text.
bool ParseBendToward(const std::string& text, Axis axis, int* quarterTurns);

// The direction quarterTurns stands for along axis ("-z"), as ParseBendToward reads it.
std::string BendTowardText(Axis axis, int quarterTurns);

// The values ParseBendToward accepts along axis: "+y, -y, +z, -z" for x.
std::string BendTowardChoices(Axis axis);

// Turns the y and z of each of count x, y, z triples by quarterTurns quarter turns about
// X (1: (y, z) -> (-z, y)); UnturnCrossSection undoes it. Only swaps and negations, so a
// point turned and turned back has its own bits.
void TurnCrossSection(int quarterTurns, float* xyz, std::size_t count);
void UnturnCrossSection(int quarterTurns, float* xyz, std::size_t count);

// The box as the module sees it: axes permuted as PermuteAxis permutes points (the deform
// axis in [0]), turned as TurnCrossSection turns them (a negated axis's lo is the negated
// hi), and shifted along the deform axis by RecenterShift when recenter is set.
Box ModuleBox(const Box& fileBox, Axis axis, bool recenter, int quarterTurns = 0);

// The shift along the module's X that puts the middle of the box at 0: -(lo + hi) / 2.
float RecenterShift(const Box& box);

// Adds shift to the x of each of count x, y, z triples.
void ShiftAlongX(float* positions, float shift, std::size_t count);

// Undoes ShiftAlongX after Process: an x the module left as it was (still original + shift,
// bit for bit) gets the original's bits back, so unmoved vertices are written as read;
// a moved x has the shift subtracted. y and z were never shifted.
void UnshiftAlongX(const float* original, float shift, float* positions, std::size_t count);

}  // namespace deformhost
