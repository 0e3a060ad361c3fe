/*
 * Turns mesh objects into an in-memory glTF document and writes that out as a .glb, or as a .gltf
 * with its .bin. GltfFromMesh sorts each object's triangle runs by part and material;
 * GatherCorners reduces their corners to distinct vertices with CornerSource's lookups, and
 * BuildPrimitive stores those through DocumentBuilder, which appends to the one shared buffer.
 * Materials come only after the last primitive is built, because a texture is kept or dropped
 * according to every primitive that uses it. Until then each mesh holds empty placeholders, filled
 * at the end. WriteGltfDocument works from the finished document and leaves it unchanged.
 */
#include "formats/gltf/gltf_from_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "formats/gltf/gltf_buffers.h"
#include "platform/output_set.h"
#include "platform/paths.h"
#include "util/number_text.h"

namespace deformhost {

namespace {

using gltf::Json;

// The values glTF takes over from OpenGL: component types for accessors here, buffer targets for
// views below.
constexpr uint32_t kFloatType = 5126, kUintType = 5125;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;

// The corners of one primitive as glTF vertices: each distinct (vertex, normal, texture
// coordinate) once, in the order the corners first use it.
struct Corners {
    // The three run in parallel, one entry per glTF vertex. normalOf and texOf are entry numbers
    // in the object's arrays, not values, so that corners can be compared exactly as integers.
    std::vector<uint32_t> vertexOf, normalOf, texOf;  // per glTF vertex; kNoNormal: none
    std::vector<uint32_t> indices;                    // three per triangle
};

// Where a corner's normal and texture coordinate stand in the object's arrays.
class CornerSource {
  public:
    // Keeps a reference to the object, which must outlive this and must not change meanwhile: the
    // choices made here depend on which of its arrays are empty.
    explicit CornerSource(const MeshObject& o) : o_(o) {
        const MeshSurface& s = o.surface;
        // Without facet normals, corner normals or corner texture coordinates, a corner's data
        // follows from its vertex alone, so GatherCorners can use the vertex number as the whole
        // key.
        perVertex_ = s.facetNormals.empty() && o.cornerNormals.empty() && s.cornerTexCoords.empty();
        // Turns the list "entry k belongs to vertex normalVertex[k]" round into an entry per
        // vertex. The first entry wins: normalVertex {2, 0, 2} gives vertex 2 entry 0 and vertex 0
        // entry 1, and a vertex not listed keeps kNoNormal.
        if (s.facetNormals.empty() && o.cornerNormals.empty() && !o.normals.empty()) {
            vertexNormal_.assign(o.vertexCount(), kNoNormal);
            for (std::size_t k = 0; k < o.normalVertex.size(); ++k)
                if (vertexNormal_[o.normalVertex[k]] == kNoNormal)
                    vertexNormal_[o.normalVertex[k]] = static_cast<uint32_t>(k);
        }
    }
    bool perVertex() const { return perVertex_; }
    // Facet normals win over corner normals, and those over vertex normals. A facet normal is
    // numbered by triangle: corner 7 lies in triangle 7 / 3 = 2.
    uint32_t Normal(std::size_t corner, uint32_t v) const {
        if (!o_.surface.facetNormals.empty()) return static_cast<uint32_t>(corner / 3);
        if (!o_.cornerNormals.empty()) return o_.cornerNormals[corner];
        return vertexNormal_.empty() ? kNoNormal : vertexNormal_[v];
    }
    // Texture coordinates without corner indices are stored one per vertex, so the vertex number
    // is the entry number.
    uint32_t TexCoord(std::size_t corner, uint32_t v) const {
        const MeshSurface& s = o_.surface;
        if (!s.cornerTexCoords.empty()) return s.cornerTexCoords[corner];
        return s.texCoords.empty() ? kNoNormal : v;
    }
    // The normal entry's three components.
    const float* NormalValue(uint32_t n) const {
        // Must pick the same array as Normal did, since n means a triangle in one and an entry of
        // normals in the other. n must not be kNoNormal.
        return (o_.surface.facetNormals.empty() ? o_.normals.data() : o_.surface.facetNormals.data()) +
               3 * std::size_t{n};
    }

  private:
    const MeshObject& o_;
    bool perVertex_ = true;
    std::vector<uint32_t> vertexNormal_;
};

// Collisions cost only time, as the map still compares whole keys. The final shift brings high
// bits of the products into the low ones.
struct KeyHash {
    std::size_t operator()(const std::array<uint32_t, 3>& k) const {
        uint64_t h = (uint64_t{k[0]} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{k[1]} * 0xC2B2AE3D27D4EB4Full) ^
                     (uint64_t{k[2]} * 0x165667B19E3779F9ull);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The triangles of the given ranges of an object as glTF vertices and indices.
Corners GatherCorners(const MeshObject& o, const CornerSource& source,
                      const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    Corners c;
    std::vector<uint32_t> ofVertex;  // per-vertex sources: one glTF vertex per object vertex
    std::unordered_map<std::array<uint32_t, 3>, uint32_t, KeyHash> ofKey;
    // A flat array replaces the hash map where the vertex decides everything; ofKey then stays
    // empty.
    if (source.perVertex()) ofVertex.assign(o.vertexCount(), kNoNormal);
    for (const auto& [first, count] : ranges) {
        // Ranges count triangles, the loop corners: first 2 and count 3 cover corners 6 to 14.
        for (std::size_t corner = 3 * first; corner < 3 * (first + count); ++corner) {
            const uint32_t v = o.triangles[corner];
            const uint32_t n = source.Normal(corner, v), t = source.TexCoord(corner, v);
            uint32_t* slot = nullptr;
            if (source.perVertex()) {
                slot = &ofVertex[v];
            } else {
                // A new key starts with kNoNormal, like an untouched entry of ofVertex, so one
                // test below recognises a first use on either path.
                auto [it, added] = ofKey.try_emplace({v, n, t}, kNoNormal);
                slot = &it->second;
            }
            // The slot takes the number of the vertex about to be appended. Per vertex, triangles
            // 0 1 2 and 2 1 3 give four vertices and indices 0 1 2 2 1 3; with facet normals the
            // shared corners differ, which gives six.
            if (*slot == kNoNormal) {
                *slot = static_cast<uint32_t>(c.vertexOf.size());
                c.vertexOf.push_back(v);
                c.normalOf.push_back(n);
                c.texOf.push_back(t);
            }
            c.indices.push_back(*slot);
        }
    }
    return c;
}

// Every vertex of an object without faces, as points.
Corners AllVertices(const MeshObject& o, const CornerSource& source) {
    Corners c;
    for (uint32_t v = 0; v < o.vertexCount(); ++v) {
        c.vertexOf.push_back(v);
        // There are no corners here, so 0 is a dummy: a per-vertex source ignores it. For other
        // sources a corner number would mean nothing, and the points go without.
        c.normalOf.push_back(source.perVertex() ? source.Normal(0, v) : kNoNormal);
        c.texOf.push_back(source.perVertex() ? source.TexCoord(0, v) : kNoNormal);
    }
    return c;
}

// The indices it hands out are positions in the document's arrays, so entries may be appended but
// not removed or reordered afterwards.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(GltfDocument* doc) : doc_(doc) {}

    // A view over new bytes at the buffer's end, 4-byte aligned; its index.
    std::size_t View(const void* data, std::size_t bytes, int target) {
        const std::size_t offset = doc_->bin.size();
        const auto* p = static_cast<const uint8_t*>(data);
        doc_->bin.insert(doc_->bin.end(), p, p + bytes);
        // Pads to a multiple of 4 so that the next view starts aligned: 14 bytes would become 16.
        // byteLength keeps the unpadded size, and floats and 32-bit indices need no padding.
        doc_->bin.resize((doc_->bin.size() + 3) / 4 * 4, 0);
        Json view = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes}};
        if (target != 0) view["target"] = target;
        doc_->json["bufferViews"].push_back(std::move(view));
        return doc_->json["bufferViews"].size() - 1;
    }

    // An accessor of float components over a new view; its index.
    std::size_t Floats(const std::vector<float>& values, int components, const char* type, bool bounds) {
        const std::size_t count = values.size() / static_cast<std::size_t>(components);
        // The view is added while this object is being built, before the accessor that refers to
        // it is appended.
        Json a = {{"bufferView", View(values.data(), values.size() * sizeof(float), kArrayBuffer)},
                  {"componentType", kFloatType},
                  {"count", count},
                  {"type", type}};
        // Only POSITION asks for bounds, and BuildPrimitive has refused non-finite coordinates by
        // then, so no NaN reaches the comparisons.
        if (bounds) {
            Json lo = Json::array(), hi = Json::array();
            for (int k = 0; k < components; ++k) {
                float l = INFINITY, h = -INFINITY;
                for (std::size_t i = 0; i < count; ++i) {
                    l = std::min(l, values[static_cast<std::size_t>(components) * i + k]);
                    h = std::max(h, values[static_cast<std::size_t>(components) * i + k]);
                }
                // Widening a float to double is exact, so the bounds equal the stored components
                // instead of a rounded form of them.
                lo.push_back(static_cast<double>(l));
                hi.push_back(static_cast<double>(h));
            }
            a["min"] = std::move(lo);
            a["max"] = std::move(hi);
        }
        doc_->json["accessors"].push_back(std::move(a));
        return doc_->json["accessors"].size() - 1;
    }

    std::size_t Indices(const std::vector<uint32_t>& indices) {
        // Indices are 32-bit whatever the vertex count, which also keeps the buffer's length a
        // multiple of 4.
        Json a = {{"bufferView", View(indices.data(), indices.size() * 4, kElementArrayBuffer)},
                  {"componentType", kUintType},
                  {"count", indices.size()},
                  {"type", "SCALAR"}};
        doc_->json["accessors"].push_back(std::move(a));
        return doc_->json["accessors"].size() - 1;
    }

  private:
    GltfDocument* doc_;
};

// A normal of unit length: as stored when it is one to within float rounding, else scaled
// in double; false for a zero or non-finite one, which no unit normal stands for.
bool UnitNormal(const float* n, float out[3]) {
    // In double the squares of finite floats neither overflow nor vanish, so very long and very
    // short normals still get a usable length.
    const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
    // Written as a negation so that a NaN length fails as well as zero.
    if (!(length > 0) || !std::isfinite(length)) return false;
    // Dividing a normal that is already unit could change its last bits, so it is copied: (0, 0,
    // 2) becomes (0, 0, 1), while a length of 1.0000005 is left alone.
    const bool unit = std::abs(length - 1) <= 1e-6;
    for (int k = 0; k < 3; ++k) out[k] = unit ? n[k] : static_cast<float>(n[k] / length);
    return true;
}

// A built primitive waiting for its material. material indexes the file's materials, with -1 for
// none; texCoords tells AddMaterials whether TEXCOORD_0 was really written.
struct PrimitiveOut {
    Json json;
    int32_t material = -1;
    bool texCoords = false;
};

// One primitive's attributes and indices; *notCarried gains what it left out.
bool BuildPrimitive(const MeshObject& o, const CornerSource& source, const Corners& c, bool points,
                    DocumentBuilder* b, PrimitiveOut* out, std::set<std::string>* notCarried,
                    std::string* error) {
    const std::size_t n = c.vertexOf.size();
    std::vector<float> positions(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = &o.positions[3 * std::size_t{c.vertexOf[i]}];
        for (int k = 0; k < 3; ++k) {
            // Refused outright, unlike normals and texture coordinates, which are dropped with a
            // note: a primitive here cannot do without its positions. The message counts vertices
            // from 1.
            if (!std::isfinite(p[k])) {
                *error = o.name + ": vertex " + std::to_string(c.vertexOf[i] + 1) +
                         " has a coordinate that is not finite, which glTF cannot hold";
                return false;
            }
            positions[3 * i + k] = p[k];
        }
    }
    Json attributes = {{"POSITION", b->Floats(positions, 3, "VEC3", true)}};
    // All or nothing, because every attribute of a glTF primitive must have the same number of
    // elements. Having some but not all is reported; having none is not.
    bool normals =
        n > 0 && std::all_of(c.normalOf.begin(), c.normalOf.end(), [](uint32_t k) { return k != kNoNormal; });
    if (!normals &&
        std::any_of(c.normalOf.begin(), c.normalOf.end(), [](uint32_t k) { return k != kNoNormal; }))
        notCarried->insert("the normals of faces where some corners have none");
    if (normals) {
        std::vector<float> values(3 * n);
        // Stops at the first normal that cannot be made unit. The values reach the buffer only
        // after the whole loop succeeds, so a dropped attribute leaves no bytes behind.
        for (std::size_t i = 0; i < n && normals; ++i)
            normals = UnitNormal(source.NormalValue(c.normalOf[i]), &values[3 * i]);
        if (normals)
            attributes["NORMAL"] = b->Floats(values, 3, "VEC3", false);
        else
            notCarried->insert("the normals of faces where one is zero or not finite");
    }
    bool texCoords =
        n > 0 && std::all_of(c.texOf.begin(), c.texOf.end(), [](uint32_t k) { return k != kNoNormal; });
    if (!texCoords && std::any_of(c.texOf.begin(), c.texOf.end(), [](uint32_t k) { return k != kNoNormal; }))
        notCarried->insert("the texture coordinates of faces where some corners have none");
    if (texCoords) {
        std::vector<float> values(2 * n);
        for (std::size_t i = 0; i < n && texCoords; ++i) {
            const float* t = &o.surface.texCoords[2 * std::size_t{c.texOf[i]}];
            // A non-finite pair ends the loop and discards the array, including what is stored
            // just below.
            texCoords = std::isfinite(t[0]) && std::isfinite(t[1]);
            values[2 * i] = t[0];
            // A v of 0.25 measured from the bottom becomes 0.75 measured from the top.
            values[2 * i + 1] = 1.0f - t[1];
        }
        if (texCoords)
            attributes["TEXCOORD_0"] = b->Floats(values, 2, "VEC2", false);
        else
            notCarried->insert("texture coordinates that are not finite");
    }
    if (!o.surface.colours.empty()) {
        // Judged over this primitive's vertices only, so one object can have VEC3 colours in one
        // primitive and VEC4 in another.
        bool opaque = true;
        for (std::size_t i = 0; i < n; ++i)
            opaque = opaque && o.surface.colours[4 * std::size_t{c.vertexOf[i]} + 3] == 1.0f;
        const int width = opaque ? 3 : 4;
        std::vector<float> values(static_cast<std::size_t>(width) * n);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < width; ++k) {
                // Clamping does not remove NaN, so non-finite components become 0 first; 1.7
                // becomes 1.
                const float v =
                    o.surface.colours[4 * std::size_t{c.vertexOf[i]} + static_cast<std::size_t>(k)];
                values[static_cast<std::size_t>(width) * i + static_cast<std::size_t>(k)] =
                    std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
            }
        attributes["COLOR_0"] = b->Floats(values, width, opaque ? "VEC3" : "VEC4", false);
    }
    // Mode 0 is points and 4 is triangles. Points are drawn in vertex order and get no indices.
    out->json = {{"attributes", std::move(attributes)}, {"mode", points ? 0 : 4}};
    if (!points) out->json["indices"] = b->Indices(c.indices);
    out->texCoords = texCoords;
    return true;
}

// A texture's URI from outFolder; empty (with the reason in *why) where none names it.
std::string TextureUri(const std::string& texture, const std::string& outFolder, std::string* why) {
    namespace fs = std::filesystem;
    const std::string ext = LowerExtension(texture);
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") {
        *why = "glTF takes PNG and JPEG images";
        return "";
    }
    std::error_code failed;
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    if (!fs::is_regular_file(fs::u8path(texture), failed)) {
        *why = "no such file";
        return "";
    }
    const std::string name = fs::u8path(texture).filename().u8string();
    const std::string path = RelocationPrefix(FolderOf(texture), outFolder) + name;
    // Resolves the relative path again from the output folder and checks that it reaches the same
    // file, so a URI that leads elsewhere is not written. A failed comparison counts as different.
    if (!fs::equivalent(fs::u8path(ResolveIn(outFolder, path)), fs::u8path(texture), failed)) {
        *why = "it cannot be named from the output's folder";
        return "";
    }
    return gltf::PathToUri(path);
}

// The materials the primitives use, in the order of first use, into the document.
void AddMaterials(const MeshFile& file, const std::string& outFolder, std::vector<PrimitiveOut*>& primitives,
                  Json* json, std::set<std::string>* notCarried) {
    std::map<int32_t, std::size_t> index;
    std::map<int32_t, bool> allTexCoords;
    // A full pass before anything is written: one primitive without coordinates rules out the
    // texture for its material, even if it comes after others that have them.
    for (const PrimitiveOut* p : primitives)
        if (p->material >= 0) allTexCoords.try_emplace(p->material, true).first->second &= p->texCoords;
    for (PrimitiveOut* p : primitives) {
        // A primitive without a valid material gets no reference, which in glTF means the default
        // material.
        if (p->material < 0 || static_cast<std::size_t>(p->material) >= file.materials.size()) continue;
        // The size is read before the insertion, so it is the new material's position: file
        // materials 5, 2, 5 become 0, 1, 0. This holds because each one added here is appended to
        // "materials" below.
        auto [it, added] = index.try_emplace(p->material, index.size());
        p->json["material"] = it->second;
        if (!added) continue;
        const SurfaceMaterial& m = file.materials[static_cast<std::size_t>(p->material)];
        // Both factors are spelled out because glTF's default for metallicFactor is 1, which would
        // render plain colours as metal.
        Json pbr = {{"baseColorFactor", Json::array()}, {"metallicFactor", 0.0}, {"roughnessFactor", 1.0}};
        for (float c : m.baseColour)
            pbr["baseColorFactor"].push_back(static_cast<double>(std::clamp(c, 0.0f, 1.0f)));
        if (!m.texture.empty()) {
            std::string why;
            const std::string uri = allTexCoords[p->material] ? TextureUri(m.texture, outFolder, &why) : "";
            if (!allTexCoords[p->material]) why = "faces that use it have no texture coordinates";
            if (!uri.empty()) {
                (*json)["images"].push_back({{"uri", uri}});
                (*json)["textures"].push_back({{"source", (*json)["images"].size() - 1}});
                // "images" and "textures" come into being with the first texture, so a document
                // without any has no empty arrays.
                pbr["baseColorTexture"] = {{"index", (*json)["textures"].size() - 1}};
            } else {
                notCarried->insert("texture '" + m.texture + "' of material '" + m.name + "' (" + why + ")");
            }
        }
        Json material = {{"name", m.name}, {"pbrMetallicRoughness", std::move(pbr)}};
        // In glTF's default opaque mode the alpha would be ignored.
        if (m.baseColour[3] < 1) material["alphaMode"] = "BLEND";
        (*json)["materials"].push_back(std::move(material));
    }
}

}  // namespace

bool GltfFromMesh(const MeshFile& file, const std::string& outFolder, GltfDocument* doc, std::string* error) {
    *doc = {};
    doc->json = {{"asset", {{"version", "2.0"}, {"generator", "deformhost"}}},
                 {"scene", 0},
                 {"scenes", Json::array({Json::object()})},
                 {"nodes", Json::array()},
                 {"meshes", Json::array()},
                 {"accessors", Json::array()},
                 {"bufferViews", Json::array()}};
    DocumentBuilder builder(doc);
    std::set<std::string> notCarried;
    std::vector<PrimitiveOut> built;
    struct Made {
        std::size_t mesh, primitive;
    };
    // made[i] tells where built[i] belongs, so the two must grow together.
    std::vector<Made> made;
    built.reserve(64);
    std::vector<std::pair<std::size_t, std::size_t>> meshOf;  // (object, part) per mesh
    for (std::size_t oi = 0; oi < file.objects.size(); ++oi) {
        const MeshObject& o = file.objects[oi];
        const CornerSource source(o);
        std::vector<MeshSurface::Run> runs = o.surface.runs;
        // An object without runs is treated as one run over all its triangles, in part 0 and
        // without a material.
        if (runs.empty()) runs.push_back({0, o.triangles.size() / 3, 0, -1});
        // Parts in the order they first appear, each with its materials in that order.
        std::vector<uint32_t> parts;
        std::map<std::pair<uint32_t, int32_t>, std::vector<std::pair<std::size_t, std::size_t>>> ranges;
        std::map<uint32_t, std::vector<int32_t>> materialsOf;
        for (const MeshSurface::Run& r : runs) {
            // Skipped so that no primitive without triangles, or mesh without primitives, comes of
            // it.
            if (r.triangles == 0) continue;
            if (std::find(parts.begin(), parts.end(), r.part) == parts.end()) parts.push_back(r.part);
            auto& list = ranges[{r.part, r.material}];
            // An empty list means a first meeting of this part and material. Runs with materials
            // 1, 2, 1 in one part give two primitives, the first gathered from two ranges.
            if (list.empty()) materialsOf[r.part].push_back(r.material);
            list.emplace_back(r.firstTriangle, r.triangles);
        }
        const bool points = o.triangles.empty();
        if (points) parts.push_back(0), materialsOf[0].push_back(-1);
        for (uint32_t part : parts) {
            Json mesh = {{"primitives", Json::array()}};
            std::string name = part < o.surface.partNames.size() ? o.surface.partNames[part] : "";
            // The object's name stands in for a missing part name only where there are several
            // objects to tell apart.
            if (name.empty() && file.objects.size() > 1) name = o.name;
            if (!name.empty()) mesh["name"] = name;
            // The index this mesh will have once appended at the end of the loop; nothing else may
            // add to "meshes" in between.
            const std::size_t meshIndex = doc->json["meshes"].size();
            for (int32_t material : materialsOf[part]) {
                const Corners c =
                    points ? AllVertices(o, source) : GatherCorners(o, source, ranges[{part, material}]);
                PrimitiveOut p;
                // Earlier primitives have already been added when this fails, so after false the
                // document is incomplete and not to be used.
                if (!BuildPrimitive(o, source, c, points, &builder, &p, &notCarried, error)) return false;
                p.material = material;
                made.push_back({meshIndex, mesh["primitives"].size()});
                // Holds the primitive's place, so that the index just recorded is right.
                mesh["primitives"].push_back(Json::object());
                built.push_back(std::move(p));
                doc->primitives.push_back({meshIndex, made.back().primitive, oi, c.vertexOf});
            }
            Json node = {{"mesh", meshIndex}};
            if (!name.empty()) node["name"] = name;
            // The node's index is taken before the node is appended. Each mesh gets one node
            // without a transform, so it stands in its own coordinates.
            doc->json["scenes"][0]["nodes"].push_back(doc->json["nodes"].size());
            doc->json["nodes"].push_back(std::move(node));
            doc->json["meshes"].push_back(std::move(mesh));
        }
    }
    std::vector<PrimitiveOut*> all;
    // Pointers into built are taken only now that it has stopped growing; an earlier one could be
    // left dangling by a reallocation.
    for (PrimitiveOut& p : built) all.push_back(&p);
    AddMaterials(file, outFolder, all, &doc->json, &notCarried);
    // Must follow AddMaterials, which writes the material index into built[i].json; moving the
    // JSON out earlier would lose it.
    for (std::size_t i = 0; i < built.size(); ++i)
        doc->json["meshes"][made[i].mesh]["primitives"][made[i].primitive] = std::move(built[i].json);
    if (doc->bin.size() > 0xffffffffu - 4096) {
        *error = "the converted buffer would exceed the 4 GiB glTF allows";
        return false;
    }
    doc->json["buffers"] = Json::array({{{"byteLength", doc->bin.size()}}});
    doc->notCarried = file.notCarried;
    // The file's own notes come first, then the conversion's, which the set has sorted and reduced
    // to one of each phrase.
    doc->notCarried.insert(doc->notCarried.end(), notCarried.begin(), notCarried.end());
    return true;
}

bool WriteGltfDocument(const GltfDocument& doc, const std::string& path, bool binary,
                       const std::vector<std::string>& spare, OutputSet* outputs, std::string* error) {
    namespace fs = std::filesystem;
    // A copy, so that the uri added below does not enter doc, which can then be written again in
    // either form.
    Json json = doc.json;
    if (!binary) {
        const std::string folder = FolderOf(path), stem = fs::u8path(path).stem().u8string();
        std::string name;
        // Tries STEM.bin, STEM_1.bin and so on. Only a name that is the same file as one in spare
        // is passed over; a name that does not exist yet fails the comparison and is free.
        for (int k = 0;; ++k) {
            name = stem + (k == 0 ? "" : "_" + std::to_string(k)) + ".bin";
            std::error_code failed;
            bool taken = false;
            for (const std::string& s : spare)
                taken = taken || fs::equivalent(fs::u8path(ResolveIn(folder, name)), fs::u8path(s), failed);
            if (!taken) break;
        }
        json["buffers"][0]["uri"] = gltf::PathToUri(name);
        std::FILE* bin = outputs->Create(ResolveIn(folder, name), error);
        if (bin == nullptr) return false;
        if (!WriteBytes(bin, doc.bin.data(), doc.bin.size()))
            return *error = CannotWrite(ResolveIn(folder, name)), false;
        std::FILE* f = outputs->Create(path, error);
        if (f == nullptr) return false;
        const std::string text = json.dump(2) + "\n";
        if (!WriteBytes(f, text.data(), text.size())) return *error = CannotWrite(path), false;
        return true;
    }
    std::string text = json.dump();
    // GLB chunks must be a multiple of 4 long, and trailing spaces are valid JSON: 13 bytes gain 3
    // spaces, 16 gain none. The BIN chunk needs no padding since bin is already aligned.
    text.append((4 - text.size() % 4) % 4, ' ');
    // A 12-byte file header and 8 bytes before each chunk: 100 bytes of text and 200 of buffer
    // make 328. Checked before the file is created, and it also ensures that the 32-bit casts
    // below fit.
    const uint64_t total = 12 + 8 + text.size() + 8 + doc.bin.size();
    if (total > 0xffffffffu) return *error = "cannot write '" + path + "': the GLB would exceed 4 GiB", false;
    std::FILE* f = outputs->Create(path, error);
    if (f == nullptr) return false;
    unsigned char header[12], jsonHeader[8], binHeader[8];
    gltf::GlbHeader(static_cast<uint32_t>(total), header);
    gltf::GlbChunkHeader(static_cast<uint32_t>(text.size()), gltf::kChunkJson, jsonHeader);
    gltf::GlbChunkHeader(static_cast<uint32_t>(doc.bin.size()), gltf::kChunkBin, binHeader);
    if (!WriteBytes(f, header, 12) || !WriteBytes(f, jsonHeader, 8) ||
        !WriteBytes(f, text.data(), text.size()) || !WriteBytes(f, binHeader, 8) ||
        !WriteBytes(f, doc.bin.data(), doc.bin.size()))
        return *error = CannotWrite(path), false;
    return true;
}

}  // namespace deformhost
