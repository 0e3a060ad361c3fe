// Loading: the vertex data the model points at, read into the mesh objects: positions,
// normals and the attributes that follow them; triangles noted part by part and read
// from the buffers when they are needed.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "platform/platform.h"
#include "util/parallel.h"

namespace deformhost::gltf {

namespace {

// Copies n strided indices of type T, widened to 32 bits, and finds the largest on the way, so
// that the caller can check the range without a second pass. An empty run gives 0.
template <typename T>
uint64_t CopyIndexRun(const unsigned char* p, uint64_t stride, uint64_t n, uint32_t* out) {
    T largest = 0;
    for (uint64_t k = 0; k < n; ++k) {
        T v;
        // Copied bytewise, since a run may start at an address not aligned for T.
        std::memcpy(&v, p + k * stride, sizeof v);
        out[k] = v;
        largest = std::max(largest, v);
    }
    return largest;
}

}  // namespace

void GltfFile::ReleaseBytes(const Buffer& buffer, uint64_t begin, uint64_t end) {
    // Only a mapping can get its pages back from the file; bytes held in other ways would be lost.
    // An empty range is left alone.
    if (buffer.releasable && begin < end)
        ReleasePages(buffer.bytes.data() + begin, buffer.bytes.data() + end);
}

// Splits the run into blocks that write separate parts of out, so they need no locking. 150000
// elements make three blocks, the last of 150000 - 131072 = 18928. out must have room for n *
// run.count floats.
void GltfFile::LoadAll(const Run& run, float* out, int n) const {
    const unsigned char* p = Bytes(run.buffer, run.start);
    const std::size_t width = sizeof(float) * static_cast<std::size_t>(n);
    ParallelFor(CopyBlocks(run.count), ThreadCount(0), [&](std::size_t b) {
        const uint64_t first = b * kCopyBlock, end = std::min(run.count, first + kCopyBlock);
        // Tightly packed elements go over in one copy per block; interleaved ones are picked out
        // one at a time.
        if (run.stride == width)
            std::memcpy(out + n * first, p + first * width, width * (end - first));
        else
            for (uint64_t k = first; k < end; ++k) std::memcpy(out + n * k, p + k * run.stride, width);
    });
    // Comes after the loop, when no block reads the run any more.
    Release(run);
}

uint64_t GltfFile::CopyIndices(const Run& run, uint32_t type, uint64_t from, uint64_t n,
                               uint32_t* out) const {
    // One slot per block, so the blocks run in parallel without sharing a result; the maximum is
    // taken at the end. The run's pages are not released here: that is left to the caller.
    std::vector<uint64_t> largest(CopyBlocks(n), 0);
    ParallelFor(largest.size(), ThreadCount(0), [&](std::size_t b) {
        const uint64_t first = b * kCopyBlock, count = std::min(n - first, kCopyBlock);
        // from counts elements, not bytes, and at() turns it into an offset through the stride.
        const unsigned char* p = Bytes(run.buffer, run.at(from + first));
        uint32_t* to = out + first;
        if (type == 5121)
            largest[b] = CopyIndexRun<uint8_t>(p, run.stride, count, to);
        else if (type == 5123)
            largest[b] = CopyIndexRun<uint16_t>(p, run.stride, count, to);
        else
            largest[b] = CopyIndexRun<uint32_t>(p, run.stride, count, to);
    });
    return largest.empty() ? 0 : *std::max_element(largest.begin(), largest.end());
}

// Each POSITION accessor placed in its object, its vertices read.
void GltfFile::LoadPositions(const PositionGroups& groups) {
    for (PositionAccessor& pa : positions) {
        // The groups are listed in the order of positions, so the entry's place in that vector
        // finds its group.
        std::size_t g = groups.group[&pa - positions.data()];
        // With a group that starts at vertex 100 of the object and an accessor that starts 20 into
        // the group, base is 120. base and object are set here and read by the later passes, so
        // this pass must run before them.
        pa.base = static_cast<uint32_t>(groups.base[g]) + pa.firstInGroup;
        pa.object = static_cast<std::size_t>(objectOfMesh[static_cast<std::size_t>(groups.mesh[g])]);
        // The positions are written in place, so the object's array must already have its full
        // size.
        float* out = objects[pa.object].positions.data();
        if (pa.vertexOf.empty()) {
            LoadAll(pa.run, out + 3 * static_cast<std::size_t>(pa.base), 3);
        } else {
            // Elements may be scattered over the object and several may name one vertex, so they
            // are stored one by one in element order; the last one written stays.
            for (uint64_t e = 0; e < pa.run.count; ++e)
                Load(pa.run, e, out + 3 * static_cast<std::size_t>(pa.vertex(e)), 3);
            Release(pa.run);
        }
    }
}

// Normals, tangents and morph targets, each accessor paired with one POSITION; the
// number of NORMAL accessors of each object.
std::vector<int> GltfFile::ReadAttributes(const Meshes& meshes) {
    std::vector<int> normalAccessors(objects.size(), 0);
    // Registers an accessor under a role and returns its new entry for the caller to fill, or null
    // when an earlier primitive registered it in the same way, in which case there is nothing left
    // to load. The pointer is good only until the next registration, which may move the vector.
    auto use = [&](int64_t index, Role role, std::size_t pos, int64_t base, int64_t displacement,
                   const std::string& what) -> Attribute* {
        uint32_t a = static_cast<uint32_t>(index);
        if (positionOf.count(a))
            Refuse(what + ": accessor " + N(a) + " is POSITION elsewhere and " + RoleName(role) + " here");
        auto it = attributeOf.find(a);
        if (it != attributeOf.end()) {
            const Attribute& prev = attributes[it->second];
            // An accessor has one set of values, so every use must agree on what they depend on:
            // role, positions, base vectors and displacement. Otherwise one use would need other
            // results than another.
            if (prev.role != role || prev.position != pos || prev.base != base ||
                prev.displacement != displacement)
                Refuse(what + ": accessor " + N(a) + " is " + RoleName(role) +
                       " here and is used elsewhere with other vertex data (" + RoleName(prev.role) +
                       " with POSITION accessor " + N(positions[prev.position].accessor) + ")");
            return nullptr;
        }
        // Element e of the attribute belongs to element e of the positions, so the counts must
        // match.
        if (accessors[a].count != positions[pos].run.count)
            Refuse(what + ": " + RoleName(role) + " accessor " + N(a) + " has " + N(accessors[a].count) +
                   " elements, POSITION accessor " + N(positions[pos].accessor) + " has " +
                   N(positions[pos].run.count));
        // The size before the entry is added is the index it will get.
        attributeOf[a] = attributes.size();
        attributes.emplace_back();
        Attribute& at = attributes.back();
        at.accessor = a;
        at.role = role;
        at.position = pos;
        at.base = base;
        at.displacement = displacement;
        return &at;
    };
    for (const auto& list : meshes.primitives)
        for (const Primitive& p : list) {
            if (p.position < 0) continue;
            std::size_t pi = positionOf[static_cast<uint32_t>(p.position)];
            const PositionAccessor& pa = positions[pi];
            MeshObject& object = objects[pa.object];
            if (p.normal >= 0) {
                Run run = DenseRun(static_cast<uint32_t>(p.normal), p.what, "NORMAL", 3);
                // A NORMAL accessor depends on no other attribute, hence the two -1. If several
                // primitives share it, its normals are appended once.
                if (Attribute* at = use(p.normal, Role::Normal, pi, -1, -1, p.what)) {
                    at->stores.push_back({run, {}, {}});
                    // Counted in normals, not floats: with 300 floats already in the object, the
                    // first new normal is number 100.
                    at->firstNormal = object.normals.size() / 3;
                    object.normals.resize(object.normals.size() + 3 * run.count);
                    LoadAll(run, object.normals.data() + 3 * at->firstNormal, 3);
                    std::size_t start = object.normalVertex.size();
                    object.normalVertex.resize(start + run.count);
                    // normalVertex grows in step with normals, one entry per normal, and tells
                    // which vertex of the object each belongs to.
                    for (uint64_t e = 0; e < run.count; ++e) object.normalVertex[start + e] = pa.vertex(e);
                    ++normalAccessors[pa.object];
                }
            }
            if (p.tangent >= 0) {
                // Only the place of the tangents is recorded; unlike normals, their values are not
                // copied into the object here.
                Run run = DenseRun(static_cast<uint32_t>(p.tangent), p.what, "TANGENT", 4);
                if (Attribute* at = use(p.tangent, Role::Tangent, pi, -1, -1, p.what))
                    at->stores.push_back({run, {}, {}});
            }
            for (std::size_t t = 0; t < p.targets.size(); ++t) {
                const Primitive::Target& target = p.targets[t];
                std::string tw = p.what + " target " + N(t);
                std::vector<Store> s;
                if (target.position >= 0) {
                    s = Stores(static_cast<uint32_t>(target.position), tw, "POSITION");
                    if (Attribute* at = use(target.position, Role::TargetPosition, pi, -1, -1, tw))
                        at->stores = std::move(s);
                }
                if (target.normal >= 0) {
                    s = Stores(static_cast<uint32_t>(target.normal), tw, "NORMAL");
                    // A target normal is tied to the primitive's own normals and to the
                    // displacements of the same target, so both accessors are recorded with it;
                    // either is -1 when absent.
                    if (Attribute* at =
                            use(target.normal, Role::TargetNormal, pi, p.normal, target.position, tw))
                        at->stores = std::move(s);
                }
                if (target.tangent >= 0) {
                    s = Stores(static_cast<uint32_t>(target.tangent), tw, "TANGENT");
                    if (Attribute* at =
                            use(target.tangent, Role::TargetTangent, pi, p.tangent, target.position, tw))
                        at->stores = std::move(s);
                }
            }
        }
    return normalAccessors;
}

// Where a vertex has several normals or some corners none: which normal each corner
// of the object uses is to be read with its triangles.
void GltfFile::FindCornerNormals(const Meshes& meshes, const std::vector<int>& normalAccessors) {
    // Runs after ReadAttributes, whose normals it inspects, and before CollectTriangles, which
    // reads these flags.
    cornersNeeded.assign(objects.size(), false);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        if (normalAccessors[o] < 2) continue;  // one accessor's elements are distinct vertices
        std::vector<bool> seen(objects[o].vertexCount(), false);
        for (uint32_t v : objects[o].normalVertex) {
            // A vertex met a second time has more than one normal: for normalVertex 0, 1, 2, 2
            // that is vertex 2.
            if (seen[v]) cornersNeeded[o] = true;
            seen[v] = true;
        }
    }
    for (const auto& list : meshes.primitives)
        for (const Primitive& p : list) {
            if (p.position < 0) continue;
            std::size_t o = positions[positionOf[static_cast<uint32_t>(p.position)]].object;
            // Modes from 4 up make triangles. If the object has no normals at all, there is
            // nothing to tell its corners apart.
            if (p.normal < 0 && p.mode >= 4 && !objects[o].normals.empty()) cornersNeeded[o] = true;
        }
}

// Triangles, a part per primitive (the indices checked here, each run once), read from
// the file when they are needed (ReadTriangles).
void GltfFile::CollectTriangles(const Meshes& meshes) {
    // A primitive with the same vertices, indices, mode and normals as one before it adds
    // the same triangles: they are held once, however many primitives share them.
    std::set<std::array<uint64_t, 9>> drawn;
    // Shared by all primitives, so that an index run used by several need not be searched for its
    // largest index again.
    LargestIndices largestOf;
    partsOf.assign(objects.size(), {});
    for (const auto& list : meshes.primitives)
        for (const Primitive& p : list) {
            if (p.position < 0) continue;
            const std::size_t pi = positionOf[static_cast<uint32_t>(p.position)];
            const PositionAccessor& pa = positions[pi];
            const uint64_t vertices = pa.run.count;
            // Without indices the elements are drawn in order, so there are as many as vertices.
            uint64_t count = vertices;
            // The elements the corners use, in index order; checked against the vertices.
            Run indexRun;
            uint32_t indexType = 0;
            std::string iw;
            if (p.indices >= 0) {
                const Accessor& ia = accessors[static_cast<std::size_t>(p.indices)];
                iw = p.what + ": index accessor " + N(static_cast<uint64_t>(p.indices));
                if (ia.type != "SCALAR" ||
                    (ia.componentType != 5121 && ia.componentType != 5123 && ia.componentType != 5125) ||
                    ia.normalized)
                    Refuse(iw + " is not SCALAR of unsigned integers");
                if (ia.sparse || ia.view < 0) Refuse(iw + (ia.sparse ? " is sparse" : " has no bufferView"));
                const View& v = views[static_cast<std::size_t>(ia.view)];
                indexType = ia.componentType;
                int size = ComponentSize(indexType);
                // A view at offset 1000 and an accessor at offset 24 give a start of 1024. A view
                // stride of 0 means packed, so the component size takes its place.
                indexRun = {v.buffer, v.offset + ia.offset,
                            v.stride != 0 ? v.stride : static_cast<uint64_t>(size), ia.count,
                            static_cast<uint32_t>(size)};
                count = ia.count;
            }
            // The attribute's index plus one, leaving 0 for no normals. Where corner normals are
            // not needed it is 0 too, so primitives that differ only in their normals count as the
            // same.
            const uint64_t normalOf = p.normal >= 0 && cornersNeeded[pa.object]
                                          ? attributeOf[static_cast<uint32_t>(p.normal)] + 1
                                          : 0;
            // The key holds the run and not the accessor's number, so two accessors that describe
            // the same bytes match. A repeat also skips the index check, which the first one
            // passed against the same positions.
            if (!drawn
                     .insert({pi, p.mode, p.indices >= 0, indexRun.buffer, indexRun.start, indexRun.stride,
                              indexRun.count, indexType, normalOf})
                     .second)
                continue;
            // Done before points and lines are left out, so their indices are checked as well.
            if (p.indices >= 0) CheckIndices(iw, indexRun, indexType, count, pa, &largestOf);
            if (p.mode < 4) continue;
            TrianglePart part;
            part.position = pi;
            part.mode = p.mode;
            part.count = count;
            // A list drops an incomplete last triangle: 10 elements give 9 corners. A strip or fan
            // makes a triangle from every element after the second: 5 elements give 3 triangles, 9
            // corners. Fewer than 3 give none.
            part.corners = p.mode == 4 ? count / 3 * 3 : count >= 3 ? 3 * (count - 2) : 0;
            part.indexed = p.indices >= 0;
            part.indexRun = indexRun;
            part.indexType = indexType;
            if (p.normal >= 0)
                part.normalEntry = static_cast<int64_t>(
                    attributes[attributeOf[static_cast<uint32_t>(p.normal)]].firstNormal);
            // Parts without triangles are dropped, so part numbers agree between partsOf,
            // partTriangles and readPart.
            if (part.corners > 0) partsOf[pa.object].push_back(part);
        }
    for (std::size_t o = 0; o < objects.size(); ++o) {
        if (partsOf[o].empty()) continue;
        for (const TrianglePart& part : partsOf[o]) {
            objects[o].partTriangles.push_back(static_cast<std::size_t>(part.corners / 3));
            objects[o].stored.faces += part.corners / 3;
        }
        // Both callbacks hold this and the object's index, so the GltfFile must stay alive and in
        // place, with partsOf and cornersNeeded unchanged, for as long as they may be called.
        objects[o].readTriangles = [this, o](MeshObject* object) { ReadTriangles(o, object); };
        objects[o].readPart = [this, o](std::size_t i, uint32_t* out) { ReadPart(partsOf[o][i], out, true); };
    }
}

// The element indices (toVertices: the object's vertices) of a part's triangle corners.
void GltfFile::ReadPart(const TrianglePart& part, uint32_t* out, bool toVertices) const {
    const PositionAccessor& pa = positions[part.position];
    // Indices refer to elements of the accessor, so this count is their limit, not the object's
    // vertex count.
    const uint64_t vertices = pa.run.count;
    // n indices into to; checked as the file was read, so only a file changed since holds
    // others: they are taken as vertex 0.
    auto indices = [&](uint64_t n, uint32_t* to) {
        if (CopyIndices(part.indexRun, part.indexType, 0, n, to) < vertices) return;
        for (uint64_t k = 0; k < n; ++k)
            if (to[k] >= vertices) to[k] = 0;
    };
    // A list is read straight into out and only up to its last whole triangle, while strips and
    // fans need the full element order first.
    if (part.mode == 4) {
        if (part.indexed)
            indices(part.corners, out);
        else
            std::iota(out, out + part.corners, 0u);
    } else {
        std::vector<uint32_t> order(part.count);
        if (part.indexed)
            indices(part.count, order.data());
        else
            std::iota(order.begin(), order.end(), 0u);
        // glTF's corner order for strips and fans.
        for (uint64_t k = 0; 3 * k < part.corners; ++k) {
            if (part.mode == 5) {
                // Each odd triangle swaps its last two corners, so that all face the same way:
                // elements 0, 1, 2, 3 give 0, 1, 2 and then 1, 3, 2.
                out[3 * k] = order[k], out[3 * k + 1] = order[k + 1 + k % 2];
                out[3 * k + 2] = order[k + 2 - k % 2];
            } else {
                // All triangles share the first element, placed last: 1, 2, 0, then 2, 3, 0.
                out[3 * k] = order[k + 1], out[3 * k + 1] = order[k + 2], out[3 * k + 2] = order[0];
            }
        }
    }
    if (part.indexed) Release(part.indexRun);
    // With base 0 and no vertexOf, element and vertex numbers are equal and the pass is skipped.
    // Otherwise element 3 with base 120 becomes vertex 123.
    if (toVertices && (pa.base != 0 || !pa.vertexOf.empty()))
        for (uint64_t c = 0; c < part.corners; ++c) out[c] = pa.vertex(out[c]);
}

void GltfFile::ReadTriangles(std::size_t o, MeshObject* object) const {
    // The arrays get their full size before the parts are read, since each part writes directly
    // into its stretch of them.
    uint64_t total = 0;
    for (const TrianglePart& part : partsOf[o]) total += part.corners;
    object->triangles.resize(static_cast<std::size_t>(total));
    if (cornersNeeded[o]) object->cornerNormals.resize(static_cast<std::size_t>(total));
    std::size_t at = 0;
    for (const TrianglePart& part : partsOf[o]) {
        uint32_t* out = object->triangles.data() + at;
        // Left as element indices for now, because the corner normals below are found by element.
        ReadPart(part, out, false);
        // A part whose normals start at entry 100 gives element 3 the normal 103; a part without
        // normals marks its corners with kNoNormal.
        if (cornersNeeded[o])
            for (uint64_t c = 0; c < part.corners; ++c)
                object->cornerNormals[at + c] =
                    part.normalEntry < 0 ? kNoNormal : static_cast<uint32_t>(part.normalEntry + out[c]);
        const PositionAccessor& pa = positions[part.position];
        // Must follow the corner normals: once turned into vertices, the element numbers are gone.
        if (pa.base != 0 || !pa.vertexOf.empty())
            for (uint64_t c = 0; c < part.corners; ++c) out[c] = pa.vertex(out[c]);
        // Parts lie end to end in the order of partsOf, the same order as the counts in
        // partTriangles.
        at += static_cast<std::size_t>(part.corners);
    }
}

}  // namespace deformhost::gltf
