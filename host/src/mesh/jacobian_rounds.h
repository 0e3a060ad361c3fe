// The measurement of a deformation's Jacobian by central differences, in rounds of
// offset points deformed together: shared by the Jacobian's public entry and the normals.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "mesh/deformation.h"
#include "mesh/mesh_file.h"
#include "util/parallel.h"

namespace deformhost::measure {

// Points measured per round: 22 MB of offset points a round at most (two rounds are
// held), and few enough calls of the module and rounds of the threads (each wakes its
// team) that their cost stays small beside the work.
constexpr std::size_t kMeasured = std::size_t{1} << 18;
// Per point: x+, x-, y+, y-, z+, z- and, when the caller has not deformed it, the point.
constexpr std::size_t kOffsets = 6;
// A float result is off by up to about two units in its last place, 2^-22 of its
// magnitude; a central difference of two such over 2h by 2^-22 magnitude / h.
constexpr double kRounding = 0x1p-22;
// A forward and a backward difference this far apart (relative to the larger) are a jump,
// not curvature: curvature over one step stays far below it for any usable setting.
constexpr double kJumpTolerance = 0.25;

// The run's threads (ThreadCount), kept for the rounds of one measurement. Run(count, body) calls
// body(begin, end) over pieces of [0, count), taken in turn by the team and the calling
// thread, and returns when every piece is done: a thread the system leaves waiting
// delays only the piece it holds.
class Workers {
  public:
    template <class Body>
    void Run(std::size_t count, const Body& body) {
        const std::size_t pieces = (count + kPiece - 1) / kPiece;
        if (pieces <= 1) {
            body(std::size_t{0}, count);
            return;
        }
        team_.ParallelFor(pieces,
                          [&](std::size_t p) { body(p * kPiece, std::min(count, (p + 1) * kPiece)); });
    }
    // Before the deformation's call between two runs, where pools take turns: its own
    // team replaces this one.
    void Rest() {
        if (PoolsTakeTurns()) team_.Rest();
    }

  private:
    static constexpr std::size_t kPiece = 1024;
    ThreadTeam team_;
};

// p + d as a float, a finite p kept within the finite range: a point at the edge of that
// range is measured on its one side.
inline float OffsetCoordinate(double p, double d) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    return static_cast<float>(std::isfinite(p) ? std::clamp(p + d, -kLargest, kLargest) : p + d);
}

struct Jacobian {
    double m[9];  // row-major, d(out_r)/d(in_c)
    // The rounding error of entry (r, c) is rowError[r] * inverseStep[c].
    double rowError[3], inverseStep[3];
    bool ok;
};

// The Jacobian at p from its deformed offset points o (x+, x-, y+, y-, z+, z-) and its
// own deformed position.
Jacobian MeasureOne(const float* p, const float* o, const float* centre, const std::array<double, 3>& step);

// Offset points about points[index[j]] (index null: points[j]) for j < count, deformed
// in rounds of at most kMeasured points: fill(j, p, o) writes the `offsets` points about
// p into o; visit(j, p, o, centre) then sees them deformed, centre the point deformed.
// Both are called once for each j, for different j on several threads at once; done(first, n)
// after the n of a round starting at first have all been visited. deformed, when not null,
// holds every point's deformed position (numbered as points), which then is not deformed again.
template <class Fill, class Visit, class Done>
void MeasureRounds(const Deformation& deformation, const Box& box, const float* points, const float* deformed,
                   const uint32_t* index, std::size_t count, std::size_t offsets, const Fill& fill,
                   const Visit& visit, const Done& done) {
    const std::size_t per = deformed ? offsets : offsets + 1;
    // Two buffers: the threads visit one round's points and fill the next round's in
    // one go, so that each round wakes them once.
    MeshArray<float> buffers[2];
    for (MeshArray<float>& b : buffers) b.resize(3 * per * std::min(count, kMeasured));
    auto fillRound = [&](std::size_t first, float* buffer, std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const float* p = points + 3 * (index ? index[first + j] : first + j);
            float* o = buffer + 3 * per * j;
            if (!deformed) std::memcpy(o + 3 * offsets, p, 3 * sizeof(float));
            fill(first + j, p, o);
        }
    };
    auto roundSize = [&](std::size_t first) {
        return first < count ? std::min(kMeasured, count - first) : 0;
    };
    Workers workers;
    workers.Run(roundSize(0),
                [&](std::size_t begin, std::size_t end) { fillRound(0, buffers[0].data(), begin, end); });
    for (std::size_t first = 0, round = 0; first < count; first += kMeasured, ++round) {
        const std::size_t n = roundSize(first), next = roundSize(first + kMeasured);
        float* buffer = buffers[round % 2].data();
        workers.Rest();
        deformation.Apply(box, buffer, per * n);
        workers.Run(std::max(n, next), [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < std::min(end, n); ++j) {
                const std::size_t i = index ? index[first + j] : first + j;
                const float* o = buffer + 3 * per * j;
                visit(first + j, points + 3 * i, o, deformed ? deformed + 3 * i : o + 3 * offsets);
            }
            fillRound(first + kMeasured, buffers[(round + 1) % 2].data(), std::min(begin, next),
                      std::min(end, next));
        });
        done(first, n);
    }
}

// Jacobians at points[index[j]] (index null: points[j]) for j < count: visit(j, J,
// centre) as MeasureRounds calls visit.
template <class Visit, class Done>
void Measure(const Deformation& deformation, const Box& box, const float* points, const float* deformed,
             const uint32_t* index, std::size_t count, const std::array<double, 3>& step, const Visit& visit,
             const Done& done) {
    MeasureRounds(
        deformation, box, points, deformed, index, count, kOffsets,
        [&](std::size_t, const float* p, float* o) {
            for (std::size_t k = 0; k < kOffsets; ++k) std::memcpy(o + 3 * k, p, 3 * sizeof(float));
            for (int c = 0; c < 3; ++c) {
                o[6 * c + c] = OffsetCoordinate(p[c], step[c]);
                o[6 * c + 3 + c] = OffsetCoordinate(p[c], -step[c]);
            }
        },
        [&](std::size_t j, const float* p, const float* o, const float* centre) {
            visit(j, MeasureOne(p, o, centre, step), centre);
        },
        done);
}

}  // namespace deformhost::measure
