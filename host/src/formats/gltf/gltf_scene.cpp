// Scene space and the parts --only picks from: the nodes of a scene placed by their world
// matrices, an object that the scene places at several matrices copied once for each
// further placement, and those copies written as new accessors, views, meshes and one
// new buffer, the nodes that place them pointed at them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"
#include "platform/output_set.h"
#include "util/bits.h"

namespace deformhost::gltf {

namespace {

// For example, node 3 called arm becomes "node 3 'arm'", and without a name just "node 3", so a
// message still identifies it by its index.
std::string Named(const char* kind, std::size_t i, const std::string& name) {
    return std::string(kind) + " " + N(i) + (name.empty() ? "" : " '" + name + "'");
}

}  // namespace

// Lists meshes first, then nodes. A mesh part covers its source object plus every copy made from
// it, so picking the mesh picks all its placements; a node part holds the one object standing at
// that node. Non-empty placements are the sign that PlaceInScene has run.
std::vector<NamedPart> GltfFile::Parts(bool) const {
    std::vector<NamedPart> parts;
    const bool scene = !placements.empty();
    for (std::size_t m = 0; m < meshNames.size(); ++m) {
        // A negative entry means the mesh has no object, so there is nothing to pick.
        if (objectOfMesh[m] < 0) continue;
        NamedPart part;
        part.kind = "mesh";
        part.name = meshNames[m];
        part.index = m;
        const auto o = static_cast<std::size_t>(objectOfMesh[m]);
        part.objects.push_back(o);
        for (const ObjectCopy& c : copies)
            if (c.source == o) part.objects.push_back(c.object);
        parts.push_back(std::move(part));
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const int64_t m = nodes[n].mesh;
        if (m < 0 || objectOfMesh[static_cast<std::size_t>(m)] < 0) continue;
        // In scene space two nodes sharing a mesh can lead to different objects. Without a scene
        // both lead to the mesh's one object, so picking either node picks the same geometry.
        const int64_t o = scene ? objectOfNode[n] : objectOfMesh[static_cast<std::size_t>(m)];
        if (o < 0) continue;  // not in the scene
        NamedPart part;
        part.kind = "node";
        part.name = nodes[n].name;
        part.index = n;
        part.objects.push_back(static_cast<std::size_t>(o));
        part.mesh = Named("mesh", static_cast<std::size_t>(m), meshNames[static_cast<std::size_t>(m)]);
        parts.push_back(std::move(part));
    }
    return parts;
}

// The scene's root nodes: scene (-1: the file's "scene", else its first), or with no
// scenes at all every node without a parent.
std::vector<std::size_t> GltfFile::SceneRoots(int64_t scene) const {
    const Json& scenes = ArrayMember(root, "scenes", "the glTF root");
    std::vector<std::size_t> roots;
    // Without scenes, a node is a root if no children list names it; asking for a scene by number
    // is refused here, since no number could match.
    if (scenes.empty()) {
        if (scene >= 0) Refuse("no scene " + N(static_cast<uint64_t>(scene)) + ": the file has no scenes");
        std::vector<bool> child(nodes.size(), false);
        for (const Node& n : nodes)
            for (std::size_t c : n.children) child[c] = true;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (!child[i]) roots.push_back(i);
        return roots;
    }
    // A negative scene falls back to the file's own "scene" member, and to 0 where that is absent.
    // The range check below covers the requested and the stored index alike.
    uint64_t index =
        scene >= 0 ? static_cast<uint64_t>(scene) : UintMember(root, "scene", "the glTF root", 0);
    if (index >= scenes.size())
        Refuse("no scene " + N(index) + ": the file has " + N(scenes.size()) +
               (scenes.size() == 1 ? " scene (0)" : " scenes (0 to " + N(scenes.size() - 1) + ")"));
    const std::string what = "scene " + N(index);
    const Json& list = ArrayMember(ObjectAt(scenes, static_cast<std::size_t>(index), what), "nodes", what);
    // The order of the list is kept and repeats are not dropped here; PlaceInScene's visited flags
    // make a second mention harmless.
    for (const Json& n : list) {
        const uint64_t i = AsUint(n, what, "nodes");
        if (i >= nodes.size())
            Refuse(what + ": node " + N(i) + " does not exist (" + N(nodes.size()) + " nodes)");
        roots.push_back(static_cast<std::size_t>(i));
    }
    return roots;
}

// A further placement of object o: the object, its POSITION accessors and the attributes
// that follow them, copied; read from the same bytes, written apart.
std::size_t GltfFile::CopyObject(std::size_t o) {
    // The copy's index is the size before the append. boxes, partsOf and cornersNeeded are indexed
    // by object, so each must grow by one together with objects; the caller does the same for
    // placements and inverses.
    const std::size_t copy = objects.size();
    MeshObject object = objects[o];
    objects.push_back(std::move(object));
    boxes.push_back(boxes[o]);
    partsOf.push_back(partsOf[o]);
    cornersNeeded.push_back(cornersNeeded[o]);
    std::map<std::size_t, std::size_t> positionCopy;
    // Both loops append to the vectors they walk, so the original counts are fixed first;
    // otherwise they would go on to visit their own copies.
    const std::size_t positionCount = positions.size(), attributeCount = attributes.size();
    for (std::size_t i = 0; i < positionCount; ++i) {
        if (positions[i].object != o || positions[i].copyOf >= 0) continue;
        // The element is copied into a local and changed there, leaving the source accessor with
        // its own object. copyOf then records where it came from.
        PositionAccessor pa = positions[i];
        pa.object = copy;
        pa.copyOf = static_cast<int64_t>(i);
        positionCopy[i] = positions.size();
        positions.push_back(std::move(pa));
    }
    for (std::size_t i = 0; i < attributeCount; ++i) {
        // An attribute names no object itself; it belongs to one through its position accessor.
        // Finding that accessor in positionCopy is what decides whether the attribute is copied.
        auto it = positionCopy.find(attributes[i].position);
        if (it == positionCopy.end() || attributes[i].copyOf >= 0) continue;
        Attribute a = attributes[i];
        // Pointing at the copied position accessor makes later passes use the copy's object, box
        // and placement. Its base accessor number stays as it was, and TransportVectors still
        // finds the right base vector because it matches on position as well.
        a.position = it->second;
        a.copyOf = static_cast<int64_t>(i);
        attributes.push_back(std::move(a));
    }
    return copy;
}

// Walks the scene, gives each placed mesh a world matrix and the inverse, and adds an object where
// one mesh stands at a further matrix. A Refusal ends the walk: the message goes to *error and
// false is returned, with the tables filled only as far as the walk got.
bool GltfFile::PlaceInScene(int64_t scene, std::string* error) {
    try {
        const std::vector<std::size_t> roots = SceneRoots(scene);
        const std::size_t originals = objects.size();
        // Objects that no node places keep the identity and are marked in leftAlone at the end, so
        // FinishDeformation skips them.
        placements.assign(originals, kIdentity4);
        inverses.assign(originals, kIdentity4);
        std::vector<bool> placed(originals, false);
        std::vector<std::size_t> placings(originals, 0);
        objectOfNode.assign(nodes.size(), -1);
        instances.clear();
        std::vector<bool> visited(nodes.size(), false);
        // Depth first in the order the scene and the children list the nodes; a node is
        // placed once, under the first parent that reaches it.
        std::vector<std::pair<std::size_t, Matrix4>> stack;
        // The stack hands back the last entry first, so roots and children are pushed in reverse:
        // roots 0 and 5 are pushed as 5, 0 and visited as 0, 5.
        for (auto r = roots.rbegin(); r != roots.rend(); ++r) stack.push_back({*r, kIdentity4});
        while (!stack.empty()) {
            const auto [n, parent] = stack.back();
            stack.pop_back();
            // This check also ends the walk if the children lists form a cycle.
            if (visited[n]) continue;
            visited[n] = true;
            const Matrix4 world = Multiply(parent, nodes[n].local);
            // Children are pushed before the mesh checks below, because a node without a mesh
            // still passes its matrix on to them.
            for (auto c = nodes[n].children.rbegin(); c != nodes[n].children.rend(); ++c)
                stack.push_back({*c, world});
            const int64_t m = nodes[n].mesh;
            if (m < 0 || objectOfMesh[static_cast<std::size_t>(m)] < 0) continue;
            const auto o = static_cast<std::size_t>(objectOfMesh[static_cast<std::size_t>(m)]);
            const std::string what = Named("node", n, nodes[n].name);
            const Json* extensions = Member(root.at("nodes").at(n), "extensions");
            if (extensions != nullptr && extensions->is_object() &&
                Member(*extensions, "EXT_mesh_gpu_instancing") != nullptr)
                Refuse(what +
                       " draws its mesh at many places (EXT_mesh_gpu_instancing), which scene space "
                       "does not place one by one");
            Matrix4 inverse;
            // Matrices are stored column by column, so elements 3, 7, 11 and 15 form the bottom
            // row. This is settled before InvertAffine, which is meant for affine matrices.
            if (world[3] != 0 || world[7] != 0 || world[11] != 0 || world[15] != 1)
                Refuse(what + ": its world matrix is not affine (its last row is not 0 0 0 1)");
            if (!InvertAffine(world, &inverse))
                Refuse(what +
                       ": its world matrix has no inverse (a scale of 0?), so its mesh's deformed "
                       "vertices cannot be put back into the mesh's own space");
            // The first placement uses the original object and each new matrix gets one copy. With
            // one mesh placed at A, B, A, B, the nodes get the original, a new copy, the original,
            // and that same copy again.
            std::size_t target = o;
            if (placed[o] && placements[o] != world) {
                target = objects.size();
                for (const ObjectCopy& c : copies)
                    if (c.source == o && placements[c.object] == world) target = c.object;
                if (target == objects.size()) {
                    // CopyObject appends to objects, and the three pushes after it keep placements
                    // and inverses aligned with that index. They also keep copies in the order of
                    // the appended objects, which the naming loop below depends on.
                    target = CopyObject(o);
                    placements.push_back(world);
                    inverses.push_back(inverse);
                    copies.push_back({target, o, {}});
                }
                // Collects the nodes standing at this copy; CopyEdits later points exactly these
                // at a new mesh. Nodes at the original's matrix are not recorded, since they keep
                // their mesh.
                for (ObjectCopy& c : copies)
                    if (c.object == target) c.nodes.push_back(n);
            } else if (!placed[o]) {
                placed[o] = true;
                placements[o] = world;
                inverses[o] = inverse;
            }
            ++placings[o];
            objectOfNode[n] = static_cast<int64_t>(target);
            Instance inst;
            inst.object = target;
            for (int k = 0; k < 16; ++k) inst.transform[k] = static_cast<float>(world[k]);
            instances.push_back(inst);
        }
        // Sized for the copies too, whose entries stay false: a copy exists only because some node
        // places it.
        leftAlone.assign(objects.size(), false);
        for (std::size_t o = 0; o < originals; ++o) leftAlone[o] = !placed[o];
        // Where an object stands in several places, each says which node places it.
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (objectOfNode[n] < 0) continue;
            const auto o = static_cast<std::size_t>(objectOfNode[n]);
            // Copies follow the originals without gaps: with 4 originals, object 5 is copies[1],
            // and its source is the original to compare with.
            const std::size_t source = o < originals ? o : copies[o - originals].source;
            if (copies.empty() || std::none_of(copies.begin(), copies.end(),
                                               [&](const ObjectCopy& c) { return c.source == source; }))
                continue;
            // Several nodes can share an object, so the test for an existing " at node " lets the
            // lowest-numbered node name it and stops the others from adding to it.
            if (objects[o].name.find(" at node ") == std::string::npos)
                objects[o].name += " at " + Named("node", n, nodes[n].name);
        }
    } catch (const Refusal& r) {
        *error = r.message;
        return false;
    }
    return true;
}

// An attribute's values as the file will hold them, every element, zeros where a sparse
// accessor has none.
std::vector<float> GltfFile::DenseValues(const Attribute& a) const {
    const int n = a.role == Role::Tangent ? 4 : 3;
    const auto count = static_cast<std::size_t>(accessors[a.accessor].count);
    // Normals have no per-store results here; they are read from the object's own normals array,
    // starting at vertex normal firstNormal with three floats each.
    if (a.role == Role::Normal) {
        const float* v = objects[positions[a.position].object].normals.data() + 3 * a.firstNormal;
        return std::vector<float>(v, v + 3 * count);
    }
    std::vector<float> values(static_cast<std::size_t>(n) * count, 0.0f);
    ForEachSlot(a, [&](std::size_t s, uint64_t k, uint32_t e) {
        float* out = &values[static_cast<std::size_t>(n) * e];
        // Empty results mean that no transport pass started on this attribute, as with tangents
        // when the mode is not Transport, so the values come straight from the file's data.
        if (a.results.empty())
            Load(a.stores[s].run, k, out, n);
        else
            std::memcpy(out, &a.results[s][static_cast<std::size_t>(n) * k], sizeof(float) * n);
    });
    return values;
}

// Whether a copy would hold the very bits its source is written with: then its nodes keep
// the source's mesh.
bool GltfFile::SameAsSource(const ObjectCopy& c) const {
    const MeshObject &copy = objects[c.object], &source = objects[c.source];
    // Normals are compared here for the whole object, which is why the attribute loop below leaves
    // out that role.
    if (!SameBits(copy.positions.data(), source.positions.data(), copy.positions.size()) ||
        !SameBits(copy.normals.data(), source.normals.data(), copy.normals.size()))
        return false;
    for (const Attribute& a : attributes) {
        if (a.copyOf < 0 || positions[a.position].object != c.object || a.role == Role::Normal) continue;
        const std::vector<float> mine = DenseValues(a),
                                 theirs = DenseValues(attributes[static_cast<std::size_t>(a.copyOf)]);
        if (!SameBits(mine.data(), theirs.data(), mine.size())) return false;
    }
    return true;
}

// Turns the copies into text edits on the JSON plus bytes for a buffer. It reads the deformed
// values, so it has to run after FinishDeformation. New accessors, views and meshes are numbered
// on from the existing ones, so no index already in the file changes.
void GltfFile::CopyEdits(std::vector<Edit>* edits) {
    notes.clear();
    if (copies.empty()) return;
    const Json& accessorJson = root.at("accessors");
    const Json& meshJson = root.at("meshes");
    // Every entry is added with a leading comma, ready to follow an existing last element; append
    // strips the first comma where there is none.
    std::string accessorText, viewText, meshText;
    std::vector<uint8_t> bytes;
    std::size_t nextAccessor = accessors.size(), nextView = views.size(), nextMesh = meshJson.size();
    // A GLB's copies go at the end of its BIN chunk (viewers warn of data URIs in a GLB);
    // a .gltf's into a new buffer embedded as a data URI.
    const bool intoBin = format == MeshFormat::Glb && glb.bin >= 0 && !buffers.empty() &&
                         buffers[0].source == Buffer::Source::Bin && !spans.bufferLengths.empty() &&
                         spans.bufferLengths[0].found;
    const std::size_t buffer = intoBin ? 0 : buffers.size();
    // Rounds the chunk length up to a multiple of 4, so that the floats start aligned: a length of
    // 10 gives a base of 12.
    const uint64_t base = intoBin ? (glb.chunks[static_cast<std::size_t>(glb.bin)].length + 3) / 4 * 4 : 0;
    binGrowth.clear();
    // A dense float accessor like `source` over values, in a view of the new buffer.
    auto add = [&](uint32_t source, const std::vector<float>& values, int n, bool bounds) {
        const std::size_t at = bytes.size(), length = sizeof(float) * values.size();
        bytes.resize(at + length);
        if (length > 0) std::memcpy(bytes.data() + at, values.data(), length);
        Json view = Json::object();
        view["buffer"] = buffer;
        view["byteOffset"] = base + at;
        view["byteLength"] = length;
        view["target"] = 34962;
        viewText += "," + view.dump();
        Json a = accessorJson.at(source);
        // The accessor is cloned to keep its type and count, but the values are now dense and
        // start at the beginning of their own view, so the sparse part and the old offset must go.
        a.erase("sparse");
        a.erase("byteOffset");
        a["bufferView"] = nextView++;
        // glTF requires min and max on POSITION, so those are forced. Other accessors get them
        // recomputed only where the source had them, as the cloned bounds would describe the old
        // values.
        if (bounds || a.contains("min") || a.contains("max")) {
            std::vector<double> lo(static_cast<std::size_t>(n), INFINITY),
                hi(static_cast<std::size_t>(n), -INFINITY);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const float v = values[i];
                if (!std::isfinite(v)) continue;
                const std::size_t c = i % static_cast<std::size_t>(n);
                lo[c] = std::min(lo[c], static_cast<double>(v)),
                hi[c] = std::max(hi[c], static_cast<double>(v));
            }
            // A component without a finite value still has infinity as its low and minus infinity
            // as its high, which JSON cannot express; both become 0.
            for (std::size_t c = 0; c < lo.size(); ++c)
                if (lo[c] > hi[c]) lo[c] = hi[c] = 0;
            a["min"] = lo;
            a["max"] = hi;
        }
        accessorText += "," + a.dump();
        return nextAccessor++;
    };
    for (const ObjectCopy& c : copies) {
        // Skipped copies add no data, and their nodes go on using the source mesh.
        if (SameAsSource(c)) continue;
        std::map<uint64_t, std::size_t> accessorOf;
        for (const PositionAccessor& pa : positions) {
            if (pa.object != c.object) continue;
            const std::size_t a = add(pa.accessor, PositionValues(pa), 3, true);
            accessorOf[pa.accessor] = a;
            // Aliases are other accessor numbers standing for the same positions, so primitives
            // using any of them are led to the one new accessor.
            for (uint32_t alias : pa.aliases) accessorOf[alias] = a;
        }
        for (const Attribute& at : attributes)
            if (positions[at.position].object == c.object)
                accessorOf[at.accessor] =
                    add(at.accessor, DenseValues(at), at.role == Role::Tangent ? 4 : 3, false);
        auto remap = [&](Json* attributesOf) {
            for (const char* key : {"POSITION", "NORMAL", "TANGENT"}) {
                if (!attributesOf->contains(key)) continue;
                auto it = accessorOf.find((*attributesOf)[key].get<uint64_t>());
                // An accessor absent from the map keeps its old number, so data that was not
                // copied stays shared with the source mesh.
                if (it != accessorOf.end()) (*attributesOf)[key] = it->second;
            }
        };
        // One cloned mesh serves all nodes of this copy that use the same source mesh. If the file
        // has 3 meshes and nodes 4 and 7 of the first written copy both use mesh 2, both change to
        // mesh 3.
        std::map<int64_t, std::size_t> meshOf;
        for (std::size_t n : c.nodes) {
            const int64_t m = nodes[n].mesh;
            if (!meshOf.count(m)) {
                Json mesh = meshJson.at(static_cast<std::size_t>(m));
                for (Json& p : mesh["primitives"]) {
                    if (p.contains("attributes")) remap(&p["attributes"]);
                    if (p.contains("targets"))
                        for (Json& t : p["targets"]) remap(&t);
                }
                meshText += "," + mesh.dump();
                meshOf[m] = nextMesh++;
            }
            if (n < spans.nodeMeshes.size() && spans.nodeMeshes[n].found)
                edits->push_back({spans.nodeMeshes[n].begin, spans.nodeMeshes[n].end, N(meshOf[m]), -1});
            notes.push_back(
                Named("node", n, nodes[n].name) + " now uses mesh " + N(meshOf[m]) + ", a copy of " +
                Named("mesh", static_cast<std::size_t>(m), meshNames[static_cast<std::size_t>(m)]) +
                " with its own deformed vertex data: the scene places that mesh more than once");
        }
    }
    // No text means every copy matched its source, so no empty buffer is added either.
    if (accessorText.empty()) return;
    std::string atRoot;
    auto append = [&](const ArrayEnd& end, const char* key, const std::string& text) {
        // New elements go in just before the closing bracket. An array the file lacks is instead
        // collected in atRoot as a whole member with a trailing comma.
        if (end.found)
            edits->push_back({end.close, end.close, end.empty ? text.substr(1) : text, -1});
        else
            atRoot += "\"" + std::string(key) + "\":[" + text.substr(1) + "],";
    };
    append(spans.accessorsEnd, "accessors", accessorText);
    append(spans.viewsEnd, "bufferViews", viewText);
    append(spans.meshesEnd, "meshes", meshText);
    if (intoBin) {
        // The base is kept with the bytes because the view offsets were computed from it;
        // WriteChunkGrowth must put the bytes at exactly that place. The buffer's byteLength is
        // then replaced with the new end: base 12 and 24 new bytes give 36.
        binGrowth = std::move(bytes);
        binGrowthAt = base;
        const Span& length = spans.bufferLengths[0];
        edits->push_back({length.begin, length.end, N(base + binGrowth.size()), -1});
    } else {
        std::string uri = "data:application/octet-stream;base64,";
        EncodeBase64(bytes.data(), bytes.size(), &uri);
        Json newBuffer = Json::object();
        newBuffer["byteLength"] = bytes.size();
        newBuffer["uri"] = std::move(uri);
        append(spans.buffersEnd, "buffers", "," + newBuffer.dump());
    }
    // Comes after the last append, which may still add to atRoot. The trailing comma is valid
    // because the root already has members after the opening brace, accessors among them.
    if (!atRoot.empty()) edits->push_back({spans.rootOpen, spans.rootOpen, atRoot, -1});
}

// Must equal the old length plus everything WriteChunkGrowth adds, or the chunk header would
// disagree with the data. With length 10, base 12 and 24 new bytes, both come to 36.
uint64_t GltfFile::WrittenChunkLength(std::size_t c) const {
    const uint64_t length = glb.chunks[c].length;
    if (binGrowth.empty() || static_cast<int>(c) != glb.bin) return length;
    return binGrowthAt + (binGrowth.size() + 3) / 4 * 4;
}

// Expects the chunk's own bytes to be written already, and continues from there with gap, new data
// and padding, stopping at the first failed write. Other chunks need nothing and report success.
bool GltfFile::WriteChunkGrowth(std::FILE* f, std::size_t c) const {
    if (binGrowth.empty() || static_cast<int>(c) != glb.bin) return true;
    static const unsigned char kZeros[4] = {0, 0, 0, 0};
    // The outer remainder turns a padding of 4 into 0 when the size is already a multiple of 4.
    const uint64_t gap = binGrowthAt - glb.chunks[c].length, pad = (4 - binGrowth.size() % 4) % 4;
    return WriteBytes(f, kZeros, static_cast<std::size_t>(gap)) &&
           WriteBytes(f, binGrowth.data(), binGrowth.size()) &&
           WriteBytes(f, kZeros, static_cast<std::size_t>(pad));
}

}  // namespace deformhost::gltf
