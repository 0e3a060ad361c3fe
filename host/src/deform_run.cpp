/*
 * Brings the chosen axis onto X, optionally shifts the mesh along X, lets the module change the
 * positions in place, then undoes both moves in reverse order. The box is measured after the
 * moves, so SetBound describes the same coordinates that Process receives. Setup, bound,
 * parameters, Process and setdown run in that order, once per call.
 */
#include "deform_run.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "deform_effects.h"

namespace deformhost {

bool ParseAxis(const std::string& text, Axis* axis) {
    if (text == "x" || text == "X")
        *axis = Axis::X;
    else if (text == "y" || text == "Y")
        *axis = Axis::Y;
    else if (text == "z" || text == "Z")
        *axis = Axis::Z;
    else
        return false;
    return true;
}

namespace {

// Rotates each triple left by `shift` places: (a, b, c) -> (b, c, a) for 1.
void Rotate(std::vector<float>* positions, int shift) {
    // A trailing one or two floats that make no whole triple are left alone.
    for (std::size_t i = 0; i + 2 < positions->size(); i += 3) {
        float* p = positions->data() + i;
        float t[3] = {p[0], p[1], p[2]};
        for (int k = 0; k < 3; ++k) p[k] = t[(k + shift) % 3];
    }
}

}  // namespace

void PermuteAxis(Axis axis, std::vector<float>* positions) {
    if (axis == Axis::Y) Rotate(positions, 1);
    if (axis == Axis::Z) Rotate(positions, 2);
}

void UnpermuteAxis(Axis axis, std::vector<float>* positions) {
    // One and two places make a full turn of three, so each axis is undone by the other's shift.
    if (axis == Axis::Y) Rotate(positions, 2);
    if (axis == Axis::Z) Rotate(positions, 1);
}

bool Deform(const Module& module, const ModuleHeader& header, const std::vector<SlotValue>& values, Axis axis,
            std::vector<float>* positions, std::string* error, bool recenter) {
    // Tested before anything moves, so a refusal leaves the caller's positions unchanged.
    if (positions->size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        *error = "the mesh has too many vertices for the module";
        return false;
    }
    PermuteAxis(axis, positions);
    // Copied after the permutation and before the shift, since UnshiftAlongX is given both.
    const std::vector<float> unshifted = recenter ? *positions : std::vector<float>();
    const float shift = recenter ? RecenterShift(BoxOf(*positions)) : 0.0f;
    if (recenter) ShiftAlongX(positions, shift);
    // The first triple sets both corners whatever its sign; an empty buffer keeps a box of zeros.
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (std::size_t i = 0; i + 2 < positions->size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            float v = (*positions)[i + k];
            if (i == 0 || v < lo[k]) lo[k] = v;
            if (i == 0 || v > hi[k]) hi[k] = v;
        }
    }
    const ModuleEntries& e = module.entries();
    e.InstanceSetup();
    e.SetBound(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    for (std::size_t slot = 0; slot < values.size(); ++slot) {
        const SlotValue& v = values[slot];
        int32_t index = static_cast<int32_t>(slot);
        if (header.params[slot].kind == ParamKind::Point)
            e.SetParameter3f(index, v[0], v[1], v[2]);
        else
            e.SetParameter1f(index, v[0]);
    }
    e.Process(positions->data(), static_cast<int32_t>(positions->size()), 0);
    e.InstanceSetdown();
    if (recenter) UnshiftAlongX(unshifted, shift, positions);
    UnpermuteAxis(axis, positions);
    return true;
}

}  // namespace deformhost
