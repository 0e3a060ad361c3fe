// A deformation's frames as morph targets and one animation, added to the file as read:
// the base stays as it was, so that weights of 0 show the input and frame k's target
// alone at weight 1 shows that frame's deformation.
#include "formats/gltf/gltf_animation.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_from_mesh.h"
#include "formats/gltf/gltf_model.h"
#include "platform/output_set.h"
#include "platform/paths.h"

namespace deformhost {

namespace gltf {

// Gives width floats per element, from whichever place holds the accessor's current values: the
// positions, the object's normals, an attribute's results, or the stored bytes. AddFrame subtracts
// the base's values from the frame's, so both must come out in the same element order.
std::vector<float> GltfFile::VertexValues(uint32_t accessor, int width) const {
    const auto p = positionOf.find(accessor);
    if (p != positionOf.end()) return PositionValues(positions[p->second]);
    const std::size_t count = static_cast<std::size_t>(accessors[accessor].count),
                      w = static_cast<std::size_t>(width);
    // Zeros remain for elements no slot writes. They also remain when StoredFloats refuses below,
    // because it resizes its output only after its checks have passed.
    std::vector<float> values(w * count, 0.0f);
    const auto a = attributeOf.find(accessor);
    if (a == attributeOf.end()) {
        StoredFloats(accessor, &values);
        return values;
    }
    const Attribute& at = attributes[a->second];
    if (at.role == Role::Normal) {
        // firstNormal counts normals, not floats, hence the factor 3. This branch ignores width,
        // so the caller has to pass 3 for a normal accessor.
        const float* n = objects[positions[at.position].object].normals.data() + 3 * at.firstNormal;
        std::copy(n, n + 3 * count, values.begin());
        return values;
    }
    // k counts within store s, while e is the element's place in the accessor. Without results the
    // value is still the one in the file's bytes.
    ForEachSlot(at, [&](std::size_t s, uint64_t k, uint32_t e) {
        if (at.results.empty())
            Load(at.stores[s].run, k, &values[w * e], width);
        else
            std::memcpy(&values[w * e], &at.results[s][w * k], sizeof(float) * w);
    });
    return values;
}

// Copies an accessor out tightly packed. Returns false, with out untouched, for anything but
// unsparse floats in a view that lies inside its buffer; Check relies on that answer before Amend
// widens animation outputs.
bool GltfFile::StoredFloats(uint32_t index, std::vector<float>* out) const {
    const Accessor& a = accessors[index];
    if (a.componentType != kFloat || a.sparse || a.view < 0 || a.components <= 0) return false;
    const View& v = views[static_cast<std::size_t>(a.view)];
    // A stride of 0 means packed elements, so a VEC3 then advances by 12 bytes.
    const uint64_t width = 4 * static_cast<uint64_t>(a.components), stride = v.stride != 0 ? v.stride : width;
    // The last element needs only its own width, not a full stride: three VEC3 at stride 16 need 2
    // * 16 + 12 = 44 bytes, not 48. A count of 0 skips the test, as it has no last element.
    if (a.count > 0 && (a.offset + (a.count - 1) * stride + width > v.length ||
                        v.offset + v.length > buffers[v.buffer].bytes.size()))
        return false;
    out->resize(static_cast<std::size_t>(a.count * static_cast<uint64_t>(a.components)));
    for (uint64_t k = 0; k < a.count; ++k)
        std::memcpy(out->data() + k * static_cast<uint64_t>(a.components),
                    Bytes(v.buffer, v.offset + a.offset + k * stride), static_cast<std::size_t>(width));
    return true;
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// The float d nearest to b - a for which a + d gives b back in float, of the three floats
// around the rounded difference; the rounded difference where none does. Non-finite: 0.
float Difference(float a, float b) {
    // A target must not carry NaN or infinity into the file, so such a vertex component simply
    // does not move.
    if (!std::isfinite(a) || !std::isfinite(b)) return 0.0f;
    const float d = b - a;
    // Two finite values can still differ by more than a float holds: from -3e38 to 3e38 the
    // difference is infinite and becomes 0.
    if (a + d == b || !std::isfinite(d)) return std::isfinite(d) ? d : 0.0f;
    // Rounding can make a + d miss b by a little, and a neighbour of d may hit it. With a = 1 and
    // b = 2^-30, d rounds to -1 and the neighbours give 2^-24 and -2^-23, so none fits and -1 is
    // kept.
    for (float next : {std::nextafter(d, INFINITY), std::nextafter(d, -INFINITY)})
        if (a + next == b) return next;
    return d;
}

// What one vertex accessor gains per frame: the differences of POSITION, NORMAL (3 floats
// each) or TANGENT (its xyz) from the base.
struct Source {
    // Primitives that share an accessor share one source, and so one target accessor per frame.
    uint32_t accessor = 0;
    // 4 for TANGENT, whose w is stepped over and never differenced, as glTF tangent targets are
    // VEC3.
    int width = 3;  // of the accessor's elements
    bool position = false;
    // Read in Check, before any frame is added. Its size divided by width is the vertex count that
    // AddValues and Amend use.
    std::vector<float> base;
};

// Where a frame's target of one source lies in the frames' bytes.
struct Placed {
    // Counted from the start of Animation::bytes; Amend adds what precedes those bytes in the
    // final buffer.
    std::size_t offset = 0;
    // Bounds of the differences, not of the positions. With no vertices they stay at the
    // infinities AddValues starts from.
    float lo[3], hi[3];
};

// The floats of one of a converted document's accessors.
std::vector<float> DocumentFloats(const GltfDocument& d, uint32_t index) {
    const Json& a = d.json.at("accessors").at(index);
    const Json& v = d.json.at("bufferViews").at(a.at("bufferView").get<std::size_t>());
    const std::string& type = a.at("type").get_ref<const std::string&>();
    // A type other than the three named is read as four floats per element.
    const std::size_t n = type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : 4;
    const std::size_t count = a.at("count").get<std::size_t>(), stride = v.value("byteStride", 4 * n);
    // Both offsets may be absent and then count as 0. A packed VEC3 accessor at offset 24 in a
    // view at 96 has its element 2 at 96 + 24 + 2 * 12 = 144.
    const std::size_t at = v.value("byteOffset", std::size_t{0}) + a.value("byteOffset", std::size_t{0});
    std::vector<float> out(n * count);
    for (std::size_t k = 0; k < count; ++k) std::memcpy(&out[n * k], d.bin.data() + at + k * stride, 4 * n);
    return out;
}

// Holds the state between Start, which fills it and runs Check, the AddFrame calls and the final
// Write. Amend reads placed[k] for every k below frames, so AddFrame must have succeeded that many
// times before Write.
class Animation : public GltfAnimation {
  public:
    // Borrowed from Start's caller, so it has to outlive this object; Write goes through it.
    GltfFile* file = nullptr;  // a glTF input, as read
    GltfDocument converted;    // else the document made of the input as read
    // Points into file or into converted and shows the JSON before the frames. Amend edits a
    // parsed copy and looks here for the original target counts and weights.
    const Json* root = nullptr;
    std::string outFolder;
    std::vector<std::string> spareFiles;  // a converted input's: what it reads
    std::vector<bool> deformed;           // per mesh: it gains the frames' targets
    // The count promised to Start, not the number of frames added so far.
    std::size_t frames = 0;
    double fps = 24;
    std::vector<Source> sources;
    std::map<uint32_t, std::size_t> sourceOf;  // accessor -> sources index
    std::vector<std::vector<Placed>> placed;   // per frame, per source
    std::string bytes;                         // every target's floats, frame after frame

    bool AddFrame(const MeshFile& frame, std::string* error) override {
        if (file != nullptr) {
            // The cast is unchecked: when the base was a glTF file, each frame must be one too,
            // with the same accessor numbering.
            const auto& read = static_cast<const GltfFile&>(frame);
            AddValues([&](const Source& s) { return read.VertexValues(s.accessor, s.width); });
            return true;
        }
        // The frame is converted just as the base was, and values are looked up by the base's
        // accessor numbers, so both conversions must lay out their accessors alike.
        GltfDocument d;
        if (!GltfFromMesh(frame, outFolder, &d, error)) return false;
        AddValues([&](const Source& s) { return DocumentFloats(d, s.accessor); });
        return true;
    }

    // The frame's differences from the base, each source's values given by valuesOf.
    void AddValues(const std::function<std::vector<float>(const Source&)>& valuesOf) {
        // One row per frame, filled in the order of sources, so that placed[k][s] belongs to
        // sources[s].
        placed.emplace_back();
        for (const Source& s : sources) {
            const std::vector<float> now = valuesOf(s);
            // The base decides the count, and the frame has to supply at least as many values. A
            // TANGENT base of 40 floats is 10 vertices, which gives 30 differences or 120 bytes.
            const std::size_t count = s.base.size() / static_cast<std::size_t>(s.width);
            std::vector<float> d(3 * count);
            Placed p;
            p.offset = bytes.size();
            for (int c = 0; c < 3; ++c) p.lo[c] = INFINITY, p.hi[c] = -INFINITY;
            for (std::size_t e = 0; e < count; ++e)
                for (std::size_t c = 0; c < 3; ++c) {
                    // Steps by the source's width but takes three components, which is how a
                    // tangent's w drops out.
                    const std::size_t at = e * static_cast<std::size_t>(s.width) + c;
                    const float v = d[3 * e + c] = Difference(s.base[at], now[at]);
                    p.lo[c] = std::min(p.lo[c], v), p.hi[c] = std::max(p.hi[c], v);
                }
            bytes.append(reinterpret_cast<const char*>(d.data()), sizeof(float) * d.size());
            placed.back().push_back(p);
        }
    }

    bool Write(const std::string& path, const std::string& input, OutputSet* outputs,
               std::string* error) override;
    // Refuses what the file cannot carry; notes the sources and their base values.
    void Check();

    // Adds the frames to the document's JSON text; their bytes go to binTail (a GLB),
    // the converted document's buffer or a buffer of their own.
    bool Amend(const std::string& path, OutputSet* outputs, std::string* json, std::string* error);
    bool AddBuffer(const std::string& path, OutputSet* outputs, const std::string& all, OrderedJson* buffers,
                   std::string* error) const;
    // The largest size_t, which no index into an array of meshes reaches, so it can share a set
    // with real target counts in Check.
    static constexpr std::size_t kNoMesh = ~std::size_t{0};
    std::size_t WeightsMesh(const Json& channel) const;
    // An index beyond the meshes counts as not deformed, so callers may pass a node's mesh number
    // unchecked.
    bool Deformed(std::size_t mesh) const { return mesh < deformed.size() && deformed[mesh]; }
};

// The targets a mesh's first primitive has.
std::size_t TargetCount(const Json& mesh) {
    // Looking at the first primitive is enough for a deformed mesh, because Check refuses one
    // whose primitives differ in their number of targets.
    const Json& primitives = ArrayMember(mesh, "primitives", "mesh");
    if (primitives.empty()) return 0;
    return ArrayMember(primitives[0], "targets", "primitive").size();
}

// The weights a mesh shows at rest: its own or zeros, one per target.
std::vector<double> RestWeights(const Json& mesh, std::size_t targets) {
    // Surplus weights are dropped, missing or non-numeric ones count as 0: for 3 targets, [0.5]
    // becomes [0.5, 0, 0]. Amend also passes a node here when the node has weights of its own.
    std::vector<double> w(targets, 0.0);
    const Json& given = ArrayMember(mesh, "weights", "mesh");
    for (std::size_t i = 0; i < targets && i < given.size(); ++i)
        if (given[i].is_number()) w[i] = given[i].get<double>();
    return w;
}

}  // namespace

// A converted input is amended as text, parsed back and written as a document. A glTF input is
// written by its own Write, which gets the frames through the amendJson hook. Either way a JSON
// exception becomes the error text.
bool Animation::Write(const std::string& path, const std::string& input, OutputSet* outputs,
                      std::string* error) {
    if (file == nullptr) {
        std::string json = converted.json.dump();
        try {
            if (!Amend(path, outputs, &json, error)) return false;
        } catch (const Json::exception& x) {
            return *error = std::string("cannot add the frames to the JSON: ") + x.what(), false;
        }
        // Replaced only once Amend has succeeded; until then root, which points at this JSON,
        // still shows the document without frames.
        converted.json = Json::parse(json);
        std::vector<std::string> spare = spareFiles;
        if (!input.empty()) spare.push_back(input);
        return WriteGltfDocument(converted, path, LowerExtension(path) == ".glb", spare, outputs, error);
    }
    GltfFile* base = file;
    // The hook refers to this call's parameters, so it must not outlive the call.
    base->amendJson = [&](std::string* json, std::string* e) {
        try {
            return Amend(path, outputs, json, e);
        } catch (const Json::exception& x) {
            return *e = std::string("cannot add the frames to the JSON: ") + x.what(), false;
        }
    };
    const bool ok = base->Write(path, outputs, error);
    // Cleared on failure as well as success: a later write of the base would otherwise call a hook
    // with dangling references or append the frames' bytes again.
    base->amendJson = nullptr;
    base->binTail.clear();
    return ok;
}

// Works in an order that matters: target accessors first, then meshes, nodes and existing
// animations, then the new animation, and the bytes last, when their total length is known.
bool Animation::Amend(const std::string& path, OutputSet* outputs, std::string* json, std::string* error) {
    OrderedJson doc = OrderedJson::parse(*json);
    // Every member is there before any is held: a new one moves the others.
    for (const char* key : {"buffers", "bufferViews", "accessors", "meshes", "nodes", "animations"})
        if (!doc.contains(key) || !doc[key].is_array()) doc[key] = OrderedJson::array();
    OrderedJson& buffers = doc["buffers"];
    // The frames follow the binary chunk's bytes in a GLB and the converted document's
    // buffer, else fill a buffer of their own.
    const bool glb = file == nullptr || file->format == MeshFormat::Glb;
    // For a separate buffer this is the index it will get when AddBuffer appends it at the end, so
    // nothing else may add a buffer in between.
    const std::size_t buffer = glb ? 0 : buffers.size();
    // Offsets in bytes are relative to this point. With 1000 bytes already in the buffer, a target
    // at 240 gets byteOffset 1240.
    const std::size_t start = file == nullptr ? converted.bin.size()
                              : glb ? file->glb.chunks[static_cast<std::size_t>(file->glb.bin)].length
                                    : 0;
    std::string& all = bytes;  // the animations' bytes follow the targets'; written once
    OrderedJson& views = doc["bufferViews"];
    OrderedJson& accessors = doc["accessors"];
    auto view = [&](std::size_t offset, std::size_t length) {
        views.push_back({{"buffer", buffer}, {"byteOffset", start + offset}, {"byteLength", length}});
        return views.size() - 1;
    };
    // Appends the values as a scalar accessor and returns its index. Appending leaves the offsets
    // recorded in placed valid.
    auto floats = [&](const std::vector<float>& values) {
        const std::size_t offset = all.size();
        all.append(reinterpret_cast<const char*>(values.data()), sizeof(float) * values.size());
        accessors.push_back({{"bufferView", view(offset, 4 * values.size())},
                             {"componentType", kFloat},
                             {"count", values.size()},
                             {"type", "SCALAR"}});
        return accessors.size() - 1;
    };
    // One view and one accessor per frame and source.
    std::vector<std::vector<std::size_t>> accessorOf(frames);  // per frame, per source
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t s = 0; s < sources.size(); ++s) {
            // A VEC3 of floats takes 12 bytes, so the view length follows from the vertex count
            // alone.
            const Placed& p = placed[k][s];
            const std::size_t count = sources[s].base.size() / static_cast<std::size_t>(sources[s].width);
            OrderedJson a = {{"bufferView", view(p.offset, 12 * count)},
                             {"componentType", kFloat},
                             {"count", count},
                             {"type", "VEC3"}};
            // glTF requires bounds on POSITION accessors. An empty one has only infinities, which
            // JSON cannot express, so it gets none.
            if (sources[s].position && count > 0) {
                a["min"] = {p.lo[0], p.lo[1], p.lo[2]};
                a["max"] = {p.hi[0], p.hi[1], p.hi[2]};
            }
            // The size before the append is the new accessor's index.
            accessorOf[k].push_back(accessors.size());
            accessors.push_back(a);
        }
    // Every primitive of a deformed mesh gains the frames' targets after its own; the mesh
    // rests at its own weights, then zeros.
    OrderedJson& meshes = doc["meshes"];
    // Target counts before the frames are added; frame k becomes target had[m] + k of mesh m.
    std::vector<std::size_t> had(meshes.size(), 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (!Deformed(m)) continue;
        had[m] = TargetCount(root->at("meshes").at(m));
        for (OrderedJson& primitive : meshes[m]["primitives"]) {
            // Creates the member if it is missing. In an ordered object that can move the other
            // members, so the reference to attributes is taken only afterwards.
            OrderedJson& targets = primitive["targets"];
            if (!targets.is_array()) targets = OrderedJson::array();
            const OrderedJson& attributes = primitive["attributes"];
            for (std::size_t k = 0; k < frames; ++k) {
                OrderedJson target = OrderedJson::object();
                // The lookup in sourceOf cannot miss, because Check registered these same three
                // semantics for every primitive of a deformed mesh.
                for (const char* semantic : {"POSITION", "NORMAL", "TANGENT"})
                    if (attributes.contains(semantic))
                        target[semantic] = accessorOf[k][sourceOf.at(attributes[semantic].get<uint32_t>())];
                targets.push_back(target);
            }
        }
        // With two targets resting at [0.3, 0.7] and three frames, the mesh ends up with [0.3,
        // 0.7, 0, 0, 0], so its resting shape does not change.
        std::vector<double> rest = RestWeights(root->at("meshes").at(m), had[m]);
        rest.resize(had[m] + frames, 0.0);
        meshes[m]["weights"] = rest;
        // Names are matched to targets by position, so existing names are continued; a mesh
        // without them gets none.
        if (meshes[m].contains("extras") && meshes[m]["extras"].is_object()) {
            OrderedJson& extras = meshes[m]["extras"];
            if (extras.contains("targetNames") && extras["targetNames"].is_array())
                for (std::size_t k = 0; k < frames; ++k)
                    extras["targetNames"].push_back("frame " + std::to_string(k));
        }
    }
    OrderedJson& nodes = doc["nodes"];
    std::vector<std::size_t> shown;  // the nodes that show a deformed mesh
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (!nodes[n].contains("mesh") || !Deformed(nodes[n]["mesh"].get<std::size_t>())) continue;
        shown.push_back(n);
        // A node's weights override its mesh's and must have one entry per target, so they grow by
        // the same zeros.
        if (nodes[n].contains("weights"))
            for (std::size_t k = 0; k < frames; ++k) nodes[n]["weights"].push_back(0.0);
    }
    // Animations that drive a deformed mesh's weights: each of the mesh's own runs of
    // weights in an output followed by zeros for the frames.
    OrderedJson& animations = doc["animations"];
    std::map<std::size_t, std::size_t> widened;  // output accessor -> its widened copy
    // The new animation is appended only after this loop, so i names the same animation here and
    // in root. If the input had none, the array is empty and root is not asked for it.
    for (std::size_t i = 0; i < animations.size(); ++i) {
        const Json& animation = root->at("animations").at(i);
        for (const Json& channel : animation.at("channels")) {
            const std::size_t sampler = channel.at("sampler").get<std::size_t>();
            const std::size_t mesh = WeightsMesh(channel);
            if (mesh == kNoMesh) continue;
            const std::size_t output = animation.at("samplers").at(sampler).at("output").get<std::size_t>();
            // The old accessor stays in place, since something else may still read it; the sampler
            // is pointed at the widened copy.
            if (!widened.count(output)) {
                std::vector<float> was, now;
                // Check has already made this same read succeed and refused a converted document
                // here, so file is set and was is filled.
                file->StoredFloats(static_cast<uint32_t>(output), &was);
                // With 2 targets and 3 frames, [a, b, c, d] becomes [a, b, 0, 0, 0, c, d, 0, 0,
                // 0]. Working by runs also suits cubic splines, whose in-tangents, values and
                // out-tangents are each a run of one number per target.
                for (std::size_t g = 0; g + had[mesh] <= was.size() && had[mesh] > 0; g += had[mesh]) {
                    now.insert(now.end(), was.begin() + static_cast<std::ptrdiff_t>(g),
                               was.begin() + static_cast<std::ptrdiff_t>(g + had[mesh]));
                    now.resize(now.size() + frames, 0.0f);
                }
                widened[output] = floats(now);
            }
            animations[i]["samplers"][sampler]["output"] = widened[output];
        }
    }
    // The frames' animation: frame k alone at time k / fps; a node's other weights at rest.
    std::vector<float> times(frames);
    // Divided in double and rounded once, by the same expression Check tested, so the stored times
    // increase strictly. At 24 fps frame 12 falls at 0.5.
    for (std::size_t k = 0; k < frames; ++k) times[k] = static_cast<float>(static_cast<double>(k) / fps);
    const std::size_t timesAccessor = floats(times);
    // glTF requires bounds on an animation's input. The times ascend, so the first and last are
    // the bounds; this needs at least one frame.
    accessors[timesAccessor]["min"] = OrderedJson::array({times.front()});
    accessors[timesAccessor]["max"] = OrderedJson::array({times.back()});
    OrderedJson animation = {{"name", "deformation frames"},
                             {"channels", OrderedJson::array()},
                             {"samplers", OrderedJson::array()}};
    // Each node gets its own channel and sampler, even where two nodes show one mesh, because
    // their resting weights may differ. The times are shared.
    for (std::size_t n : shown) {
        const std::size_t mesh = nodes[n]["mesh"].get<std::size_t>();
        // Read from root, as the weights in doc already carry the zeros for the frames.
        const Json& own = root->at("nodes").at(n);
        const std::vector<double> rest =
            RestWeights(own.contains("weights") ? own : root->at("meshes").at(mesh), had[mesh]);
        std::vector<float> weights;
        // Gives frames * (had + frames) values. One target resting at 0.5 and two frames give
        // [0.5, 1, 0] then [0.5, 0, 1]; linear interpolation blends neighbouring frames in
        // between.
        for (std::size_t k = 0; k < frames; ++k) {
            for (double w : rest) weights.push_back(static_cast<float>(w));
            for (std::size_t j = 0; j < frames; ++j) weights.push_back(j == k ? 1.0f : 0.0f);
        }
        animation["samplers"].push_back(
            {{"input", timesAccessor}, {"interpolation", "LINEAR"}, {"output", floats(weights)}});
        // The index is that of the sampler just appended, so the sampler has to go in first.
        animation["channels"].push_back(
            {{"sampler", animation["samplers"].size() - 1}, {"target", {{"node", n}, {"path", "weights"}}}});
    }
    animations.push_back(animation);
    // The bytes are complete only here, after the last call of floats, so the buffer's length is
    // set now and not earlier.
    if (file == nullptr) {
        converted.bin.insert(converted.bin.end(), all.begin(), all.end());
        // Swapping with an empty string gives the memory back, which clear would not guarantee,
        // before the document is written.
        std::string().swap(all);
        buffers[0]["byteLength"] = converted.bin.size();
    } else if (glb) {
        // Handed over without a copy; Write clears the tail once the file is written.
        file->binTail.swap(all);
        buffers[0]["byteLength"] = start + file->binTail.size();
    } else if (!AddBuffer(path, outputs, all, &buffers, error)) {
        return false;
    }
    *json = doc.dump(file != nullptr && !glb ? 2 : -1);
    return true;
}

// A .gltf's buffer of the frames: in the text when every buffer of the input is, else in
// a file beside the output.
bool Animation::AddBuffer(const std::string& path, OutputSet* outputs, const std::string& all,
                          OrderedJson* buffers, std::string* error) const {
    namespace fs = std::filesystem;
    // An input without buffers counts as embedded too, so its frames go into the text.
    bool embedded = true;
    for (const Buffer& b : file->buffers) embedded = embedded && b.source == Buffer::Source::Data;
    OrderedJson added = {{"byteLength", all.size()}};
    if (embedded) {
        std::string uri = "data:application/octet-stream;base64,";
        EncodeBase64(reinterpret_cast<const uint8_t*>(all.data()), all.size(), &uri);
        added["uri"] = uri;
    } else {
        // Named after the output: walk.gltf gets walk_frames.bin in the same folder.
        const std::string name = fs::u8path(path).stem().u8string() + "_frames.bin";
        const std::string beside = ResolveIn(FolderOf(path), name);
        std::vector<std::string> inputs = file->ReferencedFiles();
        inputs.push_back(file->input->path());
        // With an error code, equivalent answers false instead of throwing when a file does not
        // exist, which is the usual case for a new output. It compares the files themselves, so
        // another spelling of a path or a link is also caught.
        std::error_code ec;
        for (const std::string& in : inputs)
            if (fs::equivalent(fs::u8path(beside), fs::u8path(in), ec))
                return *error = "the frames' buffer '" + beside + "' would overwrite a file the input reads",
                       false;
        std::FILE* f = outputs->Create(beside, error);
        if (f == nullptr) return false;
        if (!WriteBytes(f, all.data(), all.size())) return *error = CannotWrite(beside), false;
        // Only the name, since a glTF URI is resolved against the folder of the .gltf.
        added["uri"] = PathToUri(name);
    }
    buffers->push_back(added);
    return true;
}

// The mesh whose weights an animation channel drives, if the frames deform it.
std::size_t Animation::WeightsMesh(const Json& channel) const {
    // A missing or unusable target, node or mesh gives kNoMesh, not a refusal: such a channel
    // needs no widening and is left as it is.
    const Json* target = Member(channel, "target");
    if (target == nullptr || !target->is_object() || target->value("path", std::string()) != "weights")
        return kNoMesh;
    const Json* node = Member(*target, "node");
    const Json& nodes = ArrayMember(*root, "nodes", "the glTF root");
    if (node == nullptr || !node->is_number_unsigned() || node->get<std::size_t>() >= nodes.size())
        return kNoMesh;
    const Json* mesh = Member(nodes[node->get<std::size_t>()], "mesh");
    if (mesh == nullptr || !mesh->is_number_unsigned() || !Deformed(mesh->get<std::size_t>())) return kNoMesh;
    return mesh->get<std::size_t>();
}

// What Start refuses, with the place and the reason.
void Animation::Check() {
    // Amend extends buffer 0 and takes the binary chunk's length as its starting point, so both
    // have to exist and be the same data.
    if (file != nullptr && file->format == MeshFormat::Glb &&
        (file->glb.bin < 0 || file->buffers.empty() || file->buffers[0].source != Buffer::Source::Bin))
        Refuse("the GLB has no binary chunk of its own buffer 0 to take the frames' data");
    const Json& meshes = ArrayMember(*root, "meshes", "the glTF root");
    std::vector<std::size_t> had(meshes.size(), 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (!Deformed(m)) continue;
        const Json& primitives = ArrayMember(meshes[m], "primitives", "mesh " + N(m));
        had[m] = TargetCount(meshes[m]);
        for (std::size_t p = 0; p < primitives.size(); ++p) {
            const std::string what = "mesh " + N(m) + " primitive " + N(p);
            const Json& attributes = ObjectMember(primitives[p], "attributes", what);
            if (!attributes.contains("POSITION"))
                Refuse(what +
                       " has no POSITION, so it cannot take the frames' targets its mesh's other "
                       "primitives take");
            // A mesh has one list of weights for all its primitives, so frame k must land on the
            // same target number in each.
            if (ArrayMember(primitives[p], "targets", what).size() != had[m])
                Refuse(what + " has another number of morph targets than the mesh's first primitive");
            for (const char* semantic : {"POSITION", "NORMAL", "TANGENT"}) {
                if (!attributes.contains(semantic)) continue;
                const uint32_t accessor = static_cast<uint32_t>(AsUint(attributes[semantic], what, semantic));
                // The first use of an accessor settles its width and whether it gets bounds; later
                // uses share that source.
                if (sourceOf.count(accessor)) continue;
                Source s;
                s.accessor = accessor;
                s.width = std::string(semantic) == "TANGENT" ? 4 : 3;
                s.position = std::string(semantic) == "POSITION";
                s.base = file != nullptr ? file->VertexValues(accessor, s.width)
                                         : DocumentFloats(converted, accessor);
                sourceOf[accessor] = sources.size();
                sources.push_back(std::move(s));
            }
        }
    }
    // Nodes play the weights, not meshes, so one node with a deformed mesh is enough.
    bool shown = false;
    for (const Json& node : ArrayMember(*root, "nodes", "the glTF root")) {
        const Json* mesh = node.is_object() ? Member(node, "mesh") : nullptr;
        shown =
            shown || (mesh != nullptr && mesh->is_number_unsigned() && Deformed(mesh->get<std::size_t>()));
    }
    if (!shown) Refuse("no node shows a deformed mesh, so the frames' animation would have nothing to play");
    // An output of an animation that drives a deformed mesh's weights is widened for that
    // mesh alone: it must be plain floats, and drive nothing else.
    const Json& animations = ArrayMember(*root, "animations", "the glTF root");
    for (std::size_t i = 0; i < animations.size(); ++i) {
        const Json& samplers = ArrayMember(animations[i], "samplers", "animation " + N(i));
        // kNoMesh stands for a channel that needs no widening. A sampler for a 2-target mesh and a
        // translation collects {2, kNoMesh} and is refused; one for two meshes of 2 targets each
        // collects {2} and passes.
        std::map<std::size_t, std::set<std::size_t>> uses;  // sampler -> the widths it is widened from
        for (const Json& channel : ArrayMember(animations[i], "channels", "animation " + N(i))) {
            const std::size_t sampler = RequiredUint(channel, "sampler", "animation " + N(i) + " channel");
            const std::size_t mesh = WeightsMesh(channel);
            uses[sampler].insert(mesh == kNoMesh ? kNoMesh : had[mesh]);
        }
        for (const auto& [sampler, widths] : uses) {
            const std::string what = "animation " + N(i) + " sampler " + N(sampler);
            if (widths.size() == 1 && widths.count(kNoMesh)) continue;
            if (widths.size() > 1)
                Refuse(what +
                       " drives the weights of a mesh the frames deform and of other targets; its "
                       "output cannot be widened for one without breaking the others");
            const std::size_t width = *widths.begin();
            const std::size_t output = RequiredUint(samplers.at(sampler), "output", what);
            std::vector<float> values;
            // The order matters: file is tested before it is used, and the index before
            // StoredFloats looks it up.
            if (file == nullptr || output >= file->accessors.size() ||
                !file->StoredFloats(static_cast<uint32_t>(output), &values))
                Refuse(what + ": its weights (accessor " + N(output) +
                       ") are not plain floats in a bufferView, so they cannot be widened for the frames' "
                       "targets");
            // Zero is tested first because the remainder would divide by it. With 2 targets, 6
            // weights are three runs, while 7 would leave half a run.
            if (width == 0 || values.size() % width != 0)
                Refuse(what + ": its " + N(values.size()) + " weights are no whole number of the mesh's " +
                       N(width) + " targets");
        }
    }
    // glTF wants strictly increasing key times, and distinct frames can round to one float. The
    // comparison is negated so that NaN is refused as well: an fps of 0 makes frame 0's time 0 /
    // 0.
    for (std::size_t k = 1; k < frames; ++k)
        if (!(static_cast<float>(static_cast<double>(k) / fps) >
              static_cast<float>(static_cast<double>(k - 1) / fps)))
            Refuse("frames " + N(k - 1) + " and " + N(k) + " fall at the same time in float at this --fps");
}

}  // namespace gltf

// Reads the base's values at once, so call it while base is still undeformed. Returns null with
// the error set when the input cannot carry the frames.
std::unique_ptr<GltfAnimation> GltfAnimation::Start(MeshFile* base, const std::string& output,
                                                    std::size_t frames, double fps, std::string* error) {
    auto animation = std::make_unique<gltf::Animation>();
    gltf::Animation& a = *animation;
    // Null for any other kind of mesh file, which is what selects the conversion route from here
    // on.
    a.file = dynamic_cast<gltf::GltfFile*>(base);
    a.outFolder = FolderOf(output);
    a.frames = frames;
    a.fps = fps;
    if (a.file != nullptr) {
        a.root = &a.file->root;
        // A negative object number marks a mesh without an object, which gets no targets.
        for (int64_t object : a.file->objectOfMesh) a.deformed.push_back(object >= 0);
    } else {
        if (!GltfFromMesh(*base, a.outFolder, &a.converted, error)) return nullptr;
        // Points inside the animation itself, which stays at one heap address while its owner
        // pointer is passed around.
        a.root = &a.converted.json;
        a.deformed.assign(gltf::ArrayMember(*a.root, "meshes", "the glTF root").size(), true);
        a.spareFiles = base->ReferencedFiles();
    }
    // Both exceptions end here, so callers see only the null result and the text.
    try {
        a.Check();
    } catch (const gltf::Refusal& r) {
        *error = r.message;
        return nullptr;
    } catch (const gltf::Json::exception& e) {
        *error = std::string("malformed JSON: ") + e.what();
        return nullptr;
    }
    return animation;
}

// The cast holds because Start creates this class and no other. For a glTF input nothing was
// converted, so the list is as the document was constructed.
const std::vector<std::string>& GltfAnimation::NotCarried() const {
    return static_cast<const gltf::Animation*>(this)->converted.notCarried;
}

}  // namespace deformhost
