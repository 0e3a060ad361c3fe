#include "module/module_deformation.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "module/effects.h"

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

void PermuteTriple(Axis axis, float* p) {
    if (axis == Axis::Y) Rotate(p, 1);
    if (axis == Axis::Z) Rotate(p, 2);
}

void UnpermuteTriple(Axis axis, float* p) {
    if (axis == Axis::Y) Rotate(p, 2);
    if (axis == Axis::Z) Rotate(p, 1);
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

void ModuleDeformation::Apply(const Box& box, float* xyz, std::size_t count) const {
    // Whole vertices only, as many as one call's 32-bit float count holds.
    constexpr std::size_t kChunk = (std::numeric_limits<int32_t>::max() / 3) / 1024 * 1024;
    const Box moduleBox = ModuleBox(box, axis_, recenter_);
    const float shift = recenter_ ? RecenterShift(ModuleBox(box, axis_, false)) : 0.0f;
    const float* lo = moduleBox.lo;
    const float* hi = moduleBox.hi;
    const ModuleEntries& e = module_.entries();
    std::vector<float> unshifted;
    for (std::size_t first = 0; first < count; first += kChunk) {
        std::size_t n = std::min(kChunk, count - first);
        float* p = xyz + 3 * first;
        for (std::size_t i = 0; i < n; ++i) PermuteTriple(axis_, p + 3 * i);
        if (recenter_) {
            unshifted.assign(p, p + 3 * n);
            ShiftAlongX(p, shift, n);
        }
        e.InstanceSetup();
        e.SetBound(lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
        for (std::size_t slot = 0; slot < values_.size(); ++slot) {
            const SlotValue& v = values_[slot];
            int32_t index = static_cast<int32_t>(slot);
            if (header_.params[slot].kind == ParamKind::Point)
                e.SetParameter3f(index, v[0], v[1], v[2]);
            else
                e.SetParameter1f(index, v[0]);
        }
        e.Process(p, static_cast<int32_t>(3 * n), 0);
        e.InstanceSetdown();
        if (recenter_) UnshiftAlongX(unshifted.data(), shift, p, n);
        for (std::size_t i = 0; i < n; ++i) UnpermuteTriple(axis_, p + 3 * i);
    }
}

}  // namespace deformhost
