// Drives one deformation through the module's entries, as a host does per render.
#pragma once

#include <string>
#include <vector>

#include "module_loader.h"
#include "parameters.h"

namespace deformhost {

enum class Axis { X, Y, Z };

bool ParseAxis(const std::string& text, Axis* axis);

// Moves the chosen axis cyclically onto X (keeping handedness): y -> (y, z, x),
// z -> (z, x, y). UnpermuteAxis undoes it.
void PermuteAxis(Axis axis, std::vector<float>* positions);
void UnpermuteAxis(Axis axis, std::vector<float>* positions);

// InstanceSetup, SetBound with the positions' box, the nine setters, Process over all
// positions, InstanceSetdown. Along a non-X axis the module sees permuted positions;
// with recenter, positions and box shifted so the box's middle is at x = 0 (and back).
// Fails only when the buffer is too long for the module's 32-bit float count.
bool Deform(const Module& module, const ModuleHeader& header, const std::vector<SlotValue>& values, Axis axis,
            std::vector<float>* positions, std::string* error, bool recenter = false);

}  // namespace deformhost
