// Writing glTF from another format, and a .gltf as a .glb and back. Each converted file
// is read by tinygltf and assimp and checked corner by corner against what the tool
// writes for the same input in its own format with the same settings (read here
// plainly); a rewrapped glTF against the same-format output's document and bytes. The
// Khronos validator checks every glTF written (gltf_kept.h).
#include <assimp/material.h>
#include <assimp/scene.h>
#include <tiny_gltf.h>
#include <zlib.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gltf_kept.h"
#include "gltf_read.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
using gltfread::LoadModel;
using Json = nlohmann::json;
namespace fs = std::filesystem;
// Every run keeps the glTF it wrote for the validator.
RunResult RunTool(const std::vector<std::string>& args, const std::string& env = "",
                  const std::string& tool = kTool) {
    return gltfkept::RunToolKeepingGltf(args, env, tool);
}

// Given to both runs of a test, the same-format one and the converted one, so that whatever
// differs between the two outputs comes from the container and not from the settings.
const std::vector<std::string> kTwist = {"--recenter",        "--set", "s_Left_Twist=70",    "--set",
                                         "s_Right_Twist=-35", "--set", "s_Bend_Strength=0.6"};

// One triangle corner as a viewer gets it.
struct Corner {
    // SameBits compares the sizes too, so an attribute that one side has and the other lacks fails
    // instead of passing unseen. Colours are three floats in the OBJ and PLY readers, so a COLOR_0
    // of four components would fail as well.
    std::vector<float> position, normal, texCoord, colour;  // empty: none
    // Set by StlCorners for a facet whose stored normal is zero. ExpectSameCorners then allows a
    // small difference, because test and tool may round the computed normal differently; other
    // normals must match bit for bit.
    bool windingNormal = false;  // normal: the unit normal of its triangle's winding (to rounding)
};

// Stricter than == on floats: 0 and -0 differ, while a NaN equals a NaN of the same bits. The
// sizes are compared first so that memcmp stays inside both vectors, and the empty case is settled
// before it because data() of an empty vector may be null.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Nine significant digits tell any two different floats apart, so a failure by one last bit still
// shows as two different texts. The trailing blank separates the values from the "want" that
// follows in the messages.
std::string Show(const std::vector<float>& v) {
    std::ostringstream s;
    s.precision(9);
    for (float x : v) s << x << ' ';
    return s.str();
}

// A 1x1 PNG, for textures that must exist and decode.
std::string OnePixelPng() {
    // Builds one PNG chunk: the length of the data, the type, the data, then a CRC. The length
    // counts the data alone, but the CRC covers type and data, which is why the two are joined in
    // body first.
    auto chunk = [](const char* type, const std::string& data) {
        std::string c;
        // PNG numbers are big-endian, so the top byte goes first: a length of 13 is written as 0,
        // 0, 0, 13. The cast keeps the low byte of each shifted value.
        for (int k = 3; k >= 0; --k) c += static_cast<char>(data.size() >> (8 * k));
        std::string body = std::string(type, 4) + data;
        c += body;
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        for (int k = 3; k >= 0; --k) c += static_cast<char>(crc >> (8 * k));
        return c;
    };
    // The length is passed because the literal holds NULs, and a string made from the bare pointer
    // would stop at the first one. The fields are width 1, height 1, 8 bits per channel, colour
    // type 2 (RGB), then compression, filter and interlace methods of 0.
    const std::string ihdr("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13);
    // One row of the image: a filter byte of 0, then the red, green and blue of its single pixel.
    const std::string raw("\0\xff\x80\0", 4);
    std::string packed(64, '\0');
    // compress reads size as the room in packed and overwrites it with the length it produced. The
    // resize below depends on that, or the unused zero bytes would end up in the IDAT chunk.
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    packed.resize(size);
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

// Binary mode keeps line feeds and the bytes of images and buffers as given on platforms that
// translate line ends. The temporary stream is closed at the end of the statement, so a tool run
// started next sees the whole file.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the glTF side: tinygltf ----

std::vector<float> Element(const tinygltf::Model& m, int accessor, std::size_t k) {
    const tinygltf::Accessor& a = m.accessors[static_cast<std::size_t>(accessor)];
    const tinygltf::BufferView& v = m.bufferViews[static_cast<std::size_t>(a.bufferView)];
    const int n = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
    // A plain expectation, since the fatal ASSERT form cannot be used in a function that returns a
    // value. The copy below takes four bytes per component, which holds for floats alone.
    EXPECT_EQ(a.componentType, TINYGLTF_COMPONENT_TYPE_FLOAT);
    // A stride of 0 means the elements are tightly packed, so a VEC3 advances by 12 bytes. With a
    // view at byte 36 and no accessor offset, element 2 is then read at 36 + 2 * 12 = 60.
    const std::size_t stride = v.byteStride != 0 ? v.byteStride : 4 * static_cast<std::size_t>(n);
    std::vector<float> out(static_cast<std::size_t>(n));
    std::memcpy(
        out.data(),
        m.buffers[static_cast<std::size_t>(v.buffer)].data.data() + v.byteOffset + a.byteOffset + k * stride,
        out.size() * 4);
    return out;
}

// Reads one index of whatever width the accessor declares. The 1, 2 or 4 bytes are copied into the
// low end of a zeroed 32-bit value, which gives the right number on a little-endian host. No
// stride is looked at, because glTF keeps index data tightly packed.
uint32_t Index(const tinygltf::Model& m, int accessor, std::size_t k) {
    const tinygltf::Accessor& a = m.accessors[static_cast<std::size_t>(accessor)];
    const tinygltf::BufferView& v = m.bufferViews[static_cast<std::size_t>(a.bufferView)];
    const unsigned char* p =
        m.buffers[static_cast<std::size_t>(v.buffer)].data.data() + v.byteOffset + a.byteOffset;
    const int size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
    uint32_t i = 0;
    std::memcpy(&i, p + k * static_cast<std::size_t>(size), static_cast<std::size_t>(size));
    return i;
}

// Every triangle corner of every mesh's primitives, in mesh and primitive order.
std::vector<Corner> GltfCorners(const tinygltf::Model& m) {
    // Following the indices down to plain corners makes the comparison independent of how the
    // writer shares or splits vertices: two files with different vertex tables but the same
    // triangles give the same list.
    std::vector<Corner> corners;
    for (const tinygltf::Mesh& mesh : m.meshes)
        for (const tinygltf::Primitive& p : mesh.primitives) {
            EXPECT_EQ(p.mode, TINYGLTF_MODE_TRIANGLES);
            // Expects an indexed primitive, as p.indices is used without a test for its absence.
            const tinygltf::Accessor& indices = m.accessors[static_cast<std::size_t>(p.indices)];
            // An absent attribute gives -1 and leaves that vector of the corner empty, so that the
            // comparison can report it. POSITION gets no such test below, since a triangle needs
            // it.
            auto attribute = [&](const char* name) {
                auto it = p.attributes.find(name);
                return it == p.attributes.end() ? -1 : it->second;
            };
            const int pos = attribute("POSITION"), nor = attribute("NORMAL"), tex = attribute("TEXCOORD_0"),
                      col = attribute("COLOR_0");
            for (std::size_t k = 0; k < indices.count; ++k) {
                const uint32_t i = Index(m, p.indices, k);
                Corner c;
                c.position = Element(m, pos, i);
                if (nor >= 0) c.normal = Element(m, nor, i);
                if (tex >= 0) c.texCoord = Element(m, tex, i);
                if (col >= 0) c.colour = Element(m, col, i);
                corners.push_back(c);
            }
        }
    return corners;
}

// Each POSITION accessor's min and max are its values' own.
void ExpectPositionBounds(const tinygltf::Model& m) {
    for (const tinygltf::Mesh& mesh : m.meshes)
        for (const tinygltf::Primitive& p : mesh.primitives) {
            // at() throws when POSITION is absent, which ends the test with a failure instead of
            // passing over the primitive.
            const int pos = p.attributes.at("POSITION");
            const tinygltf::Accessor& a = m.accessors[static_cast<std::size_t>(pos)];
            ASSERT_EQ(a.minValues.size(), 3u);
            ASSERT_EQ(a.maxValues.size(), 3u);
            for (int k = 0; k < 3; ++k) {
                // Starting from the infinities lets the first value replace both bounds. An
                // accessor without elements would keep them and fail the comparison.
                float lo = INFINITY, hi = -INFINITY;
                for (std::size_t i = 0; i < a.count; ++i) {
                    const float v = Element(m, pos, i)[static_cast<std::size_t>(k)];
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
                // Compared exactly: a float converts to double without loss, so a bound written to
                // the JSON with too few digits to give back the same float fails here.
                EXPECT_EQ(a.minValues[static_cast<std::size_t>(k)], static_cast<double>(lo));
                EXPECT_EQ(a.maxValues[static_cast<std::size_t>(k)], static_cast<double>(hi));
            }
        }
}

// ---- the same-format outputs, read plainly ----

std::vector<float> Numbers(std::istringstream& in, int most) {
    // Stops at the given number of values or at the end of the line, so the size of the result
    // tells how many were there; ObjCorners uses this to know a coloured vertex from a plain one.
    // The limit is tested before a token is taken, so nothing beyond it is consumed. strtof goes
    // straight to float, without a second rounding through double.
    std::vector<float> v;
    std::string token;
    while (static_cast<int>(v.size()) < most && in >> token) v.push_back(std::strtof(token.c_str(), nullptr));
    return v;
}

// An OBJ's faces fanned into triangle corners; texture v flipped as glTF has it, a normal
// of another length than 1 scaled in double.
std::vector<Corner> ObjCorners(const std::string& path) {
    // The lists grow as the lines are read, so a face may refer only to lines above it, by
    // positive indices that count from 1. Objects, groups and materials are passed over: the
    // corners come out in the order of the file, and the meshes of the glTF must follow that order
    // to match.
    std::vector<std::vector<float>> v, vt, vn;
    std::vector<Corner> corners;
    std::istringstream file(Slurp(path));
    for (std::string line; std::getline(file, line);) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        // Up to six numbers: a position alone, or a position followed by a colour.
        if (key == "v") v.push_back(Numbers(in, 6));
        if (key == "vt") vt.push_back(Numbers(in, 2));
        if (key == "vn") vn.push_back(Numbers(in, 3));
        if (key != "f") continue;
        std::vector<Corner> face;
        for (std::string token; in >> token;) {
            Corner c;
            // For "7/1/2" the slashes are found at 1 and 3. For a bare "7" s1 is npos, s1 + 1
            // wraps round to 0, and the second search finds nothing either, so both tests below
            // see no further part.
            const std::size_t s1 = token.find('/'), s2 = token.find('/', s1 + 1);
            const std::vector<float>& p = v[std::stoul(token.substr(0, s1)) - 1];
            c.position.assign(p.begin(), p.begin() + 3);
            if (p.size() == 6) c.colour = {p[3], p[4], p[5]};
            // A texture index is there when at least one character follows the first slash before
            // the second slash or the end. "7/1" passes with 2 < 3, while "7//2" does not, because
            // 2 < 2 is false.
            if (s1 != std::string::npos && s1 + 1 < std::min(s2, token.size())) {
                const std::vector<float>& t = vt[std::stoul(token.substr(s1 + 1)) - 1];
                // The flip is done in float, as the result is compared bit for bit: a v of 0.75
                // becomes 0.25.
                c.texCoord = {t[0], 1.0f - t[1]};
            }
            if (s2 != std::string::npos) {
                c.normal = vn[std::stoul(token.substr(s2 + 1)) - 1];
                // Taken in double so that the test against 1 is not blurred by float rounding. A
                // normal of 0 0 3 has length 3 and becomes 0 0 1; one within 1e-6 of unit length
                // keeps its exact bits.
                const double l =
                    std::sqrt(double(c.normal[0]) * c.normal[0] + double(c.normal[1]) * c.normal[1] +
                              double(c.normal[2]) * c.normal[2]);
                if (std::abs(l - 1) > 1e-6)
                    for (float& x : c.normal) x = static_cast<float>(x / l);
            }
            face.push_back(c);
        }
        // Fans around the first corner: a pentagon gives the triangles 0 1 2, 0 2 3 and 0 3 4. The
        // converter has to split polygons the same way and in the same order, since corners are
        // compared by position in the list. A face of fewer than three corners adds nothing.
        for (std::size_t t = 1; t + 1 < face.size(); ++t)
            corners.insert(corners.end(), {face[0], face[t], face[t + 1]});
    }
    return corners;
}

// A binary STL's facets: three corners each with the facet's normal.
std::vector<Corner> StlCorners(const std::string& path) {
    const std::string bytes = Slurp(path);
    std::vector<Corner> corners;
    // Facets start after the 80-byte header and the 4-byte count, 50 bytes apart: twelve floats
    // and two attribute bytes. The loop goes by the size of the file and not by the stored count,
    // and the condition keeps the copy from reading past the end.
    for (std::size_t at = 84; at + 50 <= bytes.size(); at += 50) {
        std::vector<float> f(12);
        std::memcpy(f.data(), bytes.data() + at, 48);
        // A zero normal is no direction: readers take the winding's.
        const double e1[3] = {double(f[6]) - f[3], double(f[7]) - f[4], double(f[8]) - f[5]},
                     e2[3] = {double(f[9]) - f[3], double(f[10]) - f[4], double(f[11]) - f[5]};
        // The cross product of the edges from the first corner to the second and third, so its
        // direction follows the winding. For corners (-1,0,0), (1,1,0), (-1,1,0) the edges are
        // (2,1,0) and (0,1,0), the product is (0,0,2) and the unit normal (0,0,1). A facet with a
        // zero normal needs some area, or the division by l has no direction to give.
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const bool zero = f[0] == 0 && f[1] == 0 && f[2] == 0;
        // The floats 0 to 2 are the normal, so corner k, counted from 1, begins at float 3 * k.
        for (int k = 1; k <= 3; ++k) {
            Corner c;
            c.position.assign(f.begin() + 3 * k, f.begin() + 3 * k + 3);
            c.normal = zero ? std::vector<float>{float(n[0] / l), float(n[1] / l), float(n[2] / l)}
                            : std::vector<float>(f.begin(), f.begin() + 3);
            c.windingNormal = zero;
            corners.push_back(c);
        }
    }
    return corners;
}

// An ASCII PLY of x y z red green blue u v per vertex, and faces of vertex_indices.
std::vector<Corner> PlyCorners(const std::string& path) {
    std::istringstream file(Slurp(path));
    std::string line;
    std::size_t vertices = 0, faces = 0;
    // Leaves the stream at the first vertex line, where the loops below go on. Lines that are not
    // of the form "element name count" may fail to give a number, which does no harm because only
    // the vertex and face elements use n.
    while (std::getline(file, line) && line != "end_header") {
        std::istringstream in(line);
        std::string a, b;
        std::size_t n = 0;
        in >> a >> b >> n;
        if (a == "element" && b == "vertex") vertices = n;
        if (a == "element" && b == "face") faces = n;
    }
    // Reads one vertex per line and takes the values by place, not by property name, so the output
    // must keep the property order that ColouredPly declares, with the vertices before the faces.
    std::vector<Corner> all(vertices);
    for (Corner& c : all) {
        std::getline(file, line);
        std::istringstream in(line);
        const std::vector<float> v = Numbers(in, 8);
        c.position.assign(v.begin(), v.begin() + 3);
        // An integer colour is its value over the type's largest.
        c.colour = {float(v[3] / 255.0), float(v[4] / 255.0), float(v[5] / 255.0)};
        c.texCoord = {v[6], 1.0f - v[7]};
    }
    std::vector<Corner> corners;
    for (std::size_t f = 0; f < faces; ++f) {
        std::getline(file, line);
        std::istringstream in(line);
        std::size_t n = 0;
        in >> n;
        std::vector<std::size_t> idx(n);
        for (std::size_t& i : idx) in >> i;
        // The same fan as for OBJ: the quad 0 1 4 3 gives 0 1 4 and 0 4 3.
        for (std::size_t t = 1; t + 1 < n; ++t)
            corners.insert(corners.end(), {all[idx[0]], all[idx[t]], all[idx[t + 1]]});
    }
    return corners;
}

// Compares corner by corner in order, so a reordered triangle counts as a difference. The size
// check has to be fatal, because the loop uses one index for both lists; it leaves this function
// alone, and the calling test goes on.
void ExpectSameCorners(const std::vector<Corner>& got, const std::vector<Corner>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(SameBits(got[i].position, want[i].position))
            << "corner " << i << " position " << Show(got[i].position) << "want " << Show(want[i].position);
        // The tolerant comparison is entered only when the glTF has a normal of three components.
        // If it is missing, the bitwise branch below runs and reports the difference in size.
        if (want[i].windingNormal && got[i].normal.size() == 3) {
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_NEAR(got[i].normal[k], want[i].normal[k], 1e-6) << "corner " << i << " normal";
        } else {
            EXPECT_TRUE(SameBits(got[i].normal, want[i].normal))
                << "corner " << i << " normal " << Show(got[i].normal) << "want " << Show(want[i].normal);
        }
        EXPECT_TRUE(SameBits(got[i].texCoord, want[i].texCoord))
            << "corner " << i << " texcoord " << Show(got[i].texCoord) << "want " << Show(want[i].texCoord);
        EXPECT_TRUE(SameBits(got[i].colour, want[i].colour))
            << "corner " << i << " colour " << Show(got[i].colour) << "want " << Show(want[i].colour);
    }
}

// ---- fixtures ----

// Two objects, a group inside the second, one material each; a quad and a pentagon,
// texture coordinates, per-corner normals (one not of unit length), colours on every
// vertex; a line left out.
std::string PartsObj(const TempDir& dir) {
    Write(dir / "parts.mtl",
          "newmtl red\nKd 1 0 0\nd 0.5\nNs 10\nnewmtl tex\nKd 0.25 0.5 1\nmap_Kd tex.png\n");
    // The image has to exist beside the library: a map_Kd naming a file that is not there is
    // reported as not carried, as the warning tests below show.
    Write(dir / "tex.png", OnePixelPng());
    std::string obj = "mtllib parts.mtl\n";
    // A grid of four columns and three rows; i / 4 is an integer division that gives the row
    // before it is scaled. Colours stay within 0.1 and 0.9: vertex 10 has i % 9 = 1 and gets 0.2
    // 0.5 0.8.
    for (int i = 0; i < 12; ++i)
        obj += "v " + std::to_string(-1 + i % 4 * 0.7) + " " + std::to_string(i / 4 * 0.5 - 0.5) + " " +
               std::to_string(0.1 * (i % 3)) + " 0." + std::to_string(i % 9 + 1) + " 0.5 0." +
               std::to_string(9 - i % 9) + "\n";
    obj += "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.25 0.75\n";
    obj += "vn 0 0 1\nvn 0 1 0\nvn 0.6 0 0.8\nvn 0 0 3\n";
    // The corner 2/1/4 uses the normal of length 3. Vertices 3 and 7 appear in both objects with
    // other texture coordinates or normals, so one OBJ position has to serve several glTF
    // vertices.
    obj += "o first\nusemtl red\nf 1/1/1 2/2/1 6/3/2 5/4/3\nf 2/1/4 3/2/1 7/3/1\n";
    // The pentagon and the triangle give four triangles, after the three of the first object: 21
    // corners in all. The line element adds none, and ObjCorners skips it as the converter must.
    obj += "o second\ng inner\nusemtl tex\nf 7/1/2 8/2/2 12/3/3 11/4/3 10/5/1\nf 3/1/1 4/2/2 8/3/3\nl 1 12\n";
    Write(dir / "parts.obj", obj);
    return dir / "parts.obj";
}

// Writes a grid of three by two vertices with a colour and texture coordinates each, in the
// property order that PlyCorners reads by place. The colour terms stay within a uchar: red runs
// from 0 to 200 and green from 255 down to 105.
std::string ColouredPly(const TempDir& dir) {
    std::string ply =
        "ply\nformat ascii 1.0\nelement vertex 6\nproperty float x\nproperty float y\nproperty float z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty float u\nproperty float v\n"
        "element face 2\nproperty list uchar int vertex_indices\nend_header\n";
    for (int i = 0; i < 6; ++i)
        ply += std::to_string(-1 + i % 3) + " " + std::to_string(i / 3) + " 0.25 " + std::to_string(40 * i) +
               " " + std::to_string(255 - 30 * i) + " 7 " + std::to_string(0.2 * i) + " " +
               std::to_string(1 - 0.1 * i) + "\n";
    // A quad and a triangle, so that fanning is tested too: three triangles, nine corners.
    ply += "4 0 1 4 3\n3 1 2 4\n";
    Write(dir / "coloured.ply", ply);
    return dir / "coloured.ply";
}

// Writes a binary STL whose header does not begin with "solid", the word that opens an ASCII STL.
// The count and the floats are copied from memory as they lie, which is the order STL wants on a
// little-endian host.
std::string BinaryStl(const TempDir& dir) {
    std::string stl(80, ' ');
    const uint32_t count = 4;
    stl.append(reinterpret_cast<const char*>(&count), 4);
    // Each row is a normal and three corners. The second has a zero normal, which leads StlCorners
    // to the winding's. The last has the normal 0 0 1 although its winding points along (1, 0,
    // 0.5), so in this input a stored normal and a computed one can be told apart.
    const float facets[4][12] = {{0, 0, 1, -1, 0, 0, 1, 0, 0, 1, 1, 0},
                                 {0, 0, 0, -1, 0, 0, 1, 1, 0, -1, 1, 0},
                                 {0, -1, 0, -1, 0, 0, 1, 0, 0, 0, 0, 1},
                                 {0, 0, 1, 1, 0, 0, 1, 1, 0, 0.5f, 0.5f, 1}};
    for (const auto& f : facets) {
        stl.append(reinterpret_cast<const char*>(f), 48);
        stl.append(2, '\0');
    }
    Write(dir / "facets.stl", stl);
    return dir / "facets.stl";
}

// ---- conversions ----

struct ConversionCase {
    // Becomes part of the GoogleTest name, so it must be unique in its suite and made of letters
    // and digits.
    const char* name;
    // Writes the input into the test's folder and returns its path. Its extension decides the
    // format of the comparison output, so the read function of the case must parse that same
    // format.
    std::function<std::string(const TempDir&)> make;
    const char* ext;
    std::function<std::vector<Corner>(const std::string&)> read;  // the same-format output's corners
    std::size_t meshes;
};
// GoogleTest finds this through the argument's type and prints the case by name in its messages,
// instead of the raw bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfConversion : public ::testing::TestWithParam<ConversionCase> {};

// Runs the tool twice on one input with the same settings, once to the input's own extension and
// once to glTF, and takes the first output as the truth for the second. The deformation itself is
// not judged here: an error common to both outputs would pass.
TEST_P(DeformhostGltfConversion, CornersAreTheSameFormatOutputsAsAViewerReadsThem) {
    const ConversionCase& c = GetParam();
    TempDir dir;
    const std::string in = c.make(dir);
    const std::string same = dir / ("same" + fs::path(in).extension().string()),
                      out = dir / (std::string("out") + c.ext);
    ASSERT_EQ(RunTool(ApplyArgs(in, same, kTwist)).exitCode, 0);
    const RunResult r = RunTool(ApplyArgs(in, out, kTwist));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    tinygltf::Model model;
    ASSERT_TRUE(LoadModel(out, &model));
    EXPECT_EQ(model.meshes.size(), c.meshes);
    ExpectSameCorners(GltfCorners(model), c.read(same));
    ExpectPositionBounds(model);
    // A second reader sees the same meshes and triangles.
    Assimp::Importer importer;
    // No post-processing flags, so that assimp neither joins vertices nor splits meshes and its
    // counts can be set against the file's. The scene belongs to the importer, which must stay
    // alive while it is used.
    const aiScene* scene = importer.ReadFile(out, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    std::size_t corners = 0, primitives = 0;
    for (const tinygltf::Mesh& m : model.meshes) primitives += m.primitives.size();
    // assimp makes one mesh of each glTF primitive, so its mesh count is compared with the
    // primitives and not with the glTF meshes.
    EXPECT_EQ(scene->mNumMeshes, primitives);
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) corners += 3 * scene->mMeshes[m]->mNumFaces;
    EXPECT_EQ(corners, GltfCorners(model).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostGltfConversion,
    ::testing::Values(ConversionCase{"ObjPartsToGlb", PartsObj, ".glb", ObjCorners, 2},
                      ConversionCase{"ObjPartsToGltf", PartsObj, ".gltf", ObjCorners, 2},
                      ConversionCase{"PlyColoursToGlb", ColouredPly, ".glb", PlyCorners, 1},
                      ConversionCase{"PlyColoursToGltf", ColouredPly, ".gltf", PlyCorners, 1},
                      ConversionCase{"StlToGlb", BinaryStl, ".glb", StlCorners, 1},
                      ConversionCase{"StlToGltf", BinaryStl, ".gltf", StlCorners, 1}),
    [](const ::testing::TestParamInfo<ConversionCase>& i) { return std::string(i.param.name); });

// OBJ materials: Kd and d as the base colour (d < 1 blends), map_Kd as its texture, named
// from the output's folder; the parts are the meshes, by name.
TEST(DeformhostGltfConversionMaterials, MtlTermsBecomeBaseColourAndTextureFromTheOutputsFolder) {
    TempDir dir;
    const std::string in = PartsObj(dir);
    // The output goes one folder below the texture, so a uri copied unchanged from the library
    // would no longer lead to the image.
    fs::create_directory(dir / "deep");
    const std::string out = dir / "deep/parts.glb";
    const RunResult r = RunTool(ApplyArgs(in, out, {}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    tinygltf::Model m;
    ASSERT_TRUE(LoadModel(out, &m));
    ASSERT_EQ(m.meshes.size(), 2u);
    EXPECT_EQ(m.meshes[0].name, "first");
    // The second mesh takes the name of the group inside the object, not "second".
    EXPECT_EQ(m.meshes[1].name, "inner");
    ASSERT_EQ(m.materials.size(), 2u);
    // Materials are reached through the primitives that use them, so the test does not depend on
    // their order in the file.
    const tinygltf::Material& red = m.materials[static_cast<std::size_t>(m.meshes[0].primitives[0].material)];
    const tinygltf::Material& tex = m.materials[static_cast<std::size_t>(m.meshes[1].primitives[0].material)];
    EXPECT_EQ(red.name, "red");
    EXPECT_EQ(red.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{1, 0, 0, 0.5}));
    EXPECT_EQ(red.alphaMode, "BLEND");
    // An index of -1 is how tinygltf says that there is no texture.
    EXPECT_EQ(red.pbrMetallicRoughness.baseColorTexture.index, -1);
    // This material has no d line, so its alpha is 1 and it stays opaque.
    EXPECT_EQ(tex.pbrMetallicRoughness.baseColorFactor, (std::vector<double>{0.25, 0.5, 1, 1}));
    EXPECT_EQ(tex.alphaMode, "OPAQUE");
    ASSERT_GE(tex.pbrMetallicRoughness.baseColorTexture.index, 0);
    const tinygltf::Texture& t =
        m.textures[static_cast<std::size_t>(tex.pbrMetallicRoughness.baseColorTexture.index)];
    const std::string uri = m.images[static_cast<std::size_t>(t.source)].uri;
    // Asks whether both paths lead to the same file, so any correct relative spelling of the uri
    // passes.
    EXPECT_TRUE(fs::equivalent(dir / ("deep/" + uri), dir / "tex.png")) << uri;
    // assimp reads the same base colour.
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(out, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    aiColor4D colour;
    ASSERT_EQ(scene->mMaterials[scene->mMeshes[0]->mMaterialIndex]->Get(AI_MATKEY_BASE_COLOR, colour),
              AI_SUCCESS);
    EXPECT_EQ(colour.r, 1.0f);
    EXPECT_EQ(colour.a, 0.5f);
}

// What is not carried is said in one warning line, and the file is still written.
struct NotCarriedCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;
    // Pieces of text that must all be found in the one warning line, in any order.
    std::vector<std::string> phrases;
};
void PrintTo(const NotCarriedCase& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfNotCarried : public ::testing::TestWithParam<NotCarriedCase> {};

TEST_P(DeformhostGltfNotCarried, NamedInOneWarningLine) {
    TempDir dir;
    const std::string in = GetParam().make(dir), out = dir / "out.glb";
    const RunResult r = RunTool({"apply", in, "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    // Other messages on the error stream are passed over; a second line with "not carried" makes
    // the count below fail.
    for (std::string line; std::getline(err, line);)
        if (line.find("not carried") != std::string::npos) lines.push_back(line);
    // Fatal, because lines[0] is read right after it.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    for (const std::string& p : GetParam().phrases)
        EXPECT_NE(lines[0].find(p), std::string::npos) << p << " in " << lines[0];
    EXPECT_TRUE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostGltfNotCarried,
    ::testing::Values(
        NotCarriedCase{
            "ObjLinesPointsAndMtlTerms",
            [](const TempDir& d) {
                // Kd is carried and must not be needed in the warning; Ks and illum are the terms
                // expected there. Below, two l lines against one p line test the plural and the
                // singular wording, and the fourth number of the last vertex is its weight.
                Write(d / "m.mtl", "newmtl a\nKd 1 1 1\nKs 1 1 1\nillum 2\n");
                Write(d / "in.obj",
                      "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0 1\nusemtl a\nf 1 2 3\nl 1 2\nl 2 3\np 1\n");
                return d / "in.obj";
            },
            {"2 lines (l)", "1 point element (p)", "1 vertex weight (w)", "the material terms Ks, illum"}},
        NotCarriedCase{
            "ObjMissingLibraryAndTexture",
            [](const TempDir& d) {
                Write(d / "m.mtl", "newmtl a\nmap_Kd gone.png\nnewmtl b\nmap_Kd pic.tga\n");
                // The file exists, so the reason given for it has to be its type and not its
                // absence, unlike gone.png.
                Write(d / "pic.tga", "not read");
                Write(d / "in.obj",
                      "mtllib m.mtl lost.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl a\nf 1/1 2/1 "
                      "3/1\nusemtl b\nf 3/1 2/1 1/1\n");
                return d / "in.obj";
            },
            {"lost.mtl' (it cannot be read)", "gone.png' of material 'a' (no such file)",
             "pic.tga' of material 'b' (glTF takes PNG and JPEG images)"}},
        NotCarriedCase{
            "PlyExtraPropertiesAndElements",
            [](const TempDir& d) {
                Write(d / "in.ply",
                      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                      "property float z\nproperty float quality\nelement face 1\nproperty list uchar int "
                      "vertex_indices\nproperty uchar flags\nelement edge 1\nproperty int a\nproperty int "
                      "b\nend_header\n0 0 0 1\n1 0 0 1\n0 1 0 1\n3 0 1 2 5\n0 1\n");
                return d / "in.ply";
            },
            {"vertex quality", "face flags", "element edge"}},
        NotCarriedCase{"StlAttributeBytes",
                       [](const TempDir& d) {
                           const std::string path = BinaryStl(d);
                           std::string bytes = Slurp(path);
                           // Byte 132 is the first attribute byte of facet 0 and byte 183 the
                           // second one of facet 1. One non-zero byte in either place is enough
                           // for a facet to count, hence two facets in the message.
                           bytes[84 + 48] = 7, bytes[84 + 50 + 49] = 1;
                           Write(path, bytes);
                           return path;
                       },
                       {"the attribute bytes of 2 facets"}}),
    [](const ::testing::TestParamInfo<NotCarriedCase>& i) { return std::string(i.param.name); });

// Pairs that are no conversion the tool makes: a usage error naming what the input takes,
// before anything is read, and nothing written.
struct RefusedCase {
    const char* name;
    const char* input;  // written as a one-triangle file of its format ("" the built-in sample)
    const char* output;
    const char* says;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfRefusedPair : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DeformhostGltfRefusedPair, UsageErrorNamingWhatConverts) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    std::string in;
    // With an empty input name the command line below has no input argument at all, which selects
    // the built-in sample.
    if (*c.input != '\0') {
        in = dir / c.input;
        // This text is no model in any of the formats, so a tool that opened the input before
        // judging the pair would report a different error.
        Write(in, "not read: the pair is refused first");
    }
    // Listed after the input is written and before the tool runs, so equality at the end also
    // rules out leftover temporary files in the folder.
    const std::vector<std::string> before = dir.Entries();
    const RunResult r = RunTool(in.empty() ? std::vector<std::string>{"apply", "-o", dir / c.output}
                                           : std::vector<std::string>{"apply", in, "-o", dir / c.output});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no other conversion is supported"), std::string::npos) << r.err;
    EXPECT_EQ(dir.Entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostGltfRefusedPair,
    ::testing::Values(
        RefusedCase{"GltfToObj", "in.gltf", "out.obj", "a .gltf input is written as .gltf or .glb"},
        RefusedCase{"GlbToStl", "in.glb", "out.stl", "a .glb input is written as .gltf or .glb"},
        RefusedCase{"PlyToStl", "in.ply", "out.stl",
                    "a .ply input is written as .ply, or converted to .gltf or .glb"},
        RefusedCase{"StlToPly", "in.stl", "out.ply", "a .stl input is written as .stl, or converted"},
        RefusedCase{"ObjToPly", "in.obj", "out.PLY", "a .obj input is written as .obj, or converted"},
        RefusedCase{"ObjToText", "in.obj", "out.txt", "a .obj input is written as .obj"},
        RefusedCase{"SampleToStl", "", "out.stl", "the built-in sample (OBJ) is written as .obj"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ---- .gltf <-> .glb ----

// pad: what fills the JSON chunk to its length (spaces, or NULs as some writers use).
std::string Glb(std::string json, std::string bin, char pad = ' ') {
    // Adds at least four pad characters even when the length is already a multiple of 4, so the
    // padding under test is present for any document: a JSON of 10 bytes gets 6, one of 12 gets 4,
    // and both end at 16.
    json.append(4 + (4 - json.size() % 4) % 4, pad);
    while (bin.size() % 4 != 0) bin += '\0';
    auto u32 = [](std::size_t v) {
        const auto n = static_cast<uint32_t>(v);
        return std::string(reinterpret_cast<const char*>(&n), 4);
    };
    // The total counts the 12-byte file header and an 8-byte header for each chunk besides their
    // contents. The type of the second chunk ends in a NUL, so its string is built with an
    // explicit length.
    return "glTF" + u32(2) + u32(12 + 8 + json.size() + 8 + bin.size()) + u32(json.size()) + "JSON" + json +
           u32(bin.size()) + std::string("BIN\0", 4) + bin;
}

// A glTF of one triangle with normals in buffer 0, a second external buffer that a second
// mesh's positions use, and images: one external (in a folder of its own), one in a view.
enum class Container { External, Embedded, Glb };

// oddText: the GLB's JSON padded with NULs, the .gltf's text opened by a byte order mark.
std::string SceneGltf(const TempDir& dir, Container container, bool secondBuffer = true,
                      bool oddText = false) {
    const std::vector<float> positions = {-1, 0, 0, 1, 0, 0, 0, 1, 0.5f},
                             normals = {0, 0, 1, 0, 0, 1, 0, 0, 1}, others = {-1, -1, 0, 1, -1, 0, 0, -2, 0};
    const std::string png = OnePixelPng();
    // Buffer 0 holds the positions at byte 0, the normals at 36 and the PNG at 72, matching the
    // first three views below. The zeros that fill it to a multiple of 4 are counted in its
    // byteLength, so a GLB chunk needs no further filling.
    std::string bin(reinterpret_cast<const char*>(positions.data()), 36);
    bin.append(reinterpret_cast<const char*>(normals.data()), 36);
    bin += png;
    while (bin.size() % 4 != 0) bin += '\0';
    const std::string second(reinterpret_cast<const char*>(others.data()), 36);
    Write(dir / "second.bin", second);
    fs::create_directory(dir / "images");
    Write(dir / "images/outside.png", png);
    // In a GLB the first buffer has no uri, which is how glTF refers to the binary chunk; the two
    // .gltf forms add one.
    Json buffer0 = {{"byteLength", bin.size()}};
    if (container == Container::External) buffer0["uri"] = "scene.bin";
    if (container == Container::Embedded)
        buffer0["uri"] = "data:application/octet-stream;base64," + Base64(bin);
    Json doc = Json::parse(R"({
        "asset": {"version": "2.0"},
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36},
                        {"buffer": 0, "byteOffset": 36, "byteLength": 36},
                        {"buffer": 0, "byteOffset": 72, "byteLength": 0},
                        {"buffer": 1, "byteOffset": 0, "byteLength": 36}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [-1, 0, 0], "max": [1, 1, 0.5]},
            {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"},
            {"bufferView": 3, "componentType": 5126, "count": 3, "type": "VEC3", "min": [-1, -2, 0], "max": [1, -1, 0]}],
        "images": [{"uri": "images/outside.png"}, {"bufferView": 2, "mimeType": "image/png"}],
        "textures": [{"source": 0}, {"source": 1}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}}]},
                   {"primitives": [{"attributes": {"POSITION": 2}}]}],
        "nodes": [{"mesh": 0}, {"mesh": 1}],
        "scenes": [{"nodes": [0, 1]}],
        "scene": 0})");
    // The length of the PNG depends on what zlib produces, so it is taken from the real bytes.
    doc["bufferViews"][2]["byteLength"] = png.size();
    doc["buffers"] = Json::array({buffer0, {{"uri", "second.bin"}, {"byteLength", 36}}});
    if (!secondBuffer) {
        // With buffer 1 gone, view 3 must name buffer 0 or it would refer to nothing; it then
        // covers the same 36 bytes as view 0.
        doc["buffers"].erase(1);
        doc["bufferViews"][3]["buffer"] = 0;
    }
    if (container == Container::Glb) {
        Write(dir / "scene.glb", Glb(doc.dump(), bin, oddText ? '\0' : ' '));
        return dir / "scene.glb";
    }
    if (container == Container::External) Write(dir / "scene.bin", bin);
    Write(dir / "scene.gltf", (oddText ? "\xEF\xBB\xBF" : "") + doc.dump(2));
    return dir / "scene.gltf";
}

// A glTF output's document and buffer 0's bytes, whichever container holds them.
struct Document {
    Json json;
    std::string bin;
};

Document ReadDocument(const std::string& path) {
    const std::string bytes = Slurp(path);
    Document d;
    // Expects the JSON chunk first and the binary chunk right after it. The JSON length is at byte
    // 12 and its text at 20; the binary length follows the text and its data begins 8 bytes later,
    // at 28 + jsonLength.
    if (fs::path(path).extension() == ".glb") {
        uint32_t jsonLength = 0, binLength = 0;
        std::memcpy(&jsonLength, bytes.data() + 12, 4);
        d.json = Json::parse(bytes.substr(20, jsonLength));
        std::memcpy(&binLength, bytes.data() + 20 + jsonLength, 4);
        // Cut to the buffer's byteLength, since the chunk may be up to three bytes longer to reach
        // a multiple of 4.
        d.bin = bytes.substr(28 + jsonLength, binLength)
                    .substr(0, d.json["buffers"][0]["byteLength"].get<std::size_t>());
        return d;
    }
    d.json = Json::parse(bytes);
    const std::string uri = d.json["buffers"][0]["uri"];
    // A data uri is not decoded here and leaves bin empty; the rewrap test fills it in from
    // tinygltf for the embedded input.
    d.bin = uri.rfind("data:", 0) == 0 ? std::string() : Slurp((fs::path(path).parent_path() / uri).string());
    return d;
}

struct RewrapCase {
    const char* name;
    Container input;
    // Some outputs go beside the input and some a folder deeper, so that relative uris are tested
    // both unchanged and rewritten.
    const char* output;  // relative to the test's folder
    bool oddText = false;
};
void PrintTo(const RewrapCase& c, std::ostream* os) { *os << c.name; }

class DeformhostGltfRewrap : public ::testing::TestWithParam<RewrapCase> {};

// The same document as the same-format output of the same run, but for buffer 0's uri;
// buffer 0's bytes the same; the other buffer and the external image still name equal
// bytes from the output's folder; the image in a view stays in its view.
TEST_P(DeformhostGltfRewrap, SameDocumentAndBytesAsTheSameFormatOutput) {
    const RewrapCase& c = GetParam();
    TempDir dir;
    const std::string in = SceneGltf(dir, c.input, true, c.oddText);
    fs::create_directory(dir / "deep");
    // The comparison output lies in the deeper folder, so its uris too have to be resolved from
    // there and not from the input's folder.
    const std::string same = dir / ("deep/same" + fs::path(in).extension().string()), out = dir / c.output;
    ASSERT_EQ(RunTool(ApplyArgs(in, same, kTwist)).exitCode, 0);
    const RunResult r = RunTool(ApplyArgs(in, out, kTwist));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Text the other container does not take is left out: NULs in a .gltf, a byte order
    // mark in a GLB's JSON.
    const std::string text = Slurp(out);
    // For the two odd inputs this is where a plain copy of the text would show. A GLB's JSON
    // begins at byte 20, so a byte order mark carried over from a .gltf would be the three bytes
    // there.
    if (fs::path(out).extension() == ".gltf") {
        ASSERT_EQ(text.find('\0'), std::string::npos);
    } else {
        EXPECT_NE(text.substr(20, 3), "\xEF\xBB\xBF");
    }
    Document want = ReadDocument(same), got = ReadDocument(out);
    // The embedded input's same-format output keeps its bytes in a data uri, which ReadDocument
    // leaves out, so the wanted bytes come from tinygltf's decoding.
    if (c.input == Container::Embedded) {
        tinygltf::Model m;
        ASSERT_TRUE(LoadModel(same, &m));
        want.bin.assign(m.buffers[0].data.begin(), m.buffers[0].data.end());
    }
    EXPECT_EQ(got.bin, want.bin);
    const std::string outFolder = fs::path(out).parent_path().string(), sameFolder = dir / "deep";
    auto resolved = [](const std::string& folder, const Json& uri) {
        return Slurp(folder + "/" + uri.get<std::string>());
    };
    EXPECT_EQ(resolved(outFolder, got.json["buffers"][1]["uri"]),
              resolved(sameFolder, want.json["buffers"][1]["uri"]));
    // Checked against the image as first written, not against the other output, so a mistake
    // shared by both runs is caught.
    EXPECT_EQ(resolved(outFolder, got.json["images"][0]["uri"]), OnePixelPng());
    EXPECT_EQ(got.json["images"][1], want.json["images"][1]);
    // These uris may rightly differ with the folder and the container, and what they lead to has
    // been compared above. They are removed from both documents so that the comparison below
    // covers everything else; erasing the absent uri of a GLB's buffer 0 does nothing.
    for (Json* d : {&got.json, &want.json}) {
        (*d)["buffers"][0].erase("uri");
        (*d)["buffers"][1].erase("uri");
        (*d)["images"][0].erase("uri");
    }
    // A comparison of values: neither the spacing nor the order of keys in the text matters here.
    EXPECT_EQ(got.json, want.json);
    tinygltf::Model viewer;
    EXPECT_TRUE(LoadModel(out, &viewer));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostGltfRewrap,
    ::testing::Values(RewrapCase{"ExternalGltfToGlb", Container::External, "deep/out.glb"},
                      RewrapCase{"EmbeddedGltfToGlb", Container::Embedded, "out.glb"},
                      RewrapCase{"GlbToGltf", Container::Glb, "deep/out.gltf"},
                      RewrapCase{"GlbToGltfBeside", Container::Glb, "out.gltf"},
                      RewrapCase{"NulPaddedGlbToGltf", Container::Glb, "out.gltf", true},
                      RewrapCase{"GltfWithByteOrderMarkToGlb", Container::External, "out.glb", true}),
    [](const ::testing::TestParamInfo<RewrapCase>& i) { return std::string(i.param.name); });

// Untouched, a .glb of one buffer written as .gltf and that written as .glb again is the
// input byte for byte.
TEST(DeformhostGltfRewrapRoundTrip, GlbToGltfToGlbGivesBackTheInputsBytes) {
    TempDir dir;
    // The input is built without the second buffer, so its geometry lies wholly in the binary
    // chunk.
    const std::string in = SceneGltf(dir, Container::Glb, false), mid = dir / "mid.gltf",
                      back = dir / "back.glb";
    // No settings are given, so nothing is deformed. The second run reads what the first one
    // wrote, so the order matters, and a failure here must stop the test.
    ASSERT_EQ(RunTool({"apply", in, "-o", mid}).exitCode, 0);
    ASSERT_EQ(RunTool({"apply", mid, "-o", back}).exitCode, 0);
    // Equality of bytes includes the JSON's spacing and the pad blanks that Glb adds, so the text
    // has to come through the .gltf step as it was and not be written anew.
    EXPECT_EQ(Slurp(back), Slurp(in));
    // The binary chunk becomes a file named after the output and referred to by its bare name, so
    // the pair can be moved together.
    EXPECT_EQ(Json::parse(Slurp(mid))["buffers"][0]["uri"], "mid.bin");
}

}  // namespace
