#include "mesh/normals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "mesh/jacobian.h"
#include "mesh/jacobian_rounds.h"
#include "util/bits.h"
#include "util/number_text.h"
#include "util/parallel.h"
#include "util/vec3.h"

namespace deformhost {

bool ParseNormalMode(const std::string& text, NormalMode* mode) {
    if (text == "transport")
        *mode = NormalMode::Transport;
    else if (text == "recompute")
        *mode = NormalMode::Recompute;
    else if (text == "keep")
        *mode = NormalMode::Keep;
    else
        return false;
    return true;
}

namespace {

// Triangles summed per round: bounds the memory on any mesh.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// cof(J) n shorter than this many times its rounding error has no direction to speak of.
constexpr double kFloorFactor = 8;
constexpr double kPi = 3.14159265358979323846;

using measure::Jacobian;
using measure::kJumpTolerance;
using measure::kMeasured;
using measure::kOffsets;
using measure::kRounding;
using measure::Measure;
using measure::MeasureRounds;
using measure::OffsetCoordinate;
using measure::Workers;

bool IsZero(const float* n) { return n[0] == 0 && n[1] == 0 && n[2] == 0; }

// ---- one normal at a vertex: the deformation along two tangents ----
//
// cof(J) n = (J a) x (J b) for any a, b with a x b = n, so a normal needs the
// deformation's derivatives along two directions in its tangent plane only: four offset
// points (a+, a-, b+, b-) in place of six. Each direction's central difference
// D(q+) - D(q-) is J (q+ - q-) up to curvature and rounding, q+ - q- the offset the
// floats actually took, exact in double; their cross product is cof(J) times
// (q+ - q-) x (r+ - r-), which is n to within the offsets' rounding.
constexpr std::size_t kTangentOffsets = 4;

// The four offset points about p in the tangent plane of n (any plane for a zero or
// non-finite n): along a and along b, a x b in the direction of n, each offset from h
// to sqrt(3) h long (h the shortest of the steps; their largest coordinate is h).
void TangentOffsets(const float* p, const float* n, double h, float* o) {
    const double at[3] = {p[0], p[1], p[2]};
    double m[3] = {n[0], n[1], n[2]};
    if (!(std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2])) || IsZero(n))
        m[0] = 0, m[1] = 0, m[2] = 1;
    // a: across the axis n leans on least, so that it is far from parallel to n.
    int least = std::fabs(m[1]) < std::fabs(m[0]) ? 1 : 0;
    if (std::fabs(m[2]) < std::fabs(m[least])) least = 2;
    const int l1 = (least + 1) % 3, l2 = (least + 2) % 3;
    double a[3], b[3];
    a[least] = 0, a[l1] = -m[l2], a[l2] = m[l1];
    Cross(m, a, b);
    for (int d = 0; d < 2; ++d) {
        double* t = d == 0 ? a : b;
        const double scale = h / std::max({std::fabs(t[0]), std::fabs(t[1]), std::fabs(t[2])});
        for (int c = 0; c < 3; ++c) {
            o[6 * d + c] = OffsetCoordinate(at[c], scale * t[c]);
            o[6 * d + 3 + c] = OffsetCoordinate(at[c], -scale * t[c]);
        }
    }
}

// What the two tangent differences at p say of its normal n (q: the offsets as
// TangentOffsets made them, o: them deformed, centre: p deformed).
enum class TangentResult { kUnchanged, kTransported, kNoDirection };

TangentResult TransportAlongTangents(const float* p, const float* q, const float* o, const float* centre,
                                     double h, float* n) {
    double column[2][3];
    bool identity = SameBits(centre, p, 3), ok = true;
    double magnitude[3], stretch[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r) magnitude[r] = std::fabs(centre[r]);
    for (int d = 0; d < 2; ++d) {
        const float *plus = q + 6 * d, *minus = q + 6 * d + 3;
        const float *outPlus = o + 6 * d, *outMinus = o + 6 * d + 3;
        if (SameBits(plus, p, 3) && SameBits(minus, p, 3)) ok = false;  // the step is below p's rounding
        for (int r = 0; r < 3; ++r) {
            column[d][r] = static_cast<double>(outPlus[r]) - outMinus[r];
            // An unmoved pair gives back exactly the offset the floats took.
            identity = identity && column[d][r] == static_cast<double>(plus[r]) - minus[r];
            magnitude[r] = std::max({magnitude[r], static_cast<double>(std::fabs(outPlus[r])),
                                     static_cast<double>(std::fabs(outMinus[r]))});
            stretch[r] = std::max(stretch[r], std::fabs(column[d][r]));
        }
        // The module leaves a point as it was where its result would not be finite: one
        // offset point kept while its partner (or the point) moved may be that.
        const bool keptPlus = SameBits(outPlus, plus, 3), keptMinus = SameBits(outMinus, minus, 3);
        if (keptPlus != keptMinus || (keptPlus && !SameBits(centre, p, 3))) {
            double forward[3], backward[3], gap[3], toPlus[3], toMinus[3];
            for (int r = 0; r < 3; ++r) {
                toPlus[r] = static_cast<double>(plus[r]) - p[r];
                toMinus[r] = static_cast<double>(p[r]) - minus[r];
            }
            const double a = Length(toPlus), b = Length(toMinus);
            for (int r = 0; r < 3; ++r) {
                forward[r] = (static_cast<double>(outPlus[r]) - centre[r]) / a;
                backward[r] = (static_cast<double>(centre[r]) - outMinus[r]) / b;
                gap[r] = forward[r] - backward[r];
            }
            if (!(Length(gap) <= kJumpTolerance * std::max(Length(forward), Length(backward)))) ok = false;
        }
    }
    if (identity && ok) return TangentResult::kUnchanged;
    // A stored value that is not finite has no direction to carry.
    if (!(std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2])))
        return TangentResult::kNoDirection;
    // The module rounds in the magnitude of what it writes, and it rounds u, which is x
    // scaled: that reaches each coordinate as far as the coordinate changes along the
    // tangents (a tangent across x leaves u, and its rounding, the same at both ends).
    // Each difference spans at least 2h.
    double error[3];
    const double perLength = std::fabs(p[0]) / (2 * h);
    for (int r = 0; r < 3; ++r) error[r] = kRounding * 2 * (magnitude[r] + stretch[r] * perLength);
    double v[3], bound[3];
    Cross(column[0], column[1], v);
    for (int k = 0; k < 3; ++k) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        bound[k] = error[k1] * std::fabs(column[1][k2]) + std::fabs(column[0][k1]) * error[k2] +
                   error[k2] * std::fabs(column[1][k1]) + std::fabs(column[0][k2]) * error[k1];
    }
    const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    const double floor = bound[0] * bound[0] + bound[1] * bound[1] + bound[2] * bound[2];
    if (!ok || !std::isfinite(squared) || !(squared > kFloorFactor * kFloorFactor * floor))
        return TangentResult::kNoDirection;
    const double inverse = 1 / std::sqrt(squared);
    for (int k = 0; k < 3; ++k) n[k] = static_cast<float>(v[k] * inverse);
    return TangentResult::kTransported;
}

bool IsIdentity(const Jacobian& J) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (J.m[3 * r + c] != (r == c ? 1.0 : 0.0)) return false;
    return true;
}

// cof(J) n, normalised, into out; false where it is not finite or within its rounding
// error of zero.
bool TransportOne(const Jacobian& J, const float* n, float* out) {
    const double a[3] = {J.m[0], J.m[3], J.m[6]}, b[3] = {J.m[1], J.m[4], J.m[7]},
                 c[3] = {J.m[2], J.m[5], J.m[8]};
    double bc[3], ca[3], ab[3], v[3];
    Cross(b, c, bc);
    Cross(c, a, ca);
    Cross(a, b, ab);
    for (int k = 0; k < 3; ++k) v[k] = n[0] * bc[k] + n[1] * ca[k] + n[2] * ab[k];
    const double length = Length(v);
    if (!std::isfinite(length)) return false;
    // First-order bound of what the entries' rounding puts into each component of
    // cof(J) n = sum over c of n_c (column c+1 x column c+2). Each component's bound is
    // at most 4 |n|_1 max|J| max(error), so their length at most 7 times that: a coarse
    // test first, which nearly every normal clears.
    auto m = [&](int r, int q) { return std::fabs(J.m[3 * r + q]); };
    auto e = [&](int r, int q) { return J.rowError[r] * J.inverseStep[q]; };
    double largest = 0, largestError = 0;
    for (int k = 0; k < 9; ++k) {
        largest = std::max(largest, std::fabs(J.m[k]));
        largestError = std::max(largestError, e(k / 3, k % 3));
    }
    const double nSum = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
    if (!(length > kFloorFactor * 7 * nSum * largest * largestError)) {
        double bound[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            for (int col = 0; col < 3; ++col) {
                const int c1 = (col + 1) % 3, c2 = (col + 2) % 3;
                bound[k] += std::fabs(n[col]) * (e(k1, c1) * m(k2, c2) + m(k1, c1) * e(k2, c2) +
                                                 e(k2, c1) * m(k1, c2) + m(k2, c1) * e(k1, c2));
            }
        }
        if (!(length > kFloorFactor * Length(bound))) return false;
    }
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(v[k] / length);
    return true;
}

// A triangle's unit normal (by winding) times its angle at each corner, into
// weighted[3 q + k]; all zero when it has no direction (degenerate, or within the
// rounding of its corners of degenerate).
void CornerNormals(const float* p0, const float* p1, const float* p2, float* weighted) {
    std::fill(weighted, weighted + 9, 0.0f);
    double e01[3], e02[3], e12[3], cross[3];
    for (int k = 0; k < 3; ++k) {
        e01[k] = static_cast<double>(p1[k]) - p0[k];
        e02[k] = static_cast<double>(p2[k]) - p0[k];
        e12[k] = static_cast<double>(p2[k]) - p1[k];
    }
    Cross(e01, e02, cross);
    const double twiceArea = Length(cross);
    // Corners known to half a unit in the last place of the largest coordinate put about
    // that much times the perimeter into the cross product: a sliver whose short side is
    // rounding has no direction, however large its angles.
    float largest = 0;
    for (const float* p : {p0, p1, p2})
        for (int k = 0; k < 3; ++k) largest = std::max(largest, std::fabs(p[k]));
    const double rounding = 0x1p-23 * largest * (Length(e01) + Length(e02) + Length(e12));
    if (!std::isfinite(twiceArea) || !(twiceArea > kFloorFactor * rounding)) return;
    const double dot0 = e01[0] * e02[0] + e01[1] * e02[1] + e01[2] * e02[2];
    const double dot1 = -(e01[0] * e12[0] + e01[1] * e12[1] + e01[2] * e12[2]);
    double angle[3];
    angle[0] = std::atan2(twiceArea, dot0);
    angle[1] = std::atan2(twiceArea, dot1);
    angle[2] = std::max(0.0, kPi - angle[0] - angle[1]);
    for (int q = 0; q < 3; ++q)
        for (int k = 0; k < 3; ++k) weighted[3 * q + k] = static_cast<float>(angle[q] * cross[k] / twiceArea);
}

// The angle-weighted sums of the unit normals of the listed entries' faces, over the
// deformed positions and (when asked for) over the positions before; entries with the
// same faces share a sum.
struct FaceSums {
    std::vector<uint32_t> slot;        // per listed entry
    std::vector<float> after, before;  // 3 floats a slot
    const float* After(std::size_t j) const { return &after[3 * std::size_t{slot[j]}]; }
    const float* Before(std::size_t j) const { return &before[3 * std::size_t{slot[j]}]; }
};

FaceSums SumFaceNormals(const MeshObject& object, const std::vector<uint32_t>& entries, const float* before) {
    const std::size_t vertices = object.vertexCount();
    const bool byVertex = object.cornerNormals.empty();
    const bool corners = object.cornerNormals.size() == object.triangles.size();
    FaceSums sums;
    std::vector<uint32_t> slotOfKey(byVertex ? vertices : object.normals.size() / 3, kNoNormal);
    sums.slot.resize(entries.size());
    uint32_t slots = 0;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        uint32_t& slot = slotOfKey[byVertex ? object.normalVertex[entries[j]] : entries[j]];
        if (slot == kNoNormal) slot = slots++;
        sums.slot[j] = slot;
    }
    const std::size_t triangles = object.triangles.size() / 3;
    std::vector<float> weighted(9 * std::min(triangles, kChunk));
    Workers workers;
    auto add = [&](const float* xyz, std::vector<float>* total) {
        total->assign(3 * std::size_t{slots}, 0.0f);
        for (std::size_t first = 0; first < triangles; first += kChunk) {
            const std::size_t n = std::min(kChunk, triangles - first);
            workers.Run(n, [&](std::size_t begin, std::size_t end) {
                for (std::size_t j = begin; j < end; ++j) {
                    const uint32_t* tri = object.triangles.data() + 3 * (first + j);
                    if (tri[0] < vertices && tri[1] < vertices && tri[2] < vertices)
                        CornerNormals(xyz + 3 * tri[0], xyz + 3 * tri[1], xyz + 3 * tri[2], &weighted[9 * j]);
                    else
                        std::fill(&weighted[9 * j], &weighted[9 * j] + 9, 0.0f);
                }
            });
            for (std::size_t j = 0; j < n; ++j)
                for (int q = 0; q < 3; ++q) {
                    const std::size_t corner = 3 * (first + j) + q;
                    const uint32_t key = byVertex ? object.triangles[corner]
                                                  : (corners ? object.cornerNormals[corner] : kNoNormal);
                    if (key >= slotOfKey.size() || slotOfKey[key] == kNoNormal) continue;
                    float* sum = &(*total)[3 * std::size_t{slotOfKey[key]}];
                    for (int k = 0; k < 3; ++k) sum[k] += weighted[9 * j + 3 * q + k];
                }
        }
    };
    add(object.positions.data(), &sums.after);
    if (before) add(before, &sums.before);
    return sums;
}

// sum normalised (times side) into out; false when it has no direction.
bool Normalised(const float* sum, double side, float* out) {
    const double v[3] = {sum[0], sum[1], sum[2]};
    const double length = Length(v);
    if (!(length > 0) || !std::isfinite(length)) return false;
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(side * v[k] / length);
    return true;
}

// The entries that may change: not zero, at a vertex that exists; the others are kept.
std::vector<uint32_t> ChangeableEntries(const MeshObject& object, std::size_t* kept) {
    std::vector<uint32_t> entries;
    const std::size_t count = std::min(object.normals.size() / 3, object.normalVertex.size());
    *kept += object.normals.size() / 3 - count;
    entries.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (IsZero(object.normals.data() + 3 * k) || object.normalVertex[k] >= object.vertexCount())
            ++*kept;
        else
            entries.push_back(static_cast<uint32_t>(k));
    }
    return entries;
}

void Recompute(MeshObject* object, NormalReport* report) {
    object->LoadTriangles();
    std::vector<uint32_t> entries = ChangeableEntries(*object, &report->kept);
    const FaceSums sums = SumFaceNormals(*object, entries, nullptr);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (Normalised(sums.After(j), 1.0, object->normals.data() + 3 * std::size_t{entries[j]}))
            ++report->fromFaces;
        else
            ++report->kept;
    }
}

// The entries' faces stand in for the Jacobian, on the stored normal's side of them.
void FromFaces(MeshObject* object, const float* original, const std::vector<uint32_t>& entries,
               NormalReport* report) {
    object->LoadTriangles();
    const FaceSums sums = SumFaceNormals(*object, entries, original);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        float* n = object->normals.data() + 3 * std::size_t{entries[j]};
        const float* b = sums.Before(j);
        const double along = static_cast<double>(n[0]) * b[0] + static_cast<double>(n[1]) * b[1] +
                             static_cast<double>(n[2]) * b[2];
        if (Normalised(sums.After(j), along < 0 ? -1.0 : 1.0, n))
            ++report->fromFaces;
        else
            ++report->kept;
    }
}

// Transports the entries' normals for positions that were `original`, deformed (when
// not null) holding them deformed; returns the entries whose normal must come from
// their faces instead (FromFaces), counting the others in *report. With deformInto set
// (deformed null, and entry k at vertex k for every vertex) the measurement's own
// deformed vertices go there, and *moved counts those whose bits changed.
std::vector<uint32_t> TransportEntries(const Deformation& deformation, const Box& box, const float* original,
                                       const float* deformed, MeshObject* object, NormalReport* report,
                                       float* deformInto = nullptr, std::size_t* moved = nullptr) {
    const MeshArray<uint32_t>& at = object->normalVertex;
    const std::size_t count = std::min(object->normals.size() / 3, at.size());
    const std::size_t vertices = object->vertexCount();
    report->kept += object->normals.size() / 3 - count;
    // Each vertex is measured once: vertexOf[g] for the entries order[start[g]..start[g + 1]).
    // When every entry stands at a vertex of its own, in ascending order (as most formats
    // store them), the entries are the groups and nothing need be sorted.
    bool oneEach = count == 0 || at[count - 1] < vertices;
    for (std::size_t k = 1; k < count && oneEach; ++k) oneEach = at[k] > at[k - 1];
    std::vector<uint32_t> order, start, vertexOf;
    if (!oneEach) {
        for (std::size_t k = 0; k < count; ++k)
            if (at[k] < vertices) order.push_back(static_cast<uint32_t>(k));
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return at[a] < at[b]; });
        for (std::size_t j = 0; j < order.size(); ++j)
            if (j == 0 || at[order[j]] != at[order[j - 1]]) {
                vertexOf.push_back(at[order[j]]);
                start.push_back(static_cast<uint32_t>(j));
            }
        start.push_back(static_cast<uint32_t>(order.size()));
    }
    enum Outcome : uint8_t { kKept, kTransported, kFromFaces, kMoved = 4 };
    std::vector<uint8_t> outcome(count, kKept);
    const std::array<double, 3> step = JacobianStep(box);
    if (oneEach) {
        // One normal at each measured vertex: along its two tangents, the offsets made
        // again for the visit (cheaper than keeping them).
        float* normals = object->normals.data();
        const double h = std::min({step[0], step[1], step[2]});
        MeasureRounds(
            deformation, box, original, deformed, at.data(), count, kTangentOffsets,
            [&](std::size_t k, const float* p, float* o) { TangentOffsets(p, normals + 3 * k, h, o); },
            [&](std::size_t k, const float* p, const float* o, const float* centre) {
                float* n = normals + 3 * k;
                if (!IsZero(n)) {
                    float q[3 * kTangentOffsets];
                    TangentOffsets(p, n, h, q);
                    const TangentResult r = TransportAlongTangents(p, q, o, centre, h, n);
                    outcome[k] = r == TangentResult::kUnchanged     ? kKept
                                 : r == TangentResult::kTransported ? kTransported
                                                                    : kFromFaces;
                }
                if (deformInto) {
                    std::memcpy(deformInto + 3 * at[k], centre, 3 * sizeof(float));
                    if (!SameBits(centre, original + 3 * at[k], 3)) outcome[k] |= kMoved;
                }
            },
            [](std::size_t, std::size_t) {});
    } else {
        // Vertices with several entries: the whole Jacobian, once a vertex.
        Measure(
            deformation, box, original, deformed, vertexOf.data(), vertexOf.size(), step,
            [&](std::size_t g, const Jacobian& J, const float* centre) {
                const bool unchanged =
                    J.ok && IsIdentity(J) && SameBits(centre, original + 3 * vertexOf[g], 3);
                for (std::size_t j = start[g]; j < start[g + 1]; ++j) {
                    float* n = object->normals.data() + 3 * std::size_t{order[j]};
                    if (IsZero(n) || unchanged)
                        outcome[order[j]] = kKept;
                    else
                        outcome[order[j]] = J.ok && TransportOne(J, n, n) ? kTransported : kFromFaces;
                }
            },
            [](std::size_t, std::size_t) {});
    }
    std::vector<uint32_t> pending;
    std::size_t changed = 0;
    for (std::size_t k = 0; k < count; ++k) {
        changed += outcome[k] >> 2;
        const uint8_t o = outcome[k] & 3;
        if (o == kKept) ++report->kept;
        if (o == kTransported) ++report->transported;
        if (o == kFromFaces) pending.push_back(static_cast<uint32_t>(k));
    }
    if (moved) *moved = changed;
    return pending;
}

void TransportObject(const Deformation& deformation, const Box& box, const MeshArray<float>& original,
                     MeshObject* object, NormalReport* report) {
    const std::vector<uint32_t> pending =
        TransportEntries(deformation, box, original.data(), object->positions.data(), object, report);
    if (!pending.empty()) FromFaces(object, original.data(), pending, report);
}

// Deforms the positions in pieces, each against a copy of itself: the vertices that moved.
std::size_t DeformCountingMoved(const Deformation& deformation, const Box& box, MeshArray<float>* positions) {
    constexpr std::size_t kPiece = std::size_t{1} << 19;
    const std::size_t count = positions->size() / 3;
    MeshArray<float> was;
    was.resize(3 * std::min(count, kPiece));
    std::atomic<std::size_t> moved{0};
    Workers workers;
    for (std::size_t first = 0; first < count; first += kPiece) {
        const std::size_t n = std::min(kPiece, count - first);
        float* p = positions->data() + 3 * first;
        workers.Run(n, [&](std::size_t begin, std::size_t end) {
            std::copy(p + 3 * begin, p + 3 * end, was.begin() + static_cast<std::ptrdiff_t>(3 * begin));
        });
        workers.Rest();
        deformation.Apply(box, p, n);
        workers.Run(n, [&](std::size_t begin, std::size_t end) {
            std::size_t changed = 0;
            for (std::size_t i = begin; i < end; ++i) changed += !SameBits(p + 3 * i, was.data() + 3 * i, 3);
            moved += changed;
        });
    }
    return moved;
}

}  // namespace

void UpdateNormals(const Deformation& deformation, const Box& box, const MeshArray<float>& original,
                   NormalMode mode, MeshObject* object, NormalReport* report) {
    if (object->normals.empty()) return;
    switch (mode) {
        case NormalMode::Keep:
            report->kept += object->normals.size() / 3;
            return;
        case NormalMode::Recompute:
            Recompute(object, report);
            return;
        case NormalMode::Transport:
            TransportObject(deformation, box, original, object, report);
            return;
    }
}

std::size_t DeformObject(const Deformation& deformation, const Box& box, NormalMode mode, MeshObject* object,
                         NormalReport* report, const std::function<void(const char*)>& phase) {
    auto enter = [&](const char* name) {
        if (phase) phase(name);
    };
    if (object->normals.empty() || mode != NormalMode::Transport) {
        enter("deforming");
        const std::size_t moved = DeformCountingMoved(deformation, box, &object->positions);
        if (!object->normals.empty()) {
            enter("normals");
            UpdateNormals(deformation, box, {}, mode, object, report);
        }
        return moved;
    }
    // One normal at each vertex, in vertex order (as most formats store them): the
    // measurement's own deformed vertices are the result, and the positions before stay
    // for faces that must stand in.
    const MeshArray<uint32_t>& at = object->normalVertex;
    bool everyVertex =
        object->normals.size() == object->positions.size() && at.size() == object->vertexCount();
    for (std::size_t k = 0; k < at.size() && everyVertex; ++k) everyVertex = at[k] == k;
    if (everyVertex) {
        enter("deforming");
        MeshArray<float> deformed;
        deformed.resize(object->positions.size());
        std::size_t moved = 0;
        const std::vector<uint32_t> pending = TransportEntries(
            deformation, box, object->positions.data(), nullptr, object, report, deformed.data(), &moved);
        object->positions.swap(deformed);
        if (!pending.empty()) {
            enter("normals");
            FromFaces(object, deformed.data(), pending, report);
        }
        return moved;
    }
    // Otherwise the normals first, measured at the positions as they are: the
    // measurement deforms each vertex too, so the positions need no copy but where faces
    // must stand in.
    enter("normals");
    const std::vector<uint32_t> pending =
        TransportEntries(deformation, box, object->positions.data(), nullptr, object, report);
    MeshArray<float> original;
    if (!pending.empty()) original = object->positions;
    enter("deforming");
    const std::size_t moved = DeformCountingMoved(deformation, box, &object->positions);
    if (!pending.empty()) {
        enter("normals");
        FromFaces(object, original.data(), pending, report);
    }
    return moved;
}

std::string NormalReportLine(const NormalReport& report) {
    return "normals: transported " + GroupedDigits(report.transported) + ", from faces " +
           GroupedDigits(report.fromFaces) + ", kept " + GroupedDigits(report.kept);
}

}  // namespace deformhost
