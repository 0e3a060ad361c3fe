// Grouping: the POSITION accessors, one for each run, grouped by the vertices they
// share; the meshes whose primitives use a group joined into one object.
#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <vector>

#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "util/union_find.h"

namespace deformhost::gltf {

// The POSITION accessors, one for each run: accessors of the very same run are one,
// their vertices neither grouped nor held twice.
void GltfFile::CollectPositions(const Meshes& meshes) {
    // Keyed by buffer, start, stride and count. Runs that differ in any of them, even in count
    // alone, stay separate here and are left to GroupPositions.
    std::map<std::array<uint64_t, 4>, std::size_t> positionOfRun;
    for (const auto& list : meshes.primitives)
        for (const Primitive& p : list)
            if (p.position >= 0 && !positionOf.count(static_cast<uint32_t>(p.position))) {
                uint32_t a = static_cast<uint32_t>(p.position);
                Run run = DenseRun(a, p.what, "POSITION", 3);
                // positions.size() is the index a new entry would get. If accessors 3 and 7
                // describe one run, 3 becomes positions[0], and 7 maps to 0 and is kept as its
                // alias.
                auto same = positionOfRun.emplace(
                    std::array<uint64_t, 4>{run.buffer, run.start, run.stride, run.count}, positions.size());
                if (!same.second) {
                    positionOf[a] = same.first->second;
                    positions[same.first->second].aliases.push_back(a);
                    continue;
                }
                positionOf[a] = positions.size();
                PositionAccessor pa;
                pa.accessor = a;
                pa.run = run;
                positions.push_back(std::move(pa));
            }
    // Primitives without POSITION are passed over; the file is refused only when not one has it.
    if (positions.empty()) Refuse("nothing to deform: no mesh primitive has POSITION");
}

// The POSITION accessors grouped by the vertices (byte offsets) they share.
PositionGroups GltfFile::GroupPositions() {
    PositionGroups groups;
    std::vector<std::size_t>& group = groups.group;
    std::vector<std::size_t>& groupSize = groups.size;
    group.resize(positions.size());
    {
        std::vector<std::size_t> order(positions.size());
        std::iota(order.begin(), order.end(), 0);
        // Sorted by buffer and start, overlapping runs stand next to each other, so one sweep
        // finds the clusters, and the first of a cluster has its lowest start.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const Run &ra = positions[a].run, &rb = positions[b].run;
            return ra.buffer != rb.buffer ? ra.buffer < rb.buffer : ra.start < rb.start;
        });
        for (std::size_t i = 0; i < order.size();) {
            // A cluster: accessors whose byte ranges overlap, directly or through others.
            std::size_t j = i + 1;
            uint64_t end = positions[order[i]].run.end();
            // end is the furthest byte reached so far, not the last run's end. Bytes 0-120, 60-240
            // and 200-300 form one cluster; a run starting exactly at 300 begins the next.
            while (j < order.size() && positions[order[j]].run.buffer == positions[order[i]].run.buffer &&
                   positions[order[j]].run.start < end) {
                end = std::max(end, positions[order[j]].run.end());
                ++j;
            }
            // A run that overlaps no other is a group by itself, its elements being the vertices
            // in order; firstInGroup and vertexOf are left as they were.
            if (j == i + 1) {
                group[order[i]] = groupSize.size();
                groupSize.push_back(positions[order[i]].run.count);
                i = j;
                continue;
            }
            // Runs at one stride whose elements fall on each other's: vertex k of the
            // cluster is its k-th stride (they overlap, so no stride in between is empty).
            const Run& first = positions[order[i]].run;
            bool lattice = true;
            uint64_t last = 0;
            for (std::size_t c = i; c < j && lattice; ++c) {
                const Run& r = positions[order[c]].run;
                // The subtraction cannot wrap, because the sort puts the lowest start first.
                lattice = r.stride == first.stride && (r.start - first.start) % first.stride == 0;
                // The maximum is needed because a run that starts earlier may reach further than
                // the later ones.
                last = std::max(last, r.at(r.count - 1));
            }
            if (lattice) {
                for (std::size_t c = i; c < j; ++c) {
                    group[order[c]] = groupSize.size();
                    positions[order[c]].firstInGroup =
                        static_cast<uint32_t>((positions[order[c]].run.start - first.start) / first.stride);
                }
                // With stride 12, starts 0 and 120 and 20 elements each, the second run's
                // firstInGroup is 10, the last vertex is at byte 348, and the group has 348 / 12 +
                // 1 = 30 vertices.
                groupSize.push_back((last - first.start) / first.stride + 1);
                i = j;
                continue;
            }
            // Vertices are byte offsets: accessors that have one in common share it; ones
            // that overlap only in part cannot be deformed consistently.
            struct Element {
                uint64_t offset;
                uint32_t member, element;
            };
            // member is the run's place within the cluster, so order[i + member] leads back to its
            // accessor.
            std::vector<Element> elements;
            for (std::size_t c = i; c < j; ++c) {
                const Run& r = positions[order[c]].run;
                for (uint64_t e = 0; e < r.count; ++e)
                    elements.push_back({r.at(e), static_cast<uint32_t>(c - i), static_cast<uint32_t>(e)});
            }
            std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
                return a.offset != b.offset ? a.offset < b.offset : a.member < b.member;
            });
            UnionFind sharing(j - i);
            // Comparing neighbours is enough: if two different offsets are less than 12 bytes
            // apart, the size of three floats, then so are some two adjacent ones in sorted order.
            for (std::size_t k = 1; k < elements.size(); ++k) {
                const Element &a = elements[k - 1], &b = elements[k];
                if (a.offset == b.offset) {
                    sharing.Join(a.member, b.member);
                } else if (b.offset - a.offset < 12) {
                    Refuse("POSITION accessors " + N(positions[order[i + a.member]].accessor) + " and " +
                           N(positions[order[i + b.member]].accessor) + " overlap in buffer " +
                           N(positions[order[i]].run.buffer) + " without sharing whole vertices (bytes " +
                           N(a.offset) + " and " + N(b.offset) + ")");
                }
            }
            // One cluster can give several groups. Two accessors interleaved at stride 24 from
            // bytes 0 and 12 overlap as ranges but share no offset, so each gets its own.
            std::map<std::size_t, std::size_t> groupOfRoot;
            for (std::size_t c = 0; c < j - i; ++c) {
                std::size_t r = sharing.Find(c);
                if (!groupOfRoot.count(r)) {
                    groupOfRoot[r] = groupSize.size();
                    groupSize.push_back(0);
                }
                group[order[i + c]] = groupOfRoot[r];
                // Only runs that come this way get an explicit vertex for each element; the cases
                // above leave vertexOf empty.
                positions[order[i + c]].vertexOf.resize(positions[order[i + c]].run.count);
            }
            // Walks the elements by offset, with groupSize as the counter: a new offset opens the
            // next vertex of its group, and a repeated one gets the same number. Offsets 0, 24, 48
            // against 0, 12, 24, 36, 48 give five vertices, the first run using 0, 2 and 4.
            for (std::size_t k = 0; k < elements.size(); ++k) {
                const Element& el = elements[k];
                std::size_t g = group[order[i + el.member]];
                if (k == 0 || elements[k - 1].offset != el.offset) ++groupSize[g];
                positions[order[i + el.member]].vertexOf[el.element] =
                    static_cast<uint32_t>(groupSize[g] - 1);
            }
            i = j;
        }
    }
    return groups;
}

// Objects: meshes joined by the groups their primitives use; each group's vertices a
// range of its object's.
void GltfFile::FormObjects(const Meshes& meshes, PositionGroups* groups) {
    const std::vector<std::vector<Primitive>>& prims = meshes.primitives;
    const std::vector<std::size_t>& group = groups->group;
    const std::vector<std::size_t>& groupSize = groups->size;
    UnionFind joined(prims.size());
    std::vector<int64_t>& meshOfGroup = groups->mesh;
    // The first mesh found using each group, -1 until there is one. Later users are joined to it,
    // which links all of them.
    meshOfGroup.assign(groupSize.size(), -1);
    for (std::size_t m = 0; m < prims.size(); ++m)
        for (const Primitive& p : prims[m]) {
            if (p.position < 0) continue;
            std::size_t g = group[positionOf[static_cast<uint32_t>(p.position)]];
            // Joining carries over: if mesh 0 uses group 0, mesh 1 group 1 and mesh 2 both, all
            // three become one object.
            if (meshOfGroup[g] < 0)
                meshOfGroup[g] = static_cast<int64_t>(m);
            else
                joined.Join(m, static_cast<std::size_t>(meshOfGroup[g]));
        }
    // Objects are numbered by their first mesh with positions, not by the root, which depends on
    // how the joins went.
    std::map<std::size_t, std::size_t> objectOfRoot;
    objectOfMesh.assign(prims.size(), -1);
    std::vector<int64_t>& groupBase = groups->base;
    groupBase.assign(groupSize.size(), -1);
    for (std::size_t m = 0; m < prims.size(); ++m) {
        bool hasPositions = false;
        for (const Primitive& p : prims[m]) hasPositions |= p.position >= 0;
        // Such a mesh keeps -1 in objectOfMesh and adds nothing to an object's name.
        if (!hasPositions) continue;
        std::size_t r = joined.Find(m);
        if (!objectOfRoot.count(r)) {
            objectOfRoot[r] = objects.size();
            objects.emplace_back();
        }
        std::size_t o = objectOfRoot[r];
        objectOfMesh[m] = static_cast<int64_t>(o);
        MeshObject& object = objects[o];
        // Gives names such as "mesh 0 'body', 2", which list each mesh joined into the object.
        object.name += (object.name.empty() ? "mesh " : ", ") + N(m);
        if (!meshes.names[m].empty()) object.name += " '" + meshes.names[m] + "'";
        for (const Primitive& p : prims[m]) {
            if (p.position < 0) continue;
            // Describes the object as a whole: a flag is set if one of its primitives has the
            // attribute, and morphTargets is the largest count among them.
            StoredAttributes& stored = object.stored;
            if (p.normal >= 0) stored.normals = StoredAttributes::Normals::Vertex;
            stored.texCoords |= p.texCoords;
            stored.colours |= p.colours;
            stored.skinned |= p.skinned;
            stored.tangents |= p.tangent >= 0;
            stored.morphTargets = std::max(stored.morphTargets, p.targets.size());
            std::size_t pi = positionOf[static_cast<uint32_t>(p.position)];
            std::size_t g = group[pi];
            // A group used by several primitives is placed once, at the current end of its object.
            // Groups of 100 and 50 vertices get bases 0 and 100, and positions grows to 450
            // floats, whose values are loaded later.
            if (groupBase[g] < 0) {
                groupBase[g] = static_cast<int64_t>(object.vertexCount());
                // Checked before growing, and kept below kNoNormal so that no vertex number can be
                // mistaken for "none".
                if (object.vertexCount() + groupSize[g] >= kNoNormal)
                    Refuse(object.name + ": more than " + N(kNoNormal - 1) + " vertices");
                object.positions.resize(object.positions.size() + 3 * groupSize[g]);
            }
        }
    }
}

}  // namespace deformhost::gltf
