#include "module/module_box.h"

#include <algorithm>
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

// Where the turned y and z come from, for each count of quarter turns: the coordinate
// (1 y, 2 z) and whether it is negated.
struct CrossSource {
    int from;
    bool negated;
};
constexpr CrossSource kTurned[4][2] = {
    {{1, false}, {2, false}}, {{2, true}, {1, false}}, {{1, true}, {2, true}}, {{2, false}, {1, true}}};

// Across the module's X, the file's axes are the next two after the deform axis, in turn:
// the module's Y is the file's axis after it, its Z the one after that.
int FileAxisOfModule(Axis axis, int moduleAxis) { return (static_cast<int>(axis) + moduleAxis) % 3; }

// The direction each count of quarter turns brings onto the module's -Z: the module's
// coordinate (1 Y, 2 Z) it lies along before the turn, and its sign.
constexpr CrossSource kToward[4] = {{2, true}, {1, true}, {2, false}, {1, false}};

}  // namespace

bool ParseBendToward(const std::string& text, Axis axis, int* quarterTurns) {
    if (text.size() != 2 || (text[0] != '+' && text[0] != '-')) return false;
    for (int k = 0; k < 4; ++k) {
        const std::string name = BendTowardText(axis, k);
        if (text[0] == name[0] && (text[1] == name[1] || text[1] == name[1] - 'a' + 'A')) {
            *quarterTurns = k;
            return true;
        }
    }
    return false;
}

std::string BendTowardText(Axis axis, int quarterTurns) {
    const CrossSource& toward = kToward[quarterTurns & 3];
    return std::string(1, toward.negated ? '-' : '+') + "xyz"[FileAxisOfModule(axis, toward.from)];
}

std::string BendTowardChoices(Axis axis) {
    const int first = std::min(FileAxisOfModule(axis, 1), FileAxisOfModule(axis, 2));
    const int second = std::max(FileAxisOfModule(axis, 1), FileAxisOfModule(axis, 2));
    std::string text;
    for (int a : {first, second})
        for (char sign : {'+', '-'}) text += (text.empty() ? "" : ", ") + std::string(1, sign) + "xyz"[a];
    return text;
}

void TurnCrossSection(int quarterTurns, float* xyz, std::size_t count) {
    if ((quarterTurns & 3) == 0) return;
    const CrossSource* turned = kTurned[quarterTurns & 3];
    for (std::size_t i = 0; i < count; ++i) {
        float* p = xyz + 3 * i;
        const float y = p[turned[0].from], z = p[turned[1].from];
        p[1] = turned[0].negated ? -y : y;
        p[2] = turned[1].negated ? -z : z;
    }
}

void UnturnCrossSection(int quarterTurns, float* xyz, std::size_t count) {
    TurnCrossSection(4 - (quarterTurns & 3), xyz, count);
}

void PermuteAxis(Axis axis, float* xyz, std::size_t count) {
    if (axis == Axis::Y) Rotate(xyz, count, 1);
    if (axis == Axis::Z) Rotate(xyz, count, 2);
}

void UnpermuteAxis(Axis axis, float* xyz, std::size_t count) {
    if (axis == Axis::Y) Rotate(xyz, count, 2);
    if (axis == Axis::Z) Rotate(xyz, count, 1);
}

Box ModuleBox(const Box& fileBox, Axis axis, bool recenter, int quarterTurns) {
    std::vector<float> lo(fileBox.lo, fileBox.lo + 3), hi(fileBox.hi, fileBox.hi + 3), none(3);
    for (int k = 0; k < 3; ++k) none[k] = fileBox.noFinite[k] ? 1.0f : 0.0f;
    PermuteAxis(axis, &lo);
    PermuteAxis(axis, &hi);
    PermuteAxis(axis, &none);
    Box box;
    for (int k = 0; k < 3; ++k) box.lo[k] = lo[k], box.hi[k] = hi[k], box.noFinite[k] = none[k] != 0.0f;
    const Box permuted = box;
    for (int k = 1; k < 3; ++k) {
        const CrossSource& source = kTurned[quarterTurns & 3][k - 1];
        const int from = source.from;
        box.noFinite[k] = permuted.noFinite[from];
        // An axis with no finite coordinate stays all zero, as BoxOf gives it.
        const bool negated = source.negated && !permuted.noFinite[from];
        box.lo[k] = negated ? -permuted.hi[from] : permuted.lo[from];
        box.hi[k] = negated ? -permuted.lo[from] : permuted.hi[from];
    }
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
