// glTF in deformhost. The fixtures are built here the way exporters write them (one
// binary buffer, saved embedded as a data URI, external beside the file, or as GLB),
// run through the built tool, and checked byte for byte: what moved against the
// module's own result (through dlopen, with the object's box), every other byte
// against the input; tinygltf opens each output as a viewer would.
#include <sys/stat.h>
#include <tiny_gltf.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "mesh_file.h"
#include "normals.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
using Json = nlohmann::ordered_json;

// The component type codes glTF takes from OpenGL: 32-bit float, unsigned short and unsigned byte.
// The builder writes them into accessors, so they must match the element type of the vector that
// was packed for that accessor.
constexpr int kFloat = 5126, kUShort = 5123, kUByte = 5121;

// Copies the vector's memory as it stands, so T must be a plain number type and the host must be
// little-endian, as glTF stores its buffers. The result holds v.size() * sizeof(T) bytes with no
// padding; Append adds alignment between blocks.
template <typename T>
std::string Pack(const std::vector<T>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Goes through memcpy because the offset is a byte position in a string and carries no promise of
// alignment for a float. There is no bounds check: the caller must make sure that offset + 4 does
// not pass the end.
float FloatAt(const std::string& bytes, uint64_t offset) {
    float f;
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}

// Overwrites four bytes in place and never grows the string, so the offset must lie inside bytes
// that already exist. It is the counterpart of FloatAt and stores the exact bit pattern, which the
// byte comparisons depend on.
void PutFloat(std::string* bytes, uint64_t offset, float f) { std::memcpy(&(*bytes)[offset], &f, 4); }

// Judges a whole vertex: one NaN or infinite coordinate is enough to rule it out. Bounds, in
// contrast, judges each coordinate by itself, so the finite coordinates of such a vertex still
// count towards min and max.
bool Finite(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// ---- building models ----

class Builder {
  public:
    // An ordered document: keys are dumped in the order they were set. The tests that replace or
    // compare literal JSON text rely on that order staying the same from run to run.
    Json doc;
    // The contents of buffer 0, which grows with each Append. Offsets handed out earlier stay
    // valid because bytes are added at the end and nothing is inserted before them.
    std::string bin;

    Builder() {
        // The generator is an ordinary value that a caller may replace, as the sample test does.
        // The buffers array is created empty here because its byteLength is unknown until the last
        // Append; whoever writes the model out fills it in.
        doc["asset"] = {{"version", "2.0"}, {"generator", "deformhost gltf test builder"}};
        doc["buffers"] = Json::array();
    }

    // Appends bytes 4-aligned; their offset in the buffer.
    uint64_t Append(const std::string& bytes) {
        while (bin.size() % 4 != 0) bin += '\0';
        // Taken after the padding, so the offset is a multiple of 4. With 5 bytes in the buffer,
        // three zeros are added and the new block starts at 8. The padding belongs to no view, yet
        // the deformation test still expects it back unchanged.
        uint64_t at = bin.size();
        bin += bytes;
        return at;
    }
    // Stores the bytes and describes them with a view on buffer 0, returning the view's index. A
    // stride of 0 leaves byteStride out, which in glTF means tightly packed. `at` receives the
    // offset in the whole buffer, which fixtures keep to predict where each float will lie in the
    // output.
    uint32_t View(const std::string& bytes, uint32_t stride = 0, uint64_t* at = nullptr) {
        uint64_t offset = Append(bytes);
        if (at != nullptr) *at = offset;
        Json v = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes.size()}};
        if (stride != 0) v["byteStride"] = stride;
        return Add("bufferViews", v);
    }
    // The offset counts from the start of the view, not of the buffer, and is left out when 0
    // because that is the glTF default. Nothing checks that count elements fit the view, so the
    // caller must pass a count that matches the packed data.
    uint32_t Accessor(uint32_t view, uint64_t offset, int componentType, uint64_t count, const char* type) {
        Json a = {{"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
        if (offset != 0) a["byteOffset"] = offset;
        return Add("accessors", a);
    }
    // min and max over the finite values of a VEC3 accessor, as exporters give POSITION.
    void Bounds(uint32_t accessor, const std::vector<float>& v) {
        // Starting from reversed infinities lets the first finite value set both ends. An axis
        // without a finite value would keep the infinities, which the JSON library writes as null,
        // so each axis needs at least one finite number.
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (std::size_t i = 0; i + 2 < v.size(); i += 3)
            for (int c = 0; c < 3; ++c)
                if (std::isfinite(v[i + c]))
                    lo[c] = std::min(lo[c], v[i + c]), hi[c] = std::max(hi[c], v[i + c]);
        // Floats become doubles here without loss, and the library prints doubles so that they
        // read back exactly; the bounds in the file therefore equal the stored floats and are not
        // rounded versions of them.
        doc["accessors"][accessor]["min"] = {lo[0], lo[1], lo[2]};
        doc["accessors"][accessor]["max"] = {hi[0], hi[1], hi[2]};
    }
    // A tightly packed float accessor in its own view; *at its offset in the buffer.
    uint32_t Floats(const std::vector<float>& v, int components, uint64_t* at = nullptr) {
        // Indexed by the number of components, so the valid range is 1 to 4; the first entry just
        // shifts the list so that 3 lands on VEC3.
        static const char* kTypes[] = {"", "SCALAR", "VEC2", "VEC3", "VEC4"};
        uint32_t view = View(Pack(v), 0, at);
        // The count is in elements, not floats: 60 floats with 3 components give 20. A length that
        // is no multiple of the component count would silently drop the remainder.
        uint32_t a =
            Accessor(view, 0, kFloat, v.size() / static_cast<std::size_t>(components), kTypes[components]);
        // Bounds go on each three-component accessor, normals and morph normals included. The
        // deformation test strips bounds just from the accessors listed in a fixture's `bounded`,
        // so the ones written here for normals must come through unchanged.
        if (components == 3) Bounds(a, v);
        return a;
    }
    // Indices are unsigned shorts in a view of their own, so a model built through this can
    // address at most 65536 vertices. Append pads after an odd number of indices when the next
    // block is added.
    uint32_t Indices(const std::vector<uint16_t>& v) {
        return Accessor(View(Pack(v)), 0, kUShort, v.size(), "SCALAR");
    }
    // Creates the array on first use and returns the new item's index, which is how glTF objects
    // refer to each other. The order of Add calls therefore fixes the numbers that tests spell
    // out, such as the accessor indices in the refusal cases and in the twisted cylinder test.
    uint32_t Add(const char* array, const Json& item) {
        if (!doc.contains(array)) doc[array] = Json::array();
        doc[array].push_back(item);
        return static_cast<uint32_t>(doc[array].size() - 1);
    }
};

// The enumerators' values index kVariantNames, so the two lists must keep the same order. The
// names become parts of parameterised test names, where GoogleTest accepts letters, digits and
// underscores.
enum class Variant { Embedded, External, Glb };
const char* kVariantNames[] = {"embedded", "external", "glb"};

// Each group of up to three bytes fills a 24-bit number from the top, which is then cut into four
// 6-bit digits. One byte 0x4D gives 0x4D0000, digits 19 and 16, hence \"TQ==\" without the
// backslashes: two letters and two padding signs.
std::string Base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char comes first because plain char may be signed: a byte such as
        // 0xFF would otherwise widen to a negative number, set bits above the 24 in use and make
        // k[v >> 18] index past the table.
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        // A digit is real when at least one of its bits comes from an input byte. With one byte
        // left the third and fourth places are padding; with two bytes left just the fourth is.
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}

// Collects 6 bits per character and emits a byte whenever 8 or more are waiting. For the
// characters T, Q (19, 16) the collected value is 19 * 64 + 16 = 1232 with 12 bits; shifting off
// the 4 spare bits gives 77, the byte 0x4D.
std::string Unbase64(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr also finds the terminating zero of the table, so a zero character has to be
        // turned away beforehand or it would decode as digit 64.
        const char* p = c == '\0' ? nullptr : std::strchr(k, c);
        // Decoding ends at the first character outside the alphabet, which is how the '=' padding
        // is handled. Garbage in the middle would shorten the result rather than raise an error,
        // and the tests would then notice the missing bytes.
        if (p == nullptr) break;
        acc = acc << 6 | static_cast<uint32_t>(p - k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The cast keeps the low 8 bits, so bytes emitted earlier may stay in the upper part
            // of acc. They are pushed out by later shifts, which is harmless for an unsigned type.
            out += static_cast<char>(acc >> bits);
        }
    }
    return out;
}

// Writes the low byte first whatever the host's byte order, as GLB requires: the value 2 becomes
// 02 00 00 00.
void Put32(std::string* s, uint32_t v) {
    for (int k = 0; k < 4; ++k) *s += static_cast<char>(v >> (8 * k));
}

// Builds a GLB container: a 12-byte header, then a JSON chunk and a binary chunk, each with an
// 8-byte head. The JSON is padded with spaces, which a parser ignores, and the binary data with
// zeros, so that both chunks end on a multiple of 4. `bin` is taken by value because it is padded
// here.
std::string Glb(const std::string& json, std::string bin) {
    std::string j = json;
    while (j.size() % 4 != 0) j += ' ';
    while (bin.size() % 4 != 0) bin += '\0';
    std::string out = "glTF";
    Put32(&out, 2);
    // The total counts the padding too, so it has to be computed after both loops. For 10 bytes of
    // JSON and 5 of data it is 12 + 8 + 12 + 8 + 8 = 48.
    Put32(&out, static_cast<uint32_t>(12 + 8 + j.size() + 8 + bin.size()));
    Put32(&out, static_cast<uint32_t>(j.size()));
    out += "JSON";
    out += j;
    Put32(&out, static_cast<uint32_t>(bin.size()));
    // The explicit length keeps the zero that ends the chunk type; appended as a plain C string it
    // would be lost and all that follows would sit one byte too early.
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
    // A copy, so the builder is left as it was and the same fixture can be saved in several
    // variants.
    Json doc = b.doc;
    Json buffer = {{"byteLength", b.bin.size()}};
    if (v == Variant::Embedded) buffer["uri"] = "data:application/octet-stream;base64," + Base64(b.bin);
    // The URI is relative to the model's own folder, so the folder part of the stem is dropped:
    // for \"in/model\" the file is in/model.bin and the URI is model.bin.
    if (v == Variant::External) buffer["uri"] = stem.substr(stem.rfind('/') + 1) + ".bin";
    // Replaces whatever buffers the document held. A GLB buffer gets no URI, which is how glTF
    // says that its bytes are in the binary chunk.
    doc["buffers"] = Json::array({buffer});
    // Runs after the buffers entry is in place, so an edit can add a second buffer, change the URI
    // or falsify byteLength without being overwritten. It changes the document alone; the bytes
    // written below still come from the builder.
    if (edit) edit(doc);
    // GLB text is dumped compactly and .gltf text with an indent of 2, so the same key is spelt
    // with a space after the colon in one and without it in the other. Text replacements must
    // cover each spelling they are used with.
    std::string json = doc.dump(v == Variant::Glb ? -1 : 2);
    bool replaced = text.empty();
    for (const auto& [from, to] : text) {
        std::size_t at = json.find(from);
        // A pair that does not occur is passed over, because a fixture may list one pair per
        // spelling; at least one of them has to match. Just the first occurrence is replaced, and
        // later pairs see the text as earlier ones left it.
        if (at == std::string::npos) continue;
        json.replace(at, from.size(), to);
        replaced = true;
    }
    EXPECT_TRUE(replaced) << "none of the text to replace is in the document";
    std::string path = dir / (stem + (v == Variant::Glb ? ".glb" : ".gltf"));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool is started on it. Any folder in the stem must exist already.
    std::ofstream(path, std::ios::binary) << (v == Variant::Glb ? Glb(json, b.bin) : json);
    if (v == Variant::External) std::ofstream(dir / (stem + ".bin"), std::ios::binary) << b.bin;
    return path;
}

// ---- reading outputs, byte for byte ----

struct Output {
    // The text exactly as stored, so for a GLB it includes the trailing spaces of the JSON chunk.
    // It allows checks on spelling that the parsed form cannot show.
    std::string jsonText;
    Json json;
    std::string bin;  // buffer 0
    // Set for the external variant alone, where the buffer is a separate file.
    std::string binPath;
};

// Takes an output apart without the tool's own reader. For a GLB it relies on the fixed layout:
// JSON length at byte 12, JSON from 20, then the binary chunk's length, type and data at 20, 24
// and 28 plus the JSON length. The chunk's padding is part of `bin`, so it may be up to 3 bytes
// longer than the buffer.
Output ReadOutput(const std::string& path, Variant v) {
    Output o;
    std::string bytes = Slurp(path);
    if (v == Variant::Glb) {
        uint32_t jsonLength = 0, binLength = 0;
        EXPECT_GE(bytes.size(), 20u);
        std::memcpy(&jsonLength, bytes.data() + 12, 4);
        o.jsonText = bytes.substr(20, jsonLength);
        // A GLB may end after its JSON chunk. In that case `bin` stays empty and the size checks
        // in the tests report it, instead of a read past the end.
        if (bytes.size() >= 28 + jsonLength) {
            std::memcpy(&binLength, bytes.data() + 20 + jsonLength, 4);
            o.bin = bytes.substr(28 + jsonLength, binLength);
        }
    } else {
        o.jsonText = bytes;
    }
    o.json = Json::parse(o.jsonText);
    // Returns before the URI is looked up, since buffer 0 of a GLB has none.
    if (v == Variant::Glb) return o;
    std::string uri = o.json["buffers"][0]["uri"];
    if (v == Variant::Embedded) {
        o.bin = Unbase64(uri.substr(uri.find(',') + 1));
    } else {
        // Takes the URI as a plain file name next to the model and does no percent-decoding, so it
        // suits outputs whose buffer name needs no escaping, such as out.bin.
        o.binPath = path.substr(0, path.rfind('/') + 1) + uri;
        o.bin = Slurp(o.binPath);
    }
    return o;
}

// Stands in for tinygltf's image decoder. The fixtures' image data is noise that a real decoder
// would reject, so this reports success without touching the image and lets the rest of the file
// load.
bool NoImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int,
             void*) {
    return true;
}

// What a viewer sees: tinygltf loads the file and its buffer 0 holds `bin`.
void ExpectViewerReads(const std::string& path, Variant v, const std::string& bin) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(NoImage, nullptr);
    tinygltf::Model model;
    // The warning text is collected but not checked; success and buffer contents decide.
    std::string err, warn;
    bool ok = v == Variant::Glb ? loader.LoadBinaryFromFile(&model, &err, &warn, path)
                                : loader.LoadASCIIFromFile(&model, &err, &warn, path);
    ASSERT_TRUE(ok) << path << ": " << err;
    ASSERT_FALSE(model.buffers.empty());
    std::string data(model.buffers[0].data.begin(), model.buffers[0].data.end());
    // tinygltf gives the buffer at its declared length, while `bin` read from a GLB may carry
    // chunk padding after it, so the comparison is cut to the loaded size.
    EXPECT_EQ(data, bin.substr(0, data.size())) << "tinygltf reads other bytes than the buffer holds";
}

// ---- the module's results ----

// The module on the finite vertices with their box; the others stay as they are.
std::vector<float> ModuleOn(const std::vector<float>& vertices, const Slots& slots) {
    // Non-finite vertices are taken out before the module runs because they must not influence the
    // box it works in. Example: for vertices A, NaN, C the module sees A and C and returns two
    // vertices, and the second one goes back to place 2 rather than place 1.
    std::vector<float> finite;
    for (std::size_t i = 0; i < vertices.size(); i += 3)
        if (Finite(&vertices[i])) finite.insert(finite.end(), &vertices[i], &vertices[i] + 3);
    std::vector<float> moved = ModuleResult(finite, slots), out = vertices;
    // k advances on finite vertices alone, so this loop has to use the same test as the one that
    // filled `finite`; otherwise results would land on the wrong vertices. Skipped places keep the
    // copy of the input, bit for bit.
    for (std::size_t i = 0, k = 0; i < vertices.size(); i += 3)
        if (Finite(&vertices[i])) std::copy(&moved[k], &moved[k] + 3, &out[i]), k += 3;
    return out;
}

// The module at points q with the box of an object's vertices: the vertices go along
// so that ModuleResult sets their box, which q must then not widen.
std::vector<float> ModuleAt(const std::vector<float>& object, const std::vector<float>& q,
                            const Slots& slots) {
    // The containment check makes the method valid: a point outside would widen the box of the
    // combined list, and the results would then belong to another deformation than the object's
    // own. A NaN coordinate fails these comparisons as well.
    deformhost::Box box = deformhost::BoxOf(object.data(), object.size() / 3);
    for (std::size_t i = 0; i < q.size(); i += 3)
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(q[i + c], box.lo[c]) << "a morphed point outside its object's box";
            EXPECT_LE(q[i + c], box.hi[c]) << "a morphed point outside its object's box";
        }
    std::vector<float> all = object;
    all.insert(all.end(), q.begin(), q.end());
    std::vector<float> moved = ModuleOn(all, slots);
    // The object's vertices came first, so dropping that many floats leaves the results for q, in
    // the order of q.
    return std::vector<float>(moved.begin() + static_cast<std::ptrdiff_t>(object.size()), moved.end());
}

// ---- fixtures ----

// Float elements of buffer 0 the test predicts, each at its byte offset.
struct Placed {
    // Holds three floats for each entry of `offsets`; Add appends to both and keeps them in step.
    // Code that fills one without the other would make the expected buffer read or write the wrong
    // place.
    std::vector<float> values;  // three per element
    std::vector<uint64_t> offsets;
    // v must point at three floats, which are copied. The offset is that of the x coordinate in
    // buffer 0; y and z are taken to follow at 4 and 8 bytes, whatever the stride between
    // elements.
    void Add(const float* v, uint64_t offset) {
        values.insert(values.end(), v, v + 3);
        offsets.push_back(offset);
    }
};

// A model together with what the tests must know to predict its output. The builder makes the
// input file; the other members say which floats of buffer 0 move, which accessors need new bounds
// and which bytes hold vector data. Bytes mentioned nowhere are expected back unchanged, so
// forgetting an entry here shows up as a failure.
struct Fixture {
    // Becomes part of parameterised test names, so it must be unique and consist of letters,
    // digits and underscores.
    std::string name;
    Builder model;
    // One entry per set of vertices deformed in one common box. Vertices reached through several
    // accessors or meshes appear once, because they are to be deformed once.
    std::vector<Placed> objects;  // each object's distinct vertices
    // Morph POSITION displacements: element k's base vertex is objects[object] vertex
    // base[k]; elements are in `stored`.
    struct Morph {
        // Index into `objects`. It selects the box and the undeformed base vertices that the
        // displacements are added to.
        std::size_t object;
        std::vector<std::size_t> base;
        Placed stored;
    };
    std::vector<Morph> morphs;
    // POSITION accessors (base and morph) whose min/max follow their values: the
    // elements stored, and whether the accessor also stands for zeros (sparse).
    struct Bounded {
        // Index of the accessor in the document. Its min and max are excluded from the JSON
        // comparison and checked against the output's floats instead.
        uint32_t accessor;
        std::vector<uint64_t> offsets;
        // With a sparse accessor that has no view, elements that are not listed read as zero.
        // Those zeros are stored nowhere, so the offsets cannot represent them, yet they belong in
        // min and max.
        bool zeros = false;
    };
    std::vector<Bounded> bounded;
    // Half-open ranges [from, to). The byte comparison skips them, so a range that is too wide
    // would hide damage to neighbouring data such as texture coordinates.
    std::vector<std::pair<uint64_t, uint64_t>> vectors;  // byte ranges of NORMAL/TANGENT data
    // Text replacements that SaveFixture hands to Save.
    std::vector<std::pair<std::string, std::string>> text;
};

// A square bar along x: rings of four corners, outward corner normals.
struct Bar {
    std::vector<float> p, n;
    std::vector<uint16_t> tri;
};
// Vertex k of ring r has index 4 * r + k. At least two rings are needed, since the spacing divides
// by rings - 1. MakeBar(5, -1, 1.5, 0.4) puts ring 2 at -1 + 2.5 * 2 / 4 = 0.25 and gives 20
// vertices and 4 * 24 = 96 indices.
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
            // a and c are neighbouring corners of one ring, and adding 4 gives the same corners on
            // the next ring. The remainder closes the loop: for r = 0, k = 3 they are 3 and 0,
            // giving the triangles 3, 7, 4 and 3, 4, 0.
            uint16_t a = static_cast<uint16_t>(4 * r + k), c = static_cast<uint16_t>(4 * r + (k + 1) % 4);
            b.tri.insert(b.tri.end(), {a, static_cast<uint16_t>(a + 4), static_cast<uint16_t>(c + 4), a,
                                       static_cast<uint16_t>(c + 4), c});
        }
    return b;
}

// A negative `normal` leaves the attribute out. The parameter is 64 bits wide and signed so that
// it can hold any accessor index as well as -1.
Json Primitive(uint32_t position, int64_t normal, uint32_t indices) {
    Json p = {{"attributes", {{"POSITION", position}}}, {"indices", indices}};
    if (normal >= 0) p["attributes"]["NORMAL"] = normal;
    return p;
}

// Positions, normals, tangents and texture coordinates share one view with a 48-byte stride, so
// moved and untouched data alternate within each vertex. The refusal tests build on this model and
// spell out its numbers: 20 vertices, view 0 for the vertices, view 1 for the indices and
// accessors 0 to 4. Changing the layout means changing those cases too.
Fixture Interleaved() {
    Fixture f;
    f.name = "interleaved";
    Bar bar = MakeBar(5, -1, 1.5f, 0.4f);
    std::size_t n = bar.p.size() / 3;
    std::vector<float> vertex;  // position, normal, tangent, uv: 48 bytes
    for (std::size_t i = 0; i < n; ++i) {
        vertex.insert(vertex.end(), &bar.p[3 * i], &bar.p[3 * i] + 3);
        vertex.insert(vertex.end(), &bar.n[3 * i], &bar.n[3 * i] + 3);
        // A tangent along x with w = -1, then u from the corner number and v from the ring number.
        // The negative w is a value the deformation has no reason to touch.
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
    // The indices accessor is created here, after the four attributes, and so becomes accessor 4.
    Json prim = Primitive(pos, nor, b.Indices(bar.tri));
    prim["attributes"]["TANGENT"] = tan;
    prim["attributes"]["TEXCOORD_0"] = uv;
    prim["material"] = 0;
    b.Add("meshes", {{"name", "bar"}, {"primitives", {prim}}});
    // An escaped URI to a file that most tests never create. It has to pass through as text; the
    // test of separate output folders creates the picture and checks that the path still leads to
    // it.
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
    for (std::size_t i = 0; i < n; ++i) {
        f.objects[0].Add(&bar.p[3 * i], at + 48 * i);
        // Bytes 12 to 40 of each vertex are the normal and the tangent. The texture coordinates at
        // 40 to 48 are left outside the range and must therefore come back unchanged.
        f.vectors.push_back({at + 48 * i + 12, at + 48 * i + 40});
    }
    f.bounded.push_back({pos, f.objects[0].offsets});
    return f;
}

// Two meshes draw different triangles through the same POSITION and NORMAL accessors. The vertices
// form one object and must be deformed once; a tool working mesh by mesh would move them twice.
// The second node's translation places the drawing and does not enter the box.
Fixture SharedAccessor() {
    Fixture f;
    f.name = "shared_accessor";
    Bar bar = MakeBar(4, -2, 2, 0.5f);
    Builder& b = f.model;
    uint64_t at = 0, nat = 0;
    uint32_t pos = b.Floats(bar.p, 3, &at);
    uint32_t nor = b.Floats(bar.n, 3, &nat);
    // Four rings give 3 * 24 = 72 indices, so the half is 36, a whole number of triangles.
    std::size_t half = bar.tri.size() / 2;
    std::vector<uint16_t> first(bar.tri.begin(), bar.tri.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<uint16_t> second(bar.tri.begin() + static_cast<std::ptrdiff_t>(half), bar.tri.end());
    b.Add("meshes", {{"primitives", {Primitive(pos, nor, b.Indices(first))}}});
    b.Add("meshes", {{"primitives", {Primitive(pos, nor, b.Indices(second))}}});
    b.Add("nodes", {{"mesh", 0}});
    b.Add("nodes", {{"mesh", 1}, {"translation", {0, 0, 3}}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < bar.p.size() / 3; ++i) f.objects[0].Add(&bar.p[3 * i], at + 12 * i);
    f.bounded.push_back({pos, f.objects[0].offsets});
    // A range in bytes, while n.size() counts floats, hence the factor 4.
    f.vectors.push_back({nat, nat + 4 * bar.n.size()});
    return f;
}

// Two meshes' positions in one view: apart (two objects, each its own box) or
// sharing vertices (one object over their union).
Fixture AccessorsOverOneView(bool overlapping) {
    // In the overlapping case 12 vertices are read as 0..7 and 4..11, so 4..7 belong to both
    // accessors. In the other case a thin bar and a much thicker one lie next to each other;
    // because their boxes differ, deforming them in a common box would give visibly different
    // floats.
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
    // Eight vertices in both cases: 12 - 4 when overlapping and 24 - 16 when apart.
    std::size_t secondCount = all.size() / 3 - secondStart;
    uint32_t a0 = b.Accessor(view, 0, kFloat, firstCount, "VEC3");
    // The second accessor starts inside the view: at byte 48 when overlapping and at 192 when
    // apart. Indices of its mesh count from there, not from the start of the view.
    uint32_t a1 = b.Accessor(view, 12 * secondStart, kFloat, secondCount, "VEC3");
    b.Bounds(a0, std::vector<float>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(3 * firstCount)));
    b.Bounds(a1, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(3 * secondStart), all.end()));
    b.Add("meshes", {{"primitives", {Primitive(a0, -1, b.Indices({0, 1, 5, 0, 5, 4}))}}});
    b.Add("meshes", {{"primitives", {Primitive(a1, -1, b.Indices({0, 1, 2, 2, 3, 0}))}}});
    b.Add("nodes", {{"mesh", 0}});
    b.Add("nodes", {{"mesh", 1}});
    // Collects vertices from..from + count - 1 with their places in the buffer. It serves both the
    // objects and the bounds, which need different ranges when the accessors overlap.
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
    // Each accessor has bounds over its own vertices even where both belong to one object, so the
    // shared vertices count in both.
    f.bounded.push_back({a0, range(0, firstCount).offsets});
    f.bounded.push_back({a1, range(secondStart, secondCount).offsets});
    return f;
}

// A cube of 24 vertices (split normals) with two morph targets: a dense one pulling
// the top face in, with normal displacements, and a sparse one without a view.
Fixture MorphCube() {
    // Corners are repeated per face so that each copy can have its face's normal, giving 6 * 4 =
    // 24 vertices. The copies are separate vertices of one object.
    Fixture f;
    f.name = "morph_cube";
    Builder& b = f.model;
    std::vector<float> p, n;
    std::vector<uint16_t> tri;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2) {
            // Index of the face's first vertex, taken before its four corners are appended. Faces
            // come in the order -x, +x, -y, +y, -z, +z, so vertex 17 is corner 1 of the -z face.
            uint16_t base = static_cast<uint16_t>(p.size() / 3);
            const float corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& c : corner) {
                float v[3];
                v[axis] = static_cast<float>(side);
                v[(axis + 1) % 3] = c[0];
                // Multiplying by the side mirrors the corner order on the negative faces, so that
                // the triangles of both faces of an axis turn outwards. Stretching x by the
                // positive factor 1.5 does not change that.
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
    // Vertices with y = 1 are pulled a quarter of the way to the origin: (1.5, 1, 1) gets (-0.375,
    // -0.25, -0.25) and arrives at (1.125, 0.75, 0.75). Moving inwards keeps the morphed points in
    // the object's box, which ModuleAt requires. The rest keep zero displacements.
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
    // Indices and values of a sparse accessor are in views of their own. The indices are single
    // bytes in ascending order, as glTF demands.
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
    // The sparse accessor written out in full, used just to work out its bounds. Both stored z
    // values are 0.375, so without the zeros the minimum in z would be 0.375 instead of 0.
    std::vector<float> sparseAll(p.size(), 0.0f);
    for (std::size_t k = 0; k < sparseIndices.size(); ++k)
        for (int c = 0; c < 3; ++c) sparseAll[3 * sparseIndices[k] + c] = sparseValues[3 * k + c];
    b.Bounds(spos, sparseAll);
    Json prim = Primitive(pos, nor, b.Indices(tri));
    prim["targets"] = {{{"POSITION", dpos}, {"NORMAL", dnor}}, {{"POSITION", spos}}};
    b.Add("meshes", {{"primitives", {prim}}, {"weights", {0.5, 0.25}}});
    b.Add("nodes", {{"mesh", 0}});
    f.objects.resize(1);
    for (std::size_t i = 0; i < count; ++i) f.objects[0].Add(&p[3 * i], at + 12 * i);
    // Both targets refer to object 0. The dense one lists all vertices in order, also those with
    // zero displacement; the sparse one lists vertices 3 and 17, the two elements that have bytes
    // in the buffer.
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
    f.bounded = {
        {pos, f.objects[0].offsets}, {dpos, dense.stored.offsets}, {spos, sparseMorph.stored.offsets, true}};
    // The base normals and the dense target's normal displacements. The sparse target has
    // positions alone and adds nothing here.
    f.vectors = {{nat, nat + 4 * n.size()}, {dnat, dnat + 4 * dn.size()}};
    return f;
}

// A bar bound to two joints, with an animation: only its positions may move.
Fixture Skinned() {
    // Joints, weights, inverse bind matrices and animation data are in the buffer but in none of
    // the fixture's lists, so the byte comparison demands them back unchanged.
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
        // The bar runs from x = 0 to 3, so the weight moves evenly from joint 0 to joint 1: at x =
        // 1 the pair is 2/3 and 1/3. The two always add up to 1, as glTF expects.
        float w = bar.p[3 * i] / 3;
        joints.insert(joints.end(), {0, 1, 0, 0});
        weights.insert(weights.end(), {1 - w, w, 0, 0});
    }
    uint32_t j = b.Accessor(b.View(Pack(joints)), 0, kUByte, n, "VEC4");
    uint32_t w = b.Floats(weights, 4);
    // Two matrices in column order. The second moves x by -1.5 and so undoes the translation of
    // 1.5 on node 2, the second joint, which leaves the bar undeformed in its rest pose.
    std::vector<float> ibm = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0,     0, 0, 1,
                              1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1.5f, 0, 0, 1};
    uint32_t inverse = b.Accessor(b.View(Pack(ibm)), 0, kFloat, 2, "MAT4");
    uint32_t times = b.Floats({0, 1}, 1);
    // Two unit quaternions: no turn, then 45 degrees about z.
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
    f.bounded.push_back({pos, f.objects[0].offsets});
    f.vectors.push_back({nat, nat + 4 * bar.n.size()});
    return f;
}

// A cylinder along x (x from -1 to 1, radius 0.5) with radial normals, tangents along
// x, and a morph target that moves every vertex a little along x towards the middle.
constexpr int kRings = 17, kAround = 24;
// The vertex data has a simple closed form, which the normals test compares against. Accessors
// come out as 0 POSITION, 1 NORMAL, 2 TANGENT, 3 to 5 the same three for the morph target, and
// `vectors` lists normals, tangents, morph normals and morph tangents in that order; the tests use
// these numbers directly.
Fixture Cylinder() {
    Fixture f;
    f.name = "cylinder";
    Builder& b = f.model;
    std::vector<float> p, n, t, d;
    std::vector<uint16_t> tri;
    for (int r = 0; r < kRings; ++r)
        for (int k = 0; k < kAround; ++k) {
            // 17 rings over a length of 2 lie 0.125 apart, with ring 8 at x = 0 and the last ring
            // at exactly 1.
            float x = -1.0f + 2.0f * static_cast<float>(r) / (kRings - 1);
            double a = 2 * M_PI * k / kAround;
            float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
            p.insert(p.end(), {x, 0.5f * c, 0.5f * s});
            n.insert(n.end(), {0, c, s});
            t.insert(t.end(), {1, 0, 0, 1});
            // The displacement points to the middle: a vertex at x = 1 goes to 0.9375 and one at x
            // = 0 stays. No morphed point leaves the box.
            d.insert(d.end(), {-0.0625f * x, 0, 0});
        }
    for (int r = 0; r + 1 < kRings; ++r)
        for (int k = 0; k < kAround; ++k) {
            // The last vertex of a ring joins up with the first again: kk = 24 becomes 0.
            auto at = [&](int rr, int kk) { return static_cast<uint16_t>(rr * kAround + kk % kAround); };
            tri.insert(tri.end(),
                       {at(r, k), at(r, k + 1), at(r + 1, k + 1), at(r, k), at(r + 1, k + 1), at(r + 1, k)});
        }
    uint64_t at = 0, nat = 0, tat = 0, dat = 0, dnat = 0, dtat = 0;
    uint32_t pos = b.Floats(p, 3, &at);
    uint32_t nor = b.Floats(n, 3, &nat);
    uint32_t tan = b.Floats(t, 4, &tat);
    uint32_t dpos = b.Floats(d, 3, &dat);
    // In the input the morph target changes no normals or tangents. After a twist the differences
    // are no longer zero, since a vertex moved along x lands in a cross-section that is turned by
    // another angle.
    std::vector<float> zeros(p.size(), 0.0f);
    uint32_t dnor = b.Floats(zeros, 3, &dnat);
    // Morph tangents have three components, without the w of the base tangent, so their stride is
    // 12 bytes and not 16.
    uint32_t dtan = b.Floats(zeros, 3, &dtat);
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
    f.bounded = {{pos, f.objects[0].offsets}, {dpos, morph.stored.offsets}};
    f.vectors = {{nat, nat + 4 * n.size()},
                 {tat, tat + 4 * t.size()},
                 {dnat, dnat + 4 * zeros.size()},
                 {dtat, dtat + 4 * zeros.size()}};
    return f;
}

// Megabytes of image data around a bar whose positions cross a megabyte boundary: whole
// megabytes of the buffer that no value reaches are written from the input by the
// kernel, the ones around the positions patched in memory.
Fixture BigImages() {
    // The first image is 24 bytes short of 3 MiB, so the first two of the 20 positions lie before
    // the boundary and the other 18 after it. A mistake in joining copied and patched parts would
    // show as wrong bytes around that place.
    Fixture f;
    f.name = "big_images";
    Bar bar = MakeBar(5, -1, 2, 0.3f);
    Builder& b = f.model;
    uint32_t state = 12345;
    auto noise = [&](std::size_t n) {
        std::string bytes(n, '\0');
        // A linear congruential generator with unsigned wrap-around; the top byte of the state is
        // used. The state carries on between calls, so the two images differ, yet each run
        // produces the same bytes and failures can be repeated.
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
    // Built on the first call, whichever test registration or test makes it. Cases refer to
    // fixtures by their position in this list. Callers that need to change one must copy it.
    static const std::vector<Fixture> all = {Interleaved(),
                                             SharedAccessor(),
                                             AccessorsOverOneView(false),
                                             AccessorsOverOneView(true),
                                             MorphCube(),
                                             Skinned(),
                                             Cylinder(),
                                             BigImages()};
    return all;
}

// Uses the fixed stem \"model\", so the tests can rely on the names model.gltf, model.glb and
// model.bin in the folder.
std::string SaveFixture(const Fixture& f, const TempDir& dir, Variant v) {
    return Save(f.model, dir, "model", v, nullptr, f.text);
}

// The input's JSON with the given POSITION accessors' bounds and the buffers' URIs left
// out: what must stay equal.
Json WithoutBoundsAndUris(Json j, const std::vector<uint32_t>& accessors) {
    // Works on its own copy of the document. Erasing a key that is absent does nothing, so the
    // same call suits a GLB, whose buffer has no URI.
    for (uint32_t a : accessors) {
        j["accessors"][a].erase("min");
        j["accessors"][a].erase("max");
    }
    for (Json& b : j["buffers"]) b.erase("uri");
    return j;
}

// ---- identity ----

struct RoundTrip {
    // An index into AllFixtures() rather than the fixture itself, which keeps the test parameter
    // small and cheap to copy.
    std::size_t fixture;
    Variant variant;
    std::string normals;
};

// GoogleTest finds this by its name and parameter types and uses it when it reports a parameter;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << AllFixtures()[c.fixture].name << " " << kVariantNames[static_cast<int>(c.variant)] << " "
        << c.normals;
}

class DeformhostGltfIdentity : public ::testing::TestWithParam<RoundTrip> {};

// With no parameter set the deformation must be the identity down to the last bit, in both normals
// modes. For a single-file variant this means an identical file, JSON text included. An external
// buffer is named after the output, so there the buffer and the text are compared separately.
TEST_P(DeformhostGltfIdentity, DefaultParametersKeepEveryByteAndTheJson) {
    const RoundTrip& c = GetParam();
    Fixture f = AllFixtures()[c.fixture];
    TempDir dir;
    std::string in = SaveFixture(f, dir, c.variant);
    std::string out = dir / (c.variant == Variant::Glb ? "out.glb" : "out.gltf");
    RunResult r = RunTool({"apply", in, "-o", out, "--normals", c.normals});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (c.variant != Variant::External) {
        EXPECT_EQ(Slurp(out), Slurp(in)) << "the output differs from the input";
        return;
    }
    Output o = ReadOutput(out, c.variant);
    EXPECT_EQ(o.json["buffers"][0]["uri"], "out.bin");
    EXPECT_EQ(o.bin, f.model.bin) << "the external buffer changed";
    Output i = ReadOutput(in, c.variant);
    EXPECT_EQ(WithoutBoundsAndUris(o.json, {}), WithoutBoundsAndUris(i.json, {}));
    // Beyond equal: the text is the input's but for the buffer's name.
    std::string expected = i.jsonText;
    // The 11 characters are the quoted name, quotes included. Replacing that one piece in the
    // input's text makes any other difference in spacing, number spelling or escapes fail the
    // comparison.
    expected.replace(expected.find("\"model.bin\""), 11, "\"out.bin\"");
    EXPECT_EQ(o.jsonText, expected);
}

// Eight fixtures, three variants and two normals modes give 48 cases.
std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> cases;
    for (std::size_t f = 0; f < AllFixtures().size(); ++f)
        for (Variant v : {Variant::Embedded, Variant::External, Variant::Glb})
            for (const char* normals : {"transport", "keep"}) cases.push_back({f, v, normals});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DeformhostGltfIdentity, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // The three parts together are unique for each case, which GoogleTest
                             // requires of test names.
                             return AllFixtures()[info.param.fixture].name + "_" +
                                    kVariantNames[static_cast<int>(info.param.variant)] + "_" +
                                    info.param.normals;
                         });

// ---- deformation ----

struct Deformed {
    // As in RoundTrip, an index into AllFixtures().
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
    // Starting from the input's bytes means that anything not overwritten below is expected to be
    // unchanged, including padding.
    std::string bin = f.model.bin;
    // One flag per byte. `moved` merely improves the failure message, while `vectors` takes bytes
    // out of the comparison.
    moved->assign(bin.size(), false);
    vectors->assign(bin.size(), false);
    std::vector<std::vector<float>> deformed;
    // The objects come first because the morph targets below need their deformed vertices.
    for (const Placed& o : f.objects) {
        deformed.push_back(ModuleOn(o.values, slots));
        for (std::size_t i = 0; i < o.offsets.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                PutFloat(&bin, o.offsets[i] + 4 * c, deformed.back()[3 * i + c]);
                for (int k = 0; k < 4; ++k) (*moved)[o.offsets[i] + 4 * c + k] = true;
            }
    }
    // A displacement is not deformed itself. The morphed point q = base + displacement goes
    // through the module in the object's box, and the new displacement is M(q) - M(base). With
    // base x = 1.5 and displacement -0.375 the module is evaluated at 1.125 and at 1.5. Applying
    // the full weight then reaches the deformed morphed point.
    for (const Fixture::Morph& m : f.morphs) {
        const Placed& o = f.objects[m.object];
        std::vector<float> q;
        for (std::size_t k = 0; k < m.base.size(); ++k)
            for (int c = 0; c < 3; ++c) q.push_back(o.values[3 * m.base[k] + c] + m.stored.values[3 * k + c]);
        std::vector<float> dq = ModuleAt(o.values, q, slots);
        for (std::size_t k = 0; k < m.base.size(); ++k)
            for (int c = 0; c < 3; ++c) {
                // Sum and difference are done in float and in this order. Since the test compares
                // bits, another precision or grouping here would no longer give the same last
                // digits.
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
    // Kept from before the run, to show that the tool does not write to its input.
    std::string inBytes = Slurp(in);
    std::string out = dir / (c.variant == Variant::Glb ? "out.glb" : "out.gltf");
    RunResult r = RunTool(ApplyArgs(in, out));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Slurp(in), inBytes) << "the input changed";
    if (c.variant == Variant::External) {
        EXPECT_EQ(Slurp(dir / "model.bin"), f.model.bin) << "the input's buffer changed";
    }

    std::vector<bool> mayMove, vectors;
    // The slots must describe the same parameters as the ones ApplyArgs puts on the command line;
    // if one is changed without the other, the moved values stop matching.
    std::string expected = ExpectedBuffer(f, ShowcaseSlots(), &mayMove, &vectors);
    Output o = ReadOutput(out, c.variant);
    // A GLB's data may be longer than the buffer because of chunk padding. It must not be shorter,
    // or the loop below would read past its end.
    ASSERT_GE(o.bin.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (vectors[i]) continue;  // NORMAL and TANGENT data: the normals tests'
        // The counter goes up for each differing byte, but just the first five are described,
        // which keeps the log readable if a whole buffer is off. Rounding the position down to a
        // multiple of 4 shows the float it belongs to: byte 14 is reported through the float at
        // 12.
        if (o.bin[i] != expected[i] && ++wrong <= 5)
            ADD_FAILURE() << "buffer byte " << i << (mayMove[i] ? " (a moved value)" : " (must be kept)")
                          << ": got float " << FloatAt(o.bin, i & ~std::size_t{3}) << ", want "
                          << FloatAt(expected, i & ~std::size_t{3});
    }
    EXPECT_EQ(wrong, 0u);
    if (c.variant == Variant::Glb) {
        // What follows the buffer in the chunk must be zero padding.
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
        // The expected bounds are computed from the output's own floats. Together with the byte
        // comparison above, this ties the JSON to the data actually stored in the file.
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (uint64_t at : b.offsets)
            for (int k = 0; k < 3; ++k) {
                float v = FloatAt(o.bin, at + 4 * k);
                if (std::isfinite(v)) lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
            }
        // Brings in the implied zeros of a sparse accessor, as described at Bounded.
        for (int k = 0; k < 3 && b.zeros; ++k) lo[k] = std::min(lo[k], 0.0f), hi[k] = std::max(hi[k], 0.0f);
        const Json& a = o.json["accessors"][b.accessor];
        for (int k = 0; k < 3; ++k) {
            // Compared as doubles: each float has one exact double, so a bound written with too
            // few digits differs here even if it would round back to the right float.
            EXPECT_EQ(a["min"][k].get<double>(), static_cast<double>(lo[k])) << "min " << k;
            EXPECT_EQ(a["max"][k].get<double>(), static_cast<double>(hi[k])) << "max " << k;
        }
    }
    if (c.variant == Variant::External) {
        EXPECT_EQ(o.json["buffers"][0]["uri"], "out.bin");
    }
    if (c.variant == Variant::Embedded) {
        std::string uri = o.json["buffers"][0]["uri"];
        // Searching backwards from position 0 can match at the very start alone, so this is a test
        // for the prefix.
        EXPECT_EQ(uri.rfind("data:application/octet-stream;base64,", 0), 0u) << "a data URI stays a data URI";
    }
    ExpectViewerReads(out, c.variant, o.bin);
}

// Eight fixtures in three variants give 24 cases; the normals mode is left to the tool's default.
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

// Vertices 4 and 5 are both in the middle ring. They must come out with their original bits and
// must not enter the module's box, while their remaining finite coordinates still count in the
// accessor's bounds.
TEST(DeformhostGltfDeformation, NonFinitePositionsStayAndStayOutOfTheBounds) {
    Builder b;
    Bar bar = MakeBar(3, -1, 1, 0.5f);
    bar.p[3 * 4] = NAN;           // a vertex with one NaN coordinate, the others inside the box
    bar.p[3 * 5 + 1] = INFINITY;  // and one with an infinite coordinate
    // Zero lies inside the box on these axes, so the finite coordinates of this vertex cannot set
    // a bound themselves.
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
    // Compares bit patterns, because NaN is unequal to itself under ordinary comparison and the
    // untouched vertex contains one.
    ExpectSameBits(got, ModuleOn(bar.p, ShowcaseSlots()));
    for (int k = 0; k < 3; ++k) {
        float lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < got.size(); i += 3)
            if (std::isfinite(got[i + k])) lo = std::min(lo, got[i + k]), hi = std::max(hi, got[i + k]);
        // The accessor's bounds are tested per coordinate: NaN in x removes that x, not the
        // vertex's y and z.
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
    // After the first replacement the text has a decoy max of 9, 9, 9 followed by the real one
    // under an escaped key; the second escapes min and adds spaces. The position accessor is the
    // one accessor with bounds, so the first match is the right place. The tool has to rewrite the
    // real pair and leave the decoy as text.
    std::string in =
        Save(b, dir, "model", Variant::Glb, nullptr,
             {{"\"max\":[", "\"max\":[9,9,9],\"m\\u0061x\":["}, {"\"min\":[", "\"m\\u0069n\":  ["}});
    RunResult r = RunTool(ApplyArgs(in, dir / "out.glb"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Output o = ReadOutput(dir / "out.glb", Variant::Glb);
    // The decoy and the odd spelling of the key must still be there, so the file was changed in
    // place and not dumped anew.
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
    // A probe deformation that doubles coordinates. It is evaluated at one point in the middle of
    // a unit range, and the callback reports through a null pointer that no Jacobian was measured.
    // The result also stays false if the callback is never called.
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
    // Signed: the test first reads the direction of turn from the output and then gives `a` that
    // sign.
    double a;  // radians, with the module's sense of turn
    // Zero in the middle and largest at the ends: for A = 60 degrees and x = 1 the turn is 60 * (1
    // - 0.5403) / 2, about 13.8 degrees. The cosine is even, so both ends turn the same way.
    double theta(double x) const { return a * (1 - std::cos(x)) / 2; }
    // The derivative of theta, needed for the tangents: a line along x becomes a helix whose slope
    // depends on how fast the turn grows.
    double dtheta(double x) const { return a * std::sin(x) / 2; }
};

TEST(DeformhostGltfNormals, TwistedCylinderKeepsRadialNormalsAndCarriesTangentsAndMorphVectors) {
    if (!EngineMeasuresJacobians()) GTEST_SKIP() << "the normals engine measures no Jacobians yet";
    for (Variant v : {Variant::Embedded, Variant::External, Variant::Glb}) {
        SCOPED_TRACE(kVariantNames[static_cast<int>(v)]);
        Fixture f = Cylinder();
        TempDir dir;
        std::string in = SaveFixture(f, dir, v);
        std::string out = dir / (v == Variant::Glb ? "out.glb" : "out.gltf");
        // No normals mode is given, so this also fixes what the tool does by default: it carries
        // normals, tangents and their morph differences along with the surface.
        RunResult r =
            RunTool({"apply", in, "-o", out, "--set", "s_Left_Twist=60", "--set", "s_Right_Twist=60"});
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
        // The signed angle between the positions before and after in the y-z plane: atan2 of cross
        // product and dot product. It needs no normalising, since both contain the same factor.
        double turned = std::atan2(y0 * z1 - z0 * y1, y0 * y1 + z0 * z1);
        Twist twist{(turned < 0 ? -1 : 1) * 60 * M_PI / 180};
        // Just the sign was taken from the output, so this checks the size of the turn. It stops
        // the test early if the module twists in another way than the closed form says, because
        // the later comparisons would then mean nothing.
        ASSERT_NEAR(turned, twist.theta(1.0), 1e-5) << "the twist is not the one this test expects";
        for (std::size_t i = 0; i < pos.offsets.size(); ++i) {
            SCOPED_TRACE("vertex " + std::to_string(i));
            const float* p = &f.objects[0].values[3 * i];
            double x = p[0], th = twist.theta(x), c = std::cos(th), s = std::sin(th);
            // Normal: radial at the deformed position.
            double ny = FloatAt(o.bin, nat + 12 * i + 4), nz = FloatAt(o.bin, nat + 12 * i + 8);
            double py = FloatAt(o.bin, pos.offsets[i] + 4), pz = FloatAt(o.bin, pos.offsets[i] + 8);
            EXPECT_NEAR(FloatAt(o.bin, nat + 12 * i), 0, 1e-4);
            // The radius is 0.5 and a twist keeps it, so dividing the deformed y and z by 0.5
            // gives the unit radial normal.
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
            // Exact comparison: w holds the handedness of the tangent frame and is no result of a
            // calculation.
            EXPECT_EQ(FloatAt(o.bin, tat + 16 * i + 12), 1.0f);
            // Morph: the vertex moves along x to q; its normal and tangent there differ
            // from the base's by the twist between the two cross-sections.
            double xq = static_cast<float>(p[0] + f.morphs[0].stored.values[3 * i]);
            double thq = twist.theta(xq), cq = std::cos(thq), sq = std::sin(thq);
            double n0y = p[1] / 0.5, n0z = p[2] / 0.5;
            // The normal at q minus the normal at the base vertex, which is what a morph target
            // stores. At x = 0 the displacement is zero, both angles agree and the difference
            // vanishes.
            double dny = (cq * n0y - sq * n0z) - (c * n0y - s * n0z);
            double dnz = (sq * n0y + cq * n0z) - (s * n0y + c * n0z);
            EXPECT_NEAR(FloatAt(o.bin, dnat + 12 * i), 0, 1e-4);
            EXPECT_NEAR(FloatAt(o.bin, dnat + 12 * i + 4), dny, 1e-4);
            EXPECT_NEAR(FloatAt(o.bin, dnat + 12 * i + 8), dnz, 1e-4);
            std::array<double, 3> tq = tangentAt(xq);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(FloatAt(o.bin, dtat + 12 * i + 4 * k), tq[k] - t[k], 1e-4) << k;
        }
    }
}

// Both modes leave tangents alone, for the base mesh and the morph target. In keep mode the
// normals must stay too, while for recompute this test makes no statement about them.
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
        // The positions in `vectors` follow the order set by Cylinder(): entry 1 is the tangents
        // and entry 3 the morph tangents.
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
        // Without this the checks above would also pass for a tool that copied its input.
        EXPECT_NE(o.bin, f.model.bin) << "nothing was deformed";
    }
}

// ---- what is written where ----

TEST(DeformhostGltfOutput, ExternalBuffersTakeTheOutputsNameAndImagesStillResolve) {
    Fixture f = Interleaved();
    TempDir dir;
    // The folders have to exist first, because Save and the streams create files but no
    // directories.
    mkdir((dir / "in").c_str(), 0777);
    mkdir((dir / "in/textures").c_str(), 0777);
    mkdir((dir / "elsewhere").c_str(), 0777);
    std::ofstream(dir / "in/textures/wood grain.png") << "not really a picture";
    // A second external buffer, so that names out.bin and out_1.bin are both needed.
    std::string in = Save(
        f.model, dir, "in/model", Variant::External,
        [](Json& doc) {
            // The URI is percent-encoded while the file on disk has a plain space in its name, so
            // the tool must decode the URI to find it. The buffer gets its own entry after the one
            // Save made.
            doc["buffers"].push_back({{"byteLength", 8}, {"uri", "extra%20data.bin"}});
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
    // The picture is not copied. Its URI is rewritten to lead from the output's folder back to the
    // input's, with the escape kept.
    EXPECT_EQ(j["images"][0]["uri"], "../in/textures/wood%20grain.png");
    struct stat st;
    EXPECT_EQ(stat((dir / "elsewhere/../in/textures/wood grain.png").c_str(), &st), 0)
        << "the image URI no longer resolves";
    EXPECT_EQ(Slurp(in), modelBefore);
    EXPECT_EQ(Slurp(dir / "in/model.bin"), binBefore);
    std::vector<std::string> written = dir.Entries();
    std::sort(written.begin(), written.end());
    // Nothing was left beside the two folders.
    EXPECT_EQ(written, (std::vector<std::string>{"elsewhere", "in"}));
    // In the input's own folder, under the name of its own buffer: a free name is taken.
    std::string modelIn = dir / "in/model.gltf";
    // The name derived from this output would be \"extra data.bin\", which is the input's second
    // buffer. Writing to it would destroy data that the input still refers to.
    RunResult same = RunTool(ApplyArgs(modelIn, dir / "in/extra data.gltf"));
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(Slurp(dir / "in/extra data.bin"), "12345678") << "an input buffer was overwritten";
    Json k = Json::parse(Slurp(dir / "in/extra data.gltf"));
    EXPECT_EQ(k["images"][0]["uri"], "textures/wood%20grain.png") << "the same folder keeps the URI";
}

TEST(DeformhostGltfOutput, UnwritableBufferLeavesNoModel) {
    Fixture f = Interleaved();
    TempDir dir;
    std::string in = SaveFixture(f, dir, Variant::External);
    // A folder of that name makes creating the file fail for any user, which a read-only file
    // would not do for root.
    mkdir((dir / "out.bin").c_str(), 0777);  // the buffer's name is taken by a folder
    RunResult r = RunTool(ApplyArgs(in, dir / "out.gltf"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("out.bin"), std::string::npos) << r.err;
    struct stat st;
    // A model that refers to a missing buffer would be unusable, so none may appear when the
    // buffer fails.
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
    // Left over from a pretended earlier run. Its content must survive even though the first
    // buffer could have been written, so nothing may be replaced until all buffers are ready.
    std::ofstream(two / "out.bin") << "the previous buffer";
    mkdir((two / "out_1.bin").c_str(), 0777);
    r = RunTool(ApplyArgs(in, two / "out.gltf"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("out_1.bin': Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(two / "out.bin"), "the previous buffer");
    std::vector<std::string> entries = two.Entries();
    std::sort(entries.begin(), entries.end());
    // The exact list also shows that no temporary files remain after the failure.
    EXPECT_EQ(entries,
              (std::vector<std::string>{"extra.bin", "model.bin", "model.gltf", "out.bin", "out_1.bin"}));
}

// New bounds change the length of the JSON text, so the header, the chunk length and the padding
// all have to be worked out again. The test reads these fields directly from the bytes.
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
    // The last character that is not a space must be the closing brace; zeros or line breaks as
    // padding would fail here.
    EXPECT_EQ(json.find_last_not_of(' ') + 1, json.find_last_of('}') + 1) << "padding must be spaces";
    EXPECT_NE(json, Slurp(in).substr(20, json.size())) << "the bounds did not change";
    std::memcpy(&binLength, bytes.data() + 20 + jsonLength, 4);
    std::memcpy(&binType, bytes.data() + 24 + jsonLength, 4);
    // The characters B, I, N and a zero byte read as a little-endian number.
    EXPECT_EQ(binType, 0x004E4942u);
    EXPECT_EQ(20 + jsonLength + 8 + binLength, bytes.size());
    // Rounds up to a multiple of 4. Here the buffer has 960 + 192 = 1152 bytes and needs no
    // padding.
    EXPECT_EQ(binLength, (f.model.bin.size() + 3) / 4 * 4) << "the binary chunk keeps its length";
}

// ---- previews ----

TEST(DeformhostGltfPreview, NodeTransformsComposeDownTheGraphAndCyclesAreCut) {
    // The graph has no scenes entry. It covers a parent and child, a node with a matrix and a pair
    // of nodes that contain each other, each ending in the same mesh.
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
    // One shared mesh gives one object, drawn at nodes 1, 2 and 4. The cycle must yield a single
    // instance and must not recurse forever.
    ASSERT_EQ(file->instances.size(), 3u);
    // Matrices in column order. In the first, scaling by 2 and a quarter turn send x to (0, 2, 0)
    // and y to (-2, 0, 0), and the parent's translation (1, 2, 3) fills the last column. In the
    // third, just the node's own translation remains.
    const std::array<float, 16> want[3] = {{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1},
                                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1},
                                           {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 1}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(file->instances[i].transform[k], want[i][k], 1e-6) << i << " " << k;
    RunResult r = RunTool({"apply", in, "--preview", dir / "preview.png", "--set", "s_Left_Twist=45"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A loose check that a picture of some content was written; its pixels are not compared.
    EXPECT_GT(Slurp(dir / "preview.png").size(), 1000u);
    RunResult sheet = RunTool({"sheet", in, "-o", dir / "sheet.png"});
    ASSERT_EQ(sheet.exitCode, 0) << sheet.err;
}

// ---- refusals ----

struct Refused {
    // Describes one input the tool must turn down. The three hooks act at successive stages: on
    // the builder, on the document before it is written, and on the files afterwards. Each may be
    // null.
    std::string name;
    Variant variant;
    // Runs before the document is put together, so this is the place to change bytes of the
    // buffer.
    std::function<void(Builder&)> model;                            // changes before saving
    std::function<void(Json&)> document;                            // changes to the saved document
    std::function<void(const TempDir&, const std::string&)> files;  // changes to the saved files
    // A piece of the expected error text, not the whole message. It names the place in the file
    // and the reason.
    std::string message;
    bool fifo = false;  // made with a FIFO, which Windows has not (Wine's stand-in is no test of it)
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfBadInput : public ::testing::TestWithParam<Refused> {};

TEST_P(DeformhostGltfBadInput, RefusedWithThePlaceAndTheReasonAndNothingWritten) {
    const Refused& c = GetParam();
    // Compares the tool being run with the one built for this system, so the FIFO cases run just
    // for the latter.
    if (c.fifo && kTool != DEFORMHOST_TEST_TOOL) GTEST_SKIP() << "FIFOs are this system's";
    Fixture f = Interleaved();
    if (c.model) c.model(f.model);
    TempDir dir;
    // The fixture's text replacements are left out here; number spellings play no part in these
    // cases.
    std::string in = Save(f.model, dir, "model", c.variant, c.document);
    if (c.files) c.files(dir, in);
    // Listed after the hooks have run, so files they removed or created do not count as written by
    // the tool.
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
                    // mkfifo fails if the path exists, so the regular file has to go first.
                    // Opening a FIFO without a writer would block, so the tool must notice the
                    // file type to finish with this message.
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
                    // The content was read completely before this stream truncates the file. The
                    // document still declares the full length, so 4 bytes are missing.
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
                    // View 1 holds the indices as 2-byte numbers, so element 3 is at bytes 6 and
                    // 7. The low byte comes first: 99 and 0 make 99, well above the last vertex,
                    // 19.
                    uint64_t at = b.doc["bufferViews"][1]["byteOffset"];
                    b.bin[at + 6] = 99;
                    b.bin[at + 7] = 0;
                },
                nullptr, nullptr, "index accessor " + std::to_string(kIndexAccessor) + ": index 99 at element 3 is outside the 20 vertices"},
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
                    // The reference goes as well; otherwise the case would be about a node
                    // pointing to a missing mesh.
                    j["nodes"][0].erase("mesh");
                },
                nullptr, "nothing to deform"},
        Refused{"HttpBuffer", Variant::External, nullptr,
                [](Json& j) { j["buffers"][0]["uri"] = "http://example.com/model.bin"; }, nullptr,
                "buffer 0: URI 'http://example.com/model.bin' is neither a relative file path nor a data URI"},
        Refused{"AbsoluteBufferPath", Variant::External, nullptr, [](Json& j) { j["buffers"][0]["uri"] = "/etc/model.bin"; },
                nullptr, "is neither a relative file path nor a data URI"},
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
                    // The extension is not declared in extensionsUsed, so it has to be found on
                    // the primitive itself.
                    j["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"] = {{"bufferView", 0}};
                },
                nullptr, "mesh 0 primitive 0 is compressed with KHR_draco_mesh_compression"},
        Refused{"Meshopt", Variant::Glb, nullptr,
                [](Json& j) { j["bufferViews"][0]["extensions"]["EXT_meshopt_compression"] = {{"buffer", 0}}; }, nullptr,
                "bufferView 0 is compressed with EXT_meshopt_compression"},
        Refused{"QuantizedPositions", Variant::Glb, nullptr,
                [](Json& j) {
                    j["extensionsRequired"] = {"KHR_mesh_quantization"};
                    // Shorts are smaller than floats, so the accessor still fits its view and the
                    // component type is what remains to object to.
                    j["accessors"][0]["componentType"] = 5123;
                },
                nullptr, "POSITION accessor 0 holds integers (component type 5123, as KHR_mesh_quantization stores them)"},
        Refused{"NormalizedPositions", Variant::Glb, nullptr, [](Json& j) { j["accessors"][0]["normalized"] = true; },
                nullptr, "POSITION accessor 0 holds normalized integers"},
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
                    // One vertex and one float into the view: the new accessor's x falls on y of
                    // vertex 1. Ten elements end at 52 + 9 * 48 + 12 = 496, inside the 960 bytes,
                    // so the accessor is valid by itself and just the partial overlap is wrong.
                    a["byteOffset"] = 48 + 4;
                    a["count"] = 10;
                    j["accessors"].push_back(a);
                    j["meshes"].push_back({{"primitives", {{{"attributes", {{"POSITION", j["accessors"].size() - 1}}}}}}});
                },
                nullptr, "without sharing whole vertices"},
        Refused{"NormalWithOtherPositions", Variant::Glb, nullptr,
                [](Json& j) {
                    Json a = j["accessors"][0];
                    a["byteOffset"] = 0;
                    j["accessors"].push_back(a);
                    j["meshes"].push_back(
                        {{"primitives", {{{"attributes", {{"POSITION", j["accessors"].size() - 1}, {"NORMAL", 1}}}}}}});
                    // The size before the push below is the index the new view will have.
                    j["accessors"][j["accessors"].size() - 1]["bufferView"] = j["bufferViews"].size();
                    j["bufferViews"].push_back(j["bufferViews"][0]);
                    j["bufferViews"].back()["byteOffset"] = 0;
                    // 20 vertices of 48 bytes, the same span as view 0. NORMAL accessor 1 is now
                    // paired with two different POSITION accessors, so it is unclear which
                    // positions should guide its deformation.
                    j["bufferViews"].back()["byteLength"] = 960;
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
                    // Byte 9 is the second byte of the total length at byte 8, so the header
                    // claims 256 bytes more than the file has.
                    bytes[9] = static_cast<char>(bytes[9] + 1);
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "GLB: the header at byte 8 gives a length of"},
        Refused{"GlbChunkPastTheEnd", Variant::Glb, nullptr, nullptr,
                [](const TempDir&, const std::string& path) {
                    std::string bytes = Slurp(path);
                    uint32_t jsonLength = 0;
                    std::memcpy(&jsonLength, bytes.data() + 12, 4);
                    // The second byte of the binary chunk's length, which follows the JSON data.
                    // The header's total stays right, so the chunk length itself is what must be
                    // checked.
                    bytes[20 + jsonLength + 1] = static_cast<char>(bytes[20 + jsonLength + 1] + 1);
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "bytes of data run past the end of the file"},
        Refused{"GlbVersionOne", Variant::Glb, nullptr, nullptr,
                [](const TempDir&, const std::string& path) {
                    std::string bytes = Slurp(path);
                    // Byte 4 is the low byte of the container version, which changes it from 2 to
                    // 1.
                    bytes[4] = 1;
                    std::ofstream(path, std::ios::binary) << bytes;
                },
                "GLB: version 1 at byte 4"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

// ---- the sample the demo deforms ----

// host/samples/bar.glb is the built-in bar as GLB: positions (with bounds) and
// triangles, nothing else.
TEST(DeformhostGltfSample, CommittedBarIsTheBuiltInSample) {
    // Rebuilds the sample file from the built-in mesh and compares it byte for byte with the
    // committed one. That works because the builder keeps its key order and the dump is
    // repeatable, but it also means that a change to Builder or Glb can make this test fail.
    std::string error;
    std::unique_ptr<deformhost::MeshFile> bar = deformhost::ReadSampleMesh(&error);
    ASSERT_NE(bar, nullptr) << error;
    const deformhost::MeshObject& o = bar->objects[0];
    Builder b;
    b.doc["asset"]["generator"] = "deformhost sample bar";
    uint32_t pos = b.Floats(Plain(o.positions), 3);
    // Narrows the indices to 16 bits; the check on the vertex count that follows makes sure none
    // was cut.
    std::vector<uint16_t> tri(o.triangles.begin(), o.triangles.end());
    ASSERT_LT(o.vertexCount(), 65536u);
    b.Add("meshes", {{"name", "sample_bar"}, {"primitives", {Primitive(pos, -1, b.Indices(tri))}}});
    b.Add("nodes", {{"mesh", 0}, {"name", "sample_bar"}});
    b.Add("scenes", {{"nodes", {0}}});
    b.doc["scene"] = 0;
    // Written by hand because Save is not used here: for a GLB, buffer 0 needs its length and no
    // URI.
    b.doc["buffers"] = Json::array({{{"byteLength", b.bin.size()}}});
    std::string fresh = Glb(b.doc.dump(), b.bin);
    std::string committed = Slurp(kFixtures + "/../../samples/bar.glb");
    // On a mismatch the fresh file is left in the working folder, ready to replace the committed
    // one.
    if (committed != fresh) std::ofstream("bar.glb", std::ios::binary) << fresh;
    // Compares inside EXPECT_TRUE, so a failure prints the message below and not two binary files.
    EXPECT_TRUE(committed == fresh)
        << "host/samples/bar.glb is not the built-in bar; the fresh one is in the test's "
           "working folder: copy its bar.glb over the committed one";
}

}  // namespace
