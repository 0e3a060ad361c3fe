#include "module/module_box.h"

#include <cstring>
#include <vector>

#include "util/bits.h"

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

// Rotates a triple left by `shift` places: (a, b, c) -> (b, c, a) for 1.
void Rotate(float* p, int shift) {
    float t[3] = {p[0], p[1], p[2]};
    for (int k = 0; k < 3; ++k) p[k] = t[(k + shift) % 3];
}

void Rotate(float* xyz, std::size_t count, int shift) {
    for (std::size_t i = 0; i < count; ++i) Rotate(xyz + 3 * i, shift);
}

}  // namespace

void PermuteAxis(Axis axis, float* xyz, std::size_t count) {
    if (axis == Axis::Y) Rotate(xyz, count, 1);
    if (axis == Axis::Z) Rotate(xyz, count, 2);
}

void UnpermuteAxis(Axis axis, float* xyz, std::size_t count) {
    if (axis == Axis::Y) Rotate(xyz, count, 2);
    if (axis == Axis::Z) Rotate(xyz, count, 1);
}

Box ModuleBox(const Box& fileBox, Axis axis, bool recenter) {
    std::vector<float> lo(fileBox.lo, fileBox.lo + 3), hi(fileBox.hi, fileBox.hi + 3), none(3);
    for (int k = 0; k < 3; ++k) none[k] = fileBox.noFinite[k] ? 1.0f : 0.0f;
    PermuteAxis(axis, &lo);
    PermuteAxis(axis, &hi);
    PermuteAxis(axis, &none);
    Box box;
    for (int k = 0; k < 3; ++k) box.lo[k] = lo[k], box.hi[k] = hi[k], box.noFinite[k] = none[k] != 0.0f;
    if (recenter) {
        // Rounding is monotone, so the shifted extremes are the extremes of the shifted vertices.
        float shift = RecenterShift(box);
        box.lo[0] = box.lo[0] + shift;
        box.hi[0] = box.hi[0] + shift;
    }
    return box;
}

float RecenterShift(const Box& box) {
    return static_cast<float>(-(static_cast<double>(box.lo[0]) + static_cast<double>(box.hi[0])) / 2.0);
}

void ShiftAlongX(float* positions, float shift, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) positions[3 * i] = positions[3 * i] + shift;
}

void UnshiftAlongX(const float* original, float shift, float* positions, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float& x = positions[3 * i];
        const float unmoved = original[3 * i] + shift;
        x = SameBits(x, unmoved) ? original[3 * i] : x - shift;
    }
}

}  // namespace deformhost
