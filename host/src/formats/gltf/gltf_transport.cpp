// Transport: what FinishDeformation carries along with the positions: morph-target
// displacements deformed, tangents and target normals and tangents carried through
// the Jacobian the normals engine measures.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_model.h"
#include "mesh/jacobian.h"
#include "util/vec3.h"

namespace deformhost::gltf {

namespace {

// ---- transport of vectors through a Jacobian (row-major, d(out_r)/d(in_c)) ----

void MulJ(const double* J, const double v[3], double out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = J[3 * r] * v[0] + J[3 * r + 1] * v[1] + J[3 * r + 2] * v[2];
}

// cof(J) v = v0 (j1 x j2) + v1 (j2 x j0) + v2 (j0 x j1), j_k the columns of J.
void MulCofactor(const double* J, const double v[3], double out[3]) {
    auto col = [&](int k, int r) { return J[3 * r + k]; };
    double c[3][3];
    for (int k = 0; k < 3; ++k) {
        int a = (k + 1) % 3, b = (k + 2) % 3;
        c[k][0] = col(a, 1) * col(b, 2) - col(a, 2) * col(b, 1);
        c[k][1] = col(a, 2) * col(b, 0) - col(a, 0) * col(b, 2);
        c[k][2] = col(a, 0) * col(b, 1) - col(a, 1) * col(b, 0);
    }
    for (int r = 0; r < 3; ++r) out[r] = v[0] * c[0][r] + v[1] * c[1][r] + v[2] * c[2][r];
}

double Determinant(const double* J) {
    return J[0] * (J[4] * J[8] - J[5] * J[7]) - J[1] * (J[3] * J[8] - J[5] * J[6]) +
           J[2] * (J[3] * J[7] - J[4] * J[6]);
}

// w scaled to the given length; false when w has no direction.
bool Rescale(const double w[3], double length, double out[3]) {
    double l = Length(w);
    if (!(l > 0) || !std::isfinite(l)) return false;
    for (int k = 0; k < 3; ++k) out[k] = w[k] / l * length;
    return true;
}

// A transported direction that turned by less than this (relative to its length) at a
// vertex the deformation left in place keeps its stored bits: the Jacobian is measured
// numerically, and an unmoved neighbourhood must not rewrite its vectors.
constexpr double kUnchanged = 1e-4;

bool Near(const double a[3], const double b[3], double length) {
    for (int k = 0; k < 3; ++k)
        if (!(std::fabs(a[k] - b[k]) <= kUnchanged * length)) return false;
    return true;
}

}  // namespace

// The boxes FinishDeformation needs: of objects with tangents or morph targets.
void GltfFile::MeasureBoxes() {
    boxes.resize(objects.size());
    std::vector<bool> needsBox(objects.size(), false);
    for (const Attribute& a : attributes)
        if (a.role != Role::Normal) needsBox[positions[a.position].object] = true;
    for (std::size_t o = 0; o < objects.size(); ++o)
        if (needsBox[o]) boxes[o] = BoxOf(objects[o].positions.data(), objects[o].vertexCount());
}

// Each store's results start as the values read.
void GltfFile::StartResults(Attribute* a, int width) const {
    a->results.resize(a->stores.size());
    for (std::size_t s = 0; s < a->stores.size(); ++s) {
        a->results[s].resize(static_cast<std::size_t>(width) * a->stores[s].run.count);
        for (uint64_t k = 0; k < a->stores[s].run.count; ++k)
            Load(a->stores[s].run, k, &a->results[s][static_cast<std::size_t>(width) * k], width);
    }
}

// visit(store, run element, accessor element) for every element a store writes and
// that another store does not shadow.
void GltfFile::ForEachSlot(const Attribute& a,
                           const std::function<void(std::size_t, uint64_t, uint32_t)>& visit) const {
    for (std::size_t s = 0; s < a.stores.size(); ++s) {
        const Store& store = a.stores[s];
        for (uint64_t k = 0; k < store.run.count; ++k)
            if (store.shadowed.empty() || !store.shadowed[k]) visit(s, k, store.element(k));
    }
}

// D(p + d) - D(p) for each displacement d at base position p; d keeps its bits where
// the deformation left both points where they were.
void GltfFile::DeformTargetPositions(const Deformation& deformation, Attribute* a) const {
    const PositionAccessor& pa = positions[a->position];
    const MeshObject& object = objects[pa.object];
    StartResults(a, 3);
    constexpr std::size_t kBatch = 65536;
    std::vector<float> base, deformed, target;
    std::vector<std::pair<std::size_t, uint64_t>> slots;
    auto run = [&] {
        std::vector<float> moved = target;
        deformation.Apply(boxes[pa.object], moved.data(), moved.size() / 3);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            float* out = &a->results[slots[i].first][3 * slots[i].second];
            bool finite = true;
            for (int c = 0; c < 3; ++c)
                finite = finite && std::isfinite(base[3 * i + c]) && std::isfinite(out[c]);
            if (!finite ||
                (SameBits(&moved[3 * i], &target[3 * i], 3) && SameBits(&deformed[3 * i], &base[3 * i], 3)))
                continue;
            for (int c = 0; c < 3; ++c) out[c] = moved[3 * i + c] - deformed[3 * i + c];
        }
        base.clear();
        deformed.clear();
        target.clear();
        slots.clear();
    };
    ForEachSlot(*a, [&](std::size_t s, uint64_t k, uint32_t e) {
        float p[3];
        Load(pa.run, e, p, 3);
        const float* d = &a->results[s][3 * k];
        const float* dp = &object.positions[3 * static_cast<std::size_t>(pa.vertex(e))];
        for (int c = 0; c < 3; ++c) {
            base.push_back(p[c]);
            deformed.push_back(dp[c]);
            target.push_back(p[c] + d[c]);
        }
        slots.push_back({s, k});
        if (slots.size() == kBatch) run();
    });
    if (!slots.empty()) run();
}

// TANGENT: xyz normalize(J t), w times the sign of det J. Target NORMAL and TANGENT
// displacements d ride on the same linear map as their base vector v at the base
// position p: v' + d' = s M (v + d), M = cof(J) for normals and J for tangents, s =
// 1 / |M v| the base's own scale, so d' = s M d; a morph blends to the transported
// vector for every weight. Where J measures exactly the identity, d keeps its bits.
void GltfFile::TransportVectors(const Deformation& deformation, Attribute* a) const {
    const PositionAccessor& pa = positions[a->position];
    const MeshObject& object = objects[pa.object];
    const Box& box = boxes[pa.object];
    bool tangent = a->role == Role::Tangent || a->role == Role::TargetTangent;
    int width = a->role == Role::Tangent ? 4 : 3;
    // The base vector v of target displacements.
    const Attribute* baseAttr = nullptr;
    for (const Attribute& other : attributes)
        if (a->base >= 0 && other.accessor == static_cast<uint32_t>(a->base) && other.position == a->position)
            baseAttr = &other;
    if (a->role != Role::Tangent && baseAttr == nullptr) return;  // nothing to displace from
    StartResults(a, width);
    // Dense values of another accessor's element e, as read.
    auto valueOf = [&](const Attribute* at, uint32_t e, float out[3]) {
        out[0] = out[1] = out[2] = 0;
        for (const Store& s : at->stores) {
            if (s.elements.empty()) {
                if (s.shadowed.empty() || !s.shadowed[e]) Load(s.run, e, out, 3);
            } else {
                auto it = std::lower_bound(s.elements.begin(), s.elements.end(), e);
                if (it != s.elements.end() && *it == e)
                    Load(s.run, static_cast<uint64_t>(it - s.elements.begin()), out, 3);
            }
        }
    };
    auto isIdentity = [](const double* J) {
        for (int k = 0; k < 9; ++k)
            if (J[k] != (k % 4 == 0 ? 1.0 : 0.0)) return false;
        return true;
    };
    constexpr std::size_t kBatch = 65536;
    std::vector<float> atP;
    std::vector<std::array<std::size_t, 3>> slots;  // store, run element, accessor element
    auto run = [&] {
        std::vector<std::array<double, 9>> jp(slots.size());
        std::vector<bool> hasP(slots.size(), false);
        ForEachJacobian(deformation, box, atP.data(), slots.size(), [&](std::size_t i, const double* J) {
            if (J != nullptr) std::copy(J, J + 9, jp[i].begin()), hasP[i] = true;
        });
        for (std::size_t i = 0; i < slots.size(); ++i) {
            float* out = &a->results[slots[i][0]][static_cast<std::size_t>(width) * slots[i][1]];
            uint32_t e = static_cast<uint32_t>(slots[i][2]);
            bool still =
                SameBits(&atP[3 * i], &object.positions[3 * static_cast<std::size_t>(pa.vertex(e))], 3);
            auto apply = [&](const double* J, const double v[3], double r[3]) {
                if (tangent)
                    MulJ(J, v, r);
                else
                    MulCofactor(J, v, r);
            };
            if (!hasP[i]) continue;
            if (a->role == Role::Tangent) {
                double t[3] = {out[0], out[1], out[2]}, unit[3], w[3], r[3];
                if (!Rescale(t, 1.0, unit)) continue;
                apply(jp[i].data(), unit, w);
                if (!Rescale(w, Length(unit), r)) continue;
                double det = Determinant(jp[i].data());
                if (still && det > 0 && Near(r, unit, 1.0)) continue;
                for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(r[c]);
                if (det < 0) out[3] = -out[3];
                continue;
            }
            if (still && isIdentity(jp[i].data())) continue;
            float vf[3];
            valueOf(baseAttr, e, vf);
            const double v[3] = {vf[0], vf[1], vf[2]}, d[3] = {out[0], out[1], out[2]};
            double mv[3], md[3];
            apply(jp[i].data(), v, mv);
            const double length = Length(mv);
            if (!(length > 0) || !std::isfinite(length)) continue;  // the base has no direction to follow
            apply(jp[i].data(), d, md);
            float moved[3];
            for (int c = 0; c < 3; ++c) moved[c] = static_cast<float>(md[c] / length);
            if (std::isfinite(moved[0]) && std::isfinite(moved[1]) && std::isfinite(moved[2]))
                std::copy(moved, moved + 3, out);
        }
        atP.clear();
        slots.clear();
    };
    ForEachSlot(*a, [&](std::size_t s, uint64_t k, uint32_t e) {
        float p[3];
        Load(pa.run, e, p, 3);
        atP.insert(atP.end(), p, p + 3);
        slots.push_back({s, static_cast<std::size_t>(k), e});
        if (slots.size() == kBatch) run();
    });
    if (!slots.empty()) run();
}

bool GltfFile::FinishDeformation(const Deformation& scene, NormalMode mode, NormalReport*, std::string*) {
    for (Attribute& a : attributes) {
        const std::size_t o = positions[a.position].object;
        if (!leftAlone.empty() && leftAlone[o]) continue;
        // In scene space each object is deformed where its node places it.
        std::optional<PlacedDeformation> placed;
        if (!placements.empty()) placed.emplace(scene, sceneBox, placements[o], inverses[o]);
        const Deformation& deformation = placed ? static_cast<const Deformation&>(*placed) : scene;
        switch (a.role) {
            case Role::Normal:  // the normals engine's
                break;
            case Role::TargetPosition:
                DeformTargetPositions(deformation, &a);
                break;
            case Role::TargetNormal:
                if (mode != NormalMode::Keep) TransportVectors(deformation, &a);
                break;
            case Role::Tangent:
            case Role::TargetTangent:
                if (mode == NormalMode::Transport) TransportVectors(deformation, &a);
                break;
        }
    }
    return true;
}

}  // namespace deformhost::gltf
