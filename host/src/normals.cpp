#include "normals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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

constexpr std::size_t kChunk = std::size_t{1} << 16;
// Per point: x+, x-, y+, y-, z+, z- and, when the caller has not deformed it, the point.
constexpr std::size_t kOffsets = 6;
// A float result is off by up to about two units in its last place, 2^-22 of its
// magnitude; a central difference of two such over 2h by 2^-22 magnitude / h.
constexpr double kRounding = 0x1p-22;
// A forward and a backward difference this far apart (relative to the larger) are a jump,
// not curvature: curvature over one step stays far below it for any usable setting.
constexpr double kJumpTolerance = 0.25;
// cof(J) n shorter than this many times its rounding error has no direction to speak of.
constexpr double kFloorFactor = 8;
constexpr double kPi = 3.14159265358979323846;

bool SameBits(const float* a, const float* b) { return std::memcmp(a, b, 3 * sizeof(float)) == 0; }

double Length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void Cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

struct Jacobian {
    double m[9];      // row-major, d(out_r)/d(in_c)
    double noise[9];  // the rounding error of each entry
    bool ok;
};

// Jacobians at points[index[j]] (index null: points[j]) for j < count, in ascending j.
// deformed, when not null, holds every point's deformed position (same numbering as
// points), which then need not be deformed again.
template <class Visit>
void Measure(const Deformation& deformation, const Box& box, const float* points, const float* deformed,
             const uint32_t* index, std::size_t count, const std::array<double, 3>& step, Visit&& visit) {
    const std::size_t per = deformed ? kOffsets : kOffsets + 1;
    std::vector<float> buffer(3 * per * std::min(count, kChunk));
    for (std::size_t first = 0; first < count; first += kChunk) {
        const std::size_t n = std::min(kChunk, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = index ? index[first + j] : first + j;
            const float* p = points + 3 * i;
            float* o = buffer.data() + 3 * per * j;
            for (std::size_t k = 0; k < per; ++k) std::memcpy(o + 3 * k, p, 3 * sizeof(float));
            for (int c = 0; c < 3; ++c) {
                o[6 * c + c] = static_cast<float>(p[c] + step[c]);
                o[6 * c + 3 + c] = static_cast<float>(p[c] - step[c]);
            }
        }
        deformation.Apply(box, buffer.data(), per * n);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = index ? index[first + j] : first + j;
            const float* p = points + 3 * i;
            const float* o = buffer.data() + 3 * per * j;
            const float* centre = deformed ? deformed + 3 * i : o + 3 * kOffsets;
            Jacobian J;
            J.ok = true;
            double taken[3], magnitude[3] = {0, 0, 0};
            for (int r = 0; r < 3; ++r) magnitude[r] = std::fabs(centre[r]);
            for (int c = 0; c < 3; ++c) {
                float plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
                plus[c] = static_cast<float>(p[c] + step[c]);
                minus[c] = static_cast<float>(p[c] - step[c]);
                const float* outPlus = o + 6 * c;
                const float* outMinus = o + 6 * c + 3;
                // The steps the floats actually took, exact in double.
                const double a = static_cast<double>(plus[c]) - p[c];
                const double b = static_cast<double>(p[c]) - minus[c];
                if (!(a > 0 && b > 0)) J.ok = false;
                taken[c] = a + b;
                for (int r = 0; r < 3; ++r) {
                    J.m[3 * r + c] = (static_cast<double>(outPlus[r]) - outMinus[r]) / (a + b);
                    const float largest = std::max(std::fabs(outPlus[r]), std::fabs(outMinus[r]));
                    magnitude[r] = std::max(magnitude[r], static_cast<double>(largest));
                }
                // The module leaves a point as it was where its result would not be finite:
                // one offset point kept while its partner (or the point) moved may be that.
                const bool keptPlus = SameBits(outPlus, plus), keptMinus = SameBits(outMinus, minus);
                if (keptPlus != keptMinus || (keptPlus && !SameBits(centre, p))) {
                    double forward[3], backward[3], gap[3];
                    for (int r = 0; r < 3; ++r) {
                        forward[r] = (static_cast<double>(outPlus[r]) - centre[r]) / a;
                        backward[r] = (static_cast<double>(centre[r]) - outMinus[r]) / b;
                        gap[r] = forward[r] - backward[r];
                    }
                    if (!(Length(gap) <= kJumpTolerance * std::max(Length(forward), Length(backward))))
                        J.ok = false;
                }
            }
            // The module rounds in the magnitude of what it writes, and it rounds u, which
            // is x scaled: that reaches every row through its x derivative.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    J.noise[3 * r + c] =
                        kRounding * (magnitude[r] + std::fabs(J.m[3 * r]) * std::fabs(p[0])) / (taken[c] / 2);
            for (double v : J.m)
                if (!std::isfinite(v)) J.ok = false;
            visit(first + j, J);
        }
    }
}

bool IsIdentity(const Jacobian& J) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (J.m[3 * r + c] != (r == c ? 1.0 : 0.0)) return false;
    return true;
}

// cof(J) n, normalised, into out; false where it is not finite or within its rounding
// error of zero.
bool Transport(const Jacobian& J, const float* n, float* out) {
    const double a[3] = {J.m[0], J.m[3], J.m[6]}, b[3] = {J.m[1], J.m[4], J.m[7]},
                 c[3] = {J.m[2], J.m[5], J.m[8]};
    double bc[3], ca[3], ab[3], v[3];
    Cross(b, c, bc);
    Cross(c, a, ca);
    Cross(a, b, ab);
    for (int k = 0; k < 3; ++k) v[k] = n[0] * bc[k] + n[1] * ca[k] + n[2] * ab[k];
    const double length = Length(v);
    // First-order bound of what the entries' rounding puts into each component of
    // cof(J) n = sum over c of n_c (column c+1 x column c+2).
    double bound[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        for (int col = 0; col < 3; ++col) {
            const int c1 = (col + 1) % 3, c2 = (col + 2) % 3;
            auto m = [&](int r, int q) { return std::fabs(J.m[3 * r + q]); };
            auto e = [&](int r, int q) { return J.noise[3 * r + q]; };
            bound[k] += std::fabs(n[col]) * (e(k1, c1) * m(k2, c2) + m(k1, c1) * e(k2, c2) +
                                             e(k2, c1) * m(k1, c2) + m(k2, c1) * e(k1, c2));
        }
    }
    const double error = Length(bound);
    if (!std::isfinite(length) || !(length > kFloorFactor * error)) return false;
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(v[k] / length);
    return true;
}

bool IsZero(const float* n) { return n[0] == 0 && n[1] == 0 && n[2] == 0; }

// A triangle's unit normal (by winding) and its angles at the three corners; false when
// it has no direction.
bool TriangleAngles(const float* p0, const float* p1, const float* p2, double* unit, double* angle) {
    double e01[3], e02[3], e12[3], cross[3];
    for (int k = 0; k < 3; ++k) {
        e01[k] = static_cast<double>(p1[k]) - p0[k];
        e02[k] = static_cast<double>(p2[k]) - p0[k];
        e12[k] = static_cast<double>(p2[k]) - p1[k];
    }
    Cross(e01, e02, cross);
    const double twiceArea = Length(cross);
    if (!(twiceArea > 0) || !std::isfinite(twiceArea)) return false;
    for (int k = 0; k < 3; ++k) unit[k] = cross[k] / twiceArea;
    const double dot0 = e01[0] * e02[0] + e01[1] * e02[1] + e01[2] * e02[2];
    const double dot1 = -(e01[0] * e12[0] + e01[1] * e12[1] + e01[2] * e12[2]);
    angle[0] = std::atan2(twiceArea, dot0);
    angle[1] = std::atan2(twiceArea, dot1);
    angle[2] = std::max(0.0, kPi - angle[0] - angle[1]);
    return true;
}

// The angle-weighted sums of the unit normals of the faces of the listed entries, over
// `xyz` into *sums (3 floats an entry, in list order), and over `before` into
// *beforeSums when before is not null.
void SumFaceNormals(const MeshObject& object, const std::vector<uint32_t>& entries, const float* before,
                    std::vector<float>* sums, std::vector<float>* beforeSums) {
    const std::size_t vertices = object.vertexCount();
    const bool byVertex = object.cornerNormals.empty();
    std::vector<uint32_t> slotOfKey(byVertex ? vertices : object.normals.size() / 3, kNoNormal);
    std::vector<uint32_t> slotOfEntry(entries.size());
    uint32_t slots = 0;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        uint32_t& slot = slotOfKey[byVertex ? object.normalVertex[entries[j]] : entries[j]];
        if (slot == kNoNormal) slot = slots++;
        slotOfEntry[j] = slot;
    }
    std::vector<float> after(3 * std::size_t{slots}, 0.0f), prior(before ? 3 * std::size_t{slots} : 0, 0.0f);
    const bool corners = object.cornerNormals.size() == object.triangles.size();
    auto add = [&](const float* xyz, std::size_t t, std::vector<float>* into) {
        const uint32_t* tri = object.triangles.data() + 3 * t;
        if (tri[0] >= vertices || tri[1] >= vertices || tri[2] >= vertices) return;
        double unit[3], angle[3];
        if (!TriangleAngles(xyz + 3 * tri[0], xyz + 3 * tri[1], xyz + 3 * tri[2], unit, angle)) return;
        for (int q = 0; q < 3; ++q) {
            uint32_t key = byVertex ? tri[q] : (corners ? object.cornerNormals[3 * t + q] : kNoNormal);
            if (key >= slotOfKey.size() || slotOfKey[key] == kNoNormal) continue;
            float* s = into->data() + 3 * std::size_t{slotOfKey[key]};
            for (int k = 0; k < 3; ++k) s[k] += static_cast<float>(angle[q] * unit[k]);
        }
    };
    for (std::size_t t = 0; t < object.triangles.size() / 3; ++t) {
        add(object.positions.data(), t, &after);
        if (before) add(before, t, &prior);
    }
    sums->resize(3 * entries.size());
    if (before) beforeSums->resize(3 * entries.size());
    for (std::size_t j = 0; j < entries.size(); ++j)
        for (int k = 0; k < 3; ++k) {
            (*sums)[3 * j + k] = after[3 * std::size_t{slotOfEntry[j]} + k];
            if (before) (*beforeSums)[3 * j + k] = prior[3 * std::size_t{slotOfEntry[j]} + k];
        }
}

// sum normalised (times side) into out; false when it has no direction.
bool Normalised(const float* sum, double side, float* out) {
    const double v[3] = {sum[0], sum[1], sum[2]};
    const double length = Length(v);
    if (!(length > 0) || !std::isfinite(length)) return false;
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(side * v[k] / length);
    return true;
}

// The entries that can be changed: a stored value that is not zero, at a vertex that exists.
std::vector<uint32_t> ChangeableEntries(const MeshObject& object, std::size_t* kept) {
    std::vector<uint32_t> entries;
    const std::size_t count = std::min(object.normals.size() / 3, object.normalVertex.size());
    *kept += object.normals.size() / 3 - count;
    for (std::size_t k = 0; k < count; ++k) {
        if (IsZero(object.normals.data() + 3 * k) || object.normalVertex[k] >= object.vertexCount())
            ++*kept;
        else
            entries.push_back(static_cast<uint32_t>(k));
    }
    return entries;
}

void Recompute(MeshObject* object, NormalReport* report) {
    std::vector<uint32_t> entries = ChangeableEntries(*object, &report->kept);
    std::vector<float> sums, unused;
    SumFaceNormals(*object, entries, nullptr, &sums, &unused);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (Normalised(sums.data() + 3 * j, 1.0, object->normals.data() + 3 * std::size_t{entries[j]}))
            ++report->fromFaces;
        else
            ++report->kept;
    }
}

// The entries' faces stand in for the Jacobian, on the stored normal's side of them.
void FromFaces(MeshObject* object, const std::vector<float>& original, const std::vector<uint32_t>& entries,
               NormalReport* report) {
    std::vector<float> sums, beforeSums;
    SumFaceNormals(*object, entries, original.data(), &sums, &beforeSums);
    for (std::size_t j = 0; j < entries.size(); ++j) {
        float* n = object->normals.data() + 3 * std::size_t{entries[j]};
        const float* b = beforeSums.data() + 3 * j;
        const double side = static_cast<double>(n[0]) * b[0] + static_cast<double>(n[1]) * b[1] +
                                        static_cast<double>(n[2]) * b[2] <
                                    0
                                ? -1.0
                                : 1.0;
        if (Normalised(sums.data() + 3 * j, side, n))
            ++report->fromFaces;
        else
            ++report->kept;
    }
}

void Transport(const Deformation& deformation, const Box& box, const std::vector<float>& original,
               MeshObject* object, NormalReport* report) {
    std::vector<uint32_t> entries = ChangeableEntries(*object, &report->kept);
    // The vertices to measure, each once, and each one's entries: entries[start[g]..start[g + 1]).
    std::vector<uint32_t> vertexOf, start;
    bool oneEach = true;
    for (std::size_t j = 1; j < entries.size() && oneEach; ++j)
        oneEach = object->normalVertex[entries[j]] > object->normalVertex[entries[j - 1]];
    if (!oneEach) {
        std::stable_sort(entries.begin(), entries.end(), [&](uint32_t a, uint32_t b) {
            return object->normalVertex[a] < object->normalVertex[b];
        });
        for (std::size_t j = 0; j < entries.size(); ++j)
            if (j == 0 || object->normalVertex[entries[j]] != object->normalVertex[entries[j - 1]]) {
                vertexOf.push_back(object->normalVertex[entries[j]]);
                start.push_back(static_cast<uint32_t>(j));
            }
        start.push_back(static_cast<uint32_t>(entries.size()));
    } else {
        vertexOf.resize(entries.size());
        for (std::size_t j = 0; j < entries.size(); ++j) vertexOf[j] = object->normalVertex[entries[j]];
    }
    std::vector<uint32_t> pending;
    Measure(deformation, box, original.data(), object->positions.data(), vertexOf.data(), vertexOf.size(),
            JacobianStep(box), [&](std::size_t g, const Jacobian& J) {
                const std::size_t v = vertexOf[g];
                const bool unchanged = J.ok && IsIdentity(J) &&
                                       SameBits(object->positions.data() + 3 * v, original.data() + 3 * v);
                const std::size_t begin = oneEach ? g : start[g], end = oneEach ? g + 1 : start[g + 1];
                for (std::size_t j = begin; j < end; ++j) {
                    float* n = object->normals.data() + 3 * std::size_t{entries[j]};
                    if (unchanged)
                        ++report->kept;
                    else if (J.ok && Transport(J, n, n))
                        ++report->transported;
                    else
                        pending.push_back(entries[j]);
                }
            });
    if (!pending.empty()) FromFaces(object, original, pending, report);
}

}  // namespace

void UpdateNormals(const Deformation& deformation, const Box& box, const std::vector<float>& original,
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
            Transport(deformation, box, original, object, report);
            return;
    }
}

std::array<double, 3> JacobianStep(const Box& box) {
    double extent[3], largest = 0, magnitude = 0;
    for (int k = 0; k < 3; ++k) {
        extent[k] = static_cast<double>(box.hi[k]) - box.lo[k];
        largest = std::max(largest, extent[k]);
        magnitude = std::max({magnitude, std::fabs(static_cast<double>(box.lo[k])),
                              std::fabs(static_cast<double>(box.hi[k]))});
    }
    magnitude = std::max(magnitude, largest);
    std::array<double, 3> step;
    for (int k = 0; k < 3; ++k) {
        const double scale = (extent[k] > 0 ? extent[k] : largest) / 4;
        step[k] = std::cbrt(0x1p-24 * magnitude * scale * scale);
        if (!(step[k] > 0) || !std::isfinite(step[k])) step[k] = 1.0 / 1024;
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
    Measure(deformation, box, points, nullptr, nullptr, count, step,
            [&](std::size_t i, const Jacobian& J) { visit(i, J.ok ? J.m : nullptr); });
}

std::string NormalReportLine(const NormalReport& report) {
    auto grouped = [](std::size_t value) {
        std::string digits = std::to_string(value), out;
        for (std::size_t k = 0; k < digits.size(); ++k) {
            if (k > 0 && (digits.size() - k) % 3 == 0) out += ' ';
            out += digits[k];
        }
        return out;
    };
    return "normals: transported " + grouped(report.transported) + ", from faces " +
           grouped(report.fromFaces) + ", kept " + grouped(report.kept);
}

}  // namespace deformhost
