// deformhost end to end: runs the built tool on small fixtures and compares what it
// writes with the module's own result for the same vertices, box and parameters,
// computed here through dlopen, and with the mesh libraries' reading of the input.
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <assimp/scene.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <assimp/Importer.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace {

using namespace tooltest;

// ---- the files, read with the libraries ----

struct ObjRead {
    // Flat arrays, three floats to a vertex or normal and two to a texture coordinate, so 27
    // positions mean nine vertices.
    std::vector<float> positions, colors, normals, texcoords;
    std::vector<int> indices;  // v/vt/vn triples of every face corner
    std::vector<int> faceSizes;
    std::vector<std::string> otherLines;   // every line that is not a "v" line
    std::vector<std::string> vertexTails;  // what follows x y z on each "v" line
};

// Reads the file twice: tinyobjloader gives the numbers and the face structure, a plain text pass
// gives the lines as written. The second pass is what lets a test notice a changed comment, group
// or material line, which the library's arrays would not show. A failed load is recorded and the
// function goes on, since a function that returns a value cannot use the ASSERT macros.
ObjRead ReadObj(const std::string& path) {
    ObjRead r;
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::ifstream in(path);
    // The null material reader leaves mtllib files unopened, and the final false turns
    // triangulation off, so a quad stays one face of four corners and faceSizes holds the sizes
    // the file has.
    EXPECT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false)) << err;
    r.positions = attrib.vertices;
    r.colors = attrib.colors;
    r.normals = attrib.normals;
    r.texcoords = attrib.texcoords;
    for (const auto& s : shapes) {
        for (const auto& i : s.mesh.indices)
            r.indices.insert(r.indices.end(), {i.vertex_index, i.texcoord_index, i.normal_index});
        for (auto n : s.mesh.num_face_vertices) r.faceSizes.push_back(n);
    }
    std::istringstream text(Slurp(path));
    for (std::string line; std::getline(text, line);) {
        // The space in the prefix matters: "vn" and "vt" lines fall through to otherLines, where
        // they are compared as text.
        if (line.rfind("v ", 0) == 0) {
            std::istringstream f(line.substr(2));
            std::string x, y, z, tail, t;
            // The coordinates are read as words only to be skipped. "v 1 2 3 0.5 0 1" leaves the
            // tail "0.5 0 1 ", and a line with nothing after z leaves an empty tail, so the list
            // keeps one entry per vertex line.
            f >> x >> y >> z;
            while (f >> t) tail += t + " ";
            r.vertexTails.push_back(tail);
        } else {
            r.otherLines.push_back(line);
        }
    }
    return r;
}

using Kernel = CGAL::Simple_cartesian<float>;
using PlyMesh = CGAL::Surface_mesh<Kernel::Point_3>;
using VI = PlyMesh::Vertex_index;

// One PLY vertex contributes three entries to positions, normals and colors, and one to quality.
struct PlyRead {
    std::vector<float> positions, normals, quality;
    std::vector<int> colors;
    std::vector<std::vector<int>> faces;
    bool binary = false;
};

// Loads the file into a CGAL surface mesh and copies it out in index order, so that two files can
// be compared array by array. The mesh and its property maps last only for this call.
PlyRead ReadPly(const std::string& path) {
    PlyRead r;
    PlyMesh sm;
    std::string comments;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(CGAL::IO::read_PLY(in, sm, comments, false)) << path;
    auto [normal, hasNormal] = sm.property_map<VI, Kernel::Vector_3>("v:normal");
    auto [color, hasColor] = sm.property_map<VI, CGAL::IO::Color>("v:color");
    auto [quality, hasQuality] = sm.property_map<VI, float>("v:quality");
    // A missing property is reported here, but the function carries on; the has... checks in the
    // loop then keep it from reading through a map that was not found.
    EXPECT_TRUE(hasNormal && hasColor && hasQuality) << path;
    for (VI v : sm.vertices()) {
        const auto& p = sm.point(v);
        r.positions.insert(r.positions.end(), {p.x(), p.y(), p.z()});
        if (hasNormal) r.normals.insert(r.normals.end(), {normal[v].x(), normal[v].y(), normal[v].z()});
        if (hasColor) r.colors.insert(r.colors.end(), {color[v].r(), color[v].g(), color[v].b()});
        if (hasQuality) r.quality.push_back(quality[v]);
    }
    for (auto f : sm.faces()) {
        // The ring starts at whichever corner the face's halfedge points to, which need not be the
        // first one in the file. Rings compare equal because input and output are read by this
        // same code.
        std::vector<int> ring;
        for (VI v : CGAL::vertices_around_face(sm.halfedge(f), sm)) ring.push_back(static_cast<int>(v));
        r.faces.push_back(ring);
    }
    // CGAL's reader accepts either encoding without telling which it met, so the header text is
    // searched for the format line.
    r.binary = Slurp(path).find("format binary_little_endian") != std::string::npos;
    return r;
}

struct StlRead {
    std::vector<float> positions, normals;
    std::vector<unsigned> faces;
    bool binary = false;
};

// Reads with Assimp, without post-processing, so corners at the same place are not joined and each
// facet keeps its own three vertices. The importer owns the scene, so all that is needed is copied
// out before it goes out of scope.
StlRead ReadStl(const std::string& path) {
    StlRead r;
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    EXPECT_NE(scene, nullptr) << importer.GetErrorString();
    // EXPECT_NE does not leave the function, so without this return a failed import would go on to
    // dereference a null scene.
    if (scene == nullptr) return r;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* am = scene->mMeshes[m];
        for (unsigned i = 0; i < am->mNumVertices; ++i) {
            r.positions.insert(r.positions.end(),
                               {am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z});
            // Works on a copy and scales it to unit length, so normals are compared by direction,
            // whatever length the file stores.
            aiVector3D n = am->mNormals[i];
            n.Normalize();
            r.normals.insert(r.normals.end(), {n.x, n.y, n.z});
        }
        for (unsigned f = 0; f < am->mNumFaces; ++f)
            for (unsigned k = 0; k < am->mFaces[f].mNumIndices; ++k)
                r.faces.push_back(am->mFaces[f].mIndices[k]);
    }
    std::string bytes = Slurp(path);
    // A binary STL has an 80-byte header, a 4-byte facet count and 50 bytes per facet: three
    // facets make 84 + 150 = 234 bytes. In a text file those four bytes are characters, and the
    // size they imply does not match. A file under 84 bytes leaves the count at 0 and is taken as
    // text.
    uint32_t count = 0;
    if (bytes.size() >= 84) std::memcpy(&count, bytes.data() + 80, 4);
    r.binary = bytes.size() == 84 + 50ull * count;
    return r;
}

}  // namespace

TEST(DeformhostApply, ObjChangesOnlyPositionsAndMatchesTheModule) {
    // Beside its input, so that its mtllib path needs no rewriting; normals kept.
    TempDir dir;
    const std::string in = dir / "small.obj", out = dir / "out.obj";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(in) << Slurp(kFixtures + "/small.obj");
    const std::string inputBefore = Slurp(in);
    std::vector<std::string> args = kShowcaseArgs;
    args.insert(args.end(), {"--normals", "keep"});
    RunResult r = RunTool(ApplyArgs(in, out, args));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ObjRead a = ReadObj(in), b = ReadObj(out);
    // Nine vertices. Without a fixed size, a fixture that read as empty would satisfy the
    // equalities below.
    ASSERT_EQ(a.positions.size(), 27u);
    ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
    // Shows that the settings really move the mesh; otherwise a tool that merely copied its input
    // could pass wherever the module did nothing.
    EXPECT_NE(a.positions, b.positions);
    EXPECT_EQ(a.colors, b.colors);
    EXPECT_EQ(a.normals, b.normals);
    EXPECT_EQ(a.texcoords, b.texcoords);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.faceSizes, b.faceSizes);
    // Face, comment and material lines must come back character for character, and the tails check
    // does the same for the words after x y z.
    EXPECT_EQ(a.otherLines, b.otherLines);
    EXPECT_EQ(a.vertexTails, b.vertexTails);
    EXPECT_EQ(Slurp(in), inputBefore);
}

TEST(DeformhostApply, ObjWithCrLfLinesKeepsThem) {
    TempDir dir;
    std::string crlf;
    for (char c : Slurp(kFixtures + "/small.obj"))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Opened in binary mode so that the carriage returns reach the file exactly as built above.
    std::ofstream(dir / "crlf.obj", std::ios::binary) << crlf;
    RunResult r = RunTool(ApplyArgs(dir / "crlf.obj", dir / "out.obj"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string out = Slurp(dir / "out.obj");
    std::size_t lineFeeds = 0, pairs = 0;
    // Counts line feeds and, among them, those that follow a carriage return. Equal counts mean no
    // bare line feed; the comparison with the input's count then rules out lost or added lines,
    // and an output without lines, for which both counts would be 0.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n') ++lineFeeds, pairs += i > 0 && out[i - 1] == '\r';
    EXPECT_EQ(lineFeeds, pairs);
    EXPECT_EQ(lineFeeds, std::count(crlf.begin(), crlf.end(), '\n'));
    // The expected positions come from the fixture with plain line feeds, so a carriage return
    // that disturbed the parsing of a coordinate would show as a difference.
    ExpectSameBits(ReadObj(dir / "out.obj").positions,
                   ModuleResult(ReadObj(kFixtures + "/small.obj").positions, ShowcaseSlots()));
}

TEST(DeformhostApply, PlyAsciiAndBinaryChangeOnlyPositionsAndMatchTheModule) {
    for (const char* name : {"small_ascii.ply", "small_binary.ply"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string in = kFixtures + "/" + name, out = dir / "out.ply";
        RunResult r = RunTool(ApplyArgs(in, out));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        PlyRead a = ReadPly(in), b = ReadPly(out);
        // Eight vertices of three floats.
        ASSERT_EQ(a.positions.size(), 24u);
        ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
        EXPECT_EQ(a.normals, b.normals);
        EXPECT_EQ(a.colors, b.colors);
        EXPECT_EQ(a.quality, b.quality);
        EXPECT_EQ(a.faces, b.faces);
        // The output must keep the input's encoding, text or binary.
        EXPECT_EQ(a.binary, b.binary);
    }
}

TEST(DeformhostApply, StlAsciiAndBinaryChangeOnlyPositionsAndMatchTheModule) {
    for (const char* name : {"small_ascii.stl", "small_binary.stl"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string in = kFixtures + "/" + name, out = dir / "out.stl";
        RunResult r = RunTool(ApplyArgs(in, out));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        StlRead a = ReadStl(in), b = ReadStl(out);
        // Three facets of three corners each, unjoined: 9 * 3 = 27 floats.
        ASSERT_EQ(a.positions.size(), 27u);
        ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
        ExpectClose(a.normals, b.normals, 1e-6f);  // facet normals come back as unit vectors
        EXPECT_EQ(a.faces, b.faces);
        EXPECT_EQ(a.binary, b.binary);
    }
}

TEST(DeformhostApply, UnsetParametersTakeTheHeaderDefaults) {
    // Only the bend strength is given: radius 1 and mode Curve must come from the header.
    TempDir dir;
    const std::string in = kFixtures + "/small.obj", out = dir / "out.obj";
    RunResult r = RunTool(ApplyArgs(in, out, {"--set", "s_Bend_Strength=6"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Slots is indexed by slot number, in the order the info test below lists: 1 is the bend
    // strength and 3 the bend mode. What is not assigned here keeps the value Slots starts with.
    Slots s;
    s.one[1] = 6;
    std::vector<float> input = ReadObj(in).positions;
    ExpectSameBits(ReadObj(out).positions, ModuleResult(input, s));
    // The same input under mode 0 must differ from the result under the default. If the two
    // agreed, the comparison above could not tell whether the tool had applied the default mode.
    Slots stretch = s;
    stretch.one[3] = 0;
    EXPECT_NE(ModuleResult(input, s), ModuleResult(input, stretch)) << "the default mode must matter here";
}

TEST(DeformhostApply, LabelsStandForTheirIndex) {
    struct Case {
        std::string setting;
        int slot;
        float value;
    };
    // Each row pairs a setting with the slot and number it must amount to. The last row gives a
    // plain number instead of a label, which must work as well.
    const std::vector<Case> cases = {{"s_Effect_Order=Bend-Taper-Twist", 0, 0},
                                     {"s_Effect_Order=Taper-Bend-Twist", 0, 2},
                                     {"s_Effect_Order=Twist-Bend-Taper", 0, 3},
                                     {"s_Bend_Mode=Stretch", 3, 0},
                                     {"s_Bend_Mode=Curve", 3, 1},
                                     {"s_Bend_Mode=2", 3, 2}};
    const std::string in = kFixtures + "/small.obj";
    std::vector<float> input = ReadObj(in).positions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        std::vector<std::string> args = kShowcaseArgs;
        args.insert(args.end(), {"--set", c.setting});  // a later setting wins
        RunResult r = RunTool(ApplyArgs(in, dir / "out.obj", args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Slots s = ShowcaseSlots();
        // Overwrites the showcase value in the same slot, mirroring the appended --set that
        // overrides the earlier one on the command line.
        s.one[c.slot] = c.value;
        ExpectSameBits(ReadObj(dir / "out.obj").positions, ModuleResult(input, s));
    }
}

TEST(DeformhostApply, OutOfRangeValueIsPassedOnWithAWarning) {
    TempDir dir;
    const std::string in = kFixtures + "/small.obj";
    RunResult r = RunTool(ApplyArgs(in, dir / "out.obj", {"--set", "s_Bend_Strength=500"}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("s_Bend_Strength"), std::string::npos) << r.err;
    Slots s;
    // The expected result uses the full 500, so the tool must warn without clamping the value, and
    // still exit with 0.
    s.one[1] = 500;
    ExpectSameBits(ReadObj(dir / "out.obj").positions, ModuleResult(ReadObj(in).positions, s));
}

TEST(DeformhostApply, AxisYAndZDeformAlongThatAxis) {
    // The fixture with its X axis moved to Y (or Z) and deformed along Y (or Z) must give
    // the X-axis result moved the same way.
    TempDir dir;
    const std::string in = kFixtures + "/small.obj";
    // This run takes the tool's default axis and serves as the reference for both loops below.
    ASSERT_EQ(RunTool(ApplyArgs(in, dir / "x.obj")).exitCode, 0);
    std::vector<float> alongX = ReadObj(dir / "x.obj").positions;
    std::vector<float> source = ReadObj(in).positions;
    for (const char* axis : {"y", "z"}) {
        SCOPED_TRACE(axis);
        // (x, y, z) placed as (z, x, y) for y, as (y, z, x) for z.
        auto place = [&](const std::vector<float>& p) {
            std::vector<float> q(p.size());
            for (std::size_t i = 0; i < p.size(); i += 3) {
                float x = p[i], y = p[i + 1], z = p[i + 2];
                // Both branches are cyclic shifts, which keep handedness; swapping two axes would
                // mirror the mesh. The point (1, 2, 3) becomes (3, 1, 2) for y and (2, 3, 1) for
                // z, so the old x lands on the axis being tested.
                if (axis[0] == 'y')
                    q[i] = z, q[i + 1] = x, q[i + 2] = y;
                else
                    q[i] = y, q[i + 1] = z, q[i + 2] = x;
            }
            return q;
        };
        std::vector<float> moved = place(source);
        std::ostringstream obj;
        // Nine significant digits bring any float back exactly. The stream's default of six would
        // change the coordinates, and the bitwise comparison at the end would fail.
        obj.precision(9);
        for (std::size_t i = 0; i < moved.size(); i += 3)
            obj << "v " << moved[i] << " " << moved[i + 1] << " " << moved[i + 2] << "\n";
        // The face only makes the file a mesh with a surface; the comparison looks at the vertices
        // alone.
        obj << "f 1 2 3\n";
        std::string movedIn = dir / (std::string("moved_") + axis + ".obj");
        std::ofstream(movedIn) << obj.str();
        std::vector<std::string> args = ApplyArgs(movedIn, dir / (std::string("out_") + axis + ".obj"));
        args.insert(args.end(), {"--axis", axis});
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectSameBits(ReadObj(dir / (std::string("out_") + axis + ".obj")).positions, place(alongX));
    }
}

TEST(DeformhostApply, BuiltInSampleAndPreview) {
    TempDir dir;
    std::vector<std::string> args = ApplyArgs("", dir / "bar.obj");
    args.erase(args.begin() + 1);  // no input: the built-in bar
    args.insert(args.end(), {"--preview", dir / "preview.png"});
    RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ObjRead bar = ReadObj(dir / "bar.obj");
    // More than 3000 floats is more than 1000 vertices, so the sample is dense enough to show a
    // smooth bend.
    EXPECT_GT(bar.positions.size(), 3000u);
    float lo = 1e9f, hi = -1e9f;
    for (std::size_t i = 0; i < bar.positions.size(); i += 3)
        lo = std::min(lo, bar.positions[i]), hi = std::max(hi, bar.positions[i]);
    EXPECT_GT(hi - lo, 2.0f) << "a bar along X";
    std::string png = Slurp(dir / "preview.png");
    // Makes the reads below valid: the last one takes bytes 20 to 23.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads a big-endian 32-bit number, the byte order PNG uses. Each char goes through uint8_t
    // first, because a signed char of 128 or more would be sign-extended and overwrite the higher
    // bytes. Bytes 0, 0, 3, 32 give 3 * 256 + 32 = 800.
    auto be32 = [&](std::size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // In a PNG the signature takes 8 bytes and the first chunk's length and type 8 more, so the
    // width stands at 16 and the height at 20.
    EXPECT_GT(be32(16), be32(20)) << "before and after side by side: wider than high";
}

TEST(DeformhostSheet, WritesOnePicture) {
    TempDir dir;
    RunResult r = RunTool({"sheet", "-o", dir / "sheet.png", "--set", "s_Bend_Strength=5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Slurp(dir / "sheet.png").substr(1, 3), "PNG");
    // The picture must be the only entry, so a temporary file left behind fails the test too.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sheet.png"});
}

TEST(DeformhostInfo, ListsTheNineParametersInSlotOrder) {
    RunResult r = RunTool({"info", DEFORMHOST_TEST_MODULE});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const char* names[] = {"s_Effect_Order", "s_Bend_Strength", "s_Bend_Radius",
                           "s_Bend_Mode",    "s_Left_Taper",    "s_Right_Taper",
                           "s_Left_Twist",   "s_Right_Twist",   "s_Center_Offset"};
    std::size_t at = 0;
    for (int slot = 0; slot < 9; ++slot) {
        // The leading line feed ties the number to the start of a line, and searching from the end
        // of the previous hit enforces the order: slot 3 listed before slot 2 would not be found.
        std::size_t found = r.out.find(std::string("\n") + std::to_string(slot) + " ", at);
        ASSERT_NE(found, std::string::npos) << "slot " << slot << "\n" << r.out;
        std::size_t eol = r.out.find('\n', found + 1);
        EXPECT_NE(r.out.substr(found, eol - found).find(names[slot]), std::string::npos) << r.out;
        // Stops on the line feed itself, not after it, because that same character begins the
        // pattern for the next slot.
        at = eol;
    }
    EXPECT_NE(r.out.find("bend_taper_twist"), std::string::npos);
    EXPECT_NE(r.out.find("none"), std::string::npos) << "the GPU variant";
}

// The error must name all seven absent entries at once, so loading may not stop at the first one,
// and it must not name Description, which is not among them.
TEST(DeformhostInfo, ModuleLackingEntriesIsNamed) {
    RunResult r = RunTool({"info", DEFORMHOST_TEST_PARTIAL_MODULE});
    EXPECT_NE(r.exitCode, 0);
    for (const char* missing : {"GPUShader", "GetProperties", "InstanceSetup", "InstanceSetdown", "SetBound",
                                "SetParameter1f", "SetParameter3f"})
        EXPECT_NE(r.err.find(missing), std::string::npos) << missing << ": " << r.err;
    EXPECT_EQ(r.err.find("Description"), std::string::npos) << r.err;
}

// One failing run: what to feed the tool, which arguments to add and what it must say. An empty
// input stands for the built-in bar, so that only the extra arguments can be at fault.
struct BadInput {
    const char* name;
    std::string input;  // fixture name, or a path that does not exist
    std::vector<std::string> extra;
    const char* message;  // expected within the error output
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class DeformhostBadInput : public ::testing::TestWithParam<BadInput> {};

// Runs each case with both an output and a preview requested, so that neither may be left behind
// when the tool fails.
TEST_P(DeformhostBadInput, FailsWithItsErrorAndWritesNothing) {
    const BadInput& c = GetParam();
    TempDir dir;
    std::string in = c.input.empty() ? "" : (c.input[0] == '/' ? c.input : kFixtures + "/" + c.input);
    // The output takes the input's extension, so malformed.ply is written to out.ply and a
    // mismatch of formats cannot be what fails. An input name therefore needs a dot.
    std::string ext = in.empty() ? ".obj" : in.substr(in.rfind('.'));
    std::vector<std::string> args = {"apply"};
    if (!in.empty()) args.push_back(in);
    args.insert(args.end(), {"-o", dir / ("out" + ext), "--preview", dir / "preview.png"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = RunTool(args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_LT(r.exitCode, 128) << "a crash, not an error";
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The message is evaluated only when the check fails, that is when there is at least one
    // entry, so front() has something to return.
    EXPECT_TRUE(dir.Entries().empty()) << "left " << dir.Entries().front();
}

// The first string becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. The misspelt s_Bend_Strenght is the input under test; spelt correctly, it
// would be accepted and the case would no longer fail as expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostBadInput,
    ::testing::Values(
        BadInput{"MissingFile", "/nonexistent/nothing.obj", {}, "cannot open"},
        BadInput{"EmptyFile", "empty.obj", {}, "is empty"},
        BadInput{"NoVertices", "novertices.obj", {}, "no vertices"},
        BadInput{"MalformedObj", "malformed.obj", {}, "malformed OBJ"},
        BadInput{"MalformedPly", "malformed.ply", {}, "malformed PLY"},
        BadInput{"PlyFacesWithoutIndexList", "face_without_indices.ply", {}, "no 'vertex_indices'"},
        BadInput{
            "PlyFaceIndicesOfFloat", "face_indices_of_float.ply", {}, "face indices must be a list of int"},
        BadInput{"PlyPropertyBeforeElement",
                 "property_before_element.ply",
                 {},
                 "header line 3: a property before any element"},
        BadInput{"PlyElementThatWouldBeLost", "extra_element.ply", {}, "element 'camera' would be lost"},
        BadInput{"MalformedStl", "malformed.stl", {}, "malformed STL"},
        BadInput{"UnknownExtension", "notes.txt", {}, "unknown mesh format"},
        BadInput{"UnknownName",
                 "",
                 {"--set", "s_Bend_Strenght=2"},
                 "unknown parameter 's_Bend_Strenght'; accepted: s_Effect_Order"},
        BadInput{"NotNameValue", "", {"--set", "s_Bend_Strength"}, "is not NAME=VALUE"},
        BadInput{"BadNumber", "", {"--set", "s_Bend_Strength=2x"}, "bad number '2x' for s_Bend_Strength"},
        BadInput{"NonFiniteNumber", "", {"--set", "s_Left_Twist=nan"}, "bad number 'nan'"},
        BadInput{"BadLabel", "", {"--set", "s_Effect_Order=Bend-Twist"}, "Taper-Twist-Bend (1)"},
        BadInput{"BadPoint", "", {"--set", "s_Center_Offset=1,2"}, "x,y,z"},
        BadInput{"BadAxis", "", {"--axis", "w"}, "accepted: x, y, z"},
        BadInput{"MissingModule", "", {"--module", "/nonexistent/module.so"}, "cannot read module"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Input and output are the same path. Besides the error, the file must still equal the fixture
// byte for byte and stand alone in the directory, so the refusal has to come before anything is
// written.
TEST(DeformhostApply, RefusesToOverwriteItsInput) {
    TempDir dir;
    std::string in = dir / "mesh.obj";
    std::ofstream(in) << Slurp(kFixtures + "/small.obj");
    RunResult r = RunTool(ApplyArgs(in, in));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("overwrite the input"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(in), Slurp(kFixtures + "/small.obj"));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mesh.obj"});
}
