#include "mesh/jacobian.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "mesh/jacobian_rounds.h"
#include "util/bits.h"
#include "util/vec3.h"

namespace deformhost {

namespace measure {

// The Jacobian at p from its deformed offset points o (x+, x-, y+, y-, z+, z-) and its
// own deformed position.
Jacobian MeasureOne(const float* p, const float* o, const float* centre, const std::array<double, 3>& step) {
    Jacobian J;
    J.ok = true;
    double magnitude[3];
    for (int r = 0; r < 3; ++r) magnitude[r] = std::fabs(centre[r]);
    for (int c = 0; c < 3; ++c) {
        float plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
        plus[c] = OffsetCoordinate(p[c], step[c]);
        minus[c] = OffsetCoordinate(p[c], -step[c]);
        const float* outPlus = o + 6 * c;
        const float* outMinus = o + 6 * c + 3;
        // The steps the floats actually took, exact in double.
        const double a = static_cast<double>(plus[c]) - p[c];
        const double b = static_cast<double>(p[c]) - minus[c];
        if (!(a >= 0 && b >= 0 && a + b > 0)) J.ok = false;
        const double taken = a + b, inverse = 1 / taken;
        J.inverseStep[c] = inverse;
        for (int r = 0; r < 3; ++r) {
            // An unmoved pair gives exactly 1, whatever the rounding of the inverse.
            const double moved = static_cast<double>(outPlus[r]) - outMinus[r];
            J.m[3 * r + c] = moved == taken ? 1.0 : moved * inverse;
            const float largest = std::max(std::fabs(outPlus[r]), std::fabs(outMinus[r]));
            magnitude[r] = std::max(magnitude[r], static_cast<double>(largest));
        }
        // The module leaves a point as it was where its result would not be finite: one
        // offset point kept while its partner (or the point) moved may be that.
        const bool keptPlus = SameBits(outPlus, plus, 3), keptMinus = SameBits(outMinus, minus, 3);
        if (keptPlus != keptMinus || (keptPlus && !SameBits(centre, p, 3))) {
            double forward[3], backward[3], gap[3];
            for (int r = 0; r < 3; ++r) {
                forward[r] = (static_cast<double>(outPlus[r]) - centre[r]) / a;
                backward[r] = (static_cast<double>(centre[r]) - outMinus[r]) / b;
                gap[r] = forward[r] - backward[r];
            }
            if (!(Length(gap) <= kJumpTolerance * std::max(Length(forward), Length(backward)))) J.ok = false;
        }
    }
    // The module rounds in the magnitude of what it writes, and it rounds u, which is x
    // scaled: that reaches every row through its x derivative.
    for (int r = 0; r < 3; ++r)
        J.rowError[r] = kRounding * 2 * (magnitude[r] + std::fabs(J.m[3 * r]) * std::fabs(p[0]));
    for (double v : J.m)
        if (!std::isfinite(v)) J.ok = false;
    return J;
}

}  // namespace measure

namespace {

// An axis flatter than 1 / kFlattest of the box's largest extent is measured as one that
// flat (one of no extent as the largest): a step from its own extent would leave only
// rounding in its derivatives and in offsets along the other axes, while across the
// deform axis the deformation is linear or curves over the box's size. Along a thin
// deform axis the curvature is its own; 64 keeps the step there within a small factor.
constexpr double kFlattest = 64;

}  // namespace

using measure::Jacobian;
using measure::kMeasured;
using measure::Measure;

std::array<double, 3> JacobianStep(const Box& box) {
    double extent[3], largest = 0, coordinate = 0;
    for (int k = 0; k < 3; ++k) {
        extent[k] = static_cast<double>(box.hi[k]) - box.lo[k];
        largest = std::max(largest, extent[k]);
        coordinate = std::max({coordinate, std::fabs(static_cast<double>(box.lo[k])),
                               std::fabs(static_cast<double>(box.hi[k]))});
    }
    const double magnitude = std::max(coordinate, largest);
    // Every offset moves every coordinate by at least 8 units in its last place (a box only
    // a few units wide measures no better), subnormal ones included.
    const double floor = std::max(0x1p-20 * coordinate, 0x1p-145);
    std::array<double, 3> step;
    for (int k = 0; k < 3; ++k) {
        const double scale = (extent[k] > 0 ? std::max(extent[k], largest / kFlattest) : largest) / 4;
        step[k] = std::max(std::cbrt(0x1p-24 * magnitude * scale * scale), floor);
        if (!(largest > 0)) step[k] = std::max(1.0 / 1024, floor);
        if (!std::isfinite(step[k])) step[k] = 1.0 / 1024;
    }
    return step;
}

void ForEachJacobian(const Deformation& deformation, const Box& box, const float* points, std::size_t count,
                     const std::function<void(std::size_t, const double*)>& visit) {
    ForEachJacobian(deformation, box, points, count, JacobianStep(box), visit);
}

void ForEachJacobian(const Deformation& deformation, const Box& box, const float* points, std::size_t count,
                     const std::array<double, 3>& step,
                     const std::function<void(std::size_t, const double*)>& visit) {
    struct Measured {
        double m[9];
        bool ok;
    };
    std::vector<Measured> round(std::min(count, kMeasured));
    Measure(
        deformation, box, points, nullptr, nullptr, count, step,
        [&](std::size_t i, const Jacobian& J, const float*) {
            Measured& r = round[i % kMeasured];
            std::copy(J.m, J.m + 9, r.m);
            r.ok = J.ok;
        },
        [&](std::size_t first, std::size_t n) {
            for (std::size_t j = 0; j < n; ++j) visit(first + j, round[j].ok ? round[j].m : nullptr);
        });
}

}  // namespace deformhost
