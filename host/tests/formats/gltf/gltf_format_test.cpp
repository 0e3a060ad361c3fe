// glTF in deformhost. The fixtures are built here the way exporters write them (one
// binary buffer, saved embedded as a data URI, external beside the file, or as GLB),
// run through the built tool, and checked byte for byte: what moved against the
// module's own result (through dlopen, with the object's box), every other byte
// against the input; tinygltf opens each output as a viewer would.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiny_gltf.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "formats/mesh_formats.h"
#include "gltf_kept.h"
#include "gltf_read.h"
#include "loaded_module.h"
#include "mesh/jacobian.h"
#include "mesh/mesh_file.h"
#include "mesh/normals.h"
#include "mesh/preview_geometry.h"
#include "module/effects.h"
#include "tool_test_support.h"
#include "util/number_text.h"

namespace {

using namespace tooltest;
using gltfread::AccessorFloats;
using gltfread::LoadModel;
using gltfread::NoImage;
using Json = nlohmann::ordered_json;
// Every run keeps the glTF it wrote for the validator.
RunResult RunTool(const std::vector<std::string>& args, const std::string& env = "",
                  const std::string& tool = kTool) {
    return gltfkept::RunToolKeepingGltf(args, env, tool);
}

constexpr int kFloat = 5126, kUShort = 5123, kUByte = 5121;

template <typename T>
std::string Pack(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

float FloatAt(const std::string& bytes, uint64_t offset) {
    float f;
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}

void PutFloat(std::string* bytes, uint64_t offset, float f) { std::memcpy(&(*bytes)[offset], &f, 4); }

bool Finite(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// ---- building models ----

class Builder {
  public:
    Json doc;
    std::string bin;

    Builder() {
        doc["asset"] = {{"version", "2.0"}, {"generator", "deformhost gltf test builder"}};
        doc["buffers"] = Json::array();
    }

    // Appends bytes 4-aligned; their offset in the buffer.
    uint64_t Append(const std::string& bytes) {
        while (bin.size() % 4 != 0) bin += '\0';
        uint64_t at = bin.size();
        bin += bytes;
        return at;
    }
    uint32_t View(const std::string& bytes, uint32_t stride = 0, uint64_t* at = nullptr) {
        uint64_t offset = Append(bytes);
        if (at != nullptr) *at = offset;
        Json v = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes.size()}};
        if (stride != 0) v["byteStride"] = stride;
        return Add("bufferViews", v);
    }
    uint32_t Accessor(uint32_t view, uint64_t offset, int componentType, uint64_t count, const char* type) {
        Json a = {{"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
        if (offset != 0) a["byteOffset"] = offset;
        return Add("accessors", a);
    }
    // min and max over the finite values of an accessor of n components, as exporters
    // give POSITION, and converters from COLLADA every accessor.
    void Bounds(uint32_t accessor, const std::vector<float>& v, int n = 3) {
        Json lo = Json::array(), hi = Json::array();
        for (int c = 0; c < n; ++c) {
            float l = INFINITY, h = -INFINITY;
            for (std::size_t i = static_cast<std::size_t>(c); i < v.size(); i += static_cast<std::size_t>(n))
                if (std::isfinite(v[i])) l = std::min(l, v[i]), h = std::max(h, v[i]);
            lo.push_back(l);
            hi.push_back(h);
        }
        doc["accessors"][accessor]["min"] = lo;
        doc["accessors"][accessor]["max"] = hi;
    }
    // A tightly packed float accessor in its own view, with bounds; *at its offset in the
    // buffer.
    uint32_t Floats(const std::vector<float>& v, int components, uint64_t* at = nullptr) {
        static const char* kTypes[] = {"", "SCALAR", "VEC2", "VEC3", "VEC4"};
        uint32_t view = View(Pack(v), 0, at);
        uint32_t a =
            Accessor(view, 0, kFloat, v.size() / static_cast<std::size_t>(components), kTypes[components]);
        Bounds(a, v, components);
        return a;
    }
    uint32_t Indices(const std::vector<uint16_t>& v) {
        return Accessor(View(Pack(v)), 0, kUShort, v.size(), "SCALAR");
    }
    uint32_t Add(const char* array, const Json& item) {
        if (!doc.contains(array)) doc[array] = Json::array();
        doc[array].push_back(item);
        return static_cast<uint32_t>(doc[array].size() - 1);
    }
};

enum class Variant { Embedded, External, Glb };
const char* kVariantNames[] = {"embedded", "external", "glb"};

std::string Unbase64(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = c == '\0' ? nullptr : std::strchr(k, c);
        if (p == nullptr) break;
        acc = acc << 6 | static_cast<uint32_t>(p - k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits);
        }
    }
    return out;
}

void Put32(std::string* s, uint32_t v) {
    for (int k = 0; k < 4; ++k) *s += static_cast<char>(v >> (8 * k));
}

std::string Glb(const std::string& json, std::string bin) {
    std::string j = json;
    while (j.size() % 4 != 0) j += ' ';
    while (bin.size() % 4 != 0) bin += '\0';
    std::string out = "glTF";
    Put32(&out, 2);
    Put32(&out, static_cast<uint32_t>(12 + 8 + j.size() + 8 + bin.size()));
    Put32(&out, static_cast<uint32_t>(j.size()));
    out += "JSON";
    out += j;
    Put32(&out, static_cast<uint32_t>(bin.size()));
    out += std::string("BIN\0", 4);
    out += bin;
    return out;
}

// Writes the model as `stem` in the variant; `edit` may change the document once its
// buffer is in place; `text` replaces literal pieces of the JSON text where they occur
// (for spellings a JSON library would not write). Returns the model's path.
std::string Save(const Builder& b, const TempDir& dir, const std::string& stem, Variant v,
                 const std::function<void(Json&)>& edit = nullptr,
                 const std::vector<std::pair<std::string, std::string>>& text = {}) {
    Json doc = b.doc;
    Json buffer = {{"byteLength", b.bin.size()}};
    if (v == Variant::Embedded) buffer["uri"] = "data:application/octet-stream;base64," + Base64(b.bin);
    if (v == Variant::External) buffer["uri"] = stem.substr(stem.rfind('/') + 1) + ".bin";
    doc["buffers"] = Json::array({buffer});
    if (edit) edit(doc);
    std::string json = doc.dump(v == Variant::Glb ? -1 : 2);
    bool replaced = text.empty();
    for (const auto& [from, to] : text) {
        std::size_t at = json.find(from);
        if (at == std::string::npos) continue;
        json.replace(at, from.size(), to);
        replaced = true;
    }
    EXPECT_TRUE(replaced) << "none of the text to replace is in the document";
    std::string path = dir / (stem + (v == Variant::Glb ? ".glb" : ".gltf"));
    std::ofstream(path, std::ios::binary) << (v == Variant::Glb ? Glb(json, b.bin) : json);
    if (v == Variant::External) std::ofstream(dir / (stem + ".bin"), std::ios::binary) << b.bin;
    return path;
}

// ---- reading outputs, byte for byte ----

struct Output {
    std::string jsonText;
    Json json;
    std::string bin;  // buffer 0
    std::string binPath;
};

Output ReadOutput(const std::string& path, Variant v) {
    Output o;
    std::string bytes = Slurp(path);
    if (v == Variant::Glb) {
        uint32_t jsonLength = 0, binLength = 0;
        EXPECT_GE(bytes.size(), 20u);
        std::memcpy(&jsonLength, bytes.data() + 12, 4);
        o.jsonText = bytes.substr(20, jsonLength);
        if (bytes.size() >= 28 + jsonLength) {
            std::memcpy(&binLength, bytes.data() + 20 + jsonLength, 4);
            o.bin = bytes.substr(28 + jsonLength, binLength);
        }
    } else {
        o.jsonText = bytes;
    }
    o.json = Json::parse(o.jsonText);
    if (v == Variant::Glb) return o;
    std::string uri = o.json["buffers"][0]["uri"];
    if (v == Variant::Embedded) {
        o.bin = Unbase64(uri.substr(uri.find(',') + 1));
    } else {
        o.binPath = path.substr(0, path.rfind('/') + 1) + uri;
        o.bin = Slurp(o.binPath);
    }
    return o;
}

// What a viewer sees: tinygltf loads the file and its buffer 0 holds `bin`.
void ExpectViewerReads(const std::string& path, Variant v, const std::string& bin) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(NoImage, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    bool ok = v == Variant::Glb ? loader.LoadBinaryFromFile(&model, &err, &warn, path)
                                : loader.LoadASCIIFromFile(&model, &err, &warn, path);
    ASSERT_TRUE(ok) << path << ": " << err;
    ASSERT_FALSE(model.buffers.empty());
    std::string data(model.buffers[0].data.begin(), model.buffers[0].data.end());
    EXPECT_EQ(data, bin.substr(0, data.size())) << "tinygltf reads other bytes than the buffer holds";
}

// ---- the module's results ----

// The module on the finite vertices with their box; the others stay as they are.
std::vector<float> ModuleOn(const std::vector<float>& vertices, const Slots& slots) {
    std::vector<float> finite;
    for (std::size_t i = 0; i < vertices.size(); i += 3)
        if (Finite(&vertices[i])) finite.insert(finite.end(), &vertices[i], &vertices[i] + 3);
    std::vector<float> moved = ModuleResult(finite, slots), out = vertices;
    for (std::size_t i = 0, k = 0; i < vertices.size(); i += 3)
        if (Finite(&vertices[i])) std::copy(&moved[k], &moved[k] + 3, &out[i]), k += 3;
    return out;
}

// The module at points q with the box of an object's vertices: the vertices go along
// so that ModuleResult sets their box, which q must then not widen.
std::vector<float> ModuleAt(const std::vector<float>& object, const std::vector<float>& q,
                            const Slots& slots) {
    deformhost::Box box = deformhost::BoxOf(object.data(), object.size() / 3);
    for (std::size_t i = 0; i < q.size(); i += 3)
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(q[i + c], box.lo[c]) << "a morphed point outside its object's box";
            EXPECT_LE(q[i + c], box.hi[c]) << "a morphed point outside its object's box";
        }
    std::vector<float> all = object;
    all.insert(all.end(), q.begin(), q.end());
    std::vector<float> moved = ModuleOn(all, slots);
    return std::vector<float>(moved.begin() + static_cast<std::ptrdiff_t>(object.size()), moved.end());
}

// ---- fixtures ----

// Float elements of buffer 0 the test predicts, each at its byte offset.
struct Placed {
    std::vector<float> values;  // three per element
    std::vector<uint64_t> offsets;
    void Add(const float* v, uint64_t offset) {
        values.insert(values.end(), v, v + 3);
        offsets.push_back(offset);
    }
};

struct Fixture {
    std::string name;
    Builder model;
    std::vector<Placed> objects;  // each object's distinct vertices
    // Morph POSITION displacements: element k's base vertex is objects[object] vertex
    // base[k]; elements are in `stored`.
    struct Morph {
        std::size_t object;
        std::vector<std::size_t> base;
        Placed stored;
    };
    std::vector<Morph> morphs;
    // Accessors whose values the tool may change (positions, normals, tangents, morph
    // displacements): their min/max follow their values, where the input has them. The
    // elements stored (a sparse one's view's and substituted ones), whether the accessor
    // also stands for zeros (sparse without a view), its components.
    struct Bounded {
        uint32_t accessor;
        std::vector<uint64_t> offsets;
        bool zeros = false;
        int components = 3;
    };
    std::vector<Bounded> bounded;
    std::vector<std::pair<uint64_t, uint64_t>> vectors;  // byte ranges of NORMAL/TANGENT data
    std::vector<std::pair<std::string, std::string>> text;
};

// Byte offsets of count elements every stride bytes from at.
std::vector<uint64_t> Offsets(uint64_t at, uint64_t stride, std::size_t count) {
    std::vector<uint64_t> offsets;
    for (std::size_t i = 0; i < count; ++i) offsets.push_back(at + stride * i);
    return offsets;
}

// A square bar along x: rings of four corners, outward corner normals.
struct Bar {
    std::vector<float> p, n;
    std::vector<uint16_t> tri;
};
Bar MakeBar(int rings, float x0, float x1, float half) {
    Bar b;
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int r = 0; r < rings; ++r) {
        float x = x0 + (x1 - x0) * static_cast<float>(r) / static_cast<float>(rings - 1);
        for (const auto& c : corners) {
            b.p.insert(b.p.end(), {x, half * c[0], half * c[1]});
            b.n.insert(b.n.end(), {0, c[0] * 0.70710677f, c[1] * 0.70710677f});
        }
    }
    for (int r = 0; r + 1 < rings; ++r)
        for (int k = 0; k < 4; ++k) {
            uint16_t a = static_cast<uint16_t>(4 * r + k), c = static_cast<uint16_t>(4 * r + (k + 1) % 4);
            b.tri.insert(b.tri.end(), {a, static_cast<uint16_t>(a + 4), static_cast<uint16_t>(c + 4), a,
                                       static_cast<uint16_t>(c + 4), c});
        }
    return b;
}

Json Primitive(uint32_t position, int64_t normal, uint32_t indices) {
    Json p = {{"attributes", {{"POSITION", position}}}, {"indices", indices}};
    if (normal >= 0) p["attributes"]["NORMAL"] = normal;
    return p;
}

Fixture Interleaved() {
    Fixture f;
    f.name = "interleaved";
    Bar bar = MakeBar(5, -1, 1.5f, 0.4f);
    std::size_t n = bar.p.size() / 3;
    std::vector<float> vertex;  // position, normal, tangent, uv: 48 bytes
    for (std::size_t i = 0; i < n; ++i) {
        vertex.insert(vertex.end(), &bar.p[3 * i], &bar.p[3 * i] + 3);
        vertex.insert(vertex.end(), &bar.n[3 * i], &bar.n[3 * i] + 3);
        vertex.insert(vertex.end(),
                      {1, 0, 0, -1, static_cast<float>(i % 4) / 3, static_cast<float>(i / 4) / 4});
    }
    Builder& b = f.model;
    uint64_t at = 0;
    uint32_t view = b.View(Pack(vertex), 48, &at);
    uint32_t pos = b.Accessor(view, 0, kFloat, n, "VEC3");
    b.Bounds(pos, bar.p);
    uint32_t nor = b.Accessor(view, 12, kFloat, n, "VEC3");
    uint32_t tan = b.Accessor(view, 24, kFloat, n, "VEC4");
    uint32_t uv = b.Accessor(view, 40, kFloat, n, "VEC2");
    Json prim = Primitive(pos, nor, b.Indices(bar.tri));
    prim["attributes"]["TANGENT"] = tan;
    prim["attributes"]["TEXCOORD_0"] = uv;
    prim["material"] = 0;
    b.Add("meshes", {{"name", "bar"}, {"primitives", {prim}}});
    b.Add("images", {{"uri", "textures/wood%20grain.png"}});
    b.Add("textures", {{"source", 0}});
    b.Add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
    b.Add("nodes", {{"mesh", 0},
                    {"translation", {0, 2, 0}},
                    {"extensions", {{"EXT_test_unknown", {{"v", {1, 2}}}}}},
                    {"extras", {{"marker", 0}}}});
    b.Add("scenes", {{"nodes", {0}}});
    b.doc["scene"] = 0;
    b.doc["extensionsUsed"] = {"EXT_test_unknown"};
    // Number spellings and escapes a writer may use, which must survive as they are.
    f.text = {{"\"marker\": 0", "\"marker\": 1.50, \"big\": 1E3, \"name\": \"caf\\u00e9\""},
              {"\"marker\":0", "\"marker\":1.50,\"big\":1E3,\"name\":\"caf\\u00e9\""}};
    f.objects.resize(1);
    Fixture::Bounded normals{nor, {}}, tangents{tan, {}, false, 4};
    for (std::size_t i = 0; i < n; ++i) {
        f.objects[0].Add(&bar.p[3 * i], at + 48 * i);
        f.vectors.push_back({at + 48 * i + 12, at + 48 * i + 40});
        normals.offsets.push_back(at + 48 * i + 12);
        tangents.offsets.push_back(at + 48 * i + 24);
    }
    f.bounded = {{pos, f.objects[0].offsets}, normals, tangents};
    return f;
}

Fixture SharedAccessor() {
    Fixture f;
    f.name = "shared_accessor";
    Bar bar = MakeBar(4, -2, 2, 0.5f);
    Builder& b = f.model;
    uint64_t at = 0, nat = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    uint32_t nor = b.Floats(bar.n, 3, &nat);
    std::size_t half = bar.tri.size() / 2;
    std::vector<uint16_t> first(bar.tri.begin(), bar.tri.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<uint16_t> second(bar.tri.begin() + static_cast<std::ptrdiff_t>(half), bar.tri.end());
    b.Add("meshes", {{"primitives", {Primitive(pos, nor, b.Indices(first))}}});
    b.Add("meshes", {{"primitives", {Primitive(pos, nor, b.Indices(second))}}});
    b.Add("nodes", {{"mesh", 0}});
    b.Add("nodes", {{"mesh", 1}, {"translation", {0, 0, 3}}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < bar.p.size() / 3; ++i) f.objects[0].Add(&bar.p[3 * i], at + 12 * i);
    f.bounded = {{pos, f.objects[0].offsets}, {nor, Offsets(nat, 12, bar.n.size() / 3)}};
    f.vectors.push_back({nat, nat + 4 * bar.n.size()});
    return f;
}

// Two meshes' positions in one view: apart (two objects, each its own box) or
// sharing vertices (one object over their union).
Fixture AccessorsOverOneView(bool overlapping) {
    Fixture f;
    f.name = overlapping ? "overlapping_accessors_one_view" : "disjoint_accessors_one_view";
    Builder& b = f.model;
    Bar bar = MakeBar(overlapping ? 3 : 4, -1, 3, overlapping ? 0.5f : 0.25f);
    std::vector<float> all = bar.p;
    if (!overlapping) {
        Bar other = MakeBar(2, 0, 1, 2.0f);
        all.insert(all.end(), other.p.begin(), other.p.end());
    }
    uint64_t at = 0;
    uint32_t view = b.View(Pack(all), 0, &at);
    // overlapping: vertices 0..7 and 4..11; apart: 0..15 and 16..23
    std::size_t firstCount = overlapping ? 8 : 16, secondStart = overlapping ? 4 : 16;
    std::size_t secondCount = all.size() / 3 - secondStart;
    uint32_t a0 = b.Accessor(view, 0, kFloat, firstCount, "VEC3");
    uint32_t a1 = b.Accessor(view, 12 * secondStart, kFloat, secondCount, "VEC3");
    b.Bounds(a0, std::vector<float>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(3 * firstCount)));
    b.Bounds(a1, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(3 * secondStart), all.end()));
    b.Add("meshes", {{"primitives", {Primitive(a0, -1, b.Indices({0, 1, 5, 0, 5, 4}))}}});
    b.Add("meshes", {{"primitives", {Primitive(a1, -1, b.Indices({0, 1, 2, 2, 3, 0}))}}});
    b.Add("nodes", {{"mesh", 0}});
    b.Add("nodes", {{"mesh", 1}});
    auto range = [&](std::size_t from, std::size_t count) {
        Placed p;
        for (std::size_t i = from; i < from + count; ++i) p.Add(&all[3 * i], at + 12 * i);
        return p;
    };
    if (overlapping) {
        f.objects = {range(0, all.size() / 3)};
    } else {
        f.objects = {range(0, firstCount), range(secondStart, secondCount)};
    }
    f.bounded.push_back({a0, range(0, firstCount).offsets});
    f.bounded.push_back({a1, range(secondStart, secondCount).offsets});
    return f;
}

// A cube of 24 vertices (split normals) with two morph targets: a dense one pulling
// the top face in, with normal displacements, and a sparse one without a view.
Fixture MorphCube() {
    Fixture f;
    f.name = "morph_cube";
    Builder& b = f.model;
    std::vector<float> p, n;
    std::vector<uint16_t> tri;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2) {
            uint16_t base = static_cast<uint16_t>(p.size() / 3);
            const float corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& c : corner) {
                float v[3];
                v[axis] = static_cast<float>(side);
                v[(axis + 1) % 3] = c[0];
                v[(axis + 2) % 3] = c[1] * static_cast<float>(side);
                p.insert(p.end(), {v[0] * 1.5f, v[1], v[2]});
                float nv[3] = {0, 0, 0};
                nv[axis] = static_cast<float>(side);
                n.insert(n.end(), nv, nv + 3);
            }
            tri.insert(tri.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2),
                                   base, static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
        }
    std::size_t count = p.size() / 3;
    uint64_t at = 0, nat = 0, dat = 0, dnat = 0;
    uint32_t pos = b.Floats(p, 3, &at);
    uint32_t nor = b.Floats(n, 3, &nat);
    std::vector<float> d(p.size(), 0.0f), dn(p.size(), 0.0f);
    for (std::size_t i = 0; i < count; ++i)
        if (p[3 * i + 1] > 0.5f)
            for (int c = 0; c < 3; ++c)
                d[3 * i + c] = -0.25f * p[3 * i + c], dn[3 * i + c] = c == 0 ? 0.125f : 0.0f;
    uint32_t dpos = b.Floats(d, 3, &dat);
    uint32_t dnor = b.Floats(dn, 3, &dnat);
    // Sparse: vertices 3 and 17 move in; no bufferView, so every other value is zero.
    const std::vector<uint8_t> sparseIndices = {3, 17};
    std::vector<float> sparseValues;
    for (uint8_t i : sparseIndices)
        for (int c = 0; c < 3; ++c) sparseValues.push_back(-0.375f * p[3 * i + c]);
    uint32_t iview = b.View(Pack(sparseIndices));
    uint64_t sat = 0;
    uint32_t vview = b.View(Pack(sparseValues), 0, &sat);
    Json sparse = {{"componentType", kFloat},
                   {"count", count},
                   {"type", "VEC3"},
                   {"sparse",
                    {{"count", 2},
                     {"indices", {{"bufferView", iview}, {"componentType", kUByte}}},
                     {"values", {{"bufferView", vview}}}}}};
    uint32_t spos = b.Add("accessors", sparse);
    std::vector<float> sparseAll(p.size(), 0.0f);
    for (std::size_t k = 0; k < sparseIndices.size(); ++k)
        for (int c = 0; c < 3; ++c) sparseAll[3 * sparseIndices[k] + c] = sparseValues[3 * k + c];
    b.Bounds(spos, sparseAll);
    // The sparse target's normal displacements, sparse over a view: 1/16 along z
    // everywhere but at the two vertices that move in.
    std::vector<float> sn(p.size(), 0.0f), snValues = {0.25f, 0, -0.125f, -0.25f, 0.5f, 0};
    for (std::size_t i = 0; i < count; ++i) sn[3 * i + 2] = 0.0625f;
    uint64_t snat = 0, svat = 0;
    uint32_t snview = b.View(Pack(sn), 0, &snat);
    uint32_t svview = b.View(Pack(snValues), 0, &svat);
    Json sparseNormal = sparse;
    sparseNormal["bufferView"] = snview;
    sparseNormal["sparse"]["values"]["bufferView"] = svview;
    uint32_t snor = b.Add("accessors", sparseNormal);
    Fixture::Bounded sparseNormals{snor, {}};
    std::vector<float> snAll = sn;
    for (std::size_t i = 0; i < count; ++i)
        if (i != sparseIndices[0] && i != sparseIndices[1]) sparseNormals.offsets.push_back(snat + 12 * i);
    for (std::size_t k = 0; k < sparseIndices.size(); ++k) {
        sparseNormals.offsets.push_back(svat + 12 * k);
        std::copy(&snValues[3 * k], &snValues[3 * k] + 3, &snAll[3 * sparseIndices[k]]);
    }
    b.Bounds(snor, snAll);
    Json prim = Primitive(pos, nor, b.Indices(tri));
    prim["targets"] = {{{"POSITION", dpos}, {"NORMAL", dnor}}, {{"POSITION", spos}, {"NORMAL", snor}}};
    b.Add("meshes", {{"primitives", {prim}}, {"weights", {0.5, 0.25}}});
    b.Add("nodes", {{"mesh", 0}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < count; ++i) f.objects[0].Add(&p[3 * i], at + 12 * i);
    Fixture::Morph dense{0, {}, {}}, sparseMorph{0, {}, {}};
    for (std::size_t i = 0; i < count; ++i) {
        dense.base.push_back(i);
        dense.stored.Add(&d[3 * i], dat + 12 * i);
    }
    for (std::size_t k = 0; k < sparseIndices.size(); ++k) {
        sparseMorph.base.push_back(sparseIndices[k]);
        sparseMorph.stored.Add(&sparseValues[3 * k], sat + 12 * k);
    }
    f.morphs = {dense, sparseMorph};
    f.bounded = {{pos, f.objects[0].offsets},
                 {nor, Offsets(nat, 12, count)},
                 {dpos, dense.stored.offsets},
                 {dnor, Offsets(dnat, 12, count)},
                 {spos, sparseMorph.stored.offsets, true},
                 sparseNormals};
    f.vectors = {{nat, nat + 4 * n.size()},
                 {dnat, dnat + 4 * dn.size()},
                 {snat, snat + 4 * sn.size()},
                 {svat, svat + 4 * snValues.size()}};
    return f;
}

// A bar bound to two joints, with an animation: only its positions may move.
Fixture Skinned() {
    Fixture f;
    f.name = "skinned";
    Builder& b = f.model;
    Bar bar = MakeBar(4, 0, 3, 0.3f);
    std::size_t n = bar.p.size() / 3;
    uint64_t at = 0, nat = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    uint32_t nor = b.Floats(bar.n, 3, &nat);
    std::vector<uint8_t> joints;
    std::vector<float> weights;
    for (std::size_t i = 0; i < n; ++i) {
        float w = bar.p[3 * i] / 3;
        joints.insert(joints.end(), {0, 1, 0, 0});
        weights.insert(weights.end(), {1 - w, w, 0, 0});
    }
    uint32_t j = b.Accessor(b.View(Pack(joints)), 0, kUByte, n, "VEC4");
    uint32_t w = b.Floats(weights, 4);
    std::vector<float> ibm = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0,     0, 0, 1,
                              1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1.5f, 0, 0, 1};
    uint32_t inverse = b.Accessor(b.View(Pack(ibm)), 0, kFloat, 2, "MAT4");
    uint32_t times = b.Floats({0, 1}, 1);
    uint32_t rotations = b.Floats({0, 0, 0, 1, 0, 0, 0.38268343f, 0.9238795f}, 4);
    Json prim = Primitive(pos, nor, b.Indices(bar.tri));
    prim["attributes"]["JOINTS_0"] = j;
    prim["attributes"]["WEIGHTS_0"] = w;
    b.Add("meshes", {{"primitives", {prim}}});
    b.Add("nodes", {{"mesh", 0}, {"skin", 0}});
    b.Add("nodes", {{"children", {2}}});
    b.Add("nodes", {{"translation", {1.5, 0, 0}}});
    b.Add("skins", {{"inverseBindMatrices", inverse}, {"joints", {1, 2}}});
    b.Add("animations", {{"samplers", {{{"input", times}, {"output", rotations}}}},
                         {"channels", {{{"sampler", 0}, {"target", {{"node", 2}, {"path", "rotation"}}}}}}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < n; ++i) f.objects[0].Add(&bar.p[3 * i], at + 12 * i);
    f.bounded = {{pos, f.objects[0].offsets}, {nor, Offsets(nat, 12, n)}};
    f.vectors.push_back({nat, nat + 4 * bar.n.size()});
    return f;
}

// A cylinder along x (x from -1 to 1, radius 0.5) with radial normals, tangents along
// x, and a morph target that moves every vertex a little along x towards the middle and
// tilts its normal towards +x and its tangent about x.
constexpr int kRings = 17, kAround = 24;
Fixture Cylinder() {
    Fixture f;
    f.name = "cylinder";
    Builder& b = f.model;
    std::vector<float> p, n, t, d, dn, dt;
    std::vector<uint16_t> tri;
    for (int r = 0; r < kRings; ++r)
        for (int k = 0; k < kAround; ++k) {
            float x = -1.0f + 2.0f * static_cast<float>(r) / (kRings - 1);
            double a = 2 * M_PI * k / kAround;
            float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
            p.insert(p.end(), {x, 0.5f * c, 0.5f * s});
            n.insert(n.end(), {0, c, s});
            t.insert(t.end(), {1, 0, 0, 1});
            d.insert(d.end(), {-0.0625f * x, 0, 0});
            dn.insert(dn.end(), {0.125f, 0, 0.0625f});
            dt.insert(dt.end(), {0, 0.0625f, -0.03125f});
        }
    for (int r = 0; r + 1 < kRings; ++r)
        for (int k = 0; k < kAround; ++k) {
            auto at = [&](int rr, int kk) { return static_cast<uint16_t>(rr * kAround + kk % kAround); };
            tri.insert(tri.end(),
                       {at(r, k), at(r, k + 1), at(r + 1, k + 1), at(r, k), at(r + 1, k + 1), at(r + 1, k)});
        }
    uint64_t at = 0, nat = 0, tat = 0, dat = 0, dnat = 0, dtat = 0;
    uint32_t pos = b.Floats(p, 3, &at);
    uint32_t nor = b.Floats(n, 3, &nat);
    uint32_t tan = b.Floats(t, 4, &tat);
    uint32_t dpos = b.Floats(d, 3, &dat);
    uint32_t dnor = b.Floats(dn, 3, &dnat);
    uint32_t dtan = b.Floats(dt, 3, &dtat);
    Json prim = Primitive(pos, nor, b.Indices(tri));
    prim["attributes"]["TANGENT"] = tan;
    prim["targets"] = {{{"POSITION", dpos}, {"NORMAL", dnor}, {"TANGENT", dtan}}};
    b.Add("meshes", {{"primitives", {prim}}, {"weights", {1.0}}});
    b.Add("nodes", {{"mesh", 0}});
    std::size_t count = p.size() / 3;
    f.objects.resize(1);
    Fixture::Morph morph{0, {}, {}};
    for (std::size_t i = 0; i < count; ++i) {
        f.objects[0].Add(&p[3 * i], at + 12 * i);
        morph.base.push_back(i);
        morph.stored.Add(&d[3 * i], dat + 12 * i);
    }
    f.morphs = {morph};
    f.bounded = {{pos, f.objects[0].offsets},
                 {nor, Offsets(nat, 12, count)},
                 {tan, Offsets(tat, 16, count), false, 4},
                 {dpos, morph.stored.offsets},
                 {dnor, Offsets(dnat, 12, count)},
                 {dtan, Offsets(dtat, 12, count)}};
    f.vectors = {{nat, nat + 4 * n.size()},
                 {tat, tat + 4 * t.size()},
                 {dnat, dnat + 4 * dn.size()},
                 {dtat, dtat + 4 * dt.size()}};
    return f;
}

// Five flat quads side by side over x from -4 to 4 (y within 1 of 0), each a primitive
// of its own with a 3 x 3 grid whose z is jittered by up to 1e-7, as exporters leave
// flat meshes, every normal +z.
constexpr int kQuads = 5;
Fixture FlatQuads() {
    Fixture f;
    f.name = "flat_quads";
    Builder& b = f.model;
    Json prims = Json::array();
    f.objects.resize(1);
    for (int q = 0; q < kQuads; ++q) {
        std::vector<float> p, n;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) {
                float x = -4 + 1.6f * static_cast<float>(q) + 0.8f * static_cast<float>(i);
                float z = 1e-7f * static_cast<float>((7 * i + 3 * k + q) % 5 - 2) / 2;
                p.insert(p.end(), {x, static_cast<float>(k - 1), z});
                n.insert(n.end(), {0, 0, 1});
            }
        std::vector<uint16_t> tri;
        for (uint16_t i = 0; i < 2; ++i)
            for (uint16_t k = 0; k < 2; ++k) {
                uint16_t a = static_cast<uint16_t>(3 * i + k);
                tri.insert(tri.end(), {a, static_cast<uint16_t>(a + 3), static_cast<uint16_t>(a + 4), a,
                                       static_cast<uint16_t>(a + 4), static_cast<uint16_t>(a + 1)});
            }
        uint64_t at = 0, nat = 0;
        uint32_t pos = b.Floats(p, 3, &at);
        uint32_t nor = b.Floats(n, 3, &nat);
        prims.push_back(Primitive(pos, nor, b.Indices(tri)));
        Placed mine;
        for (std::size_t v = 0; v < p.size() / 3; ++v) {
            f.objects[0].Add(&p[3 * v], at + 12 * v);
            mine.Add(&p[3 * v], at + 12 * v);
        }
        f.bounded.push_back({pos, mine.offsets});
        f.bounded.push_back({nor, Offsets(nat, 12, n.size() / 3)});
        f.vectors.push_back({nat, nat + 4 * n.size()});
    }
    b.Add("meshes", {{"name", "flat"}, {"primitives", prims}});
    b.Add("nodes", {{"mesh", 0}});
    return f;
}

// A triangle at x = +-3e38, thin in y and z, with one tilted normal at each corner.
Fixture HugeTriangle() {
    Fixture f;
    f.name = "huge_triangle";
    Builder& b = f.model;
    std::vector<float> p = {-3e38f, 0, 0, 3e38f, 0, 0, 0, 1e35f, 1};
    std::vector<float> n = {0, 0.6f, 0.8f, 0, 0.6f, 0.8f, 0.6f, 0, 0.8f};
    uint64_t at = 0, nat = 0;
    uint32_t pos = b.Floats(p, 3, &at);
    uint32_t nor = b.Floats(n, 3, &nat);
    b.Add("meshes", {{"primitives", {Primitive(pos, nor, b.Indices({0, 1, 2}))}}});
    b.Add("nodes", {{"mesh", 0}});
    f.objects.resize(1);
    for (std::size_t v = 0; v < 3; ++v) f.objects[0].Add(&p[3 * v], at + 12 * v);
    f.bounded.push_back({pos, f.objects[0].offsets});
    f.bounded.push_back({nor, Offsets(nat, 12, n.size() / 3)});
    f.vectors.push_back({nat, nat + 4 * n.size()});
    return f;
}

// Megabytes of image data around a bar whose positions cross a megabyte boundary: whole
// megabytes of the buffer that no value reaches are written from the input by the
// kernel, the ones around the positions patched in memory.
Fixture BigImages() {
    Fixture f;
    f.name = "big_images";
    Bar bar = MakeBar(5, -1, 2, 0.3f);
    Builder& b = f.model;
    uint32_t state = 12345;
    auto noise = [&](std::size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
        return bytes;
    };
    const std::size_t mb = std::size_t{1} << 20;
    uint32_t before = b.View(noise(3 * mb - 24));
    uint64_t at = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    uint32_t after = b.View(noise(mb + mb / 2 + 8));
    b.Add("meshes", {{"primitives", {Primitive(pos, -1, b.Indices(bar.tri))}}});
    b.Add("images", {{"bufferView", before}, {"mimeType", "image/png"}});
    b.Add("images", {{"bufferView", after}, {"mimeType", "image/jpeg"}});
    b.Add("nodes", {{"mesh", 0}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < bar.p.size() / 3; ++i) f.objects[0].Add(&bar.p[3 * i], at + 12 * i);
    f.bounded.push_back({pos, f.objects[0].offsets});
    return f;
}

// Made once: the test names and every case read them.
const std::vector<Fixture>& AllFixtures() {
    static const std::vector<Fixture> all = {Interleaved(),
                                             SharedAccessor(),
                                             AccessorsOverOneView(false),
                                             AccessorsOverOneView(true),
                                             MorphCube(),
                                             Skinned(),
                                             Cylinder(),
                                             BigImages(),
                                             FlatQuads(),
                                             HugeTriangle()};
    return all;
}

std::string SaveFixture(const Fixture& f, const TempDir& dir, Variant v) {
    return Save(f.model, dir, "model", v, nullptr, f.text);
}

// The input's JSON with the given POSITION accessors' bounds and the buffers' URIs left
// out: what must stay equal.
Json WithoutBoundsAndUris(Json j, const std::vector<uint32_t>& accessors) {
    for (uint32_t a : accessors) {
        j["accessors"][a].erase("min");
        j["accessors"][a].erase("max");
    }
    for (Json& b : j["buffers"]) b.erase("uri");
    return j;
}

// ---- identity ----

struct RoundTrip {
    std::size_t fixture;
    Variant variant;
    std::string normals;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << AllFixtures()[c.fixture].name << " " << kVariantNames[static_cast<int>(c.variant)] << " "
        << c.normals;
}

class DeformhostGltfIdentity : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DeformhostGltfIdentity, DefaultParametersKeepEveryByteAndTheJson) {
    const RoundTrip& c = GetParam();
    Fixture f = AllFixtures()[c.fixture];
    TempDir dir;
    std::string in = SaveFixture(f, dir, c.variant);
    std::string out = dir / (c.variant == Variant::Glb ? "out.glb" : "out.gltf");
    // glTF's own: the scene deformed as one, which moves nothing either, copies no mesh.
    std::vector<std::vector<std::string>> runs = IdentityOptions();
    runs.push_back({"--space", "scene"});
    runs.push_back({"--space", "scene", "--axis", "z", "--recenter", "--bend-toward", "-x"});
    for (const std::vector<std::string>& options : runs) {
        SCOPED_TRACE(OptionsText(options));
        std::vector<std::string> args = {"apply", in, "-o", out, "--normals", c.normals};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (c.variant != Variant::External) {
            EXPECT_EQ(Slurp(out), Slurp(in)) << "the output differs from the input";
            continue;
        }
        Output o = ReadOutput(out, c.variant);
        EXPECT_EQ(o.json["buffers"][0]["uri"], "out.bin");
        EXPECT_EQ(o.bin, f.model.bin) << "the external buffer changed";
        Output i = ReadOutput(in, c.variant);
        EXPECT_EQ(WithoutBoundsAndUris(o.json, {}), WithoutBoundsAndUris(i.json, {}));
        // Beyond equal: the text is the input's but for the buffer's name.
        std::string expected = i.jsonText;
        expected.replace(expected.find("\"model.bin\""), 11, "\"out.bin\"");
        EXPECT_EQ(o.jsonText, expected);
    }
}

std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> cases;
    for (std::size_t f = 0; f < AllFixtures().size(); ++f)
        for (Variant v : {Variant::Embedded, Variant::External, Variant::Glb})
            for (const char* normals : {"transport", "keep"}) cases.push_back({f, v, normals});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DeformhostGltfIdentity, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return AllFixtures()[info.param.fixture].name + "_" +
                                    kVariantNames[static_cast<int>(info.param.variant)] + "_" +
                                    info.param.normals;
                         });

// ---- deformation ----

struct Deformed {
    std::size_t fixture;
    Variant variant;
};

void PrintTo(const Deformed& c, std::ostream* os) {
    *os << AllFixtures()[c.fixture].name << " " << kVariantNames[static_cast<int>(c.variant)];
}

class DeformhostGltfDeformation : public ::testing::TestWithParam<Deformed> {};

// Buffer 0 as the deformation must leave it: positions and morph displacements the
// module's, every other byte the input's (NORMAL and TANGENT data excepted, which
// `vectors` marks and the normals tests check).
std::string ExpectedBuffer(const Fixture& f, const Slots& slots, std::vector<bool>* moved,
                           std::vector<bool>* vectors) {
    std::string bin = f.model.bin;
    moved->assign(bin.size(), false);
    vectors->assign(bin.size(), false);
    std::vector<std::vector<float>> deformed;
    for (const Placed& o : f.objects) {
        deformed.push_back(ModuleOn(o.values, slots));
        for (std::size_t i = 0; i < o.offsets.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                PutFloat(&bin, o.offsets[i] + 4 * c, deformed.back()[3 * i + c]);
                for (int k = 0; k < 4; ++k) (*moved)[o.offsets[i] + 4 * c + k] = true;
            }
    }
    for (const Fixture::Morph& m : f.morphs) {
        const Placed& o = f.objects[m.object];
        std::vector<float> q;
        for (std::size_t k = 0; k < m.base.size(); ++k)
            for (int c = 0; c < 3; ++c) q.push_back(o.values[3 * m.base[k] + c] + m.stored.values[3 * k + c]);
        std::vector<float> dq = ModuleAt(o.values, q, slots);
        for (std::size_t k = 0; k < m.base.size(); ++k)
            for (int c = 0; c < 3; ++c) {
                float result = dq[3 * k + c] - deformed[m.object][3 * m.base[k] + c];
                PutFloat(&bin, m.stored.offsets[k] + 4 * c, result);
                for (int b = 0; b < 4; ++b) (*moved)[m.stored.offsets[k] + 4 * c + b] = true;
            }
    }
    for (const auto& [from, to] : f.vectors)
        for (uint64_t i = from; i < to; ++i) (*vectors)[i] = true;
    return bin;
}

TEST_P(DeformhostGltfDeformation, MovedValuesAreTheModulesAndEveryOtherByteIsKept) {
    const Deformed& c = GetParam();
    Fixture f = AllFixtures()[c.fixture];
    TempDir dir;
    std::string in = SaveFixture(f, dir, c.variant);
    std::string inBytes = Slurp(in);
    std::string out = dir / (c.variant == Variant::Glb ? "out.glb" : "out.gltf");
    RunResult r = RunTool(ApplyArgs(in, out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Slurp(in), inBytes) << "the input changed";
    if (c.variant == Variant::External) {
        EXPECT_EQ(Slurp(dir / "model.bin"), f.model.bin) << "the input's buffer changed";
    }

    std::vector<bool> mayMove, vectors;
    std::string expected = ExpectedBuffer(f, ShowcaseSlots(), &mayMove, &vectors);
    Output o = ReadOutput(out, c.variant);
    ASSERT_GE(o.bin.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (vectors[i]) continue;  // NORMAL and TANGENT data: the normals tests'
        if (o.bin[i] != expected[i] && ++wrong <= 5)
            ADD_FAILURE() << "buffer byte " << i << (mayMove[i] ? " (a moved value)" : " (must be kept)")
                          << ": got float " << FloatAt(o.bin, i & ~std::size_t{3}) << ", want "
                          << FloatAt(expected, i & ~std::size_t{3});
    }
    EXPECT_EQ(wrong, 0u);
    if (c.variant == Variant::Glb) {
        EXPECT_EQ(o.bin.substr(expected.size()), std::string(o.bin.size() - expected.size(), '\0'));
    }

    // JSON: the input's, but for bounds and buffer URIs; the bounds are the new
    // values' own, written so that they read back exactly.
    Output i = ReadOutput(in, c.variant);
    std::vector<uint32_t> bounded;
    for (const Fixture::Bounded& b : f.bounded) bounded.push_back(b.accessor);
    EXPECT_EQ(WithoutBoundsAndUris(o.json, bounded), WithoutBoundsAndUris(i.json, bounded));
    for (const Fixture::Bounded& b : f.bounded) {
        SCOPED_TRACE("accessor " + std::to_string(b.accessor));
        std::vector<float> lo(b.components, INFINITY), hi(b.components, -INFINITY);
        for (uint64_t at : b.offsets)
            for (int k = 0; k < b.components; ++k) {
                float v = FloatAt(o.bin, at + 4 * k);
                if (std::isfinite(v)) lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
            }
        for (int k = 0; k < b.components && b.zeros; ++k)
            lo[k] = std::min(lo[k], 0.0f), hi[k] = std::max(hi[k], 0.0f);
        const Json &a = o.json["accessors"][b.accessor], &was = i.json["accessors"][b.accessor];
        for (const char* key : {"min", "max"}) {
            ASSERT_EQ(a.contains(key), was.contains(key)) << key << " appeared or went";
            if (!a.contains(key)) continue;
            ASSERT_EQ(a[key].size(), static_cast<std::size_t>(b.components)) << key;
            const std::vector<float>& want = std::string(key) == "min" ? lo : hi;
            for (int k = 0; k < b.components; ++k)
                EXPECT_EQ(a[key][k].get<double>(), static_cast<double>(want[k])) << key << " " << k;
        }
    }
    if (c.variant == Variant::External) {
        EXPECT_EQ(o.json["buffers"][0]["uri"], "out.bin");
    }
    if (c.variant == Variant::Embedded) {
        std::string uri = o.json["buffers"][0]["uri"];
        EXPECT_EQ(uri.rfind("data:application/octet-stream;base64,", 0), 0u) << "a data URI stays a data URI";
    }
    ExpectViewerReads(out, c.variant, o.bin);
}

std::vector<Deformed> DeformedCases() {
    std::vector<Deformed> cases;
    for (std::size_t f = 0; f < AllFixtures().size(); ++f)
        for (Variant v : {Variant::Embedded, Variant::External, Variant::Glb}) cases.push_back({f, v});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DeformhostGltfDeformation, ::testing::ValuesIn(DeformedCases()),
                         [](const ::testing::TestParamInfo<Deformed>& info) {
                             return AllFixtures()[info.param.fixture].name + "_" +
                                    kVariantNames[static_cast<int>(info.param.variant)];
                         });

TEST(DeformhostGltfDeformation, NonFinitePositionsStayAndStayOutOfTheBounds) {
    Builder b;
    Bar bar = MakeBar(3, -1, 1, 0.5f);
    bar.p[3 * 4] = NAN;           // a vertex with one NaN coordinate, the others inside the box
    bar.p[3 * 5 + 1] = INFINITY;  // and one with an infinite coordinate
    bar.p[3 * 5 + 0] = bar.p[3 * 5 + 2] = 0;
    uint64_t at = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    b.Add("meshes", {{"primitives", {Primitive(pos, -1, b.Indices(bar.tri))}}});
    TempDir dir;
    std::string in = Save(b, dir, "model", Variant::Glb);
    RunResult r = RunTool(ApplyArgs(in, dir / "out.glb"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(dir / "out.glb", Variant::Glb);
    std::vector<float> got(bar.p.size());
    std::memcpy(got.data(), o.bin.data() + at, 4 * got.size());
    ExpectSameBits(got, ModuleOn(bar.p, ShowcaseSlots()));
    for (int k = 0; k < 3; ++k) {
        float lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < got.size(); i += 3)
            if (std::isfinite(got[i + k])) lo = std::min(lo, got[i + k]), hi = std::max(hi, got[i + k]);
        EXPECT_EQ(o.json["accessors"][pos]["min"][k].get<double>(), lo);
        EXPECT_EQ(o.json["accessors"][pos]["max"][k].get<double>(), hi);
    }
}

// The bounds are found in the text as the JSON parser reads it: a key spelt with an
// escape is that key, and of a key given twice the last one counts.
TEST(DeformhostGltfDeformation, BoundsAreFoundHoweverTheirKeysAreSpelt) {
    Builder b;
    Bar bar = MakeBar(3, -1, 2, 0.5f);
    uint64_t at = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    b.Add("meshes", {{"primitives", {Primitive(pos, -1, b.Indices(bar.tri))}}});
    TempDir dir;
    std::string in =
        Save(b, dir, "model", Variant::Glb, nullptr,
             {{"\"max\":[", "\"max\":[9,9,9],\"m\\u0061x\":["}, {"\"min\":[", "\"m\\u0069n\":  ["}});
    RunResult r = RunTool(ApplyArgs(in, dir / "out.glb"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(dir / "out.glb", Variant::Glb);
    EXPECT_NE(o.jsonText.find("\"max\":[9,9,9],\"m\\u0061x\":["), std::string::npos) << o.jsonText;
    std::vector<float> got(bar.p.size());
    std::memcpy(got.data(), o.bin.data() + at, 4 * got.size());
    ExpectSameBits(got, ModuleOn(bar.p, ShowcaseSlots()));
    deformhost::Box box = deformhost::BoxOf(got.data(), got.size() / 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(o.json["accessors"][pos]["min"][k].get<double>(), box.lo[k]);
        EXPECT_EQ(o.json["accessors"][pos]["max"][k].get<double>(), box.hi[k]);
    }
}

// ---- normals and tangents ----

// The normals engine measures Jacobians; until it does, there is nothing to check.
bool EngineMeasuresJacobians() {
    struct Double : deformhost::Deformation {
        void Apply(const deformhost::Box&, float* xyz, std::size_t count) const override {
            for (std::size_t i = 0; i < 3 * count; ++i) xyz[i] *= 2;
        }
    } twice;
    deformhost::Box box;
    box.hi[0] = box.hi[1] = box.hi[2] = 1;
    float point[3] = {0.5f, 0.5f, 0.5f};
    bool measured = false;
    deformhost::ForEachJacobian(twice, box, point, 1,
                                [&](std::size_t, const double* J) { measured = J != nullptr; });
    return measured;
}

// Pure twist by A on both halves of a box centred on x = 0 with x from -1 to 1: the
// cross-section at x turns by theta(x) = A (1 - cos x) / 2 about the x axis.
struct Twist {
    double a;  // radians, with the module's sense of turn
    double theta(double x) const { return a * (1 - std::cos(x)) / 2; }
    double dtheta(double x) const { return a * std::sin(x) / 2; }
};

// A twist alone is the same wherever the bend is turned: with a quarter turn of the
// cross-section (--bend-toward +y) the normals, tangents and morph vectors are the same.
TEST(DeformhostGltfNormals, TwistedCylinderKeepsRadialNormalsAndCarriesTangentsAndMorphVectors) {
    if (!EngineMeasuresJacobians()) GTEST_SKIP() << "the normals engine measures no Jacobians yet";
    const Variant variants[3] = {Variant::Embedded, Variant::External, Variant::Glb};
    for (int run = 0; run < 6; ++run) {
        const Variant v = variants[run % 3];
        const char* toward = run < 3 ? "-z" : "+y";
        SCOPED_TRACE(kVariantNames[static_cast<int>(v)] + std::string(", bend toward ") + toward);
        Fixture f = Cylinder();
        TempDir dir;
        std::string in = SaveFixture(f, dir, v);
        std::string out = dir / (v == Variant::Glb ? "out.glb" : "out.gltf");
        RunResult r = RunTool({"apply", in, "-o", out, "--set", "s_Left_Twist=60", "--set",
                               "s_Right_Twist=60", "--bend-toward", toward});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Output o = ReadOutput(out, v);
        const Fixture::Bounded& pos = f.bounded[0];
        // Accessor offsets in the builder's order: POSITION, NORMAL, TANGENT, target P, N, T.
        auto offsetOf = [&](uint32_t accessor) {
            uint32_t view = f.model.doc["accessors"][accessor]["bufferView"];
            return f.model.doc["bufferViews"][view]["byteOffset"].get<uint64_t>();
        };
        uint64_t nat = offsetOf(1), tat = offsetOf(2), dnat = offsetOf(4), dtat = offsetOf(5);
        // The module's sense of turn, read off one deformed vertex at x = 1.
        std::size_t last = (kRings - 1) * kAround;
        double y0 = f.objects[0].values[3 * last + 1], z0 = f.objects[0].values[3 * last + 2];
        double y1 = FloatAt(o.bin, pos.offsets[last] + 4), z1 = FloatAt(o.bin, pos.offsets[last] + 8);
        double turned = std::atan2(y0 * z1 - z0 * y1, y0 * y1 + z0 * z1);
        Twist twist{(turned < 0 ? -1 : 1) * 60 * M_PI / 180};
        ASSERT_NEAR(turned, twist.theta(1.0), 1e-5) << "the twist is not the one this test expects";
        for (std::size_t i = 0; i < pos.offsets.size(); ++i) {
            SCOPED_TRACE("vertex " + std::to_string(i));
            const float* p = &f.objects[0].values[3 * i];
            double x = p[0], th = twist.theta(x), c = std::cos(th), s = std::sin(th);
            // Normal: radial at the deformed position.
            double ny = FloatAt(o.bin, nat + 12 * i + 4), nz = FloatAt(o.bin, nat + 12 * i + 8);
            double py = FloatAt(o.bin, pos.offsets[i] + 4), pz = FloatAt(o.bin, pos.offsets[i] + 8);
            EXPECT_NEAR(FloatAt(o.bin, nat + 12 * i), 0, 1e-4);
            EXPECT_NEAR(ny, py / 0.5, 1e-4);
            EXPECT_NEAR(nz, pz / 0.5, 1e-4);
            // Tangent: J e_x = (1, theta' (-s y - c z), theta' (c y - s z)), normalised; w kept.
            auto tangentAt = [&](double xx) {
                double t2 = twist.theta(xx), cc = std::cos(t2), ss = std::sin(t2), d = twist.dtheta(xx);
                std::array<double, 3> t = {1, d * (-ss * p[1] - cc * p[2]), d * (cc * p[1] - ss * p[2])};
                double l = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
                return std::array<double, 3>{t[0] / l, t[1] / l, t[2] / l};
            };
            std::array<double, 3> t = tangentAt(x);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(FloatAt(o.bin, tat + 16 * i + 4 * k), t[k], 1e-4) << k;
            EXPECT_EQ(FloatAt(o.bin, tat + 16 * i + 12), 1.0f);
            // Morph: its normal and tangent displacements ride on their base's map at p,
            // v' + d' = (M v + M d) / |M v|: M = cof(J) for the normal, J for the tangent,
            // J = [1 0 0; theta' (-s y - c z) c -s; theta' (c y - s z) s c].
            const double slope = twist.dtheta(x);
            const double J[3][3] = {
                {1, 0, 0}, {slope * (-s * p[1] - c * p[2]), c, -s}, {slope * (c * p[1] - s * p[2]), s, c}};
            auto cofactor = [&](const double* v, double* out) {
                for (int r = 0; r < 3; ++r) {
                    const int r1 = (r + 1) % 3, r2 = (r + 2) % 3;
                    out[r] = 0;
                    for (int k = 0; k < 3; ++k) {
                        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
                        out[r] += v[k] * (J[r1][k1] * J[r2][k2] - J[r2][k1] * J[r1][k2]);
                    }
                }
            };
            auto length = [](const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
            const double n0[3] = {0, p[1] / 0.5, p[2] / 0.5}, dn0[3] = {0.125, 0, 0.0625};
            double mn[3], mdn[3];
            cofactor(n0, mn);
            cofactor(dn0, mdn);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(FloatAt(o.bin, dnat + 12 * i + 4 * k), mdn[k] / length(mn), 1e-4) << k;
            const double t0[3] = {J[0][0], J[1][0], J[2][0]}, dt0[3] = {0, 0.0625, -0.03125};
            for (int k = 0; k < 3; ++k) {
                const double jd = J[k][0] * dt0[0] + J[k][1] * dt0[1] + J[k][2] * dt0[2];
                EXPECT_NEAR(FloatAt(o.bin, dtat + 12 * i + 4 * k), jd / length(t0), 1e-4) << k;
            }
        }
    }
}

// The quads' plane z = 0 through the axis turns with the cross-sections by theta(u),
// u = x / 4, so that cof(J) e_z = (J e_x) x (J e_y) = (-y d theta / dx, -sin theta,
// cos theta) at (x, y), whatever the jitter.
TEST(DeformhostGltfNormals, TwistedFlatQuadsFollowTheSurface) {
    Fixture f = FlatQuads();
    TempDir dir;
    std::string in = SaveFixture(f, dir, Variant::Embedded);
    std::string out = dir / "out.gltf";
    RunResult r =
        RunTool({"apply", in, "-o", out, "--set", "s_Left_Twist=150", "--set", "s_Right_Twist=150"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(out, Variant::Embedded);
    const Placed& all = f.objects[0];
    // The module's sense of turn, read off a deformed corner at x = 4, y = 1.
    std::size_t corner = all.offsets.size() - 1;
    double y0 = all.values[3 * corner + 1], y1 = FloatAt(o.bin, all.offsets[corner] + 4),
           z1 = FloatAt(o.bin, all.offsets[corner] + 8);
    Twist twist{(std::atan2(z1, y1) * y0 < 0 ? -1 : 1) * 150 * M_PI / 180};
    ASSERT_NEAR(std::atan2(z1, y1), twist.theta(1.0), 1e-4) << "the twist is not the one this test expects";
    double worst = 0;
    for (std::size_t v = 0; v < all.offsets.size(); ++v) {
        const float* p = &all.values[3 * v];
        const std::pair<uint64_t, uint64_t>& normals = f.vectors[v / 9];
        uint64_t at = normals.first + 12 * (v % 9);
        double u = p[0] / 4, th = twist.theta(u);
        double want[3] = {-twist.dtheta(u) / 4 * p[1], -std::sin(th), std::cos(th)};
        double got[3] = {FloatAt(o.bin, at), FloatAt(o.bin, at + 4), FloatAt(o.bin, at + 8)};
        double dot = 0, gg = 0, ww = 0;
        for (int k = 0; k < 3; ++k) dot += got[k] * want[k], gg += got[k] * got[k], ww += want[k] * want[k];
        double angle = std::acos(std::min(1.0, dot / std::sqrt(gg * ww))) * 180 / M_PI;
        EXPECT_LT(angle, 0.1) << "vertex " << v << " at x " << p[0] << " y " << p[1];
        worst = std::max(worst, angle);
    }
    RecordProperty("worst_degrees", std::to_string(worst));
}

TEST(DeformhostGltfNormals, KeepLeavesNormalsAndTangentsRecomputeLeavesTangents) {
    Fixture f = Cylinder();
    for (const char* mode : {"keep", "recompute"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::string in = SaveFixture(f, dir, Variant::Glb);
        RunResult r =
            RunTool({"apply", in, "-o", dir / "out.glb", "--normals", mode, "--set", "s_Left_Twist=60"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Output o = ReadOutput(dir / "out.glb", Variant::Glb);
        const auto& [tb, te] = f.vectors[1];  // TANGENT
        EXPECT_EQ(o.bin.substr(tb, te - tb), f.model.bin.substr(tb, te - tb)) << "tangents changed";
        const auto& [db, de] = f.vectors[3];  // morph TANGENT
        EXPECT_EQ(o.bin.substr(db, de - db), f.model.bin.substr(db, de - db)) << "morph tangents changed";
        if (std::string(mode) == "keep") {
            for (std::size_t v = 0; v < f.vectors.size(); ++v) {
                const auto& [b, e] = f.vectors[v];
                EXPECT_EQ(o.bin.substr(b, e - b), f.model.bin.substr(b, e - b))
                    << "vector data " << v << " changed";
            }
        }
        EXPECT_NE(o.bin, f.model.bin) << "nothing was deformed";
    }
}

// ---- what is written where ----

TEST(DeformhostGltfOutput, ExternalBuffersTakeTheOutputsNameAndImagesStillResolve) {
    Fixture f = Interleaved();
    TempDir dir;
    mkdir((dir / "in").c_str(), 0777);
    mkdir((dir / "in/textures").c_str(), 0777);
    mkdir((dir / "elsewhere").c_str(), 0777);
    std::ofstream(dir / "in/textures/wood grain.png") << "not really a picture";
    // A reference through a link whose ".." leads out of where the link points.
    mkdir((dir / "shared").c_str(), 0777);
    mkdir((dir / "shared/deep").c_str(), 0777);
    std::ofstream(dir / "shared/common.png") << "not really a picture either";
    ASSERT_EQ(symlink("../shared/deep", (dir / "in/link").c_str()), 0);
    // A second external buffer, so that names out.bin and out_1.bin are both needed.
    std::string in = Save(
        f.model, dir, "in/model", Variant::External,
        [](Json& doc) {
            doc["buffers"].push_back({{"byteLength", 8}, {"uri", "extra%20data.bin"}});
            doc["images"].push_back({{"uri", "link/../common.png"}});
        },
        f.text);
    std::ofstream(dir / "in/extra data.bin") << "12345678";
    std::string modelBefore = Slurp(in), binBefore = Slurp(dir / "in/model.bin");
    RunResult r = RunTool(ApplyArgs(in, dir / "elsewhere/out.gltf"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json j = Json::parse(Slurp(dir / "elsewhere/out.gltf"));
    EXPECT_EQ(j["buffers"][0]["uri"], "out.bin");
    EXPECT_EQ(j["buffers"][1]["uri"], "out_1.bin");
    EXPECT_EQ(Slurp(dir / "elsewhere/out_1.bin"), "12345678");
    EXPECT_EQ(j["images"][0]["uri"], "../in/textures/wood%20grain.png");
    struct stat st;
    EXPECT_EQ(stat((dir / "elsewhere/../in/textures/wood grain.png").c_str(), &st), 0)
        << "the image URI no longer resolves";
    // The user's path is kept after the way back to the input's folder, so its ".." still
    // goes where it went through the link.
    EXPECT_EQ(j["images"][1]["uri"], "../in/link/../common.png");
    EXPECT_EQ(stat((dir / "elsewhere/../in/link/../common.png").c_str(), &st), 0)
        << "the image URI through the link no longer resolves";
    EXPECT_EQ(Slurp(in), modelBefore);
    EXPECT_EQ(Slurp(dir / "in/model.bin"), binBefore);
    std::vector<std::string> written = dir.Entries();
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"elsewhere", "in", "shared"}));
    // In the input's own folder, under the name of its own buffer: a free name is taken.
    std::string modelIn = dir / "in/model.gltf";
    RunResult same = RunTool(ApplyArgs(modelIn, dir / "in/extra data.gltf"));
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(Slurp(dir / "in/extra data.bin"), "12345678") << "an input buffer was overwritten";
    Json k = Json::parse(Slurp(dir / "in/extra data.gltf"));
    EXPECT_EQ(k["images"][0]["uri"], "textures/wood%20grain.png") << "the same folder keeps the URI";
}

// Buffers are read from the input's folder tree; one outside it only when the user says
// the file is trusted, and then for every command that reads the model.
TEST(DeformhostGltfOutput, BuffersOutsideTheInputsFolderAreReadOnlyWhenAllowed) {
    Fixture f = Interleaved();
    TempDir dir;
    mkdir((dir / "in").c_str(), 0777);
    mkdir((dir / "in/sub").c_str(), 0777);
    mkdir((dir / "shared").c_str(), 0777);
    std::string in = Save(f.model, dir, "in/model", Variant::External,
                          [](Json& doc) { doc["buffers"][0]["uri"] = "sub/..%2F..%2Fshared/model.bin"; });
    std::rename((dir / "in/model.bin").c_str(), (dir / "shared/model.bin").c_str());
    RunResult refused = RunTool(ApplyArgs(in, dir / "out.gltf"));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("buffer 0: URI 'sub/..%2F..%2Fshared/model.bin' leads outside the input's "
                               "folder"),
              std::string::npos)
        << refused.err;
    std::vector<std::string> args = ApplyArgs(in, dir / "out.gltf");
    args.push_back("--allow-outside-buffers");
    RunResult allowed = RunTool(args);
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    ExpectViewerReads(dir / "out.gltf", Variant::External, Slurp(dir / "out.bin"));
    RunResult sheet = RunTool({"sheet", in, "-o", dir / "sheet.png", "--allow-outside-buffers"});
    EXPECT_EQ(sheet.exitCode, 0) << sheet.err;
    // Up and down again inside the tree needs no permission.
    std::rename((dir / "shared/model.bin").c_str(), (dir / "in/model.bin").c_str());
    std::string inside = Save(f.model, dir, "in/inside", Variant::External,
                              [](Json& doc) { doc["buffers"][0]["uri"] = "sub/../model.bin"; });
    RunResult r = RunTool(ApplyArgs(inside, dir / "inside_out.gltf"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// An external buffer is its first byteLength bytes, however long its file.
TEST(DeformhostGltfOutput, ExternalBufferIsCopiedToItsByteLengthOnly) {
    Fixture f = Interleaved();
    TempDir dir;
    std::string in = SaveFixture(f, dir, Variant::External);
    std::string bin = dir / "model.bin";
    ASSERT_EQ(truncate(bin.c_str(), static_cast<off_t>(f.model.bin.size() + (std::size_t{64} << 20))), 0);
    RunResult r = RunTool(ApplyArgs(in, dir / "out.gltf"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(dir / "out.gltf", Variant::External);
    EXPECT_EQ(o.bin.size(), f.model.bin.size());
    EXPECT_EQ(o.json["buffers"][0]["byteLength"], f.model.bin.size());
    ExpectViewerReads(dir / "out.gltf", Variant::External, o.bin);
}

TEST(DeformhostGltfOutput, UnwritableBufferLeavesNoModel) {
    Fixture f = Interleaved();
    TempDir dir;
    std::string in = SaveFixture(f, dir, Variant::External);
    mkdir((dir / "out.bin").c_str(), 0777);  // the buffer's name is taken by a folder
    RunResult r = RunTool(ApplyArgs(in, dir / "out.gltf"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("out.bin"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat((dir / "out.gltf").c_str(), &st), 0) << "the model appeared without its buffer";
    // The second of two buffers cannot be written: the first one's earlier output stays.
    TempDir two;
    in = Save(
        f.model, two, "model", Variant::External,
        [](Json& doc) {
            doc["buffers"].push_back({{"byteLength", 8}, {"uri", "extra.bin"}});
        },
        f.text);
    std::ofstream(two / "extra.bin") << "12345678";
    std::ofstream(two / "out.bin") << "the previous buffer";
    mkdir((two / "out_1.bin").c_str(), 0777);
    r = RunTool(ApplyArgs(in, two / "out.gltf"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("out_1.bin': Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(two / "out.bin"), "the previous buffer");
    std::vector<std::string> entries = two.Entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"extra.bin", "model.bin", "model.gltf", "out.bin", "out_1.bin"}));
}

TEST(DeformhostGltfOutput, GlbJsonChunkStaysPaddedWhenItsLengthChanges) {
    Fixture f = Interleaved();
    TempDir dir;
    std::string in = SaveFixture(f, dir, Variant::Glb);
    RunResult r = RunTool(ApplyArgs(in, dir / "out.glb"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = Slurp(dir / "out.glb");
    uint32_t total = 0, jsonLength = 0, binLength = 0, binType = 0;
    std::memcpy(&total, bytes.data() + 8, 4);
    std::memcpy(&jsonLength, bytes.data() + 12, 4);
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(jsonLength % 4, 0u);
    std::string json = bytes.substr(20, jsonLength);
    EXPECT_EQ(json.find_last_not_of(' ') + 1, json.find_last_of('}') + 1) << "padding must be spaces";
    EXPECT_NE(json, Slurp(in).substr(20, json.size())) << "the bounds did not change";
    std::memcpy(&binLength, bytes.data() + 20 + jsonLength, 4);
    std::memcpy(&binType, bytes.data() + 24 + jsonLength, 4);
    EXPECT_EQ(binType, 0x004E4942u);
    EXPECT_EQ(20 + jsonLength + 8 + binLength, bytes.size());
    EXPECT_EQ(binLength, (f.model.bin.size() + 3) / 4 * 4) << "the binary chunk keeps its length";
}

// ---- previews ----

TEST(DeformhostGltfPreview, NodeTransformsComposeDownTheGraphAndCyclesAreCut) {
    Builder b;
    Bar bar = MakeBar(2, 0, 1, 0.5f);
    uint32_t pos = b.Floats(bar.p, 3);
    b.Add("meshes", {{"primitives", {Primitive(pos, -1, b.Indices(bar.tri))}}});
    // node 0 (translate) > node 1 (rotate a quarter turn about z, scale 2, mesh);
    // node 2 (matrix, mesh); nodes 3 and 4 each other's child, 4 with the mesh.
    b.Add("nodes", {{"translation", {1, 2, 3}}, {"children", {1}}});
    b.Add(
        "nodes",
        {{"rotation", {0, 0, 0.70710678118654752, 0.70710678118654752}}, {"scale", {2, 2, 2}}, {"mesh", 0}});
    b.Add("nodes", {{"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}}, {"mesh", 0}});
    b.Add("nodes", {{"children", {4}}});
    b.Add("nodes", {{"children", {3}}, {"mesh", 0}, {"translation", {0, 0, -1}}});
    TempDir dir;
    std::string in = Save(b, dir, "scene", Variant::Glb);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(in, &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(file->objects.size(), 1u);
    ASSERT_EQ(file->instances.size(), 3u);
    const std::array<float, 16> want[3] = {{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1},
                                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1},
                                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(file->instances[i].transform[k], want[i][k], 1e-6) << i << " " << k;
    std::vector<std::vector<float>> positions = {Plain(file->objects[0].positions)};
    std::vector<float> drawn;
    std::vector<uint32_t> triangles;
    EXPECT_EQ(deformhost::PreviewGeometry(*file, positions, &drawn, &triangles), 0u);
    EXPECT_EQ(triangles.size(), 3 * bar.tri.size()) << "every copy is drawn";
    RunResult r = RunTool({"apply", in, "--preview", dir / "preview.png", "--set", "s_Left_Twist=45"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(Slurp(dir / "preview.png").size(), 1000u);
    RunResult sheet = RunTool({"sheet", in, "-o", dir / "sheet.png"});
    ASSERT_EQ(sheet.exitCode, 0) << sheet.err;
}

// ---- hostile shapes ----

// Fifteen accessors interleaved at a 252-byte stride over `elements` vertices (POSITION,
// NORMAL, TANGENT, six morph targets' POSITION and NORMAL) and `singles` one-vertex
// POSITION accessors in the stride's free lanes, each its own primitive: every single
// lies within the fifteen runs' byte ranges, none on their bytes. The buffer is a
// sparse file. `clash`: the last single sits on a NORMAL element. Returns the model.
std::string InterleavedWithSingles(const TempDir& dir, uint64_t elements, uint64_t singles, bool clash) {
    constexpr uint64_t kStride = 252;
    const uint64_t length = kStride * elements;
    Json doc = {{"asset", {{"version", "2.0"}}},
                {"buffers", {{{"byteLength", length}, {"uri", "model.bin"}}}},
                {"bufferViews",
                 {{{"buffer", 0}, {"byteLength", length}, {"byteStride", kStride}},
                  {{"buffer", 0}, {"byteLength", length}}}}};
    Json& accessors = doc["accessors"];
    auto add = [&](uint32_t view, uint64_t offset, uint64_t count, const char* type) {
        accessors.push_back({{"bufferView", view},
                             {"byteOffset", offset},
                             {"componentType", kFloat},
                             {"count", count},
                             {"type", type}});
        return accessors.size() - 1;
    };
    Json base = {{"attributes",
                  {{"POSITION", add(0, 0, elements, "VEC3")},
                   {"NORMAL", add(0, 12, elements, "VEC3")},
                   {"TANGENT", add(0, 24, elements, "VEC4")}}}};
    for (uint64_t t = 0; t < 6; ++t)
        base["targets"].push_back({{"POSITION", add(0, 40 + 24 * t, elements, "VEC3")},
                                   {"NORMAL", add(0, 52 + 24 * t, elements, "VEC3")}});
    Json list = Json::array();
    for (uint64_t k = 0; k < singles; ++k) {
        uint64_t at = kStride * (k / 5) + 192 + 12 * (k % 5);
        if (clash && k + 1 == singles) at = kStride * (k / 5) + 12;
        list.push_back({{"attributes", {{"POSITION", add(1, at, 1, "VEC3")}}}});
    }
    doc["meshes"] = {{{"primitives", {base}}}, {{"primitives", list}}};
    std::ofstream(dir / "model.gltf") << doc.dump();
    std::ofstream(dir / "model.bin");
    EXPECT_EQ(truncate((dir / "model.bin").c_str(), static_cast<off_t>(length)), 0);
    return dir / "model.gltf";
}

// Checking that no two accessors write over the same bytes took time in the product of
// the runs and their elements (a 26 MB GLB: 11.7 s): here about a minute, under a
// second once it grows with the elements. The cap is far above the good run's time.
TEST(DeformhostGltfHostile, OverlapCheckOfManyRunsFinishesWithTheSameRefusals) {
    TempDir dir;
    std::string in = InterleavedWithSingles(dir, 90000, 40000, false);
    RunResult r = RunTool(ApplyArgs(in, dir / "out.gltf", {"--normals", "keep"}), "timeout 30");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    TempDir clashing;
    in = InterleavedWithSingles(clashing, 90000, 40000, true);
    r = RunTool(ApplyArgs(in, clashing / "out.gltf", {"--normals", "keep"}), "timeout 30");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("NORMAL accessor 1 and POSITION accessor " + std::to_string(15 + 40000 - 1) +
                         " write over the same bytes of buffer 0"),
              std::string::npos)
        << r.err;
}

// A thousand primitives drawing one index accessor over one POSITION accessor (or over
// other accessors of the very same bytes) are one set of triangles: a 1.1 MB GLB of
// that shape needed over 2 GB. The copies' bounds still follow their values.
TEST(DeformhostGltfHostile, PrimitivesSharingTheirDataAreHeldOnce) {
    Builder b;
    Bar bar = MakeBar(5, -1, 1.5f, 0.4f);
    uint32_t pos = b.Floats(bar.p, 3), idx = b.Indices(bar.tri);
    Json primitives = Json::array();
    for (int k = 0; k < 1000; ++k) {
        uint32_t p = pos, i = idx;
        if (k % 2 == 1) p = b.Add("accessors", b.doc["accessors"][pos]);
        if (k % 3 == 1) i = b.Add("accessors", b.doc["accessors"][idx]);
        primitives.push_back(Primitive(p, -1, i));
    }
    b.Add("meshes", {{"primitives", primitives}});
    TempDir dir;
    std::string in = Save(b, dir, "model", Variant::Glb);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(in, &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(file->objects.size(), 1u);
    EXPECT_EQ(file->objects[0].vertexCount(), bar.p.size() / 3);
    file->objects[0].LoadTriangles();
    EXPECT_EQ(file->objects[0].triangles.size(), bar.tri.size());
    RunResult r = RunTool(ApplyArgs(in, dir / "out.glb"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(dir / "out.glb", Variant::Glb);
    ExpectViewerReads(dir / "out.glb", Variant::Glb, o.bin);
    EXPECT_NE(o.json["accessors"][pos]["max"], b.doc["accessors"][pos]["max"]) << "nothing moved";
    for (const Json& p : o.json["meshes"][0]["primitives"]) {
        uint32_t a = p["attributes"]["POSITION"];
        EXPECT_EQ(o.json["accessors"][a]["min"], o.json["accessors"][pos]["min"]) << a;
        EXPECT_EQ(o.json["accessors"][a]["max"], o.json["accessors"][pos]["max"]) << a;
    }
}

// Five thousand nodes placing one 392-triangle mesh: drawing every copy held each one's
// vertices and triangles (2.1 MB of such nodes needed 2.8 GB). Copies beyond the
// budget are left out, evenly spread, and the tool says so.
TEST(DeformhostGltfPreview, ManyCopiesOfOneMeshAreDrawnWithinTheBudget) {
    Builder b;
    Bar bar = MakeBar(50, 0, 1, 0.1f);
    b.Add("meshes", {{"primitives", {Primitive(b.Floats(bar.p, 3), -1, b.Indices(bar.tri))}}});
    const int copies = 5000;
    for (int k = 0; k < copies; ++k) b.Add("nodes", {{"mesh", 0}, {"translation", {k % 100, k / 100, 0}}});
    TempDir dir;
    std::string in = Save(b, dir, "forest", Variant::Glb);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(in, &error);
    ASSERT_NE(file, nullptr) << error;
    std::vector<std::vector<float>> positions = {Plain(file->objects[0].positions)};
    std::vector<float> drawn;
    std::vector<uint32_t> triangles;
    std::size_t leftOut = deformhost::PreviewGeometry(*file, positions, &drawn, &triangles);
    const std::size_t each = bar.p.size() / 3 + bar.tri.size() / 3;
    ASSERT_GT(each * copies, deformhost::kPreviewBudget) << "the fixture fits the budget";
    EXPECT_GT(leftOut, 0u);
    EXPECT_EQ(drawn.size() / 3 + triangles.size() / 3, (copies - leftOut) * each);
    EXPECT_LE(drawn.size() / 3 + triangles.size() / 3, deformhost::kPreviewBudget);
    EXPECT_GT(drawn.size() / 3 + triangles.size() / 3, deformhost::kPreviewBudget - 2 * each);
    RunResult r = RunTool({"apply", in, "--preview", dir / "forest.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the preview draws " + deformhost::GroupedDigits(copies - leftOut) +
                         " of the 5 000 placed copies"),
              std::string::npos)
        << r.err;
}

// The tool's peak resident memory in KiB, its children's included; the tool's output
// goes nowhere.
long PeakKb(const std::vector<std::string>& args, int* exitCode) {
    std::vector<char*> argv = {const_cast<char*>(kTool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage.ru_maxrss;
}

// POSITION accessors over one run of vertices, each starting a vertex after the one
// before (count 0: to the end of the run), drawn as points or as triangles of one shared
// index accessor (indices 0: points).
struct Windows {
    std::string name;
    uint64_t vertices, accessors, count, indices;
    bool preview;
    long boundKb;  // at the peak
};

void PrintTo(const Windows& c, std::ostream* os) { *os << c.name; }

// The file of such windows and the run's coordinates.
Builder WindowsOverOneRun(const Windows& c, std::vector<float>* p) {
    Builder b;
    p->resize(3 * c.vertices);
    for (uint64_t k = 0; k < p->size(); ++k) (*p)[k] = static_cast<float>(k % 97) / 97;
    uint32_t first = b.Floats(*p, 3);
    uint32_t shared = 0;
    if (c.indices > 0) {
        std::vector<uint16_t> tri(c.indices);
        for (uint64_t k = 0; k < tri.size(); ++k) tri[k] = static_cast<uint16_t>(k % c.count);
        shared = b.Indices(tri);
    }
    Json primitives = Json::array();
    for (uint64_t k = 0; k < c.accessors; ++k) {
        Json a = b.doc["accessors"][first];
        a["byteOffset"] = 12 * k;
        a["count"] = c.count > 0 ? c.count : c.vertices - k;
        a.erase("min");
        a.erase("max");
        uint32_t at = b.Add("accessors", a);
        primitives.push_back(c.indices > 0 ? Primitive(at, -1, shared)
                                           : Json{{"attributes", {{"POSITION", at}}}, {"mode", 0}});
    }
    b.Add("meshes", {{"primitives", primitives}});
    return b;
}

class DeformhostGltfWindows : public ::testing::TestWithParam<Windows> {};

// As points, every vertex of each accessor was listed for the grouping, with its place
// in the group, and copied again for writing (1 GB at the peak for a 240 KB buffer,
// 10 MB now); as triangles of one index accessor, each primitive's were held of its
// own, drawn or not (152 MB for a 0.36 MB file, 9 MB now; 444 MB with a preview, 67 MB
// now). The bounds are far above the good runs'.
TEST_P(DeformhostGltfWindows, AccessorsOverOneRunShareItsVerticesWithoutCopies) {
    const Windows& c = GetParam();
    std::vector<float> p;
    Builder b = WindowsOverOneRun(c, &p);
    TempDir dir;
    std::string in = Save(b, dir, "model", Variant::Glb);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(in, &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(file->objects.size(), 1u);
    EXPECT_EQ(file->objects[0].vertexCount(), c.vertices);
    std::vector<std::string> extra = kShowcaseArgs;
    if (c.preview) extra.insert(extra.end(), {"--preview", dir / "preview.png"});
    int exitCode = 0;
    long peak = PeakKb(ApplyArgs(in, dir / "out.glb", extra), &exitCode);
    EXPECT_EQ(exitCode, 0);
    // The sanitizers' shadow memory would be measured with the tool's.
    if (!DEFORMHOST_TEST_SANITIZED) {
        EXPECT_LT(peak, c.boundKb) << "KiB at the peak";
    }
    Output o = ReadOutput(dir / "out.glb", Variant::Glb);
    std::vector<float> moved = ModuleOn(p, ShowcaseSlots());
    ExpectSameBits(std::vector<float>(reinterpret_cast<const float*>(o.bin.data()),
                                      reinterpret_cast<const float*>(o.bin.data()) + moved.size()),
                   moved);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeformhostGltfWindows,
    ::testing::Values(Windows{"points", 20000, 2000, 0, 0, false, 256 * 1024},
                      Windows{"shared_indices", 2999, 2000, 1000, 18000, false, 64 * 1024},
                      Windows{"shared_indices_preview", 2999, 2000, 1000, 18000, true, 160 * 1024}),
    [](const ::testing::TestParamInfo<Windows>& i) { return i.param.name; });

// Two thousand primitives drawing one 6000-triangle index accessor over shifted windows
// of one run: 12 million triangles from a 0.36 MB file. A preview reads and draws whole
// primitives, evenly spread, within its budget, and the tool says what it left out.
TEST(DeformhostGltfPreview, PrimitivesDrawingTheSameBytesOverAndOverAreDrawnWithinTheBudget) {
    const uint64_t each = 6000, primitives = 2000;
    std::vector<float> p;
    Builder b = WindowsOverOneRun({"", 2999, primitives, 1000, 3 * each, true, 0}, &p);
    TempDir dir;
    std::string in = Save(b, dir, "model", Variant::Glb);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(in, &error);
    ASSERT_NE(file, nullptr) << error;
    uint64_t all = 0;
    const uint64_t leftOut = deformhost::PreviewTrianglesLeftOut(*file, &all);
    EXPECT_EQ(all, primitives * each);
    std::vector<std::vector<float>> positions = {Plain(file->objects[0].positions)};
    std::vector<float> drawn;
    std::vector<uint32_t> triangles;
    EXPECT_EQ(deformhost::PreviewGeometry(*file, positions, &drawn, &triangles), 0u);
    EXPECT_TRUE(file->objects[0].triangles.empty()) << "the primitives drawn are read alone";
    const uint64_t budget = std::max<uint64_t>(file->storedBytes, deformhost::kPreviewBudget);
    ASSERT_GT(all, budget) << "the fixture fits the budget";
    EXPECT_EQ(triangles.size() / 3, all - leftOut);
    EXPECT_EQ((all - leftOut) % each, 0u) << "whole primitives";
    EXPECT_LE(triangles.size() / 3, budget);
    EXPECT_GT(triangles.size() / 3, budget - 2 * each);
    // Primitive k draws vertices k to k + 999: the ones drawn reach from the first to the last.
    ASSERT_FALSE(triangles.empty());
    EXPECT_LT(*std::min_element(triangles.begin(), triangles.end()), 20u);
    EXPECT_GT(*std::max_element(triangles.begin(), triangles.end()), 2980u);
    RunResult r = RunTool({"apply", in, "--preview", dir / "preview.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the preview leaves out " + deformhost::GroupedDigits(leftOut) +
                         " of the 12 000 000 triangles"),
              std::string::npos)
        << r.err;
}

// ---- refusals ----

struct Refused {
    std::string name;
    Variant variant;
    std::function<void(Builder&)> model;                            // changes before saving
    std::function<void(Json&)> document;                            // changes to the saved document
    std::function<void(const TempDir&, const std::string&)> files;  // changes to the saved files
    std::string message;
    bool fifo = false;  // made with a FIFO, which Windows has not (Wine's stand-in is no test of it)
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfBadInput : public ::testing::TestWithParam<Refused> {};

TEST_P(DeformhostGltfBadInput, RefusedWithThePlaceAndTheReasonAndNothingWritten) {
    const Refused& c = GetParam();
    if (c.fifo && kTool != DEFORMHOST_TEST_TOOL) GTEST_SKIP() << "FIFOs are this system's";
    Fixture f = Interleaved();
    if (c.model) c.model(f.model);
    TempDir dir;
    std::string in = Save(f.model, dir, "model", c.variant, c.document);
    if (c.files) c.files(dir, in);
    std::vector<std::string> before = dir.Entries();
    std::string out = dir / (c.variant == Variant::Glb ? "out.glb" : "out.gltf");
    RunResult r = RunTool(ApplyArgs(in, out));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(in), std::string::npos) << "the message does not name the file: " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(dir.Entries(), before) << "something was written";
}

const uint32_t kIndexAccessor = 4;  // Interleaved(): POSITION, NORMAL, TANGENT, TEXCOORD_0, indices

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostGltfBadInput,
    ::testing::Values(
        Refused{"MissingBufferFile", Variant::External, nullptr, nullptr,
                [](const TempDir& d, const std::string&) { std::remove((d / "model.bin").c_str()); },
                "buffer 0: cannot open"},
        Refused{"BufferIsAFifo", Variant::External, nullptr, nullptr,
                [](const TempDir& d, const std::string&) {
                    std::remove((d / "model.bin").c_str());
                    mkfifo((d / "model.bin").c_str(), 0666);
                },
                "model.bin' is not a regular file", true},
        Refused{"ShortBuffer", Variant::Embedded, nullptr,
                [](Json& j) { j["buffers"][0]["byteLength"] = j["buffers"][0]["byteLength"].get<int>() + 100; }, nullptr,
                "buffer 0 is short"},
        Refused{"ShortExternalBuffer", Variant::External, nullptr, nullptr,
                [](const TempDir& d, const std::string&) {
                    std::string bin = Slurp(d / "model.bin");
                    std::ofstream(d / "model.bin", std::ios::binary) << bin.substr(0, bin.size() - 4);
                },
                "buffer 0 is short"},
        Refused{"AccessorPastItsView", Variant::Glb, nullptr, [](Json& j) { j["accessors"][0]["count"] = 1000; },
                nullptr, "accessor 0 runs past bufferView 0"},
        Refused{"AccessorOffsetPastItsView", Variant::Glb, nullptr,
                [](Json& j) { j["accessors"][3]["byteOffset"] = 4000; }, nullptr, "accessor 3 runs past bufferView 0"},
        Refused{"ViewPastItsBuffer", Variant::Glb, nullptr,
                [](Json& j) { j["bufferViews"][1]["byteLength"] = j["bufferViews"][1]["byteLength"].get<int>() + 64; },
                nullptr, "bufferView 1 runs past buffer 0"},
        Refused{"IndexOutsideTheVertices", Variant::Glb,
                [](Builder& b) {
                    uint64_t at = b.doc["bufferViews"][1]["byteOffset"];
                    b.bin[at + 6] = 99;
                    b.bin[at + 7] = 0;
                },
                nullptr, nullptr, "index accessor " + std::to_string(kIndexAccessor) + ": index 99 at element 3 is outside the 20 vertices"},
        Refused{"SharedIndicesOutsideALaterPrimitivesVertices", Variant::Glb, nullptr,
                [](Json& j) {
                    Json fewer = j["accessors"][0];  // the first 4 of the bar's vertices
                    fewer["count"] = 4;
                    fewer.erase("min");
                    fewer.erase("max");
                    j["accessors"].push_back(fewer);
                    j["meshes"][0]["primitives"].push_back(
                        {{"attributes", {{"POSITION", kIndexAccessor + 1}}}, {"indices", kIndexAccessor}});
                },
                nullptr, "mesh 0 primitive 1: index accessor " + std::to_string(kIndexAccessor) +
                             ": index 4 at element 1 is outside the 4 vertices of POSITION accessor " +
                             std::to_string(kIndexAccessor + 1)},
        Refused{"CountOfWrongType", Variant::Embedded, nullptr, [](Json& j) { j["accessors"][0]["count"] = "20"; },
                nullptr, "accessor 0: 'count' is not a non-negative integer"},
        Refused{"MeshesNotAnArray", Variant::Embedded, nullptr, [](Json& j) { j["meshes"] = Json::object(); }, nullptr,
                "'meshes' is not an array"},
        Refused{"AttributeOfWrongType", Variant::Glb, nullptr,
                [](Json& j) { j["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = -1; }, nullptr,
                "'POSITION' is not a non-negative integer"},
        Refused{"NoMesh", Variant::Glb, nullptr,
                [](Json& j) {
                    j.erase("meshes");
                    j["nodes"][0].erase("mesh");
                },
                nullptr, "nothing to deform"},
        Refused{"HttpBuffer", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "http://example.com/model.bin"; }, nullptr,
                "buffer 0: URI 'http://example.com/model.bin' is neither a relative file path nor a data URI"},
        Refused{"AbsoluteBufferPath", Variant::External, nullptr, [](Json& j) { j["buffers"][0]["uri"] = "/etc/model.bin"; },
                nullptr, "is neither a relative file path nor a data URI"},
        // Buffers the input does not own: the URI is decoded before it is judged.
        Refused{"PercentEncodedAbsoluteBuffer", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "%2Fetc%2Fpasswd"; }, nullptr,
                "buffer 0: URI '%2Fetc%2Fpasswd' is neither a relative file path nor a data URI (it names "
                "'/etc/passwd')"},
        Refused{"BufferUpThirtyFolders", Variant::External, nullptr,
                [](Json& j) {
                    std::string up;
                    for (int k = 0; k < 30; ++k) up += "../";
                    j["buffers"][0]["uri"] = up + "etc/passwd";
                },
                nullptr, "etc/passwd' leads outside the input's folder"},
        Refused{"PercentEncodedUpFolders", Variant::External, nullptr,
                [](Json& j) {
                    std::string up;
                    for (int k = 0; k < 30; ++k) up += "%2E%2E%2F";
                    j["buffers"][0]["uri"] = up + "etc%2Fpasswd";
                },
                nullptr, "etc%2Fpasswd' leads outside the input's folder"},
        Refused{"BufferThroughASymlinkOutside", Variant::External, nullptr, nullptr,
                [](const TempDir& d, const std::string&) {
                    std::remove((d / "model.bin").c_str());
                    ASSERT_EQ(symlink("/etc/passwd", (d / "model.bin").c_str()), 0);
                },
                "buffer 0: URI 'model.bin' leads outside the input's folder"},
        Refused{"FileSchemeBuffer", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "file:///etc/passwd"; }, nullptr,
                "buffer 0: URI 'file:///etc/passwd' is neither a relative file path nor a data URI"},
        Refused{"PercentEncodedFileScheme", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "file%3A%2F%2F%2Fetc%2Fpasswd"; }, nullptr,
                "(it names 'file:///etc/passwd')"},
        Refused{"DriveLetterBuffer", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "C:%5CWindows%5Cwin.ini"; }, nullptr,
                "buffer 0: URI 'C:%5CWindows%5Cwin.ini' is neither a relative file path nor a data URI"},
        Refused{"PercentEncodedDriveLetter", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "C%3A%5CWindows%5Cwin.ini"; }, nullptr,
                "(it names 'C:\\Windows\\win.ini')"},
        Refused{"PercentEncodedNetworkShare", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "%5C%5Cserver%5Cshare%5Cmodel.bin"; }, nullptr,
                "(it names '\\\\server\\share\\model.bin')"},
        Refused{"NotBase64", Variant::Embedded, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "data:application/octet-stream;base64,AAAA@AAA"; }, nullptr,
                "buffer 0: character 41 of its data URI is not base64"},
        Refused{"Draco", Variant::Glb, nullptr,
                [](Json& j) {
                    j["extensionsUsed"] = {"KHR_draco_mesh_compression"};
                    j["extensionsRequired"] = {"KHR_draco_mesh_compression"};
                },
                nullptr, "extension KHR_draco_mesh_compression is used"},
        Refused{"DracoPrimitiveUndeclared", Variant::Glb, nullptr,
                [](Json& j) {
                    j["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"] = {{"bufferView", 0}};
                },
                nullptr, "mesh 0 primitive 0 is compressed with KHR_draco_mesh_compression"},
        Refused{"Meshopt", Variant::Glb, nullptr,
                [](Json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"] = {{"buffer", 0}}; }, nullptr,
                "bufferView 0 is compressed with EXT_meshopt_compression"},
        Refused{"QuantizedPositions", Variant::Glb, nullptr,
                [](Json& j) {
                    j["extensionsRequired"] = {"KHR_mesh_quantization"};
                    j["accessors"][0]["componentType"] = 5123;
                },
                nullptr, "POSITION accessor 0 holds integers (component type 5123, as KHR_mesh_quantization stores them)"},
        Refused{"NormalizedFloatPositions", Variant::Glb, nullptr, [](Json& j) { j["accessors"][0]["normalized"] = true; },
                nullptr, "POSITION accessor 0 is marked 'normalized', which glTF forbids on float accessors"},
        Refused{"NormalizedIntegerPositions", Variant::Glb, nullptr,
                [](Json& j) {
                    j["accessors"][0]["componentType"] = 5123;
                    j["accessors"][0]["normalized"] = true;
                },
                nullptr, "POSITION accessor 0 holds normalized integers (component type 5123"},
        Refused{"NormalBoundsOfWrongLength", Variant::Glb, nullptr, [](Json& j) { j["accessors"][1]["min"] = {0, 0}; },
                nullptr, "NORMAL accessor 1: 'min' is not an array of 3 numbers"},
        Refused{"TangentBoundsNotNumbers", Variant::Glb, nullptr,
                [](Json& j) { j["accessors"][2]["max"] = {1, 1, 1, "1"}; }, nullptr,
                "TANGENT accessor 2: 'max' is not an array of 4 numbers"},
        Refused{"UnknownRequiredExtension", Variant::Glb, nullptr,
                [](Json& j) { j["extensionsRequired"] = {"EXT_warped_positions"}; }, nullptr,
                "extension EXT_warped_positions is required"},
        Refused{"SparsePositions", Variant::Glb, nullptr,
                [](Json& j) {
                    j["accessors"][0]["sparse"] = {{"count", 1},
                                                   {"indices", {{"bufferView", 1}, {"componentType", 5123}}},
                                                   {"values", {{"bufferView", 0}}}};
                },
                nullptr, "POSITION accessor 0 is sparse"},
        Refused{"NormalsOverPositions", Variant::Glb, nullptr, [](Json& j) { j["accessors"][1]["byteOffset"] = 8; },
                nullptr, "write over the same bytes of buffer 0"},
        Refused{"PositionsOverlappingInPart", Variant::Glb, nullptr,
                [](Json& j) {
                    Json a = j["accessors"][0];
                    a["byteOffset"] = 48 + 4;
                    a["count"] = 10;
                    j["accessors"].push_back(a);
                    j["meshes"].push_back({{"primitives", {{{"attributes", {{"POSITION", j["accessors"].size() - 1}}}}}}});
                },
                nullptr, "without sharing whole vertices"},
        Refused{"NormalWithOtherPositions", Variant::Glb, nullptr,
                [](Json& j) {
                    // Vertices 1 to 19 of accessor 0 (the very same run would be the same vertices).
                    Json a = j["accessors"][0];
                    a["byteOffset"] = 0;
                    a["count"] = 19;
                    j["accessors"].push_back(a);
                    j["meshes"].push_back(
                        {{"primitives", {{{"attributes", {{"POSITION", j["accessors"].size() - 1}, {"NORMAL", 1}}}}}}});
                    j["accessors"][j["accessors"].size() - 1]["bufferView"] = j["bufferViews"].size();
                    j["bufferViews"].push_back(j["bufferViews"][0]);
                    j["bufferViews"].back()["byteOffset"] = 48;
                    j["bufferViews"].back()["byteLength"] = 912;
                },
                nullptr, "accessor 1 is NORMAL here and is used elsewhere"},
        Refused{"MissingChild", Variant::Glb, nullptr, [](Json& j) { j["nodes"][0]["children"] = {7}; }, nullptr,
                "node 0: child 7 does not exist"},
        Refused{"MissingView", Variant::Glb, nullptr, [](Json& j) { j["accessors"][0]["bufferView"] = 9; }, nullptr,
                "accessor 0: bufferView 9 does not exist"},
        Refused{"BadStride", Variant::Glb, nullptr, [](Json& j) { j["bufferViews"][0]["byteStride"] = 6; }, nullptr,
                "bufferView 0: byteStride 6 is not a multiple of 4"},
        Refused{"GltfOne", Variant::Embedded, nullptr, [](Json& j) { j["asset"]["version"] = "1.0"; }, nullptr,
                "asset: version '1.0' is not glTF 2"},
        Refused{"MalformedJson", Variant::Embedded, nullptr, nullptr,
                [](const TempDir&, const std::string& path) { std::ofstream(path) << "{\"asset\": {\"version\": \"2.0\"},, }"; },
                "malformed JSON: parse error at line 1, column 30"},
        Refused{"GlbLengthWrong", Variant::Glb, nullptr, nullptr,
                [](const TempDir&, const std::string& path) {
                    std::string bytes = Slurp(path);
                    bytes[9] = static_cast<char>(bytes[9] + 1);
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "GLB: the header at byte 8 gives a length of"},
        Refused{"GlbChunkPastTheEnd", Variant::Glb, nullptr, nullptr,
                [](const TempDir&, const std::string& path) {
                    std::string bytes = Slurp(path);
                    uint32_t jsonLength = 0;
                    std::memcpy(&jsonLength, bytes.data() + 12, 4);
                    bytes[20 + jsonLength + 1] = static_cast<char>(bytes[20 + jsonLength + 1] + 1);
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "bytes of data run past the end of the file"},
        Refused{"GlbVersionOne", Variant::Glb, nullptr, nullptr,
                [](const TempDir&, const std::string& path) {
                    std::string bytes = Slurp(path);
                    bytes[4] = 1;
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "GLB: version 1 at byte 4"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

// ---- scene space and --only ----

using Matrix = std::array<double, 16>;  // column-major, as glTF stores a node's

Matrix Times(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) m[4 * c + r] += a[4 * k + r] * b[4 * c + k];
    return m;
}

// A node's local matrix from the glTF definition: its matrix, else T * R * S.
Matrix LocalMatrix(const Json& node) {
    Matrix m{};
    if (node.contains("matrix")) {
        for (int k = 0; k < 16; ++k) m[k] = node["matrix"][k].get<double>();
        return m;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    for (int k = 0; k < 3 && node.contains("translation"); ++k) t[k] = node["translation"][k].get<double>();
    for (int k = 0; k < 4 && node.contains("rotation"); ++k) q[k] = node["rotation"][k].get<double>();
    for (int k = 0; k < 3 && node.contains("scale"); ++k) s[k] = node["scale"][k].get<double>();
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m[4 * c + row] = r[row][c] * s[c];
    m[12] = t[0], m[13] = t[1], m[14] = t[2], m[15] = 1;
    return m;
}

// Each node of the document's scene 0 that has a mesh, with its world matrix, in the
// scene's depth-first order.
std::vector<std::pair<std::size_t, Matrix>> PlacedNodes(const Json& doc) {
    std::vector<std::pair<std::size_t, Matrix>> placed;
    const Matrix identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::function<void(std::size_t, const Matrix&)> visit = [&](std::size_t n, const Matrix& parent) {
        const Json& node = doc["nodes"][n];
        const Matrix world = Times(parent, LocalMatrix(node));
        if (node.contains("mesh")) placed.push_back({n, world});
        if (node.contains("children"))
            for (const Json& c : node["children"]) visit(c.get<std::size_t>(), world);
    };
    for (const Json& n : doc["scenes"][0]["nodes"]) visit(n.get<std::size_t>(), identity);
    return placed;
}

std::vector<float> Placed(const Matrix& m, const std::vector<float>& p) {
    std::vector<float> out(p.size());
    for (std::size_t i = 0; i < p.size(); i += 3)
        for (int r = 0; r < 3; ++r)
            out[i + r] =
                static_cast<float>(m[r] * p[i] + m[4 + r] * p[i + 1] + m[8 + r] * p[i + 2] + m[12 + r]);
    return out;
}

// The POSITION values the node's mesh draws, as the model holds them.
std::vector<float> NodePositions(const tinygltf::Model& model, std::size_t node) {
    const tinygltf::Mesh& mesh = model.meshes[static_cast<std::size_t>(model.nodes[node].mesh)];
    return AccessorFloats(model, mesh.primitives[0].attributes.at("POSITION"));
}

// An engine as exporters write one: nested nodes with a translation, a rotation, a
// scale and a matrix; mesh 0 'wheel' placed by two nodes, mesh 1 'block' by two more, one
// of them below a rotated node without a mesh.
Builder Engine() {
    Builder b;
    Bar wheel = MakeBar(5, -1, 1.5f, 0.4f), block = MakeBar(3, 0, 1, 0.2f);
    b.Add("meshes",
          {{"name", "wheel"},
           {"primitives", {Primitive(b.Floats(wheel.p, 3), b.Floats(wheel.n, 3), b.Indices(wheel.tri))}}});
    b.Add("meshes",
          {{"name", "block"}, {"primitives", {Primitive(b.Floats(block.p, 3), -1, b.Indices(block.tri))}}});
    const double s = std::sin(M_PI / 8), c = std::cos(M_PI / 8);
    b.Add("nodes",
          {{"name", "engine"}, {"children", {1, 2, 3}}, {"translation", {0.5, 0, 0}}, {"scale", {1, 2, 1}}});
    b.Add("nodes", {{"name", "wheelA"}, {"mesh", 0}, {"translation", {2, 0, 0}}, {"rotation", {0, 0, s, c}}});
    b.Add("nodes",
          {{"name", "wheelB"}, {"mesh", 0}, {"matrix", {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, -2, 1, 0, 1}}});
    b.Add("nodes", {{"name", "block"}, {"mesh", 1}, {"scale", {3, 1, 1}}, {"children", {4}}});
    b.Add("nodes", {{"name", "cover"}, {"rotation", {s, 0, 0, c}}, {"children", {5}}});
    b.Add("nodes", {{"name", "blockTop"}, {"mesh", 1}, {"translation", {0, 0, 1}}});
    b.Add("scenes", {{"nodes", {0}}});
    b.doc["scene"] = 0;
    return b;
}

std::string Name(const Json& doc, std::size_t node) { return doc["nodes"][node]["name"].get<std::string>(); }

// The module along an axis (0 x, 1 y, 2 z), as the README says the tool turns it onto X
// ((x, y, z) to (y, z, x) along y, to (z, x, y) along z), about the middle of the points'
// box along it when recentred.
std::vector<float> ModuleAlong(std::vector<float> p, int axis, bool recenter, const Slots& slots) {
    auto turn = [&](int by) {
        for (std::size_t i = 0; i < p.size(); i += 3) {
            const float v[3] = {p[i], p[i + 1], p[i + 2]};
            for (int k = 0; k < 3; ++k) p[i + k] = v[(k + by) % 3];
        }
    };
    turn(axis);
    float shift = 0;
    if (recenter) {
        float lo = p[0], hi = p[0];
        for (std::size_t i = 0; i < p.size(); i += 3) lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
        shift = static_cast<float>(-(static_cast<double>(lo) + hi) / 2);
        for (std::size_t i = 0; i < p.size(); i += 3) p[i] += shift;
    }
    p = ModuleResult(p, slots);
    for (std::size_t i = 0; i < p.size(); i += 3) p[i] -= shift;
    turn(3 - axis);
    return p;
}

// In scene space each placed copy of a mesh goes where the module takes the placed
// scene: its world positions read back (tinygltf) are the module's result on all the
// independently placed positions with their one box, or with --box-of-selection on
// the picked ones alone; what --only leaves keeps its bits, a mesh placed twice gets a
// copy per further placement, and the nodes keep their transforms.
TEST(DeformhostGltfScene, WorldPositionsAreTheModuleOnThePlacedScene) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::set<std::string> picked;  // empty: every node
        bool boxOfPicked;
        int axis = 0;
        bool recenter = false;
    };
    const std::vector<Case> cases = {
        {"whole scene", {}, {}, false},
        {"one wheel of two", {"--only", "wheelB"}, {"wheelB"}, false},
        {"one wheel, its own box", {"--only", "wheelA", "--box-of-selection"}, {"wheelA"}, true},
        {"a mesh by name and a node",
         {"--only", "wheel", "--only", "blockTop"},
         {"wheelA", "wheelB", "blockTop"},
         false},
        {"along y about the scene's middle", {"--axis", "y", "--recenter"}, {}, false, 1, true},
        {"along z about the picked wheel's middle",
         {"--axis", "z", "--recenter", "--only", "wheelB", "--box-of-selection"},
         {"wheelB"},
         true,
         2,
         true},
    };
    const Variant variants[3] = {Variant::Embedded, Variant::External, Variant::Glb};
    for (std::size_t run = 0; run < cases.size() * 3; ++run) {
        const Case& c = cases[run / 3];
        const Variant v = variants[run % 3];
        SCOPED_TRACE(std::string(c.name) + ", " + kVariantNames[static_cast<int>(v)]);
        Builder b = Engine();
        TempDir dir;
        const std::string in = Save(b, dir, "engine", v);
        const std::string out = dir / (v == Variant::Glb ? "out.glb" : "out.gltf");
        std::vector<std::string> args = ApplyArgs(in, out);
        args.insert(args.end(), {"--space", "scene"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json& doc = b.doc;
        const tinygltf::Model input = LoadModel(in), model = LoadModel(out);
        const auto nodes = PlacedNodes(doc);
        auto picked = [&](std::size_t n) { return c.picked.empty() || c.picked.count(Name(doc, n)) > 0; };
        std::vector<float> scene;
        for (const auto& [n, world] : nodes) {
            if (c.boxOfPicked && !picked(n)) continue;
            const std::vector<float> p = Placed(world, NodePositions(input, n));
            scene.insert(scene.end(), p.begin(), p.end());
        }
        const std::vector<float> moved = ModuleAlong(scene, c.axis, c.recenter, ShowcaseSlots());
        std::size_t at = 0;
        std::set<int> meshes;
        for (const auto& [n, world] : nodes) {
            SCOPED_TRACE(Name(doc, n));
            const std::vector<float> before = NodePositions(input, n), after = NodePositions(model, n);
            ASSERT_EQ(after.size(), before.size());
            if (!picked(n)) {
                ExpectSameBits(after, before);
                if (!c.boxOfPicked) at += before.size();
                continue;
            }
            meshes.insert(model.nodes[n].mesh);
            const std::vector<float> got = Placed(world, after);
            ExpectClose(got,
                        std::vector<float>(moved.begin() + static_cast<std::ptrdiff_t>(at),
                                           moved.begin() + static_cast<std::ptrdiff_t>(at + got.size())),
                        2e-5f);
            at += got.size();
        }
        std::size_t pickedNodes = 0;
        for (const auto& placed : nodes) pickedNodes += picked(placed.first) ? 1 : 0;
        EXPECT_EQ(meshes.size(), pickedNodes) << "each placement that moved draws its own mesh";
        // The nodes keep their transforms; only the mesh a further placement uses changes.
        Json written = Json::parse(ReadOutput(out, v).jsonText);
        for (std::size_t n = 0; n < doc["nodes"].size(); ++n) {
            Json want = doc["nodes"][n], got = written["nodes"][n];
            want.erase("mesh");
            got.erase("mesh");
            EXPECT_EQ(got, want) << "node " << n;
        }
        // A GLB's copies are appended to its BIN chunk; a .gltf's go into one new buffer.
        EXPECT_EQ(written["buffers"].size(), v == Variant::Glb ? 1u : 2u);
        // wheelB is the wheel's further placement: it holds other bits than wheelA in every case.
        EXPECT_NE(r.out.find("node 2 'wheelB' now uses mesh 2, a copy of mesh 0 'wheel'"), std::string::npos)
            << r.out;
    }
}

// A cylinder along the world's x axis, placed there by nested nodes that turn it about
// that axis, scale it and move it along it: a twist about that axis keeps its normals
// radial in the world, so those read back through the node's matrix are radial at the
// deformed world positions.
TEST(DeformhostGltfScene, NormalsFollowTheComposedMap) {
    if (!EngineMeasuresJacobians()) GTEST_SKIP() << "the normals engine measures no Jacobians yet";
    Fixture f = Cylinder();
    const double s = std::sin(M_PI / 12), c = std::cos(M_PI / 12);
    f.model.doc["nodes"] = {{{"children", {1}}, {"translation", {3, 0, 0}}, {"scale", {2, 2, 2}}},
                            {{"mesh", 0}, {"rotation", {s, 0, 0, c}}}};
    f.model.doc["scenes"] = {{{"nodes", {0}}}};
    TempDir dir;
    const std::string in = SaveFixture(f, dir, Variant::Glb), out = dir / "out.glb";
    RunResult r = RunTool({"apply", in, "-o", out, "--space", "scene", "--set", "s_Left_Twist=60", "--set",
                           "s_Right_Twist=60", "--recenter"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const tinygltf::Model model = LoadModel(out);
    const Matrix world = PlacedNodes(f.model.doc)[0].second;
    const tinygltf::Primitive& prim = model.meshes[0].primitives[0];
    const std::vector<float> p = Placed(world, AccessorFloats(model, prim.attributes.at("POSITION"))),
                             n = AccessorFloats(model, prim.attributes.at("NORMAL"));
    for (std::size_t i = 0; i < p.size(); i += 3) {
        SCOPED_TRACE("vertex " + std::to_string(i / 3));
        // The node's linear part is 2 R (R a rotation): its inverse transpose turns by R.
        double w[3];
        for (int row = 0; row < 3; ++row)
            w[row] = world[row] * n[i] + world[4 + row] * n[i + 1] + world[8 + row] * n[i + 2];
        const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        const double radius = std::hypot(static_cast<double>(p[i + 1]), static_cast<double>(p[i + 2]));
        EXPECT_NEAR(w[0] / length, 0, 1e-4);
        EXPECT_NEAR(w[1] / length, p[i + 1] / radius, 1e-4);
        EXPECT_NEAR(w[2] / length, p[i + 2] / radius, 1e-4);
    }
    const std::vector<float> before = AccessorFloats(LoadModel(in), 1);
    EXPECT_NE(std::memcmp(before.data(), n.data(), 4 * n.size()), 0) << "the twist turned no normal";
}

// A twist about the world's x axis commutes with turns about that axis: a cylinder along
// it placed twice, turned by different angles about it, deforms in its own space as
// object space deforms it, at both placements (within the placements' rounding). The
// further placement is written as a copy of every changed accessor (POSITION, NORMAL,
// TANGENT, the morph target's three), each agreeing with the first placement's.
TEST(DeformhostGltfScene, APlacementsCopyCarriesEveryChangedAccessor) {
    if (!EngineMeasuresJacobians()) GTEST_SKIP() << "the normals engine measures no Jacobians yet";
    Fixture f = Cylinder();
    const double s1 = std::sin(M_PI / 24), c1 = std::cos(M_PI / 24), s2 = std::sin(M_PI / 5),
                 c2 = std::cos(M_PI / 5);
    f.model.doc["nodes"] = {{{"name", "first"}, {"mesh", 0}, {"rotation", {s1, 0, 0, c1}}},
                            {{"name", "second"}, {"mesh", 0}, {"rotation", {s2, 0, 0, c2}}}};
    f.model.doc["scenes"] = {{{"nodes", {0, 1}}}};
    TempDir dir;
    const std::string in = SaveFixture(f, dir, Variant::Glb), scene = dir / "scene.glb",
                      object = dir / "object.glb";
    const std::vector<std::string> twist = {"--set", "s_Left_Twist=50", "--set", "s_Right_Twist=70"};
    std::vector<std::string> args = {"apply", in, "-o", scene, "--space", "scene"};
    args.insert(args.end(), twist.begin(), twist.end());
    RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    args = {"apply", in, "-o", object};
    args.insert(args.end(), twist.begin(), twist.end());
    ASSERT_EQ(RunTool(args).exitCode, 0);
    const tinygltf::Model placed = LoadModel(scene), own = LoadModel(object);
    ASSERT_EQ(placed.meshes.size(), 2u);
    EXPECT_EQ(placed.nodes[0].mesh, 0);
    EXPECT_EQ(placed.nodes[1].mesh, 1);
    auto accessorsOf = [](const tinygltf::Primitive& p) {
        return std::vector<int>{p.attributes.at("POSITION"), p.attributes.at("NORMAL"),
                                p.attributes.at("TANGENT"),  p.targets[0].at("POSITION"),
                                p.targets[0].at("NORMAL"),   p.targets[0].at("TANGENT")};
    };
    const std::vector<int> first = accessorsOf(placed.meshes[0].primitives[0]),
                           second = accessorsOf(placed.meshes[1].primitives[0]),
                           alone = accessorsOf(own.meshes[0].primitives[0]);
    const std::vector<float> before = AccessorFloats(LoadModel(in), first[0]);
    EXPECT_NE(std::memcmp(before.data(), AccessorFloats(placed, first[0]).data(), 4 * before.size()), 0);
    for (std::size_t k = 0; k < first.size(); ++k) {
        SCOPED_TRACE("accessor " + std::to_string(k));
        EXPECT_NE(first[k], second[k]) << "the second placement shares the first's data";
        const std::vector<float> want = AccessorFloats(own, alone[k]);
        ExpectClose(AccessorFloats(placed, first[k]), want, 2e-4f);
        ExpectClose(AccessorFloats(placed, second[k]), want, 2e-4f);
    }
}

// --only picks meshes by name, glob or #N and nodes by name (in object space a node
// picks its mesh wherever it is placed; in scene space that placement alone); a pattern
// that matches nothing is refused with the names there are, which inspect lists.
TEST(DeformhostGltfScene, OnlyPicksMeshesAndNodes) {
    struct Case {
        std::vector<std::string> extra;
        std::set<std::string> moved;  // the nodes whose positions move; the others keep their bits
    };
    const std::vector<Case> cases = {
        {{"--only", "wheel"}, {"wheelA", "wheelB"}},
        {{"--only", "#1"}, {"block", "blockTop"}},
        {{"--only", "wh?e*"}, {"wheelA", "wheelB"}},
        {{"--only", "blockTop"}, {"block", "blockTop"}},
        {{"--only", "b*"}, {"block", "blockTop"}},
        {{"--space", "scene", "--only", "blockTop"}, {"blockTop"}},
        {{"--space", "scene", "--only", "wheel?"}, {"wheelA", "wheelB"}},
        // 'block' names the mesh as well as a node: both placements of the mesh move.
        {{"--space", "scene", "--only", "#0", "--only", "block"}, {"wheelA", "wheelB", "block", "blockTop"}},
        {{"--space", "scene", "--only", "#1", "--only", "wheelA"}, {"wheelA", "block", "blockTop"}},
    };
    Builder b = Engine();
    TempDir dir;
    const std::string in = Save(b, dir, "engine", Variant::Glb), out = dir / "out.glb";
    const tinygltf::Model input = LoadModel(in);
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.extra) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = ApplyArgs(in, out);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const tinygltf::Model model = LoadModel(out);
        for (const auto& [n, world] : PlacedNodes(b.doc)) {
            const std::vector<float> before = NodePositions(input, n), after = NodePositions(model, n);
            ASSERT_EQ(after.size(), before.size());
            const bool same = std::memcmp(before.data(), after.data(), 4 * before.size()) == 0;
            EXPECT_EQ(!same, c.moved.count(Name(b.doc, n)) > 0) << Name(b.doc, n);
        }
    }
    const std::string names =
        "mesh #0 'wheel', mesh #1 'block', node 'wheelA' (mesh 0 'wheel'), node 'wheelB' (mesh 0 'wheel'), "
        "node "
        "'block' (mesh 1 'block'), node 'blockTop' (mesh 1 'block')";
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--only", "tyre"},
                                                  {"--space", "scene", "--only", "wheel", "--only", "#2"}}) {
        std::vector<std::string> args = ApplyArgs(in, dir / "none.glb");
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(
            r.err.find("--only '" + extra.back() + "' matches nothing in '" + in + "'; it has " + names),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(std::ifstream(dir / "none.glb").good()) << "a refused run wrote its output";
    }
    RunResult text = RunTool({"inspect", in});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("\nnames     " + names + "\n"), std::string::npos) << text.out;
    RunResult json = RunTool({"inspect", in, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const Json parts = Json::parse(json.out)["parts"];
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[3],
              Json({{"kind", "node"}, {"index", 2}, {"name", "wheelB"}, {"mesh", "mesh 0 'wheel'"}}));
}

// What scene space refuses, with the reason, writing nothing.
TEST(DeformhostGltfScene, RefusesASceneItCannotPlace) {
    struct Case {
        std::function<void(Json&)> edit;
        std::vector<std::string> extra;
        const char* message;
    };
    const std::vector<Case> cases = {
        {nullptr, {"--scene", "1"}, "no scene 1: the file has 1 scene (0)"},
        {[](Json& d) {
             d["nodes"][1]["scale"] = {0, 1, 1};
         },
         {},
         "node 1 'wheelA': its world matrix has no inverse"},
        {[](Json& d) { d["nodes"][2]["matrix"][3] = 0.5; },
         {},
         "node 2 'wheelB': its world matrix is not affine"},
        {[](Json& d) {
             d["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
             d["nodes"][5]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"] = Json::object();
         },
         {},
         "node 5 'blockTop' draws its mesh at many places (EXT_mesh_gpu_instancing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Builder b = Engine();
        TempDir dir;
        const std::string in = Save(b, dir, "engine", Variant::Embedded, c.edit);
        std::vector<std::string> args = ApplyArgs(in, dir / "out.gltf");
        args.insert(args.end(), {"--space", "scene"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(dir / "out.gltf").good());
    }
}

// ---- the sample the demo deforms ----

// host/samples/bar.glb is the built-in bar as GLB: positions (with bounds) and
// triangles, nothing else.
TEST(DeformhostGltfSample, CommittedBarIsTheBuiltInSample) {
    std::string error;
    std::unique_ptr<deformhost::MeshFile> bar = deformhost::ReadSampleMesh(&error);
    ASSERT_NE(bar, nullptr) << error;
    const deformhost::MeshObject& o = bar->objects[0];
    Builder b;
    b.doc["asset"]["generator"] = "deformhost sample bar";
    uint32_t pos = b.Floats(Plain(o.positions), 3);
    std::vector<uint16_t> tri(o.triangles.begin(), o.triangles.end());
    ASSERT_LT(o.vertexCount(), 65536u);
    b.Add("meshes", {{"name", "sample_bar"}, {"primitives", {Primitive(pos, -1, b.Indices(tri))}}});
    b.Add("nodes", {{"mesh", 0}, {"name", "sample_bar"}});
    b.Add("scenes", {{"nodes", {0}}});
    b.doc["scene"] = 0;
    b.doc["buffers"] = Json::array({{{"byteLength", b.bin.size()}}});
    std::string fresh = Glb(b.doc.dump(), b.bin);
    std::string committed = Slurp(kFixtures + "/../../samples/bar.glb");
    if (committed != fresh) std::ofstream("bar.glb", std::ios::binary) << fresh;
    EXPECT_TRUE(committed == fresh)
        << "host/samples/bar.glb is not the built-in bar; the fresh one is in the test's "
           "working folder: copy its bar.glb over the committed one";
}

}  // namespace
