#include "formats/gltf/gltf_format.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <set>
#include <tuple>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "mesh/normals.h"
#include "platform/output_set.h"
#include "platform/platform.h"
#include "util/parallel.h"

namespace deformhost {

namespace gltf {

namespace {

void ApplyPatches(uint64_t window, std::size_t n, unsigned char* stage, const std::vector<Patch>& patches) {
    for (const Patch& p : patches) {
        const Run& r = *p.run;
        if (r.count == 0 || r.start >= window + n || r.end() <= window) continue;
        const auto* values = reinterpret_cast<const unsigned char*>(p.values);
        if (r.stride == r.width) {  // tightly packed: one copy
            const uint64_t lo = std::max(r.start, window), hi = std::min(r.end(), window + n);
            std::memcpy(stage + (lo - window), values + (lo - r.start), hi - lo);
            continue;
        }
        uint64_t first = r.start + r.width > window ? 0 : (window - r.start - r.width) / r.stride + 1;
        uint64_t last = std::min(r.count - 1, (window + n - 1 - r.start) / r.stride);
        for (uint64_t k = first; k <= last; ++k) {
            uint64_t at = r.at(k);
            uint64_t lo = std::max(at, window), hi = std::min(at + r.width, window + n);
            if (lo < hi) std::memcpy(stage + (lo - window), values + k * r.width + (lo - at), hi - lo);
        }
    }
}

// Whether a patch reaches into bytes [window, window + n).
bool Touches(uint64_t window, std::size_t n, const std::vector<Patch>& patches) {
    for (const Patch& p : patches)
        if (p.run->count > 0 && p.run->start < window + n && p.run->end() > window) return true;
    return false;
}

// Whether one patch of tightly packed elements covers all of [window, window + n).
bool Covers(uint64_t window, std::size_t n, const std::vector<Patch>& patches) {
    for (const Patch& p : patches)
        if (p.run->count > 0 && p.run->stride == p.run->width && p.run->start <= window &&
            p.run->end() >= window + n)
            return true;
    return false;
}

// Writes bytes with the patches over them, a window at a time; `mapped`: the bytes are
// a file mapping whose pages are released behind the window. source, when set, holds
// the bytes from sourceOffset on: windows no patch reaches are copied from it by the
// kernel, without passing through memory.
bool StreamPatched(std::FILE* f, std::string_view bytes, const std::vector<Patch>& patches, bool mapped,
                   const InputFile* source = nullptr, std::size_t sourceOffset = 0) {
    constexpr std::size_t kWindow = std::size_t{1} << 20;
    std::vector<unsigned char> stage(std::min(kWindow, bytes.size()));
    std::size_t untouched = 0;  // the start of the windows not yet written that no patch reaches
    auto copyUntouched = [&](std::size_t end) {
        const bool ok = untouched == end || source->CopyTo(f, sourceOffset + untouched, sourceOffset + end);
        untouched = end;
        return ok;
    };
    for (std::size_t w = 0; w < bytes.size(); w += kWindow) {
        std::size_t n = std::min(kWindow, bytes.size() - w);
        if (source != nullptr) {
            if (!Touches(w, n, patches)) continue;
            if (!copyUntouched(w)) return false;
            untouched = w + n;
        }
        if (!Covers(w, n, patches)) {
            std::memcpy(stage.data(), bytes.data() + w, n);
            if (mapped) ReleasePages(bytes.data() + w, bytes.data() + w + n);
        }
        ApplyPatches(w, n, stage.data(), patches);
        if (!WriteBytes(f, stage.data(), n)) return false;
    }
    return source == nullptr || copyUntouched(bytes.size());
}

// Shortest text that reads back, as a double, to exactly the float's value.
std::string NumberText(float v) {
    char buf[32];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
    return std::string(buf, r.ptr);
}

bool SameBits(const float* a, const float* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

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

double Length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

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

// ---- reading ----

// Reading the meshes, pass by pass: the primitives from the JSON, their POSITION
// accessors grouped by the vertices they share, the objects those groups join, then
// the vertex data, the attributes that follow it, the triangles, and the overlap check.
void GltfFile::ReadMeshes() {
    const Json& list = ArrayMember(root, "meshes", "the glTF root");
    if (list.empty()) Refuse("nothing to deform: the file has no meshes");
    const Meshes meshes = ReadPrimitives(list);
    CollectPositions(meshes);
    PositionGroups groups = GroupPositions();
    FormObjects(meshes, &groups);
    LoadPositions(groups);
    const std::vector<int> normalAccessors = ReadAttributes(meshes);
    FindCornerNormals(meshes, normalAccessors);
    CollectTriangles(meshes);
    CheckOverlaps();
}

// The passes in order: parse, check, read the model, fix up the meshes into objects,
// then what writing and deforming need.
void GltfFile::Read(bool binary) {
    ParseJson(binary);
    CheckExtensions();
    ReadBuffers(binary);
    ReadViews();
    ReadAccessors();
    ReadMeshes();
    ReadNodes();
    CheckImageUris();
    spans = ScanSpans(jsonText);
    CheckBounds();
    MeasureBoxes();
}

// The boxes FinishDeformation needs: of objects with tangents or morph targets.
void GltfFile::MeasureBoxes() {
    boxes.resize(objects.size());
    std::vector<bool> needsBox(objects.size(), false);
    for (const Attribute& a : attributes)
        if (a.role != Role::Normal) needsBox[positions[a.position].object] = true;
    for (std::size_t o = 0; o < objects.size(); ++o)
        if (needsBox[o]) boxes[o] = BoxOf(objects[o].positions.data(), objects[o].vertexCount());
}

// ---- deformation ----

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
        if (a->base >= 0 && other.accessor == static_cast<uint32_t>(a->base)) baseAttr = &other;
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

bool GltfFile::FinishDeformation(const Deformation& deformation, NormalMode mode, NormalReport*,
                                 std::string*) {
    for (Attribute& a : attributes) {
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

// ---- writing ----

std::vector<float> GltfFile::PositionValues(const PositionAccessor& pa) const {
    const MeshArray<float>& all = objects[pa.object].positions;
    std::vector<float> values(3 * pa.run.count);
    for (uint64_t e = 0; e < pa.run.count; ++e)
        std::memcpy(&values[3 * e], &all[3 * static_cast<std::size_t>(pa.vertex(e))], 3 * sizeof(float));
    return values;
}

std::vector<Patch> GltfFile::Patches(uint32_t buffer, std::vector<std::vector<float>>* owned) const {
    std::vector<Patch> patches;
    for (const PositionAccessor& pa : positions) {
        if (pa.run.buffer != buffer) continue;
        if (pa.vertexOf.empty()) {
            patches.push_back(
                {&pa.run, objects[pa.object].positions.data() + 3 * static_cast<std::size_t>(pa.base)});
        } else {
            owned->push_back(PositionValues(pa));
            patches.push_back({&pa.run, owned->back().data()});
        }
    }
    for (const Attribute& a : attributes) {
        if (a.role == Role::Normal) {
            if (a.stores[0].run.buffer == buffer)
                patches.push_back({&a.stores[0].run,
                                   objects[positions[a.position].object].normals.data() + 3 * a.firstNormal});
            continue;
        }
        for (std::size_t s = 0; s < a.results.size(); ++s)
            if (a.stores[s].run.buffer == buffer) patches.push_back({&a.stores[s].run, a.results[s].data()});
    }
    return patches;
}

void GltfFile::MinMaxEdits(std::vector<Edit>* edits, std::vector<std::vector<float>>* owned) const {
    // Every accessor the tool writes holds floats (the reader refuses others): its bounds
    // are floats, written so that they read back as those floats. Each item of an
    // accessor's min or max whose value changed gets new text; absent ones stay absent.
    auto edit = [&](uint32_t accessor, int n, const float* lo, const float* hi) {
        if (accessor >= spans.accessors.size()) return;
        const AccessorSpans& s = spans.accessors[accessor];
        const Json& j = root.at("accessors").at(accessor);
        for (int which = 0; which < 2; ++which) {
            const char* key = which == 0 ? "min" : "max";
            const std::vector<Span>& items = which == 0 ? s.minItems : s.maxItems;
            const float* v = which == 0 ? lo : hi;
            if (!j.contains(key) || items.size() != static_cast<std::size_t>(n)) continue;
            for (int c = 0; c < n; ++c) {
                if (!std::isfinite(v[c]) || j.at(key).at(c).get<double>() == static_cast<double>(v[c]))
                    continue;
                edits->push_back({items[c].begin, items[c].end, NumberText(v[c]), -1});
            }
        }
    };
    auto bounded = [&](uint32_t accessor) {
        const Json& j = root.at("accessors").at(accessor);
        return j.contains("min") || j.contains("max");
    };
    // Bounds over the finite values, n components each; a component with none is left as
    // it was. Both passes a block at a time on all cores.
    auto bounds = [](int n, float* lo, float* hi, const float* v, std::size_t count) {
        std::vector<std::array<float, 8>> part(CopyBlocks(count));
        ParallelFor(part.size(), ThreadCount(0), [&](std::size_t b) {
            std::array<float, 8>& box = part[b];
            for (int c = 0; c < n; ++c) box[c] = INFINITY, box[4 + c] = -INFINITY;
            for (std::size_t i = b * kCopyBlock; i < std::min<std::size_t>(count, (b + 1) * kCopyBlock); ++i)
                for (int c = 0; c < n; ++c) {
                    float x = v[static_cast<std::size_t>(n) * i + c];
                    if (!std::isfinite(x)) continue;
                    box[c] = std::min(box[c], x);
                    box[4 + c] = std::max(box[4 + c], x);
                }
        });
        for (int c = 0; c < n; ++c) lo[c] = INFINITY, hi[c] = -INFINITY;
        for (const std::array<float, 8>& box : part)
            for (int c = 0; c < n; ++c) lo[c] = std::min(lo[c], box[c]), hi[c] = std::max(hi[c], box[4 + c]);
        for (int c = 0; c < n; ++c)
            if (lo[c] > hi[c]) lo[c] = hi[c] = NAN;
    };
    auto changed = [&](const Run& run, int n, const float* v) {
        std::atomic<bool> any{false};
        ParallelFor(CopyBlocks(run.count), ThreadCount(0), [&](std::size_t b) {
            for (uint64_t k = b * kCopyBlock; k < std::min(run.count, (b + 1) * kCopyBlock) && !any; ++k) {
                float was[4];
                Load(run, k, was, n);
                if (!SameBits(was, v + static_cast<std::size_t>(n) * k, static_cast<std::size_t>(n)))
                    any = true;
            }
        });
        return any.load();
    };
    auto write = [&](uint32_t accessor, int n, const float* v, std::size_t count) {
        float lo[4], hi[4];
        bounds(n, lo, hi, v, count);
        edit(accessor, n, lo, hi);
    };
    for (const PositionAccessor& pa : positions) {
        bool any = bounded(pa.accessor);
        for (uint32_t a : pa.aliases) any = any || bounded(a);
        if (!any) continue;
        const float* v = objects[pa.object].positions.data() + 3 * static_cast<std::size_t>(pa.base);
        if (!pa.vertexOf.empty()) {
            owned->push_back(PositionValues(pa));
            v = owned->back().data();
        }
        if (!changed(pa.run, 3, v)) continue;
        float lo[3], hi[3];
        bounds(3, lo, hi, v, pa.run.count);
        edit(pa.accessor, 3, lo, hi);
        for (uint32_t a : pa.aliases) edit(a, 3, lo, hi);
    }
    for (const Attribute& a : attributes) {
        if (!bounded(a.accessor)) continue;
        if (a.role == Role::Normal) {
            const float* v = objects[positions[a.position].object].normals.data() + 3 * a.firstNormal;
            if (changed(a.stores[0].run, 3, v)) write(a.accessor, 3, v, a.stores[0].run.count);
            continue;
        }
        if (a.results.empty()) continue;
        const int n = a.role == Role::Tangent ? 4 : 3;
        bool any = false;
        for (std::size_t s = 0; s < a.stores.size(); ++s)
            any = any || changed(a.stores[s].run, n, a.results[s].data());
        if (!any) continue;
        const std::size_t count = static_cast<std::size_t>(accessors[a.accessor].count);
        if (a.stores.size() == 1 && a.stores[0].elements.empty()) {
            write(a.accessor, n, a.results[0].data(), count);
            continue;
        }
        // A sparse accessor's values: its view's (zeros without one) with the substituted ones.
        std::vector<float> values(static_cast<std::size_t>(n) * count, 0.0f);
        ForEachSlot(a, [&](std::size_t s, uint64_t k, uint32_t e) {
            std::memcpy(&values[static_cast<std::size_t>(n) * e],
                        &a.results[s][static_cast<std::size_t>(n) * k],
                        sizeof(float) * static_cast<std::size_t>(n));
        });
        write(a.accessor, n, values.data(), count);
    }
}

bool GltfFile::WriteJson(std::FILE* f, std::string* out, const std::vector<Edit>& edits,
                         const std::vector<std::vector<uint8_t>>& dataBytes) const {
    auto put = [&](const void* data, std::size_t n) {
        if (out != nullptr) {
            out->append(static_cast<const char*>(data), n);
            return true;
        }
        return WriteBytes(f, data, n);
    };
    std::size_t at = 0;
    for (const Edit& e : edits) {
        if (!put(jsonText.data() + at, e.begin - at)) return false;
        if (e.dataBuffer < 0) {
            if (!put(e.text.data(), e.text.size())) return false;
        } else {
            const std::vector<uint8_t>& bytes = dataBytes[static_cast<std::size_t>(e.dataBuffer)];
            std::string head = Json(buffers[static_cast<std::size_t>(e.dataBuffer)].dataPrefix).dump();
            head.pop_back();
            if (!put(head.data(), head.size())) return false;
            if (out != nullptr) {
                EncodeBase64(bytes.data(), bytes.size(), out);
            } else if (!WriteBase64(f, bytes.data(), bytes.size())) {
                return false;
            }
            if (!put("\"", 1)) return false;
        }
        at = e.end;
    }
    return put(jsonText.data() + at, jsonText.size() - at);
}

std::vector<std::string> GltfFile::ReferencedFiles() const {
    std::vector<std::string> files;
    for (const Buffer& b : buffers)
        if (b.file) files.push_back(b.file->path());
    const std::string folder = FolderOf(input->path());
    const Json& images = ArrayMember(root, "images", "the glTF root");
    for (const Json& image : images) {
        const Json* uri = image.is_object() ? Member(image, "uri") : nullptr;
        std::string path;
        if (uri != nullptr && uri->is_string() &&
            ClassifyUri(uri->get_ref<const std::string&>()) == UriKind::RelativePath &&
            UriToPath(uri->get_ref<const std::string&>(), &path))
            files.push_back(ResolveIn(folder, path));
    }
    return files;
}

bool GltfFile::Write(const std::string& path, OutputSet* outputs, std::string* error) const {
    namespace fs = std::filesystem;
    std::vector<Edit> edits;
    std::vector<std::vector<float>> owned;
    MinMaxEdits(&edits, &owned);
    std::string inFolder = FolderOf(input->path()), outFolder = FolderOf(path);
    std::vector<std::vector<uint8_t>> dataBytes(buffers.size());
    // External buffers go beside the output under its name: out.bin, out_1.bin, ...,
    // never over a file the input reads.
    std::string stem = fs::u8path(path).stem().u8string();
    std::vector<std::string> inputFiles = ReferencedFiles();
    inputFiles.push_back(input->path());
    auto isInput = [&](const std::string& candidate) {
        std::error_code ec;
        for (const std::string& in : inputFiles)
            if (fs::equivalent(fs::u8path(candidate), fs::u8path(in), ec)) return true;
        return false;
    };
    if (isInput(path)) {
        *error = "the output '" + path + "' would overwrite a file the input reads";
        return false;
    }
    int external = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const Buffer& b = buffers[i];
        if (b.source == Buffer::Source::Bin) continue;
        std::vector<Patch> patches = Patches(static_cast<uint32_t>(i), &owned);
        if (b.source == Buffer::Source::Data) {
            std::vector<uint8_t> bytes(b.decoded);
            for (std::size_t w = 0; w < bytes.size(); w += std::size_t{1} << 20)
                ApplyPatches(w, std::min(bytes.size() - w, std::size_t{1} << 20), bytes.data() + w, patches);
            if (bytes != b.decoded) {
                if (i >= spans.bufferUris.size() || !spans.bufferUris[i].found) {
                    *error = "cannot write '" + path + "': buffer " + N(i) +
                             "'s URI was not found in the JSON text";
                    return false;
                }
                edits.push_back(
                    {spans.bufferUris[i].begin, spans.bufferUris[i].end, "", static_cast<int>(i)});
                dataBytes[i] = std::move(bytes);
            }
            continue;
        }
        std::string name;
        do {
            name = stem + (external == 0 ? "" : "_" + std::to_string(external)) + ".bin";
            ++external;
        } while (isInput(ResolveIn(outFolder, name)));
        std::FILE* f = outputs->Create(ResolveIn(outFolder, name), error);
        if (f == nullptr) return false;
        if (!StreamPatched(f, b.bytes, patches, b.releasable, b.file.get())) {
            *error = CannotWrite(ResolveIn(outFolder, name));
            return false;
        }
        std::string uri = Json(PathToUri(name)).dump();
        if (i >= spans.bufferUris.size() || !spans.bufferUris[i].found) {
            *error = "cannot write '" + path + "': buffer " + N(i) + "'s URI was not found in the JSON text";
            return false;
        }
        const Span& s = spans.bufferUris[i];
        if (std::string_view(jsonText).substr(s.begin, s.end - s.begin) != uri)
            edits.push_back({s.begin, s.end, uri, -1});
    }
    // Relative image references still name the same files from the output's folder.
    if (!SameFolder(inFolder, outFolder)) {
        const Json& images = ArrayMember(root, "images", "the glTF root");
        for (std::size_t i = 0; i < images.size() && i < spans.imageUris.size(); ++i) {
            const Json* uri = images[i].is_object() ? Member(images[i], "uri") : nullptr;
            std::string decoded;
            if (uri == nullptr || !uri->is_string() ||
                ClassifyUri(uri->get_ref<const std::string&>()) != UriKind::RelativePath ||
                !UriToPath(uri->get_ref<const std::string&>(), &decoded))
                continue;
            std::string rebased = Rebase(decoded, inFolder, outFolder);
            if (rebased.empty()) continue;
            std::string text = Json(PathToUri(rebased)).dump();
            const Span& s = spans.imageUris[i];
            if (!s.found) continue;
            if (std::string_view(jsonText).substr(s.begin, s.end - s.begin) != text)
                edits.push_back({s.begin, s.end, text, -1});
        }
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });

    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    auto fail = [&] {
        *error = CannotWrite(path);
        return false;
    };
    if (format == MeshFormat::Gltf) return WriteJson(f, nullptr, edits, dataBytes) || fail();

    // GLB: the JSON chunk as it was when nothing in it changed, else padded with spaces.
    std::string_view bytes = mapped->bytes();
    std::string json;
    const GlbChunk& jc = glb.chunks[0];
    if (!edits.empty()) {
        WriteJson(nullptr, &json, edits, dataBytes);
        json.append((4 - json.size() % 4) % 4, ' ');
    }
    uint64_t total = 12;
    for (std::size_t c = 0; c < glb.chunks.size(); ++c)
        total += 8 + (c == 0 && !edits.empty() ? json.size() : glb.chunks[c].length);
    if (total > 0xffffffffu) {
        *error = "cannot write '" + path + "': the GLB would exceed 4 GiB";
        return false;
    }
    unsigned char header[12];
    GlbHeader(static_cast<uint32_t>(total), header);
    if (!WriteBytes(f, header, 12)) return fail();
    if (edits.empty()) {
        if (!WriteBytes(f, bytes.data() + jc.header, 8 + jc.length)) return fail();
    } else {
        unsigned char ch[8];
        GlbChunkHeader(static_cast<uint32_t>(json.size()), kChunkJson, ch);
        if (!WriteBytes(f, ch, 8) || !WriteBytes(f, json.data(), json.size())) return fail();
    }
    for (std::size_t c = 1; c < glb.chunks.size(); ++c) {
        const GlbChunk& chunk = glb.chunks[c];
        if (!WriteBytes(f, bytes.data() + chunk.header, 8)) return fail();
        std::string_view data = bytes.substr(chunk.data, chunk.length);
        std::vector<Patch> patches;
        if (static_cast<int>(c) == glb.bin && !buffers.empty() && buffers[0].source == Buffer::Source::Bin)
            patches = Patches(0, &owned);
        if (!StreamPatched(f, data, patches, mapped != input, mapped.get(), chunk.data)) return fail();
    }
    return true;
}

}  // namespace gltf

std::unique_ptr<MeshFile> ReadGltf(std::shared_ptr<const InputFile> input, bool binary, std::string* error,
                                   const ReadOptions& options) {
    using namespace gltf;
    auto file = std::make_unique<GltfFile>();
    file->options = options;
    file->format = binary ? MeshFormat::Glb : MeshFormat::Gltf;
    file->input = std::move(input);
    try {
        file->Read(binary);
    } catch (const Refusal& r) {
        *error = r.message;
        return nullptr;
    } catch (const Json::exception& e) {
        *error = std::string("malformed JSON: ") + e.what();
        return nullptr;
    }
    return file;
}

}  // namespace deformhost
