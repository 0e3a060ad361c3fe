// deformhost end to end: runs the built tool on small fixtures and compares what it
// writes with the module's own result for the same vertices, box and parameters,
// computed here through dlopen, and with the mesh libraries' reading of the input.
#include <assimp/scene.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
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
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "thread_peak.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;

// ---- the files, read with the libraries ----

struct ObjRead {
    // Flat arrays: three numbers for each position, colour and normal, two for each texture
    // coordinate.
    std::vector<float> positions, colors, normals, texcoords;
    std::vector<int> indices;  // v/vt/vn triples of every face corner
    std::vector<int> faceSizes;
    std::vector<std::string> otherLines;   // every line that is not a "v" line
    std::vector<std::string> vertexTails;  // what follows x y z on each "v" line
};

// Reads the file twice: tinyobj gives the numbers and the face structure, and the raw text gives
// the lines themselves. The second half is what shows that the tool left comments, groups and the
// text after a vertex's coordinates as they were, which parsed numbers cannot show.
ObjRead ReadObj(const std::string& path) {
    ObjRead r;
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::ifstream in(path);
    // The last two arguments pass no material reader, so an mtllib line opens no file, and turn
    // triangulation off, so that a quad stays one face of four corners and faceSizes compares the
    // faces as written.
    EXPECT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false)) << err;
    r.positions = attrib.vertices;
    r.colors = attrib.colors;
    r.normals = attrib.normals;
    r.texcoords = attrib.texcoords;
    for (const auto& s : shapes) {
        // tinyobj gives -1 for an index that a corner does not have. It is kept in the triple, so
        // a corner that gains or loses a normal shows as a difference.
        for (const auto& i : s.mesh.indices)
            r.indices.insert(r.indices.end(), {i.vertex_index, i.texcoord_index, i.normal_index});
        for (auto n : s.mesh.num_face_vertices) r.faceSizes.push_back(n);
    }
    std::istringstream text(Slurp(path));
    for (std::string line; std::getline(text, line);) {
        // The blank after the v matters: "vt" and "vn" lines do not match and are kept whole among
        // the other lines.
        if (line.rfind("v ", 0) == 0) {
            std::istringstream f(line.substr(2));
            std::string x, y, z, tail, t;
            // The three coordinates are read and dropped, since they may change. The words after
            // them are joined by single blanks, so their text must stay the same but the spacing
            // between them may not matter.
            f >> x >> y >> z;
            while (f >> t) tail += t + " ";
            r.vertexTails.push_back(tail);
        } else {
            r.otherLines.push_back(line);
        }
    }
    return r;
}

// The two PLY fixtures' one layout (x y z nx ny nz float, red green blue uchar, quality
// float; faces as uchar-counted int lists), read plainly.
struct PlyRead {
    // Three floats to a position and to a normal, one quality to a vertex, three integers to a
    // colour, and each face as its own list because their sizes may differ.
    std::vector<float> positions, normals, quality;
    std::vector<int> colors;
    std::vector<std::vector<int>> faces;
    bool binary = false;
};

// No general PLY reader: it checks that the header declares exactly the one layout it knows and
// then reads the body in that fixed order. A fixture with another property would fail the header
// check first.
PlyRead ReadPly(const std::string& path) {
    PlyRead r;
    const std::string bytes = Slurp(path);
    const std::size_t body = bytes.find("end_header\n");
    EXPECT_NE(body, std::string::npos) << path;
    // EXPECT_NE does not end the function. Without this return the offsets below would be computed
    // from npos.
    if (body == std::string::npos) return r;
    std::istringstream header(bytes.substr(0, body));
    std::string line, properties;
    int vertices = 0, faces = 0;
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string key, a, b;
        // For "element vertex 8" the three words are the key, the element's name and its count. A
        // line with fewer words leaves the later strings empty, and the checks on the key keep
        // these from being used.
        words >> key >> a >> b;
        if (key == "format") r.binary = a == "binary_little_endian";
        // Whatever element is not called vertex is taken for the faces, which suffices for files
        // holding just these two.
        if (key == "element") (a == "vertex" ? vertices : faces) = std::stoi(b);
        // "property " has nine characters, so the type and the name remain. Joined by semicolons,
        // they are compared below as one text, which fixes the order as well as the names.
        if (key == "property") properties += line.substr(9) + ";";
    }
    EXPECT_EQ(properties,
              "float x;float y;float z;float nx;float ny;float nz;uchar red;uchar green;uchar blue;"
              "float quality;list uchar int vertex_indices;")
        << path;
    // "end_header\n" has 11 characters, so the body starts that far behind the place found. Two
    // cursors are set on the same bytes, a stream for ASCII and a pointer for binary; r.binary
    // decides which one moves, and the other stays unused.
    std::istringstream text(bytes.substr(body + 11));
    const char* p = bytes.data() + body + 11;
    // Returns the next number and moves on, so the order of the calls is the order of the file. In
    // the ASCII case strtof turns the word directly into a float, the type in which the bits are
    // compared later.
    auto real = [&]() -> float {
        if (!r.binary) {
            std::string t;
            text >> t;
            return std::strtof(t.c_str(), nullptr);
        }
        float v;
        // Copied rather than read through a float pointer, because a value in the body may start
        // at any byte: each vertex holds 3 colour bytes, which shifts the ones after it off any
        // alignment.
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    // The size counts only for binary files; ASCII text has none. One byte is read as unsigned, so
    // a value above 127 such as a colour of 200 does not come out negative, and four bytes are
    // copied in the machine's own order, which has to be little-endian like the file.
    auto integer = [&](std::size_t size) -> int {
        int v = 0;
        if (!r.binary) {
            text >> v;
            return v;
        }
        if (size == 1) v = static_cast<unsigned char>(*p);
        if (size == 4) std::memcpy(&v, p, 4);
        p += size;
        return v;
    };
    // These loops follow the property list checked above: position, normal, colour, quality. The
    // calls consume the body, so swapping two of them would misread everything after the first
    // vertex too.
    for (int i = 0; i < vertices; ++i) {
        for (int k = 0; k < 3; ++k) r.positions.push_back(real());
        for (int k = 0; k < 3; ++k) r.normals.push_back(real());
        for (int k = 0; k < 3; ++k) r.colors.push_back(integer(1));
        r.quality.push_back(real());
    }
    for (int i = 0; i < faces; ++i) {
        // The count comes first and sizes the ring; the indices then fill it in place.
        std::vector<int> ring(integer(1));
        for (int& v : ring) v = integer(4);
        r.faces.push_back(ring);
    }
    return r;
}

// Triangle corners, three floats each, with one normal per corner and the corner numbers of the
// faces in threes.
struct StlRead {
    std::vector<float> positions, normals;
    std::vector<unsigned> faces;
    bool binary = false;
};

StlRead ReadStl(const std::string& path) {
    StlRead r;
    Assimp::Importer importer;
    // With no post-processing flags Assimp neither joins equal corners nor reorders them, so
    // positions can be compared corner by corner with the file's own order.
    const aiScene* scene = importer.ReadFile(path, 0);
    EXPECT_NE(scene, nullptr) << importer.GetErrorString();
    // The failed expectation lets the function go on, so the null scene has to be turned away here
    // before it is used.
    if (scene == nullptr) return r;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* am = scene->mMeshes[m];
        for (unsigned i = 0; i < am->mNumVertices; ++i) {
            r.positions.insert(r.positions.end(),
                               {am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z});
            aiVector3D n = am->mNormals[i];
            // Made unit length on both sides of a comparison, so that only the direction counts.
            n.Normalize();
            r.normals.insert(r.normals.end(), {n.x, n.y, n.z});
        }
        for (unsigned f = 0; f < am->mNumFaces; ++f)
            for (unsigned k = 0; k < am->mFaces[f].mNumIndices; ++k)
                r.faces.push_back(am->mFaces[f].mIndices[k]);
    }
    std::string bytes = Slurp(path);
    uint32_t count = 0;
    // The size test comes first because the count is read from bytes 80 to 83. A shorter file
    // leaves the count at 0.
    if (bytes.size() >= 84) std::memcpy(&count, bytes.data() + 80, 4);
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes for each facet, so its size
    // follows from the count: 3 facets make 234 bytes. The 50ull makes the product 64 bits wide,
    // so a large count cannot wrap around.
    r.binary = bytes.size() == 84 + 50ull * count;
    return r;
}

}  // namespace

TEST(DeformhostApply, ObjChangesOnlyPositionsAndMatchesTheModule) {
    // Beside its input, so that its mtllib path needs no rewriting; normals kept.
    TempDir dir;
    const std::string in = dir / "small.obj", out = dir / "out.obj";
    std::ofstream(in) << Slurp(kFixtures + "/small.obj");
    const std::string inputBefore = Slurp(in);
    std::vector<std::string> args = kShowcaseArgs;
    // With normals kept, every line but the vertex lines has to come out unchanged. Under the
    // other settings the "vn" lines may change, and the comparison of otherLines would fail.
    args.insert(args.end(), {"--normals", "keep"});
    RunResult r = RunTool(ApplyArgs(in, out, args));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ObjRead a = ReadObj(in), b = ReadObj(out);
    // 27 floats are nine vertices. It is an ASSERT because an empty reading of both files would
    // satisfy all the comparisons that follow.
    ASSERT_EQ(a.positions.size(), 27u);
    // The expected values come from calling the module here on the positions read from the input
    // file. They are compared by their bits, so writing them as text must lose nothing.
    ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
    // Guards the rest: settings that move nothing would make the comparison with the input
    // trivially true.
    EXPECT_NE(a.positions, b.positions);
    EXPECT_EQ(a.colors, b.colors);
    EXPECT_EQ(a.normals, b.normals);
    EXPECT_EQ(a.texcoords, b.texcoords);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.faceSizes, b.faceSizes);
    EXPECT_EQ(a.otherLines, b.otherLines);
    EXPECT_EQ(a.vertexTails, b.vertexTails);
    // The output lies in the same folder as the input, so a mix-up of the two names would show
    // here.
    EXPECT_EQ(Slurp(in), inputBefore);
}

// --only on OBJ picks the vertices of the faces under o and g names (by glob, or #N in
// the order the names first appear): they move as the module moves them with the whole
// mesh's box (or with --box-of-selection the picked vertices' own), every other vertex
// keeps its text; a pattern that matches nothing is refused with the names there are.
TEST(DeformhostApply, ObjOnlyPicksObjectsAndGroups) {
    TempDir dir;
    const std::string in = dir / "parts.obj";
    // Ten vertices. The last, (3, 3, 3), belongs to no face: no pattern can pick it, yet it
    // stretches the whole mesh's box, so using the wrong box changes the result. The third
    // object's face names vertices 1 and 4 of the first, which makes the two selections overlap.
    std::ofstream(in) << "v -2 0 0\nv -1 0 0\nv -1 1 0\nv -2 1 0\nv 1 0 0\nv 2 0 0\nv 2 1 0\nv 1 1 0\n"
                         "v 0 0.5 0.5\nv 3 3 3\n"
                         "o left\ng top sides\nf 1 2 3 4\no right\ng sides\nf 5 6 7\nf 5 7 8\n"
                         "o middle piece\ng\nf 9 1 4\n";
    struct Case {
        std::vector<std::string> extra;
        std::vector<int> moved;  // 0-based vertices the module moves; the others keep their text
        bool ownBox = false;
    };
    // Names count from 0 as they first appear, so "#3" is the object right, after left, top and
    // sides. Several patterns add up: "t?p" picks the first four vertices and "right" the other
    // four. "middle piece" shows that a name may contain a blank, and that vertices 0 and 3 move
    // even though another object uses them as well.
    const std::vector<Case> cases = {
        {{"--only", "left"}, {0, 1, 2, 3}},
        {{"--only", "#3"}, {4, 5, 6, 7}},  // left, top, sides, right, middle piece
        {{"--only", "sides"}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{"--only", "r*"}, {4, 5, 6, 7}},
        {{"--only", "middle piece"}, {0, 3, 8}},
        {{"--only", "t?p", "--only", "right"}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{"--only", "right", "--box-of-selection"}, {4, 5, 6, 7}, true},
    };
    const ObjRead a = ReadObj(in);
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& e : c.extra) shown += e + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = kShowcaseArgs;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = RunTool(ApplyArgs(in, dir / "out.obj", args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const ObjRead b = ReadObj(dir / "out.obj");
        std::vector<float> picked;
        // The end pointer is formed from the vertex's first element plus 3. Indexing the element
        // after the last coordinate instead would reach past the vector for the last vertex.
        for (int v : c.moved) picked.insert(picked.end(), &a.positions[3 * v], &a.positions[3 * v] + 3);
        // Both expectations are computed: all vertices together, whose box is the whole mesh's,
        // and the picked ones alone, whose box is their own. The case says which of them the tool
        // must match.
        const std::vector<float> all = ModuleResult(a.positions, ShowcaseSlots()),
                                 own = ModuleResult(picked, ShowcaseSlots());
        std::vector<float> want = a.positions;
        // The two results are indexed differently. k counts the picked vertices and fits the
        // result of the picked ones alone, while c.moved[k] is the vertex's number in the mesh.
        // Vertices not picked keep the input's value from the copy above.
        for (std::size_t k = 0; k < c.moved.size(); ++k)
            for (int i = 0; i < 3; ++i)
                want[3 * c.moved[k] + i] = c.ownBox ? own[3 * k + i] : all[3 * c.moved[k] + i];
        ExpectSameBits(b.positions, want);
        EXPECT_NE(b.positions, a.positions);
        // Groups, objects and faces must come out as they were, even though only a part of the
        // mesh has moved.
        EXPECT_EQ(b.otherLines, a.otherLines);
    }
    // "top" matches and "bottom" does not. One pattern without a match fails the run, as a typing
    // error would otherwise go unnoticed beside the good one.
    RunResult none = RunTool(ApplyArgs(in, dir / "none.obj", {"--only", "top", "--only", "bottom"}));
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(
        none.err.find("deformhost: error: --only 'bottom' matches nothing in '" + in +
                      "'; it has object #0 'left', group #1 'top', group #2 'sides', object #3 'right', "
                      "object #4 'middle piece'\n"),
        std::string::npos)
        << none.err;
    // The stream is good only when the file can be opened, so this asks that the refused run
    // created no output.
    EXPECT_FALSE(std::ifstream(dir / "none.obj").good());
    // inspect numbers the names the same way as the refusal does, so a "#N" can be looked up there
    // first.
    RunResult inspect = RunTool({"inspect", in});
    EXPECT_NE(inspect.out.find("\nnames     object #0 'left', group #1 'top', group #2 'sides'"),
              std::string::npos)
        << inspect.out;
}

TEST(DeformhostApply, ObjWithCrLfLinesKeepsThem) {
    TempDir dir;
    std::string crlf;
    // Each line feed becomes a pair, so the fixture itself must use plain line feeds, or the copy
    // would have a carriage return too many.
    for (char c : Slurp(kFixtures + "/small.obj"))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::ofstream(dir / "crlf.obj", std::ios::binary) << crlf;
    std::vector<std::string> args = ApplyArgs(dir / "crlf.obj", dir / "out.obj");
    args.insert(args.end(), {"--normals", "keep"});  // one line out for each line in
    RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string out = Slurp(dir / "out.obj");
    std::size_t lineFeeds = 0, pairs = 0;
    // Counts the line feeds and, among them, those with a carriage return before them. The test
    // for i > 0 keeps a file that starts with a line feed from reading the byte before it.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\n') ++lineFeeds, pairs += i > 0 && out[i - 1] == '\r';
    // Equal counts mean that no bare line feed was written. As two zeros would be equal too, the
    // next check ties the number to the input's.
    EXPECT_EQ(lineFeeds, pairs);
    EXPECT_EQ(lineFeeds, std::count(crlf.begin(), crlf.end(), '\n'));
    // The expected result comes from the fixture with plain line feeds: a carriage return after
    // the last number on a line must not change how it is read.
    ExpectSameBits(ReadObj(dir / "out.obj").positions,
                   ModuleResult(ReadObj(kFixtures + "/small.obj").positions, ShowcaseSlots()));
}

TEST(DeformhostApply, PlyAsciiAndBinaryChangeOnlyPositionsAndMatchTheModule) {
    // The two fixtures differ in encoding and share the layout that ReadPly checks, so one body
    // serves both, and the flag compared at the end shows that each kept its encoding.
    for (const char* name : {"small_ascii.ply", "small_binary.ply"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string in = kFixtures + "/" + name, out = dir / "out.ply";
        std::vector<std::string> args = kShowcaseArgs;
        args.insert(args.end(), {"--normals", "keep"});
        RunResult r = RunTool(ApplyArgs(in, out, args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        PlyRead a = ReadPly(in), b = ReadPly(out);
        // 24 floats, that is eight vertices; an ASSERT for the same reason as in the OBJ test, as
        // two empty readings would compare equal.
        ASSERT_EQ(a.positions.size(), 24u);
        ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
        EXPECT_EQ(a.normals, b.normals);
        EXPECT_EQ(a.colors, b.colors);
        EXPECT_EQ(a.quality, b.quality);
        EXPECT_EQ(a.faces, b.faces);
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
        // Three facets of three corners with three coordinates. STL shares no vertices, so all
        // nine corners are listed and deformed one by one.
        ASSERT_EQ(a.positions.size(), 27u);
        ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
        // Facet normals are the deformed triangles' unit normals, on the side of the
        // winding where the stored ones lay.
        auto winding = [](const StlRead& r, std::size_t f, double* n) {
            // f is the place of the facet's first corner in faces, not the facet's number. n
            // receives the cross product of two edges and the return value is its length, so the
            // caller divides to get the unit normal.
            const float* p[3] = {&r.positions[3 * r.faces[f]], &r.positions[3 * r.faces[f + 1]],
                                 &r.positions[3 * r.faces[f + 2]]};
            double e1[3], e2[3];
            // The first corner is widened to double before the subtraction, so the edges of small
            // facets do not lose digits to float rounding.
            for (int k = 0; k < 3; ++k) e1[k] = double(p[1][k]) - p[0][k], e2[k] = double(p[2][k]) - p[0][k];
            n[0] = e1[1] * e2[2] - e1[2] * e2[1];
            n[1] = e1[2] * e2[0] - e1[0] * e2[2];
            n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        };
        // Steps by three, from one facet's first corner to the next one's.
        for (std::size_t f = 0; f < b.faces.size(); f += 3) {
            double was[3], now[3];
            winding(a, f, was);
            const double length = winding(b, f, now);
            const float* stored = &a.normals[3 * a.faces[f]];
            // The sign of the dot product between the stored input normal and the input's winding.
            // A normal stored against the winding gives -1, and the output's must then point
            // against its own winding as well. A product of exactly 0 counts as +1.
            const double side = stored[0] * was[0] + stored[1] * was[1] + stored[2] * was[2] < 0 ? -1 : 1;
            // now[k] / length is the unit normal, so the facet must have an area. The tolerance
            // allows for the rounding of normals stored as floats, unlike the positions above,
            // which must agree in every bit.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(b.normals[3 * b.faces[f] + k], side * now[k] / length, 1e-6) << "face " << f / 3;
        }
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
    // Slots starts out with the defaults and one[i] is the value in slot i, in the order in which
    // info lists the parameters: slot 1 is s_Bend_Strength and slot 3 s_Bend_Mode.
    Slots s;
    s.one[1] = 6;
    std::vector<float> input = ReadObj(in).positions;
    ExpectSameBits(ReadObj(out).positions, ModuleResult(input, s));
    // If Stretch and Curve gave the same result with this strength, the test could not tell
    // whether the default mode had been taken from the header at all.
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
    // A label stands for its place in the header's list, so "Taper-Bend-Twist" is 2 and
    // "Twist-Bend-Taper" 3. A plain number is taken as the value itself, and names and labels
    // match in any case.
    const std::vector<Case> cases = {{"s_Effect_Order=Bend-Taper-Twist", 0, 0},
                                     {"s_Effect_Order=Taper-Bend-Twist", 0, 2},
                                     {"s_Effect_Order=Twist-Bend-Taper", 0, 3},
                                     {"s_Bend_Mode=Stretch", 3, 0},
                                     {"s_Bend_Mode=Curve", 3, 1},
                                     {"s_Bend_Mode=2", 3, 2},
                                     {"s_Bend_Mode=Spatial", 3, 2},
                                     {"s_bend_mode=curve", 3, 1},
                                     {"S_EFFECT_ORDER=twist-bend-taper", 0, 3},
                                     {"s_left_twist=30", 6, 30}};
    const std::string in = kFixtures + "/small.obj";
    std::vector<float> input = ReadObj(in).positions;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        std::vector<std::string> args = kShowcaseArgs;
        args.insert(args.end(), {"--set", c.setting});  // a later setting wins
        RunResult r = RunTool(ApplyArgs(in, dir / "out.obj", args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Starts from the values the showcase arguments set and replaces one slot, as the later
        // --set does on the command line.
        Slots s = ShowcaseSlots();
        s.one[c.slot] = c.value;
        ExpectSameBits(ReadObj(dir / "out.obj").positions, ModuleResult(input, s));
    }
}

TEST(DeformhostApply, OutOfRangeAndTruncatedValuesArePassedOnWithAWarning) {
    struct Case {
        std::string setting;
        int slot;
        float value;
        std::string warning;  // empty: no warning at all
    };
    // A warning does not change the value: 500 and 3 reach the module although they are out of
    // range, and 1.7 is passed as 1.7 and not as the 1 the warning mentions. The last row, the
    // highest valid mode, has to stay silent.
    const std::vector<Case> cases = {
        {"s_Bend_Strength=500", 1, 500, "warning: s_Bend_Strength=500 is outside [-100, 100]"},
        {"s_Effect_Order=1.7", 0, 1.7f, "warning: s_Effect_Order=1.7 is used as 1"},
        {"s_Bend_Mode=3", 3, 3, "warning: s_Bend_Mode=3 is outside 0..2"},
        {"s_Bend_Mode=2", 3, 2, ""},
    };
    const std::string in = kFixtures + "/small.obj";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir dir;
        // The strength of 6 comes first so that the mesh bends in every row and a wrong order or
        // mode can show in the positions. In the first row the later 500 replaces it.
        RunResult r =
            RunTool(ApplyArgs(in, dir / "out.obj", {"--set", "s_Bend_Strength=6", "--set", c.setting}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // An empty text cannot be searched for, as find would succeed on any output. The row
        // without a warning therefore requires stderr to be empty.
        if (c.warning.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        Slots s;
        s.one[1] = 6;
        s.one[c.slot] = c.value;
        ExpectSameBits(ReadObj(dir / "out.obj").positions, ModuleResult(ReadObj(in).positions, s));
    }
}

TEST(DeformhostApply, AxisYAndZDeformAlongThatAxis) {
    // The fixture with its X axis moved to Y (or Z) and deformed along Y (or Z) must give
    // the X-axis result moved the same way.
    TempDir dir;
    const std::string in = kFixtures + "/small.obj";
    // The run along x is the reference, and its output gives the expected values for both other
    // axes.
    ASSERT_EQ(RunTool(ApplyArgs(in, dir / "x.obj")).exitCode, 0);
    std::vector<float> alongX = ReadObj(dir / "x.obj").positions;
    std::vector<float> source = ReadObj(in).positions;
    for (const char* axis : {"y", "z"}) {
        SCOPED_TRACE(axis);
        // (x, y, z) placed as (z, x, y) for y, as (y, z, x) for z.
        auto place = [&](const std::vector<float>& p) {
            // The old x lands on the axis under test and the other two follow in cyclic order. A
            // cyclic change of places keeps the handedness; swapping just two coordinates would
            // mirror the mesh and turn twists the other way.
            std::vector<float> q(p.size());
            for (std::size_t i = 0; i < p.size(); i += 3) {
                float x = p[i], y = p[i + 1], z = p[i + 2];
                if (axis[0] == 'y')
                    q[i] = z, q[i + 1] = x, q[i + 2] = y;
                else
                    q[i] = y, q[i + 1] = z, q[i + 2] = x;
            }
            return q;
        };
        std::vector<float> moved = place(source);
        std::ostringstream obj;
        // Nine significant digits bring every float back to the same bits. With the default of
        // six, the moved input would already differ from the fixture.
        obj.precision(9);
        for (std::size_t i = 0; i < moved.size(); i += 3)
            obj << "v " << moved[i] << " " << moved[i + 1] << " " << moved[i + 2] << "\n";
        // One face is enough, since only the positions are compared.
        obj << "f 1 2 3\n";
        std::string movedIn = dir / (std::string("moved_") + axis + ".obj");
        std::ofstream(movedIn) << obj.str();
        std::vector<std::string> args = ApplyArgs(movedIn, dir / (std::string("out_") + axis + ".obj"));
        args.insert(args.end(), {"--axis", axis});
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Changing places involves no arithmetic, so the two results can be required to agree bit
        // for bit.
        ExpectSameBits(ReadObj(dir / (std::string("out_") + axis + ".obj")).positions, place(alongX));
    }
}

TEST(DeformhostApply, BuiltInSampleAndPreview) {
    TempDir dir;
    std::vector<std::string> args = ApplyArgs("", dir / "bar.obj");
    // ApplyArgs puts the input right after the command. The empty text has to be removed, since it
    // would otherwise reach the tool as an argument.
    args.erase(args.begin() + 1);  // no input: the built-in bar
    args.insert(args.end(), {"--preview", dir / "preview.png"});
    RunResult r = RunTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ObjRead bar = ReadObj(dir / "bar.obj");
    // More than 3000 floats, that is over a thousand vertices: a bar divided finely enough to
    // bend, not a plain box.
    EXPECT_GT(bar.positions.size(), 3000u);
    float lo = 1e9f, hi = -1e9f;
    // Looks at the x coordinates alone and finds the extent of the output along that axis.
    for (std::size_t i = 0; i < bar.positions.size(); i += 3)
        lo = std::min(lo, bar.positions[i]), hi = std::max(hi, bar.positions[i]);
    EXPECT_GT(hi - lo, 2.0f) << "a bar along X";
    std::string png = Slurp(dir / "preview.png");
    // Must hold before the header is read below: the width and the height take up bytes 16 to 23.
    ASSERT_GT(png.size(), 24u);
    // The length is given because the text starts with an escape, and the substring compared is
    // exactly the eight bytes of the PNG signature.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores its integers with the high byte first. Each byte goes through uint8_t, since a
    // char above 127 could be negative and spread its sign over the upper bits when widened. After
    // the signature, the chunk's length and its type, the width is at byte 16 and the height at
    // byte 20.
    auto be32 = [&](std::size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_GT(be32(16), be32(20)) << "before and after side by side: wider than high";
}

TEST(DeformhostSheet, WritesOnePicture) {
    TempDir dir;
    RunResult r = RunTool({"sheet", "-o", dir / "sheet.png", "--set", "s_Bend_Strength=5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first byte of a PNG is not a printable character; the three after it spell the name.
    EXPECT_EQ(Slurp(dir / "sheet.png").substr(1, 3), "PNG");
    // The listing also shows that no temporary file stays behind when the picture is done.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sheet.png"});
}

TEST(DeformhostInfo, ListsTheNineParametersInSlotOrder) {
    RunResult r = RunTool({"info", kToolModule});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const char* names[] = {"s_Effect_Order", "s_Bend_Strength", "s_Bend_Radius",
                           "s_Bend_Mode",    "s_Left_Taper",    "s_Right_Taper",
                           "s_Left_Twist",   "s_Right_Twist",   "s_Center_Offset"};
    // Each search starts at the end of the row found before, so the rows must come in rising slot
    // order, and a number elsewhere in the output cannot stand in for one.
    std::size_t at = 0;
    for (int slot = 0; slot < 9; ++slot) {
        std::size_t found = r.out.find(std::string("\n") + std::to_string(slot) + " ", at);
        ASSERT_NE(found, std::string::npos) << "slot " << slot << "\n" << r.out;
        std::size_t eol = r.out.find('\n', found + 1);
        // The name must be on the row of its own slot, so only the text up to the row's end is
        // searched.
        EXPECT_NE(r.out.substr(found, eol - found).find(names[slot]), std::string::npos) << r.out;
        // at stays on the newline itself, not behind it, because the next search begins with one.
        at = eol;
    }
    EXPECT_NE(r.out.find("bend_taper_twist"), std::string::npos);
    EXPECT_NE(r.out.find("none"), std::string::npos) << "the GPU variant";
}

TEST(DeformhostInfo, ModuleLackingEntriesIsNamed) {
    RunResult r = RunTool({"info", kToolPartialModule});
    EXPECT_NE(r.exitCode, 0);
    // The message must list every entry that is lacking, so that a module can be put right in one
    // go. "Description", checked below, must not be named among them.
    for (const char* missing : {"GPUShader", "GetProperties", "InstanceSetup", "InstanceSetdown", "SetBound",
                                "SetParameter1f", "SetParameter3f"})
        EXPECT_NE(r.err.find(missing), std::string::npos) << missing << ": " << r.err;
    EXPECT_EQ(r.err.find("Description"), std::string::npos) << r.err;
}

// One faulty command and what it must answer. An empty input runs the built-in sample, for rows
// whose fault lies in the options.
struct BadInput {
    const char* name;
    std::string input;  // fixture name, or a path that does not exist
    std::vector<std::string> extra;
    const char* message;  // expected within the error output
    int exitCode;         // 1 an input or the module failed, 2 the command line is wrong
};

// GoogleTest finds this by its name and uses it to print the parameter. Without it a failure would
// show the struct as raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class DeformhostBadInput : public ::testing::TestWithParam<BadInput> {};

// What a case names in braces, made for it in `made`: "{fifo}NAME" a FIFO (opened to be
// read, it would wait for a writer), "{cut module}" the tool's module cut to half its size,
// "{json}TEXT" a settings file holding TEXT.
std::string Made(const std::string& arg, const TempDir& made) {
    // Each prefix is six characters long, so substr(6) is what follows it. The result is a path in
    // the folder given, which must outlive the run that uses it.
    if (arg.rfind("{json}", 0) == 0) {
        const std::string path = made / "look.json";
        std::ofstream(path, std::ios::binary) << arg.substr(6);
        return path;
    }
    if (arg.rfind("{fifo}", 0) == 0) {
        // The rest of the argument becomes part of the name: "{fifo}.obj" makes "fifo.obj", which
        // has the extension of a mesh and so gets as far as the check of the file's kind.
        const std::string path = made / ("fifo" + arg.substr(6));
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
        return path;
    }
    if (arg == "{cut module}") {
        // The cut copy keeps the module's extension, and half the bytes leave the headers at its
        // start in place while the parts they point to are missing.
        const std::string bytes = Slurp(kToolModule),
                          path = made / ("cut" + kToolModule.substr(kToolModule.rfind('.')));
        std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        return path;
    }
    // An argument without one of the three forms passes unchanged, so the caller can send every
    // extra argument through here.
    return arg;
}

TEST_P(DeformhostBadInput, FailsWithItsErrorAndWritesNothing) {
    const BadInput& c = GetParam();
    // Windows has no FIFOs; Wine's stand-in for one is no test of the Windows tool.
    bool fifo = c.input.rfind("{fifo}", 0) == 0;
    // The FIFO may be the input or one of the options, such as --module, so both are searched
    // before deciding to skip.
    for (const std::string& e : c.extra) fifo = fifo || e.rfind("{fifo}", 0) == 0;
    if (fifo && !ToolIsThisBuilds()) GTEST_SKIP() << "FIFOs are this system's";
    // Two folders: what a case needs goes into made and what the tool would write into dir. Only
    // so can dir be required to be empty afterwards.
    TempDir dir, made;
    // Four kinds: empty for the built-in sample, a brace for a file made for the case, a leading
    // slash for a path taken as it is, and anything else for the name of a fixture.
    std::string in = c.input.empty()     ? ""
                     : c.input[0] == '{' ? Made(c.input, made)
                                         : (c.input[0] == '/' ? c.input : kFixtures + "/" + c.input);
    // The output gets the input's extension, so that the run fails for the reason under test and
    // not because the two formats differ.
    std::string ext = in.empty() ? ".obj" : in.substr(in.rfind('.'));
    std::vector<std::string> args = {"apply"};
    if (!in.empty()) args.push_back(in);
    // Both a mesh and a picture are asked for, so an output written before the fault was noticed
    // would show, whichever came first.
    args.insert(args.end(), {"-o", dir / ("out" + ext), "--preview", dir / "preview.png"});
    for (const std::string& e : c.extra) args.push_back(Made(e, made));
    RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The text after the << is evaluated only when the check fails, and then the list has a first
    // entry.
    EXPECT_TRUE(dir.Entries().empty()) << "left " << dir.Entries().front();
}

// Exit code 1 belongs to files that cannot be read and 2 to what the user typed, settings files
// included: a missing settings file gives 1, a bad value inside one gives 2. For
// "SettingsNotJson", the third line has two blanks, the ten characters of the quoted key, a colon
// and a blank before the bad word, so the error is at column 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostBadInput,
    ::testing::Values(
        BadInput{"MissingFile", "/nonexistent/nothing.obj", {}, "cannot open", 1},
        BadInput{"EmptyFile", "empty.obj", {}, "is empty", 1},
        BadInput{"NoVertices", "novertices.obj", {}, "no vertices", 1},
        BadInput{"MalformedObj", "malformed.obj", {}, "malformed OBJ", 1},
        BadInput{"MalformedPly", "malformed.ply", {}, "malformed PLY", 1},
        BadInput{"PlyFacesWithoutIndexList", "face_without_indices.ply", {}, "no 'vertex_indices'", 1},
        BadInput{"PlyFaceIndicesOfFloat",
                 "face_indices_of_float.ply",
                 {},
                 "face indices must be a list of int",
                 1},
        BadInput{"PlyPropertyBeforeElement",
                 "property_before_element.ply",
                 {},
                 "header line 3: a property before any element",
                 1},
        BadInput{"MalformedStl",
                 "malformed.stl",
                 {},
                 "binary STL says 3 facets (234 bytes) but the file has 120 bytes",
                 1},
        BadInput{"UnknownExtension", "notes.txt", {}, "unknown mesh format", 1},
        BadInput{"UnknownName",
                 "",
                 {"--set", "s_Bend_Strenght=2"},
                 "unknown parameter 's_Bend_Strenght'; accepted: s_Effect_Order",
                 2},
        BadInput{"NotNameValue", "", {"--set", "s_Bend_Strength"}, "is not NAME=VALUE", 2},
        BadInput{"BadNumber", "", {"--set", "s_Bend_Strength=2x"}, "bad number '2x' for s_Bend_Strength", 2},
        BadInput{"NonFiniteNumber", "", {"--set", "s_Left_Twist=nan"}, "bad number 'nan'", 2},
        BadInput{"BadLabel", "", {"--set", "s_Effect_Order=Bend-Twist"}, "Taper-Twist-Bend (1)", 2},
        BadInput{"BadPoint", "", {"--set", "s_Center_Offset=1,2"}, "x,y,z", 2},
        BadInput{"BadAxis", "", {"--axis", "w"}, "accepted: x, y, z", 2},
        BadInput{"SettingsUnknownKey",
                 "",
                 {"--settings", "{json}{\"s_Bend_Strenght\": 2}"},
                 "look.json': unknown key \"s_Bend_Strenght\"; accepted: s_Effect_Order",
                 2},
        BadInput{"SettingsStringForANumber",
                 "",
                 {"--settings", "{json}{\"s_bend_strength\": \"2\"}"},
                 "look.json': bad value \"2\" for s_Bend_Strength; accepted: a number",
                 2},
        BadInput{"SettingsBadLabel",
                 "small.obj",
                 {"--settings", "{json}{\"s_Effect_Order\": \"Bend-Twist\"}"},
                 "bad value \"Bend-Twist\" for s_Effect_Order; accepted: a label (\"Bend-Taper-Twist\"",
                 2},
        BadInput{"SettingsBendAcrossNoAxis",
                 "",
                 {"--settings", "{json}{\"axis\": \"y\", \"bend-toward\": \"+y\"}"},
                 "look.json': bad value \"+y\" for bend-toward along axis y; accepted: ",
                 2},
        BadInput{"SettingsNotJson",
                 "small.obj",
                 {"--settings", "{json}{\n  \"axis\": \"x\",\n  \"recenter\": yes\n}"},
                 "look.json': line 3, column 15: syntax error while parsing value",
                 2},
        BadInput{"SettingsFileMissing",
                 "",
                 {"--settings", "/nonexistent/look.json"},
                 "cannot open '/nonexistent/look.json'",
                 1},
        BadInput{"BadUpAxis", "", {"--up", "x"}, "bad up axis 'x'; accepted: y, z", 2},
        BadInput{"BadSize", "", {"--size", "20x20"}, "bad size '20x20'; accepted: WxH", 2},
        BadInput{"MissingModule",
                 "",
                 {"--module", "/nonexistent/module.so"},
                 "cannot load module '/nonexistent/module.so': No such file or directory",
                 1},
        BadInput{
            "MeshGivenAsModule", "", {"--module", kFixtures + "/small.obj"}, "is not a loadable module", 1},
        BadInput{"InputIsAFifo", "{fifo}.obj", {}, "fifo.obj' is not a regular file", 1},
        BadInput{"ModuleIsAFifo", "", {"--module", "{fifo}"}, "fifo': not a regular file", 1},
        BadInput{"ModuleCutShort",
                 "",
                 {"--module", "{cut module}"},
                 "the file is cut short: its headers place",
                 1}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(DeformhostApply, RefusesToOverwriteItsInput) {
    TempDir dir;
    std::string in = dir / "mesh.obj";
    std::ofstream(in) << Slurp(kFixtures + "/small.obj");
    // The same path is given as input and output. The refusal has to come before the output is
    // opened, or the input would already be lost.
    RunResult r = RunTool(ApplyArgs(in, in));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("overwrite the input"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(in), Slurp(kFixtures + "/small.obj"));
    // One entry means that no temporary file was left beside the mesh either.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"mesh.obj"});
}

// ---- outputs checked before anything is written ----

struct OutputFault {
    // Unlike BadInput, a row holds the whole command line, since the fault lies in the outputs and
    // some rows run sheet instead of apply.
    const char* name;
    std::vector<std::string> args;  // "{D}" stands for the case's empty folder
    std::string message;            // within stderr, "{D}" replaced too
    int exitCode;
    std::string env = "";  // RunTool's
};

// Has GoogleTest print the case by its name when it fails.
void PrintTo(const OutputFault& c, std::ostream* os) { *os << c.name; }

class DeformhostOutputFault : public ::testing::TestWithParam<OutputFault> {};

std::string InDir(std::string text, const std::string& dir) {
    // The search starts from the beginning after each replacement until no mark is left, so the
    // folder's own path must not contain "{D}", or the loop would never end.
    for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

TEST_P(DeformhostOutputFault, FailsBeforeWritingAnything) {
    const OutputFault& c = GetParam();
    TempDir dir;
    std::string d = dir / "";
    // Joining with an empty name leaves a slash at the end. It is taken off so that "{D}/out.obj"
    // does not get two and the paths in the messages match exactly.
    d.pop_back();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(InDir(a, d));
    // c.env goes before the command: nothing for most rows, and for the last one the shell that
    // limits the size of files.
    RunResult r = RunTool(args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // The expected message names the path as well, so it goes through the same replacement as the
    // arguments.
    EXPECT_NE(r.err.find(InDir(c.message, d)), std::string::npos) << r.err;
    EXPECT_TRUE(dir.Entries().empty()) << "left " << dir.Entries().front();
}

const std::string kSmallObj = kFixtures + "/small.obj";
// The rest of the command runs with SIGXFSZ ignored and files limited to 8 KiB (room for
// what LLVM's OpenMP runtime keeps in a shared-memory file).
// EFBIG's text; Wine gives the Windows tool another error for it.
const std::string kFileTooLarge = ToolIsThisBuilds() ? "File too large" : "";
// Ignoring the signal is inherited across exec, so a write beyond the limit returns an error to
// the tool instead of killing it. ulimit -f counts blocks of 512 bytes, and 16 of them are 8 KiB.
// The word after the script becomes $0, which here is the tool itself, and "$@" holds its
// arguments.
const std::string kFileSizeLimit = "sh -c 'trap \"\" XFSZ; ulimit -f 16; exec \"$0\" \"$@\"'";

// In the rows with two outputs only one is at fault. The empty folder afterwards shows that all
// outputs are checked before the first is written, in whichever order they are given. The last row
// passes these checks and fails during the write, so there the unfinished file has to be removed
// again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeformhostOutputFault,
    ::testing::Values(OutputFault{"PreviewInAMissingFolder",
                                  {"apply", kSmallObj, "-o", "{D}/out.obj", "--preview", "{D}/missing/p.png"},
                                  "error: cannot write '{D}/missing/p.png': No such file or directory",
                                  1},
                      OutputFault{"MeshInAMissingFolder",
                                  {"apply", kSmallObj, "-o", "{D}/missing/out.obj", "--preview", "{D}/p.png"},
                                  "error: cannot write '{D}/missing/out.obj': No such file or directory",
                                  1},
                      OutputFault{"OutputIsAFolder",
                                  {"apply", kSmallObj, "-o", "{D}", "--preview", "{D}/p.png"},
                                  "error: cannot write '{D}': Is a directory",
                                  1},
                      OutputFault{"PreviewNotPng",
                                  {"apply", kSmallObj, "-o", "{D}/out.obj", "--preview", "{D}/p.jpg"},
                                  "error: --preview '{D}/p.jpg' must end in .png",
                                  2},
                      OutputFault{"SheetNotPng",
                                  {"sheet", "-o", "{D}/sheet.jpeg"},
                                  "error: -o '{D}/sheet.jpeg' must end in .png",
                                  2},
                      OutputFault{"SheetInAMissingFolder",
                                  {"sheet", "-o", "{D}/missing/sheet.png"},
                                  "error: cannot write '{D}/missing/sheet.png': No such file or directory",
                                  1},
                      OutputFault{"NothingToWrite", {"apply", kSmallObj}, "error: nothing to write", 2},
                      OutputFault{"SettingsInAMissingFolder",
                                  {"apply", kSmallObj, "--save-settings", "{D}/missing/look.json"},
                                  "error: cannot write '{D}/missing/look.json': No such file or directory",
                                  1},
                      OutputFault{"SettingsOverTheMesh",
                                  {"apply", kSmallObj, "-o", "{D}/out.obj", "--save-settings", "{D}/out.obj"},
                                  "error: -o and --save-settings name the same file",
                                  1},
                      OutputFault{"SettingsOverTheSheet",
                                  {"sheet", "-o", "{D}/s.png", "--save-settings", "{D}/s.png"},
                                  "error: -o and --save-settings name the same file",
                                  1},
                      // A file size limit of 8 KiB (SIGXFSZ ignored) fails the writes as a
                      // full disk does, the built-in bar's OBJ being far longer than stdio's buffer.
                      OutputFault{"WriteFailsWithTheSystemsReason",
                                  {"apply", "-o", "{D}/bar.obj"},
                                  "error: cannot write '{D}/bar.obj': " + kFileTooLarge,
                                  1,
                                  kFileSizeLimit}),
    [](const ::testing::TestParamInfo<OutputFault>& info) { return std::string(info.param.name); });

TEST(DeformhostApply, PngNamesInAnyCaseAreAccepted) {
    TempDir dir;
    // A preview alone is enough for apply; it needs no -o to have something to write.
    RunResult a = RunTool({"apply", kSmallObj, "--preview", dir / "P.PNG"});
    EXPECT_EQ(a.exitCode, 0) << a.err;
    RunResult s = RunTool({"sheet", kSmallObj, "-o", dir / "S.Png", "--size", "400x300"});
    EXPECT_EQ(s.exitCode, 0) << s.err;
    std::vector<std::string> entries = dir.Entries();
    // The listing comes in no set order, so it is sorted before it is compared with a literal
    // list.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"P.PNG", "S.Png"}));
}

// ---- the command line's conventions ----

TEST(DeformhostCommandLine, UsageErrorsExitWithTwoAndHelpWithZero) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // within stderr
    };
    // The message is searched for within stderr. An empty one matches anything, which the rows
    // that succeed rely on. Texts ending in a newline also check that the message ends there,
    // without a suggestion or a hint after it. Where two faults meet, as in the mistyped --output
    // of a sheet, the row fixes which of them is told.
    const std::vector<Case> cases = {
        {{}, 2, "a command is required"},
        {{"apply", "--bogus"}, 2, "--bogus"},                        // CLI11: extras
        {{"sheet"}, 2, "--output is required"},                      // CLI11: required
        {{"-q", "-v", "info"}, 2, "excludes"},                       // CLI11: excludes
        {{"apply", "-o", "x.obj", "-o", "y.obj", "--size"}, 2, ""},  // CLI11: an option without its value
        {{"frobnicate"}, 2, "deformhost: error: unknown command 'frobnicate' (see deformhost --help)\n"},
        {{"apply", "-o", "x.obj", "--bend-toward", "+x"},
         2,
         "deformhost: error: bad --bend-toward '+x' for --axis x; accepted: +y, -y, +z, -z (default -z)\n"},
        {{"apply", "-o", "x.obj", "--axis", "y", "--bend-toward", "y"},
         2,
         "deformhost: error: bad --bend-toward 'y' for --axis y; accepted: +x, -x, +z, -z (default -x)\n"},
        {{"sheet", "-o", "x.png", "--axis", "z", "--bend-toward", "-z"},
         2,
         "deformhost: error: bad --bend-toward '-z' for --axis z; accepted: +x, -x, +y, -y (default -y)\n"},
        {{"apply", "-o", "x.obj", "--threads", "0"},
         2,
         "deformhost: error: bad --threads '0'; accepted: a whole number from 1 to 1024\n"},
        {{"sheet", "-o", "x.png", "--threads", "2.5"}, 2, "bad --threads '2.5'; accepted: a whole number"},
        {{"apply", "-o", "x.obj", "--threads", "1025"}, 2, "bad --threads '1025'"},
        {{"apply", "-o", "x.obj", "--threads", "three"}, 2, "bad --threads 'three'"},
        {{"apply", kSmallObj, "-o", "a.obj", "-o", "b.obj"},
         2,
         "deformhost: error: --output given twice ('a.obj', 'b.obj'); give it once\n"},
        {{"sheet", "-o", "x.png", "--axis", "y", "--axis", "z"}, 2, "error: --axis given twice ('y', 'z')"},
        {{"apply", "-o", "x.obj", "--size"},
         2,
         "deformhost: error: --size needs a value (see deformhost apply --help)\n"},
        {{"aply", kSmallObj, "-o", "x.obj"},
         2,
         "deformhost: error: unknown command 'aply'; did you mean 'apply'?\n"},
        {{"shete"}, 2, "deformhost: error: unknown command 'shete'; did you mean 'sheet'?\n"},
        {{"apply", kSmallObj, "-o", "x.obj", "--recentre"},
         2,
         "deformhost: error: unknown option '--recentre'; did you mean --recenter?\n"},
        {{"apply", "-o", "x.obj", "--normal=keep"},
         2,
         "error: unknown option '--normal'; did you mean --normals?\n"},
        // The option meant is missing too; the mistyped name is the fault to tell.
        {{"sheet", "--ouput", "x.png"},
         2,
         "deformhost: error: unknown option '--ouput'; did you mean --output?\n"},
        {{"--verbsoe", "info"},
         2,
         "deformhost: error: unknown option '--verbsoe'; did you mean --verbose?\n"},
        {{"-o", "x.obj", "apply", kSmallObj},
         2,
         "deformhost: error: option '-o' before the command; put it after 'apply', 'animate', 'sheet' or "
         "'view'\n"},
        {{"--recenter", "apply", kSmallObj, "-o", "x.obj"},
         2,
         "deformhost: error: option '--recenter' before the command; put it after 'inspect', 'apply', "
         "'animate', 'sheet' or 'view'\n"},
        {{"apply", "-o", "x.obj", "-x"},
         2,
         "deformhost: error: unknown option '-x' (see deformhost apply --help)\n"},
        {{"apply", "-o", "x.obj", "--frobnicate"},
         2,
         "error: unknown option '--frobnicate' (see deformhost apply"},
        {{"apply", kSmallObj, "extra.obj", "-o", "x.obj"},
         2,
         "deformhost: error: -o takes one input; give --out-dir DIR to deform 2 inputs\n"},
        {{"sheet", kSmallObj, "extra.obj", "-o", "x.png"},
         2,
         "deformhost: error: unexpected argument 'extra.obj' (see deformhost sheet --help)\n"},
        {{"info", "-v", "-q"}, 2, "deformhost: error: --quiet excludes --verbose\n"},
        {{"apply", kSmallObj, "-o", "x.obj", "--set", "s_Left_Twist=90", "s_Right_Twist=30"},
         2,
         "deformhost: error: 's_Right_Twist=30' follows a --set's value without a --set of its own; repeat "
         "--set for each parameter: --set s_Right_Twist=30\n"},
        {{"sheet", "--set=s_Left_Twist=90", "s_Right_Twist=30", kSmallObj, "-o", "x.png"},
         2,
         "error: 's_Right_Twist=30' follows a --set's value"},
        {{"apply", kSmallObj, "-o", "x.obj", "--space", "world"},
         2,
         "deformhost: error: bad --space 'world'; accepted: object, scene\n"},
        {{"apply", kSmallObj, "-o", "x.obj", "--scene", "1"},
         2,
         "deformhost: error: --scene N goes with --space scene\n"},
        {{"inspect", kSmallObj, "--box-of-selection"},
         2,
         "error: --box-of-selection goes with --only PATTERN"},
        {{"apply", kSmallObj, "-o", "x.obj", "--space", "scene"},
         2,
         "deformhost: error: --space: '" + kSmallObj +
             "' is OBJ, whose vertices have one space (no node places them); --space applies to glTF and GLB "
             "files\n"},
        {{"sheet", kFixtures + "/small_binary.ply", "-o", "x.png", "--space", "object"},
         2,
         "' is PLY (binary little-endian), whose vertices have one space"},
        {{"apply", kFixtures + "/small_ascii.stl", "-o", "x.stl", "--only", "part"},
         2,
         "' is STL (ASCII), which names no parts; --only picks glTF meshes and nodes and OBJ objects and "
         "groups\n"},
        // A file of that name is an input still.
        {{"apply", "--set", "s_Left_Twist=90", "s_Right_Twist=30.obj", "-o", "out.obj"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"apply", "--help"}, 0, ""},
    };
    // In a folder of its own: the rows name files relative to it.
    TempDir dir;
    // This file makes the one row with a stray NAME=VALUE word succeed. The word names an existing
    // file, so it is taken as an input and not as a setting without its --set.
    std::ofstream(dir / "s_Right_Twist=30.obj") << Slurp(kSmallObj);
    // With a null buffer getcwd allocates the text itself, hence the free at the end.
    char* const before = getcwd(nullptr, 0);
    // The working folder belongs to the whole process and is inherited by the tool, so the outputs
    // named in the rows land in the temporary folder. Inside the loop only EXPECT is used, so that
    // a failing row still reaches the chdir back.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(chdir(before), 0);
    std::free(before);
}

TEST(DeformhostCommandLine, HelpListsTheParametersWithBendModeTwoAndTheExitCodes) {
    RunResult r = RunTool({"apply", "--help"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("s_Bend_Mode"), std::string::npos) << r.out;
    // The labels come with their numbers, so the help shows which values a --set may name either
    // way.
    EXPECT_NE(r.out.find("0 Stretch | 1 Curve | 2 Spatial (distance measured in space)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Exit codes: 0 success"), std::string::npos) << r.out;
    // Without an argument info describes the module that the tool finds by itself, and it has to
    // give the same wording for mode 2.
    RunResult info = RunTool({"info"});
    EXPECT_NE(info.out.find("2 Spatial (distance measured in space)"), std::string::npos) << info.out;
    // Each command's help: the options that fall through to it, and one example of it.
    for (const std::string command : {"info", "apply", "sheet"}) {
        SCOPED_TRACE(command);
        RunResult help = RunTool({command, "--help"});
        ASSERT_EQ(help.exitCode, 0) << help.err;
        // The blanks around the option names belong to the search: they tell the option's own row
        // in the list from a mention elsewhere. The example must begin with the command whose help
        // was asked for.
        for (const std::string& line : {std::string("  -q,--quiet "), std::string("  -v,--verbose "),
                                        "\nExample: deformhost " + command + " "})
            EXPECT_NE(help.out.find(line), std::string::npos) << line << " in " << help.out;
    }
}

TEST(DeformhostCommandLine, VersionNamesTheToolAndTheModulesHeaderVersionAndId) {
    RunResult r = RunTool({"--version"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The header declares "# !version 1" and "# !ID 341".
    EXPECT_EQ(r.out.find(std::string("deformhost ") + DEFORMHOST_TEST_VERSION + "\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("module bend_taper_twist, header version 1, ID 341"), std::string::npos) << r.out;
}

// A copy of the tool in a folder of its own finds no module beside it, then the
// installed layout's: prefix/bin/deformhost and the module in prefix/BTT_PLUGIN_DIR
// (plugins by default).
TEST(DeformhostCommandLine, ModuleLookupListsThePathsTriedAndFindsTheInstalledLayout) {
    // The folder's name comes from the build, so the test follows a changed plugin folder without
    // an edit.
    const std::string plugins = DEFORMHOST_TEST_PLUGIN_DIR;
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(
        std::system(("cp " + Quote(DEFORMHOST_TEST_TOOL) + " " + Quote(dir / "bin/deformhost")).c_str()), 0);
    const std::string tool = dir / "bin/deformhost";
    // Spelled with "bin/.." because the error quotes the path as the tool puts it together from
    // its own folder, and the comparison is by text.
    const std::string installed = dir / ("bin/../" + plugins + "/bend_taper_twist.so");
    // Both commands need the module. --version must fail as well when it is missing, although it
    // can still print the tool's own version, as checked afterwards.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"--version"}}) {
        // The third argument runs the copy instead of the built tool. The copy is what makes the
        // lookup start in an empty prefix.
        RunResult r = RunTool(args, "", tool);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("cannot load module 'bend_taper_twist.so': No such file or directory; tried " +
                             dir / "bin/bend_taper_twist.so, " + installed),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(RunTool({"--version"}, "", tool).out.find("deformhost "), 0u) << "the tool's own version first";
    ASSERT_EQ(std::system(("mkdir -p " + Quote(dir / plugins) + " && cp " + Quote(DEFORMHOST_TEST_MODULE) +
                           " " + Quote(dir / (plugins + "/bend_taper_twist.so")))
                              .c_str()),
              0);
    // The same command now succeeds, the sole change being the module put at the second of the two
    // places listed before.
    RunResult found = RunTool({"info"}, "", tool);
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_NE(found.out.find(installed), std::string::npos) << found.out;
}

TEST(DeformhostInfo, AMeshIsNotALoadableModule) {
    RunResult r = RunTool({"info", kSmallObj});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot load module '" + kSmallObj + "': the file is not a loadable module"),
              std::string::npos)
        << r.err;
    // The answer points to the commands that do take a mesh, with the file's name filled in.
    EXPECT_NE(r.err.find("deformhost inspect " + kSmallObj), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("deformhost apply " + kSmallObj), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ELF header"), std::string::npos) << "not only the loader's words: " << r.err;
}

// ---- inspect ----

// What one object of a fixture holds, worked out from what the fixture writes.
struct InspectObject {
    // The defaults describe a bare mesh, so each writer sets just what its file adds. Names are
    // compared as a part of the tool's, since the formats without names leave this empty.
    std::string name;  // within the object's name
    std::size_t vertices = 0;
    uint64_t faces = 0;
    std::string normals = "none";
    bool texcoords = false, colours = false, tangents = false, skinned = false;
    std::size_t morphTargets = 0;
    std::array<float, 3> lo{}, hi{};
    std::vector<float> xs;  // its vertices' x
};

// Six vertices of no pattern, of which few are exact in binary, so that the box's
// numbers must be printed exactly to read back.
const std::vector<std::array<float, 3>> kInspectPoints = {{-3.3f, 0.1f, 2.5f},    {1.25f, -0.7f, 1e-7f},
                                                          {0.5f, 2.75f, -1.5f},   {2.2f, 0.3f, 0.9f},
                                                          {-1.0f, -2.5f, 0.001f}, {0.7f, 1.1f, -0.2f}};

// The box of points [first, last), found here.
void BoxInto(std::size_t first, std::size_t last, InspectObject* o) {
    // Starts from the first point, so the range must hold at least one. lo and hi are then widened
    // point by point.
    o->lo = o->hi = kInspectPoints[first];
    for (std::size_t i = first; i < last; ++i)
        for (int k = 0; k < 3; ++k)
            o->lo[k] = std::min(o->lo[k], kInspectPoints[i][k]),
            o->hi[k] = std::max(o->hi[k], kInspectPoints[i][k]);
    o->vertices = last - first;
    // Appends without clearing, as the callers pass a fresh object. The x values are kept because
    // the expected counts of left and right vertices come from their signs.
    for (std::size_t i = first; i < last; ++i) o->xs.push_back(kInspectPoints[i][0]);
}

// The shortest "%.Ng" that reads back as v.
std::string ShortestFloat(float v) {
    // Tries one digit after another until the text reads back as the same float. For -3.3f, "-3"
    // does not and "-3.3" does. Nine digits suffice for any float, so the loop ends with a text
    // that reads back.
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtof(text, nullptr) == v) break;
    }
    return text;
}

std::string NineDigits(float v) {
    char text[32];
    // Nine significant digits, enough for every float to come back with the same bits, so what the
    // fixtures say and what the test expects are the same numbers.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// OBJ: every point with a vt and a vn, a quad and a triangle naming all three.
std::string InspectObj(const TempDir& dir, std::vector<InspectObject>* want) {
    std::ostringstream obj;
    for (const auto& p : kInspectPoints)
        obj << "v " << NineDigits(p[0]) << " " << NineDigits(p[1]) << " " << NineDigits(p[2])
            << "\nvt 0.5 0.25\n"
            << "vn 0 0 1\n";
    // OBJ counts from 1. The two faces share point 4, and each corner names its position, texture
    // coordinate and normal with the same number, as each point was written with all three.
    obj << "f 1/1/1 2/2/2 3/3/3 4/4/4\nf 4/4/4 5/5/5 6/6/6\n";
    std::ofstream(dir / "in.obj") << obj.str();
    InspectObject o;
    BoxInto(0, kInspectPoints.size(), &o);
    // OBJ attaches normals to the corners of faces, which is why the expected word is "corner"
    // even though there is one to each point here.
    o.faces = 2, o.normals = "corner", o.texcoords = true;
    *want = {o};
    return dir / "in.obj";
}

// PLY: ASCII with colours, three faces; or binary with normals.
std::string InspectPly(const TempDir& dir, bool binary, std::vector<InspectObject>* want) {
    std::ostringstream ply;
    ply << "ply\nformat " << (binary ? "binary_little_endian" : "ascii") << " 1.0\nelement vertex "
        << kInspectPoints.size() << "\nproperty float x\nproperty float y\nproperty float z\n"
        << (binary ? "property float nx\nproperty float ny\nproperty float nz\n"
                   : "property uchar red\nproperty uchar green\nproperty uchar blue\n")
        << "element face 3\nproperty list uchar int vertex_indices\nend_header\n";
    // Faces of three, four and three corners: ten corners, yet the count expected is three, as
    // faces are counted and not triangles.
    const std::vector<std::vector<int>> faces = {{0, 1, 2}, {1, 2, 3, 4}, {3, 4, 5}};
    for (const auto& p : kInspectPoints) {
        if (!binary) {
            ply << NineDigits(p[0]) << " " << NineDigits(p[1]) << " " << NineDigits(p[2]) << " 200 10 30\n";
            continue;
        }
        // The row of a binary vertex in the header's order, the position and then the normal (0,
        // 0, 1). The floats are written in the machine's order, so this needs a little-endian one.
        const float values[6] = {p[0], p[1], p[2], 0, 0, 1};
        ply.write(reinterpret_cast<const char*>(values), sizeof values);
    }
    for (const std::vector<int>& f : faces) {
        if (!binary) {
            ply << f.size();
            for (int v : f) ply << " " << v;
            ply << "\n";
            continue;
        }
        // The list's length takes one byte, as the header's uchar says, and the indices four bytes
        // each, as int.
        ply.put(static_cast<char>(f.size()));
        for (int v : f) ply.write(reinterpret_cast<const char*>(&v), 4);
    }
    // The two variants get different names, so they could lie in one folder.
    const std::string path = dir / (binary ? "in_binary.ply" : "in_ascii.ply");
    std::ofstream(path, std::ios::binary) << ply.str();
    InspectObject o;
    BoxInto(0, kInspectPoints.size(), &o);
    o.faces = faces.size();
    if (binary)
        o.normals = "vertex";
    else
        o.colours = true;
    *want = {o};
    return path;
}

// Binary STL: the points as two facets.
std::string InspectStl(const TempDir& dir, std::vector<InspectObject>* want) {
    // The header is 80 blanks. It does not begin with "solid", the word with which an ASCII STL
    // starts.
    std::string bytes(80, ' ');
    const uint32_t facets = 2;
    bytes.append(reinterpret_cast<const char*>(&facets), 4);
    // Each facet takes 12 bytes for its normal, 36 for three corners and 2 for the attribute
    // count, 50 in all. Facet f uses the points from 3 * f on, so the six points are used once
    // each.
    for (uint32_t f = 0; f < facets; ++f) {
        const float normal[3] = {0, 0, 1};
        bytes.append(reinterpret_cast<const char*>(normal), 12);
        for (int c = 0; c < 3; ++c)
            bytes.append(reinterpret_cast<const char*>(kInspectPoints[3 * f + c].data()), 12);
        bytes.append(2, '\0');
    }
    std::ofstream(dir / "in.stl", std::ios::binary) << bytes;
    InspectObject o;
    BoxInto(0, kInspectPoints.size(), &o);
    o.faces = facets, o.normals = "facet";
    *want = {o};
    return dir / "in.stl";
}

// glTF beside its buffer: mesh 0 "left", points 0-3 with NORMAL, TANGENT, TEXCOORD_0 and
// two indexed triangles; mesh 1 "right", points 3-5 with COLOR_0, JOINTS_0 and WEIGHTS_0,
// one morph target and one triangle.
std::string InspectGltf(const TempDir& dir, std::vector<InspectObject>* want) {
    std::string bin;
    // The views, the accessors and the buffer grow together: each piece of data appended adds one
    // of each, and the finished lists go into the document at the end.
    nlohmann::json views = nlohmann::json::array(), accessors = nlohmann::json::array();
    // A view of the bytes and an accessor of them; returns the accessor's index.
    auto add = [&](const void* data, std::size_t bytes, std::size_t count, uint32_t componentType,
                   const char* type, nlohmann::json bounds = nullptr) {
        // The offset is taken before the bytes are appended, so the order of these statements
        // matters.
        views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes}});
        bin.append(static_cast<const char*>(data), bytes);
        // Pads to a multiple of four, so the next view starts aligned for floats. The outer
        // remainder turns a full 4 into 0 when the size is already a multiple.
        bin.append((4 - bin.size() % 4) % 4, '\0');
        nlohmann::json a = {{"bufferView", views.size() - 1},
                            {"componentType", componentType},
                            {"count", count},
                            {"type", type}};
        // Only accessors that were given bounds get min and max. A null would otherwise have to be
        // merged in as an object.
        if (!bounds.is_null()) a.update(bounds);
        accessors.push_back(a);
        return accessors.size() - 1;
    };
    // Splits a flat array into elements of the given number of components, so its length must be a
    // multiple of that number. The bounds, when asked for, are found for each component by
    // stepping through the array in strides.
    auto floats = [&](const std::vector<float>& v, int components, const char* type, bool bounds) {
        nlohmann::json lo = nlohmann::json::array(), hi = nlohmann::json::array();
        // The condition includes bounds, so without them the loop does not run and v may even be
        // empty.
        for (int k = 0; bounds && k < components; ++k) {
            float l = v[k], h = v[k];
            for (std::size_t i = k; i < v.size(); i += components)
                l = std::min(l, v[i]), h = std::max(h, v[i]);
            lo.push_back(l), hi.push_back(h);
        }
        return add(v.data(), 4 * v.size(), v.size() / components, 5126, type,
                   bounds ? nlohmann::json{{"min", lo}, {"max", hi}} : nlohmann::json());
    };
    // Points from first up to but not including last, as in BoxInto, so that the same pair of
    // numbers describes the data and what is expected of it.
    auto points = [&](std::size_t first, std::size_t last) {
        std::vector<float> v;
        for (std::size_t i = first; i < last; ++i)
            v.insert(v.end(), kInspectPoints[i].begin(), kInspectPoints[i].end());
        return v;
    };
    // Two triangles over four vertices. left thus has 2 faces from 6 indices, while right has no
    // indices and gets its one face from its 3 vertices.
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    const uint8_t joints[12] = {0};
    nlohmann::json left = {
        {"POSITION", floats(points(0, 4), 3, "VEC3", true)},
        {"NORMAL", floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 3, "VEC3", true)},
        {"TANGENT", floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, 4, "VEC4", true)},
        {"TEXCOORD_0", floats({0, 0, 1, 0, 1, 1, 0, 1}, 2, "VEC2", false)}};
    const std::size_t leftIndices = add(indices, sizeof indices, 6, 5123, "SCALAR");
    nlohmann::json right = {{"POSITION", floats(points(3, 6), 3, "VEC3", true)},
                            {"COLOR_0", floats({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, "VEC3", false)},
                            {"JOINTS_0", add(joints, sizeof joints, 3, 5121, "VEC4")},
                            {"WEIGHTS_0", floats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 4, "VEC4", false)}};
    // A morph target with zero offsets for the three vertices. It is there to be counted and must
    // not change the box that is expected.
    const std::size_t target = floats(std::vector<float>(9, 0.0f), 3, "VEC3", true);
    // Built last, because the buffer's byteLength is its final size and the two lists are copied
    // in here. Data added after this point would be missing from the document.
    const nlohmann::json document = {
        {"asset", {{"version", "2.0"}}},
        {"buffers", {{{"byteLength", bin.size()}, {"uri", "two.bin"}}}},
        {"bufferViews", views},
        {"accessors", accessors},
        {"meshes",
         {{{"name", "left"}, {"primitives", {{{"attributes", left}, {"indices", leftIndices}}}}},
          {{"name", "right"},
           {"primitives", {{{"attributes", right}, {"targets", {{{"POSITION", target}}}}}}}}}}};
    std::ofstream(dir / "two.bin", std::ios::binary) << bin;
    std::ofstream(dir / "two.gltf") << document.dump(1);
    InspectObject l, r;
    // Point 3 belongs to both meshes, 0 to 3 and 3 to 5, so the two boxes overlap and cannot be
    // found by dividing the points.
    BoxInto(0, 4, &l);
    BoxInto(3, 6, &r);
    // The quotes are part of the expected name. They keep "left" from being found within other
    // words of the output, such as "left moves".
    l.name = "'left'", l.faces = 2, l.normals = "vertex", l.texcoords = true, l.tangents = true;
    r.name = "'right'", r.faces = 1, r.colours = true, r.skinned = true, r.morphTargets = 1;
    *want = {l, r};
    return dir / "two.gltf";
}

// inspect --json's document; null when the run failed or printed anything else.
nlohmann::json InspectJson(std::vector<std::string> args, RunResult* r) {
    // Puts the command before the caller's arguments and --json after them. The full result goes
    // to r in every case, so that a caller can show it when the document is null.
    args.insert(args.begin(), "inspect");
    args.push_back("--json");
    *r = RunTool(args);
    if (r->exitCode != 0) return nullptr;
    // With exceptions off, a text that is not one JSON document comes back as discarded instead of
    // throwing. Both that and a failed run become null, so a caller needs just one check.
    nlohmann::json j = nlohmann::json::parse(r->out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

// A number of the document as a reader takes it back to a float.
float JsonFloat(const nlohmann::json& v) { return static_cast<float>(v.get<double>()); }

// The warnings apply prints with the same options, in its order.
std::vector<std::string> ApplyWarnings(const std::string& in, const std::vector<std::string>& options) {
    TempDir out;
    // The output keeps the input's extension, since apply writes the format the name asks for, and
    // goes to a folder of its own.
    std::vector<std::string> args = {"apply", in, "-o", out / ("out" + in.substr(in.rfind('.')))};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> warnings;
    std::istringstream lines(r.err);
    const std::string prefix = "deformhost: warning: ";
    // Takes the lines that begin with the warning prefix and cuts it off, because the document of
    // inspect lists the texts without it. Their order is kept.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) warnings.push_back(line.substr(prefix.size()));
    return warnings;
}

TEST(DeformhostInspect, JsonGivesEachFormatsObjectsCountsAndBoxExactly) {
    // write makes the fixture in the folder, fills in what it holds and returns its path. The
    // lambdas adapt InspectPly, which has one more parameter.
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&, std::vector<InspectObject>*)> write;
        std::string format, variant;
    };
    const std::vector<Case> cases = {
        {"OBJ with normals and texcoords", InspectObj, "OBJ", ""},
        {"ASCII PLY with colours", [](const TempDir& d, auto* w) { return InspectPly(d, false, w); },
         "PLY (ASCII)", ""},
        {"binary PLY with normals", [](const TempDir& d, auto* w) { return InspectPly(d, true, w); },
         "PLY (binary little-endian)", ""},
        {"binary STL", InspectStl, "STL (binary)", ""},
        {"glTF with two meshes", InspectGltf, "glTF", "external buffers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<InspectObject> want;
        const std::string in = c.write(dir, &want);
        const std::vector<std::string> before = dir.Entries();
        RunResult r;
        const nlohmann::json j = InspectJson({in}, &r);
        // An ASSERT, as the fields below are looked up in the document and need an object.
        ASSERT_TRUE(j.is_object()) << r.err << r.out;
        EXPECT_EQ(dir.Entries(), before) << "inspect writes no file";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(j["file"], in);
        EXPECT_EQ(j["format"], c.format);
        EXPECT_EQ(j["variant"], c.variant);
        // The defaults, given although no option named them: the axis x and a bend toward -z.
        EXPECT_EQ(j["axis"], "x");
        EXPECT_EQ(j["bend_toward"], "-z");
        EXPECT_EQ(j["recenter"], false);
        EXPECT_EQ(j["warnings"], nlohmann::json::array());
        ASSERT_EQ(j["objects"].size(), want.size()) << r.out;
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("object " + std::to_string(i));
            const nlohmann::json& o = j["objects"][i];
            const InspectObject& w = want[i];
            EXPECT_NE(o["name"].get<std::string>().find(w.name), std::string::npos) << o["name"];
            EXPECT_EQ(o["vertices"], w.vertices);
            EXPECT_EQ(o["faces"], w.faces);
            EXPECT_EQ(o["normals"], w.normals);
            EXPECT_EQ(o["texcoords"], w.texcoords);
            EXPECT_EQ(o["colours"], w.colours);
            EXPECT_EQ(o["tangents"], w.tangents);
            EXPECT_EQ(o["morph_targets"], w.morphTargets);
            EXPECT_EQ(o["skinned"], w.skinned);
            // Each coordinate goes from the document's double back to a float and has to have the
            // bits of the point itself. This shows that the tool's numbers lose nothing.
            for (int k = 0; k < 3; ++k) {
                ExpectSameBits(
                    std::vector<float>{JsonFloat(o["box"]["min"][k]), JsonFloat(o["box"]["max"][k])},
                    std::vector<float>{w.lo[k], w.hi[k]});
            }
            // Without an offset or --recenter u has the sign of x: the left side is x < 0.
            EXPECT_EQ(o["left_moves"],
                      std::count_if(w.xs.begin(), w.xs.end(), [](float x) { return x < 0; }));
            // The signs of x decide: of the six points -3.3, 1.25, 0.5, 2.2, -1 and 0.7, two are
            // left and four right. For the glTF's first mesh, the points 0 to 3, it is one and
            // three.
            EXPECT_EQ(o["right_moves"],
                      std::count_if(w.xs.begin(), w.xs.end(), [](float x) { return x > 0; }));
        }
        // Floats are written in their shortest form, not as the double they widen to.
        EXPECT_NE(r.out.find("-3.3,"), std::string::npos) << r.out;
        // -3.3f widened to double prints as -3.2999999523162842. Seeing those digits would mean
        // that the number was written from the double.
        EXPECT_EQ(r.out.find("-3.29999"), std::string::npos) << r.out;
    }
}

// A line of vertices at the given coordinates along the axis (0 x, 1 y, 2 z), the others
// spread, and one face.
std::string LineObj(const std::string& path, const std::vector<float>& along, int axis) {
    std::ostringstream obj;
    for (std::size_t i = 0; i < along.size(); ++i) {
        // The third vertex, for example, is (0.5, 0.25, 1) before its coordinate on the axis is
        // replaced. The spread in the other directions gives the box some extent there, whatever
        // the values along the axis.
        float p[3] = {0.25f * static_cast<float>(i), 0.5f - 0.125f * static_cast<float>(i), 1};
        p[axis] = along[i];
        obj << "v " << NineDigits(p[0]) << " " << NineDigits(p[1]) << " " << NineDigits(p[2]) << "\n";
    }
    // The face names three vertices, so along must have at least three values. Any further ones
    // belong to no face and are still counted.
    obj << "f 1 2 3\n";
    std::ofstream(path) << obj.str();
    return path;
}

TEST(DeformhostInspect, CountsWhatEachSideCanMoveAndGivesApplysWarnings) {
    // Coordinates and offsets in halves and quarters: u = 2 x / (hi - lo) - offset, with
    // the box's middle moved to 0 under --recenter, is exact, and so are its ends.
    struct Case {
        const char* name;
        std::vector<float> along;
        std::vector<std::string> options;
        uint64_t left, right;
        // The ends of u over the whole mesh, compared exactly as doubles. This works because the
        // coordinates were picked so that u has no rounding.
        double from, to;
        std::string warning;  // within the warnings; empty: none
    };
    // For {-2, -1, 0, 1, 2, 2} the box is 4 long and u = x / 2, so it runs from -1 to 1 with two
    // vertices left, three right and the one at 0 on neither side. From 0 to 3, recentring puts
    // the middle 1.5 at 0 and the range 0 to 2 becomes -1 to 1. With the offset 0.5, u = x - 0.5
    // runs from -1.5 to 0.5, and the vertex at 0.5 falls on neither side.
    const std::vector<Case> cases = {
        {"straddles the origin", {-2, -1, 0, 1, 2, 2}, {"--set", "s_Left_Twist=30"}, 2, 3, -1, 1, ""},
        {"right of the origin",
         {0, 1, 2, 3},
         {"--set", "s_Left_Twist=30", "--set", "s_Right_Taper=1"},
         0,
         3,
         0,
         2,
         "s_Left_Twist has no effect: every vertex has u >= 0 (x from 0 to 3); --recenter deforms about the "
         "middle of the box"},
        {"right of the origin, recentred",
         {0, 1, 2, 3},
         {"--set", "s_Left_Twist=30", "--recenter"},
         2,
         2,
         -1,
         1,
         ""},
        {"left of the origin",
         {-4, -2, 0},
         {"--set", "s_Right_Twist=30"},
         2,
         0,
         -2,
         0,
         "s_Right_Twist has no effect: every vertex has u <= 0"},
        {"an offset moves u",
         {-1, 0, 0.25f, 0.5f, 1},
         {"--set", "s_Center_Offset=0.5,0,0"},
         3,
         1,
         -1.5,
         0.5,
         ""},
        {"along y",
         {-1, 1, 3},
         {"--axis", "y", "--bend-toward", "+x", "--set", "s_Right_Twist=30"},
         1,
         2,
         -0.5,
         1.5,
         ""},
        {"no length along z",
         {2, 2, 2},
         {"--axis", "z", "--set", "s_Left_Taper=1"},
         0,
         0,
         0,
         0,
         "s_Left_Taper has no effect: the mesh has no extent along z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The axis is read back out of the case's own options, so the line of vertices and the
        // command cannot disagree. The letters x, y and z lie next to each other, which makes the
        // difference to 'x' the index.
        const auto axisOption = std::find(c.options.begin(), c.options.end(), "--axis");
        const int axis = axisOption == c.options.end() ? 0 : (*(axisOption + 1))[0] - 'x';
        const std::string in = LineObj(dir / "line.obj", c.along, axis);
        std::vector<std::string> args = {in};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r;
        const nlohmann::json j = InspectJson(args, &r);
        ASSERT_TRUE(j.is_object()) << r.err << r.out;
        ASSERT_EQ(j["objects"].size(), 1u);
        const nlohmann::json& o = j["objects"][0];
        EXPECT_EQ(o["left_moves"], c.left);
        EXPECT_EQ(o["right_moves"], c.right);
        // True just for the mesh without extent along the axis. u divides by that extent, so there
        // is none to give and the document holds null.
        if (c.left + c.right == 0 && c.from == c.to) {
            EXPECT_TRUE(o["u"].is_null()) << o["u"];
        } else {
            EXPECT_EQ(o["u"]["from"].get<double>(), c.from);
            EXPECT_EQ(o["u"]["to"].get<double>(), c.to);
        }
        EXPECT_EQ(j["recenter"],
                  std::find(c.options.begin(), c.options.end(), "--recenter") != c.options.end());
        const auto toward = std::find(c.options.begin(), c.options.end(), "--bend-toward");
        if (toward != c.options.end()) {
            EXPECT_EQ(j["bend_toward"], *(toward + 1));
        }
        EXPECT_EQ(j["axis"], std::string(1, static_cast<char>('x' + axis)));
        const std::vector<std::string> warnings = j["warnings"].get<std::vector<std::string>>();
        // The two commands must agree word for word and in order, as inspect is used to learn
        // beforehand what apply would say.
        EXPECT_EQ(warnings, ApplyWarnings(in, c.options));
        // A row without a warning demands an empty list. The others need one that contains the
        // text, which may be just its beginning.
        bool found = c.warning.empty() ? warnings.empty() : false;
        for (const std::string& w : warnings) found = found || w.find(c.warning) != std::string::npos;
        EXPECT_TRUE(found) << r.out;
    }
}

TEST(DeformhostInspect, TextNamesEachObjectWithItsCountsBoxAndSides) {
    TempDir dir;
    std::vector<InspectObject> want;
    const std::string in = InspectGltf(dir, &want);
    RunResult r = RunTool({"inspect", in, "--set", "s_Right_Twist=45"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("format    glTF (external buffers)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("objects   2\n"), std::string::npos) << r.out;
    // Moves to the place where each object's name was found, and the object's lines are searched
    // for from there on, so the second object is not satisfied by the first one's lines.
    std::size_t at = 0;
    for (const InspectObject& w : want) {
        SCOPED_TRACE(w.name);
        at = r.out.find(w.name, at);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string all = std::to_string(w.vertices);
        const long left = std::count_if(w.xs.begin(), w.xs.end(), [](float x) { return x < 0; });
        const long right = std::count_if(w.xs.begin(), w.xs.end(), [](float x) { return x > 0; });
        // The labels are padded to one width and the lines end in a newline, so both the layout
        // and the values are checked. The box is expected in shortest form: "-3.3" and not
        // "-3.29999995".
        for (const std::string& line :
             {"  vertices       " + all + "\n", "  faces          " + std::to_string(w.faces) + "\n",
              "  normals        " + w.normals + "\n",
              std::string("  texcoords      ") + (w.texcoords ? "yes" : "no") + "\n",
              "  morph targets  " + std::to_string(w.morphTargets) + "\n",
              "  box            x " + ShortestFloat(w.lo[0]) + " to " + ShortestFloat(w.hi[0]) + ", y " +
                  ShortestFloat(w.lo[1]) + " to " + ShortestFloat(w.hi[1]) + ", z " + ShortestFloat(w.lo[2]) +
                  " to " + ShortestFloat(w.hi[2]) + "\n",
              "  left moves     " + std::to_string(left) + " of " + all + " vertices (u < 0)\n",
              "  right moves    " + std::to_string(right) + " of " + all + " vertices (u > 0)\n"})
            EXPECT_NE(r.out.find(line, at), std::string::npos) << line << r.out;
    }
    EXPECT_NE(r.out.find("\nwarnings  0\n"), std::string::npos) << r.out;
}

// A settings file stands for the options it names, as for apply.
TEST(DeformhostInspect, TakesASettingsFileAsTheOptionsItNames) {
    TempDir dir;
    std::vector<InspectObject> want;
    const std::string in = InspectGltf(dir, &want);
    std::ofstream(dir / "look.json") << R"({"s_Left_Twist": 45, "axis": "y", "recenter": true})";
    const RunResult byOptions =
        RunTool({"inspect", in, "--json", "--set", "s_Left_Twist=45", "--axis", "y", "--recenter"});
    // The settings file has to lead to the same bytes as the options it stands for, the echoed
    // axis and recenter included.
    const RunResult byFile = RunTool({"inspect", in, "--json", "--settings", dir / "look.json"});
    const RunResult plain = RunTool({"inspect", in, "--json"});
    ASSERT_EQ(byOptions.exitCode, 0) << byOptions.err;
    EXPECT_EQ(byFile.exitCode, 0) << byFile.err;
    EXPECT_EQ(byFile.out, byOptions.out);
    // Without this, a run that ignored both the file and the options would pass.
    EXPECT_NE(plain.out, byOptions.out);
}

TEST(DeformhostInspect, RefusesWhatItCannotReadWithThePlaceAndTheReason) {
    struct Case {
        std::string fixture;  // copied into a folder of its own; empty: none
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    };
    // The first rows fail on what the file holds, with exit code 1 and a place in it where there
    // is one. The later ones fail on the command line with 2, among them -o, which inspect does
    // not take as it writes nothing.
    const std::vector<Case> cases = {
        {"malformed.obj",
         {},
         1,
         "malformed.obj': malformed OBJ at line 2: vertex coordinate 'five' is not a number"},
        {"malformed.ply", {}, 1, "malformed PLY: the vertex element (header line 3) has no z"},
        {"malformed.stl", {}, 1, "binary STL says 3 facets (234 bytes) but the file has 120 bytes"},
        {"notes.txt", {}, 1, "unknown mesh format"},
        {"small.obj", {"--axis", "w"}, 2, "bad axis 'w'; accepted: x, y, z"},
        {"small.obj", {"--bend-toward", "+x"}, 2, "bad --bend-toward '+x' for --axis x"},
        {"small.obj", {"--set", "s_Bend_Strenght=2"}, 2, "unknown parameter 's_Bend_Strenght'"},
        {"small.obj", {"-o", "out.obj"}, 2, "-o"},
        {"", {}, 2, "input is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture + " " + c.message);
        TempDir dir;
        std::vector<std::string> args = {"inspect"};
        if (!c.fixture.empty()) {
            // The fixture is copied so that the folder's listing before and after the run can show
            // whether the tool wrote beside its input.
            std::ofstream(dir / c.fixture, std::ios::binary) << Slurp(kFixtures + "/" + c.fixture);
            args.push_back(dir / c.fixture);
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::vector<std::string> before = dir.Entries();
        RunResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused file must not leave half a report on stdout, where a script might take it for
        // a whole one.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.Entries(), before);
    }
}

// ---- what happened, and --recenter ----

// A bar from x = 0 to 3 (all coordinates dyadic, so shifting it by 1.5 is exact).
std::string BarRightOfTheOrigin(const TempDir& dir) {
    std::ostringstream obj;
    // 13 positions along x, a quarter apart, with four vertices each: 52 vertices, numbered ring
    // by ring.
    for (int i = 0; i <= 12; ++i)
        for (float y : {-0.25f, 0.25f})
            for (float z : {-0.25f, 0.25f}) obj << "v " << 0.25f * i << " " << y << " " << z << "\n";
    // Each face joins two vertices of one ring with one of the next. The last uses 45, 46 and 50,
    // so the largest number stays within the 52. Some vertices lie in no face, which does not
    // matter here, as they are deformed all the same.
    for (int i = 0; i < 12; ++i) obj << "f " << 4 * i + 1 << " " << 4 * i + 2 << " " << 4 * i + 6 << "\n";
    std::string path = dir / "bar.obj";
    std::ofstream(path) << obj.str();
    return path;
}

// Counts vertices, not floats, and goes by their bits, so 0 and -0 differ. Both arrays must have
// the same length, a multiple of three.
std::size_t Differing(const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); i += 3) n += std::memcmp(&a[i], &b[i], 3 * sizeof(float)) != 0;
    return n;
}

TEST(DeformhostApply, SaysWhatMovedAndWhichSettingCannotActAndRecenterMakesItAct) {
    TempDir dir;
    const std::string in = BarRightOfTheOrigin(dir);
    const std::vector<float> input = ReadObj(in).positions;
    // Thirteen rings of four vertices with three floats each. The literal 52 in the checks below
    // depends on it.
    ASSERT_EQ(input.size(), 13u * 4 * 3);

    RunResult plain = RunTool({"apply", in, "-o", dir / "plain.obj", "--set", "s_Left_Twist=90"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_NE(plain.err.find("warning: s_Left_Twist has no effect: every vertex has u >= 0 (x from 0 to 3); "
                             "--recenter deforms about the middle of the box"),
              std::string::npos)
        << plain.err;
    // The summary counts the same 0 that the warning explains, and the positions compared next
    // confirm that the file agrees with both.
    EXPECT_NE(plain.out.find("moved 0 of 52 vertices"), std::string::npos) << plain.out;
    EXPECT_EQ(ReadObj(dir / "plain.obj").positions, input);

    RunResult centred =
        RunTool({"apply", in, "-o", dir / "centred.obj", "--set", "s_Left_Twist=90", "--recenter"});
    ASSERT_EQ(centred.exitCode, 0) << centred.err;
    EXPECT_EQ(centred.err, "");
    std::vector<float> shifted = input;
    // What --recenter has to do, done by hand: shift the bar from 0..3 to -1.5..1.5, deform it,
    // and shift the result back by the same amount.
    for (std::size_t i = 0; i < shifted.size(); i += 3) shifted[i] -= 1.5f;
    Slots s;
    s.one[6] = 90;
    std::vector<float> want = ModuleResult(shifted, s);
    for (std::size_t i = 0; i < want.size(); i += 3) want[i] += 1.5f;
    ExpectSameBits(ReadObj(dir / "centred.obj").positions, want);
    const std::size_t moved = Differing(input, want);
    EXPECT_GT(moved, 0u);
    // With just the left twist set, vertices right of the middle stay put. That the number is both
    // above 0 and below 52 shows that the twist acts on one side.
    EXPECT_LT(moved, 52u) << "the right half (u > 0) has no twist set";
    EXPECT_NE(centred.out.find("moved " + std::to_string(moved) + " of 52 vertices"), std::string::npos)
        << centred.out;
}

// ---- the bend toward a chosen direction ----

// Quarter turns of the file's points about one of its axes, by the right hand: with
// (a, b, c) in cyclic order, b goes to c and c to -b. Swaps and negations only.
std::vector<float> QuarterTurned(std::vector<float> p, int axis, int quarters) {
    // For axis 0 these are y and z, for 1 z and x, for 2 x and y: the cyclic order that makes the
    // turn right-handed whichever axis it goes about.
    const int b = (axis + 1) % 3, c = (axis + 2) % 3;
    for (int q = 0; q < quarters; ++q)
        for (std::size_t i = 0; i < p.size(); i += 3) {
            // One coordinate is saved before it is overwritten. Negating a zero gives -0, which
            // compares equal to 0 but has other bits, so whoever compares bits must apply the same
            // turns to both sides.
            const float oldB = p[i + b];
            p[i + b] = -p[i + c];
            p[i + c] = oldB;
        }
    return p;
}

// The quarter turns about the axis that take the direction named ("+y") onto the one the
// module bends toward today: the file's axis the cyclic turn puts onto the module's Z,
// negated (x: -z, y: -x, z: -y).
int QuartersOntoToday(int axis, const std::string& toward) {
    // The direction becomes a unit vector: the letter gives the coordinate and the sign its value.
    std::vector<float> d(3, 0.0f), today(3, 0.0f);
    d[toward[1] - 'x'] = toward[0] == '+' ? 1.0f : -1.0f;
    today[(axis + 2) % 3] = -1.0f;
    // Tries 0 to 3 turns. For axis x and "+y", one turn gives +z, two give -y and three give -z,
    // which is today's direction, so the answer is 3. The comparison uses float equality, under
    // which the -0 left by a negation still equals 0.
    for (int q = 0; q < 4; ++q)
        if (QuarterTurned(d, axis, q) == today) return q;
    // Reached when no turn fits, that is for a direction along the axis itself, which turning
    // about that axis cannot move.
    ADD_FAILURE() << toward;
    return 0;
}

// The OBJ text with its positions and normals turned; every other line as it was.
std::string TurnedObj(const std::string& text, int axis, int quarters) {
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // Normals turn with the positions. Texture coordinates begin with "vt" and pass through
        // like faces and comments.
        const bool position = line.rfind("v ", 0) == 0, normal = line.rfind("vn ", 0) == 0;
        if (!position && !normal) {
            out << line << "\n";
            continue;
        }
        std::istringstream values(line.substr(position ? 2 : 3));
        std::vector<float> p(3);
        values >> p[0] >> p[1] >> p[2];
        std::string tail;
        // What follows the three numbers, such as a vertex colour, is carried over as text, with
        // the blank before it.
        std::getline(values, tail);
        p = QuarterTurned(p, axis, quarters);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s %.9g %.9g %.9g", position ? "v" : "vn", p[0], p[1], p[2]);
        out << buf << tail << "\n";
    }
    return out.str();
}

// The lines of the tool's summary that count vertices and normals.
std::string Counts(const std::string& out) {
    // Keeps just the lines with the counts. The rest of the summary names the output files, which
    // differ between the two runs compared.
    std::istringstream in(out);
    std::string line, counts;
    while (std::getline(in, line))
        if (line.rfind("moved ", 0) == 0 || line.rfind("normals: ", 0) == 0) counts += line + "\n";
    return counts;
}

// Each direction along each axis against the default run on the file turned (by the
// test's own turn, which takes the direction onto today's), turned back: the same
// positions bit for bit, the same counts and warnings, and transported normals within
// the measurement's rounding.
TEST(DeformhostApply, BendTowardIsTheDefaultRunOnTheFileTurnedAboutTheAxis) {
    TempDir dir;
    struct Case {
        std::string name, input;
        std::vector<std::string> options;
        bool recenter;
    };
    const std::string bar = BarRightOfTheOrigin(dir);
    const std::vector<Case> cases = {
        {"small.obj, every operator, normals", kSmallObj, kShowcaseArgs, false},
        {"a bar right of the origin", bar, {"--set", "s_Left_Twist=90", "--set", "s_Bend_Strength=2"}, false},
        {"a bar right of the origin, recentred",
         bar,
         {"--set", "s_Left_Twist=90", "--set", "s_Bend_Strength=2"},
         true},
    };
    const char* const axes[3] = {"x", "y", "z"};
    // Row by row the four directions across each axis. The two along the axis itself are refused
    // by the tool and so are missing here.
    const char* const directions[3][4] = {
        {"+y", "-y", "+z", "-z"}, {"+z", "-z", "+x", "-x"}, {"+x", "-x", "+y", "-y"}};
    for (const Case& c : cases)
        for (int axis = 0; axis < 3; ++axis)
            for (const char* toward : directions[axis]) {
                SCOPED_TRACE(c.name + " along " + axes[axis] + " toward " + toward);
                const int q = QuartersOntoToday(axis, toward);
                // Used by both runs, so that they differ in nothing but --bend-toward on one side
                // and the turned file on the other.
                std::vector<std::string> common = {"--axis", axes[axis]};
                common.insert(common.end(), c.options.begin(), c.options.end());
                if (c.recenter) common.push_back("--recenter");
                std::vector<std::string> directArgs = ApplyArgs(c.input, dir / "direct.obj", common);
                directArgs.insert(directArgs.end(), {"--bend-toward", toward});
                RunResult direct = RunTool(directArgs);
                ASSERT_EQ(direct.exitCode, 0) << direct.err;
                // The input's text is turned, not its parsed numbers, so that the second run gets
                // the same faces, texture coordinates and colours.
                std::ofstream(dir / "turned.obj") << TurnedObj(Slurp(c.input), axis, q);
                RunResult route = RunTool(ApplyArgs(dir / "turned.obj", dir / "route.obj", common));
                ASSERT_EQ(route.exitCode, 0) << route.err;
                // The warnings must match too: turning about the axis leaves the coordinates along
                // it alone, so the same sides can move.
                EXPECT_EQ(direct.err, route.err);
                EXPECT_EQ(Counts(direct.out), Counts(route.out));
                ObjRead got = ReadObj(dir / "direct.obj"), input = ReadObj(c.input),
                        want = ReadObj(dir / "route.obj");
                // Turns the result back. With q = 3 one more quarter completes the circle, and
                // with q = 0 the remainder turns 4 into no turn at all.
                ExpectSameBits(got.positions, QuarterTurned(want.positions, axis, (4 - q) % 4));
                EXPECT_GT(Differing(got.positions, input.positions), 0u);
                // Corner by corner: entries the deformation splits apart or leaves together
                // may be written as other lines.
                const std::vector<float> normals = QuarterTurned(want.normals, axis, (4 - q) % 4);
                ASSERT_EQ(got.indices.size(), want.indices.size());
                // The indices come in v/vt/vn triples, so every third one, starting at 2, is a
                // corner's normal.
                for (std::size_t k = 2; k < got.indices.size(); k += 3) {
                    // The bar has no normals, and its corners carry -1 in both files. A normal on
                    // one side only is caught by the next check.
                    if (got.indices[k] < 0 && want.indices[k] < 0) continue;
                    ASSERT_TRUE(got.indices[k] >= 0 && want.indices[k] >= 0) << "corner " << k / 3;
                    for (int j = 0; j < 3; ++j)
                        EXPECT_NEAR(got.normals[3 * got.indices[k] + j], normals[3 * want.indices[k] + j],
                                    1e-6)
                            << "corner " << k / 3;
                }
                // For a file with normals they must have changed; otherwise the comparison above
                // could hold for two runs that both left them alone.
                EXPECT_TRUE(input.normals.empty() || got.normals != input.normals);
            }
}

// Today's direction named is no option at all: the same bytes, pictures included.
TEST(DeformhostApply, BendTowardTodaysDirectionChangesNoByte) {
    TempDir dir;
    const char* const today[3][2] = {{"x", "-z"}, {"y", "-x"}, {"z", "-y"}};
    for (const auto& t : today) {
        SCOPED_TRACE(t[0]);
        std::vector<std::string> options = kShowcaseArgs;
        // --preview comes last on purpose: each run appends its own picture's path right behind
        // it, as the option's value. An option put after it here would take that place.
        options.insert(options.end(), {"--axis", t[0], "--preview"});
        std::vector<std::string> plain = ApplyArgs(kSmallObj, dir / "plain.obj", options),
                                 named = ApplyArgs(kSmallObj, dir / "named.obj", options);
        plain.push_back(dir / "plain.png");
        named.insert(named.end(), {dir / "named.png", "--bend-toward", t[1]});
        ASSERT_EQ(RunTool(plain).exitCode, 0);
        RunResult r = RunTool(named);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Slurp(dir / "named.obj"), Slurp(dir / "plain.obj"));
        EXPECT_EQ(Slurp(dir / "named.png"), Slurp(dir / "plain.png"));
    }
    // The sheet takes it too; another direction draws other shapes.
    ASSERT_EQ(RunTool({"sheet", "-o", dir / "plain.png", "--set", "s_Bend_Strength=5"}).exitCode, 0);
    ASSERT_EQ(RunTool({"sheet", "-o", dir / "named.png", "--set", "s_Bend_Strength=5", "--bend-toward", "-z"})
                  .exitCode,
              0);
    // Naming the default direction for the sheet must give the same picture as well, down to its
    // bytes.
    EXPECT_EQ(Slurp(dir / "named.png"), Slurp(dir / "plain.png"));
    // The counterpart of the equality above, showing that sheet does not simply ignore the option.
    RunResult other =
        RunTool({"sheet", "-o", dir / "other.png", "--set", "s_Bend_Strength=5", "--bend-toward", "+y"});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    EXPECT_NE(Slurp(dir / "other.png"), Slurp(dir / "plain.png"));
}

// ---- settings files ----

// A run's saved settings given back as the only settings: the same bytes, pictures and
// messages included, and the same file saved again.
TEST(DeformhostSettings, SavedSettingsRunAgainGiveTheSameBytes) {
    TempDir dir;
    const std::string bar = BarRightOfTheOrigin(dir);
    struct Case {
        std::string name;
        std::vector<std::string> run;  // the command and input; outputs are added
        std::vector<std::string> settings;
    };
    // Values that are easy to lose when saved: 0.1 and 1e-7 have no exact binary form, one offset
    // is -0, and the axis is in upper case. The normals' pair must stay last, because the sheet's
    // case leaves it out by dropping the final two words.
    std::vector<std::string> turned = {"--set",      "s_Bend_Strength=0.1",
                                       "--set",      "s_Left_Twist=1e-7",
                                       "--set",      "s_Bend_Mode=2",
                                       "--set",      "s_Center_Offset=0.1,-0,0.3",
                                       "--axis",     "Y",
                                       "--recenter", "--bend-toward",
                                       "+z",         "--normals",
                                       "recompute"};
    const std::vector<Case> cases = {
        {"every operator", {"apply", kSmallObj}, kShowcaseArgs},
        {"axis, recentred, turned, normals recomputed", {"apply", kSmallObj}, turned},
        {"a truncated effect order, off-centre",
         {"apply", bar},
         {"--set", "s_Effect_Order=2.5", "--set", "s_Bend_Strength=2", "--set", "s_Left_Twist=90",
          "--recenter"}},
        {"the sheet", {"sheet"}, std::vector<std::string>(turned.begin(), turned.end() - 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sheet = c.run[0] == "sheet";
        // sheet writes one picture through -o, whereas apply writes a mesh and a picture. The tag
        // keeps the outputs of the three runs apart.
        auto outputs = [&](const std::string& tag) {
            std::vector<std::string> o = {"-o", dir / (tag + (sheet ? ".png" : ".obj"))};
            if (!sheet) o.insert(o.end(), {"--preview", dir / (tag + ".png")});
            return o;
        };
        // Three runs of one command: first with the settings as options, which it also saves,
        // again with the saved file as its only settings, and plain without any. The first two
        // must agree and the third must differ.
        std::vector<std::string> first = c.run, again = c.run, plain = c.run;
        for (const std::string& a : outputs("first")) first.push_back(a);
        first.insert(first.end(), c.settings.begin(), c.settings.end());
        first.insert(first.end(), {"--save-settings", dir / "look.json"});
        for (const std::string& a : outputs("again")) again.push_back(a);
        again.insert(again.end(), {"--settings", dir / "look.json", "--save-settings", dir / "again.json"});
        for (const std::string& a : outputs("plain")) plain.push_back(a);
        // The order counts: the second run reads the look.json that the first one writes.
        RunResult r1 = RunTool(first), r2 = RunTool(again), r0 = RunTool(plain);
        ASSERT_EQ(r1.exitCode, 0) << r1.err;
        ASSERT_EQ(r2.exitCode, 0) << r2.err;
        ASSERT_EQ(r0.exitCode, 0) << r0.err;
        // Equal stderr covers the warnings too, such as the one for the effect order of 2.5, which
        // therefore has to be saved as 2.5 and not as 2.
        EXPECT_EQ(r2.err, r1.err);
        EXPECT_NE(r1.out.find("wrote " + dir / "look.json" + " (settings)"), std::string::npos) << r1.out;
        for (const char* ext : {".obj", ".png"}) {
            if (sheet && std::string(ext) == ".obj") continue;
            EXPECT_EQ(Slurp(dir / ("again" + std::string(ext))), Slurp(dir / ("first" + std::string(ext))))
                << ext;
            EXPECT_NE(Slurp(dir / ("plain" + std::string(ext))), Slurp(dir / ("first" + std::string(ext))))
                << ext << ": the settings must change the run";
        }
        // Saving what was loaded gives the same file, so the form does not drift when settings are
        // passed on from run to run.
        EXPECT_EQ(Slurp(dir / "again.json"), Slurp(dir / "look.json"));
    }
}

// With only --save-settings, apply checks and reads its input and writes the settings alone.
TEST(DeformhostSettings, ApplyMayWriteTheSettingsAlone) {
    // The run with the settings alone writes to the second folder, whose listing can then be
    // exactly the one file.
    TempDir dir, only;
    std::vector<std::string> args = ApplyArgs(kSmallObj, dir / "out.obj");
    args.insert(args.end(), {"--save-settings", dir / "look.json"});
    ASSERT_EQ(RunTool(args).exitCode, 0);
    std::vector<std::string> alone = {"apply", kSmallObj, "--save-settings", only / "look.json"};
    alone.insert(alone.end(), kShowcaseArgs.begin(), kShowcaseArgs.end());
    RunResult r = RunTool(alone);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(only.Entries(), std::vector<std::string>{"look.json"});
    // The saved text depends on the settings and not on the outputs asked for beside it.
    EXPECT_EQ(Slurp(only / "look.json"), Slurp(dir / "look.json"));
    // No vertex count in the summary, since no mesh or picture was wanted and nothing reports a
    // deformation.
    EXPECT_EQ(r.out.find("moved"), std::string::npos) << r.out;
    // Nothing written when the run fails after the settings would be.
    RunResult bad = RunTool({"apply", kFixtures + "/malformed.obj", "--save-settings", only / "bad.json"});
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    // The malformed input is found out before the settings are written, so bad.json must not
    // appear beside the earlier file.
    EXPECT_EQ(only.Entries(), std::vector<std::string>{"look.json"});
}

// In command-line order, what comes later wins: each run equals one given its winners
// plainly, and differs from the file alone where the command line overrides it.
TEST(DeformhostSettings, WhatComesLaterOnTheCommandLineWins) {
    TempDir dir;
    const std::string look = dir / "look.json", flat = dir / "flat.json", bar = BarRightOfTheOrigin(dir);
    // One key is in upper case, which has to work as it does for --set, and every kind of setting
    // appears, so that each of them can be overridden or not.
    std::ofstream(look) << R"({"s_Bend_Strength": 3, "S_LEFT_TWIST": 50, "axis": "y", "recenter": true,
                              "bend-toward": "+z", "normals": "keep"})";
    // Names only two keys. Whatever it leaves out must keep the value from an earlier file, and
    // its false must be able to undo a true.
    std::ofstream(flat) << R"({"s_Bend_Strength": 1, "recenter": false})";
    // The same settings as look.json written as options, which makes it the expected result
    // wherever the file has the last word.
    const std::vector<std::string> fromLook = {
        "--set",      "s_Bend_Strength=3", "--set", "s_Left_Twist=50", "--axis", "y",
        "--recenter", "--bend-toward",     "+z",    "--normals",       "keep"};
    struct Case {
        std::string name;
        std::vector<std::string> given, plainly;
        // Guards against rows that prove nothing: where an override is expected, the result must
        // differ from a run with the file alone, and where the file wins, it must not.
        bool overrides;          // the command line changes the run of its first file alone
        std::string input = "";  // the bar right of the origin unless named
    };
    // base is taken by value, so fromLook itself stays as it is for the other rows.
    auto with = [&](std::vector<std::string> base, const std::vector<std::string>& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // Position decides, not kind: a --set before the file loses to it and one after it wins. The
    // --normals row runs on small.obj because the bar has no normals and would come out the same
    // either way.
    const std::vector<Case> cases = {
        {"the file alone", {"--settings", look}, fromLook, false},
        {"--set before the file yields", {"--set", "s_Bend_Strength=5", "--settings", look}, fromLook, false},
        {"--set after the file wins",
         {"--settings", look, "--set", "s_bend_strength=5"},
         with(fromLook, {"--set", "s_Bend_Strength=5"}),
         true},
        {"--axis and --bend-toward before yield",
         {"--axis", "x", "--bend-toward", "-z", "--settings", look},
         fromLook,
         false},
        {"--axis and --bend-toward after win",
         {"--settings", look, "--axis", "z", "--bend-toward", "+x"},
         {"--set", "s_Bend_Strength=3", "--set", "s_Left_Twist=50", "--axis", "z", "--recenter",
          "--bend-toward", "+x", "--normals", "keep"},
         true},
        {"--normals after wins",
         {"--settings", look, "--normals", "recompute"},
         {"--set", "s_Bend_Strength=3", "--set", "s_Left_Twist=50", "--axis", "y", "--recenter",
          "--bend-toward", "+z", "--normals", "recompute"},
         true,
         kSmallObj},
        {"a later file wins, its recenter false too",
         {"--settings", look, "--settings", flat},
         {"--set", "s_Bend_Strength=1", "--set", "s_Left_Twist=50", "--axis", "y", "--bend-toward", "+z",
          "--normals", "keep"},
         true},
        {"--recenter after the file that says false",
         {"--settings", flat, "--recenter"},
         {"--set", "s_Bend_Strength=1", "--recenter"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input.empty() ? bar : c.input;
        RunResult given = RunTool(ApplyArgs(in, dir / "given.obj", c.given)),
                  plainly = RunTool(ApplyArgs(in, dir / "plainly.obj", c.plainly));
        ASSERT_EQ(given.exitCode, 0) << given.err;
        ASSERT_EQ(plainly.exitCode, 0) << plainly.err;
        EXPECT_EQ(Slurp(dir / "given.obj"), Slurp(dir / "plainly.obj"));
        // The first file given, alone.
        const std::string first = *(std::find(c.given.begin(), c.given.end(), "--settings") + 1);
        // The first file by itself is the yardstick for overrides. It may set less than the whole
        // command does, as in the row where --recenter follows a file that says false.
        RunResult alone = RunTool(ApplyArgs(in, dir / "alone.obj", {"--settings", first}));
        ASSERT_EQ(alone.exitCode, 0) << alone.err;
        // Compares the outcome of the comparison with the flag, so a row fails both when an
        // override has no effect and when one appears that should not.
        EXPECT_EQ(Slurp(dir / "given.obj") != Slurp(dir / "alone.obj"), c.overrides);
    }
}

TEST(DeformhostApply, QuietPrintsNothingButTheFilesAreWritten) {
    TempDir dir;
    // The delay of 0 would let progress appear at once, so that an empty stderr is owed to --quiet
    // and the missing terminal and not to a fast run.
    RunResult r = RunTool({"apply", kSmallObj, "-o", dir / "out.obj", "--preview", dir / "p.png", "--quiet",
                           "--set", "s_Bend_Strength=2"},
                          "DEFORMHOST_PROGRESS_DELAY=0");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.Entries().size(), 2u);
}

// ---- progress ----

TEST(DeformhostProgress, NothingWhenStderrIsNotATerminal) {
    TempDir dir;
    // RunTool collects stderr, so it is no terminal, and progress lines must stay out of it even
    // with a delay of 0.
    RunResult r =
        RunTool({"sheet", "-o", dir / "s.png", "--set", "s_Bend_Strength=2"}, "DEFORMHOST_PROGRESS_DELAY=0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(DeformhostProgress, VerbosePrintsEachPhaseTime) {
    TempDir dir;
    // The picture is asked for so that the phase "drawing" occurs. The regular expression must
    // match the whole of stderr, which fixes the phases and their order.
    RunResult r = RunTool({"apply", kSmallObj, "-o", dir / "out.obj", "--preview", dir / "p.png", "-v"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The normals are measured at the positions as read, before these are deformed.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("deformhost: reading [0-9.]+ s\n"
                                                   "deformhost: normals [0-9.]+ s\n"
                                                   "deformhost: deforming [0-9.]+ s\n"
                                                   "deformhost: drawing [0-9.]+ s\n"
                                                   "deformhost: writing [0-9.]+ s\n"
                                                   "deformhost: total [0-9.]+ s\n")))
        << r.err;
}

// Each mesh of a file goes through the deforming and the normals in turn; the phases are
// still named once each, in the order they began, their times summed.
TEST(DeformhostProgress, VerboseNamesEachPhaseOnceOnAFileOfManyMeshes) {
    TempDir dir;
    std::vector<float> floats;
    // Each mesh adds nine floats of positions and nine of normals, 72 bytes, which makes the 216
    // bytes the document declares. The triangle of mesh m lies between x = m and m + 1.
    for (int mesh = 0; mesh < 3; ++mesh) {
        const float m = static_cast<float>(mesh);
        floats.insert(floats.end(), {m, 0, 0, m + 1, 0, 0, m, 1, 0});  // positions
        floats.insert(floats.end(), {0, 0, 1, 0, 0, 1, 0, 0, 1});      // normals
    }
    std::ofstream(dir / "three.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(floats.data()), floats.size() * sizeof(float));
    std::ostringstream gltf;
    gltf << R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 216, "uri": "three.bin"}],
 "bufferViews": [{"buffer": 0, "byteLength": 216}], "accessors": [)";
    // Even accessors are positions and odd ones normals, 36 bytes each, one behind the other.
    // Accessor 3, for instance, holds the normals of mesh 1 at byte 108. Only the positions get
    // bounds.
    for (int a = 0; a < 6; ++a) {
        const int mesh = a / 2;
        gltf << (a ? ", " : "") << R"({"bufferView": 0, "byteOffset": )" << 36 * a
             << R"(, "componentType": 5126, "count": 3, "type": "VEC3")";
        if (a % 2 == 0) gltf << R"(, "min": [)" << mesh << ", 0, 0], \"max\": [" << mesh + 1 << ", 1, 0]";
        gltf << "}";
    }
    gltf << R"(], "meshes": [)";
    for (int mesh = 0; mesh < 3; ++mesh)
        gltf << (mesh ? ", " : "") << R"({"primitives": [{"attributes": {"POSITION": )" << 2 * mesh
             << R"(, "NORMAL": )" << 2 * mesh + 1 << "}}]}";
    gltf << "]}";
    std::ofstream(dir / "three.gltf") << gltf.str();
    struct Case {
        const char* normals;
        std::vector<std::string> phases;
    };
    // Transported normals are handled while deforming and have no phase of their own; recomputed
    // ones do. With three meshes, a phase printed anew for each of them would break the match.
    for (const Case& c : {Case{"transport", {"reading", "deforming", "writing"}},
                          Case{"recompute", {"reading", "deforming", "normals", "writing"}}}) {
        SCOPED_TRACE(c.normals);
        RunResult r = RunTool({"apply", dir / "three.gltf", "-o", dir / "out.gltf", "--normals", c.normals,
                               "-v", "--set", "s_Bend_Strength=2"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string lines;
        for (const std::string& phase : c.phases) lines += "deformhost: " + phase + " [0-9.]+ s\n";
        EXPECT_TRUE(std::regex_match(r.err, std::regex(lines + "deformhost: total [0-9.]+ s\n"))) << r.err;
    }
}

// script(1) gives the tool a terminal; what the terminal received comes out on stdout.
TEST(DeformhostProgress, OneUpdatingLineOnATerminalAndNoneWithQuiet) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    TempDir dir;
    auto onTerminal = [&](const std::vector<std::string>& args) {
        // The tool's stdout is thrown away inside the terminal, so what script records is only
        // what it sent to stderr.
        std::string inner = kSanitizerQuiet + " DEFORMHOST_PROGRESS_DELAY=0 " +
                            Command(DEFORMHOST_TEST_TOOL, args) + " >/dev/null";
        // With -e script passes on the command's exit status, so the check below sees a failure of
        // the tool itself. Its own record goes to /dev/null, as its stdout already carries what
        // the terminal got.
        std::string cmd = "script -qec " + Quote(inner) + " /dev/null >" + Quote(dir / "tty") + " </dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return Slurp(dir / "tty");
    };
    std::string shown = onTerminal({"sheet", "-o", dir / "s.png", "--set", "s_Bend_Strength=2"});
    for (const char* phase : {"\rdeformhost: reading", "\rdeformhost: deforming", "\rdeformhost: drawing"})
        EXPECT_NE(shown.find(phase), std::string::npos) << phase << " in " << shown;
    // A phase starts with a carriage return and overwrites the one before it. A single newline
    // would mean that lines pile up on the screen.
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "one line redrawn in place: " << shown;
    EXPECT_EQ(onTerminal({"sheet", "-o", dir / "s.png", "--set", "s_Bend_Strength=2", "-q"}), "");
    // Over many files: the files done, of all, and the one started last.
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    for (const char* name : {"a.obj", "b.obj", "c.obj"})
        std::ofstream(dir / "in" + "/" + name, std::ios::binary) << Slurp(kFixtures + "/small.obj");
    // With one thread the files run in order, so the line can be foretold: when b.obj is the one
    // started last, one of the three is done, and at the end all three are, with c.obj the last
    // started.
    shown = onTerminal({"apply", dir / "in", "--recursive", "--out-dir", dir / "out", "--threads", "1"});
    for (const std::string& line : {"\rdeformhost: deforming 1/3 files, " + dir / "in/b.obj",
                                    "\rdeformhost: deforming 3/3 files, " + dir / "in/c.obj"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in " << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "one line redrawn in place: " << shown;
}

// ---- previews ----

struct Png {
    // Rows from the top down, three bytes to a pixel and no padding between rows.
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* At(int x, int y) const {
        // Widened before the multiplication, so that the offset is computed in 64 bits and does
        // not overflow an int. x and y must lie within the picture.
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

Png ReadPng(const std::string& path) {
    Png p;
    png_image image;
    // libpng wants the structure cleared and its version set before the first call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        // An empty picture of 0 by 0 goes back. The searches over its pixels then find nothing,
        // and the test fails there too instead of reading out of range.
        return p;
    }
    // Set after the header is read and before the size is computed: it tells libpng to convert
    // whatever the file holds to three bytes a pixel, and PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGB;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) << image.message;
    return p;
}

struct PixelBox {
    // Starts inside out, so that the first pixel found sets all four sides. An x1 that is still -1
    // means that none was found, which the tests check before they use a width.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

// The pixels of the region that pass `is`, boxed.
template <typename F>
PixelBox BoxWhere(const Png& p, int x0, int y0, int x1, int y1, F is) {
    // The region runs up to but not including x1 and y1. The box returned includes its last pixel,
    // hence the + 1 in width and height.
    PixelBox b;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (is(p.At(x, y)))
                b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x), b.y0 = std::min(b.y0, y),
                b.y1 = std::max(b.y1, y);
    return b;
}

// The "after" panel's orange and the sheet's second column's blue, against the grey
// backdrop and the dark labels. (The axis indicator's red-orange, blended into the
// backdrop at its edges, passes for orange: the searches leave its corner out.)
bool Orange(const unsigned char* c) { return c[0] > c[2] + 60 && c[1] > c[2] + 20; }
// Compares the channels with each other and not with fixed values, so the shading of a surface
// matters little, while grey, whose channels are equal, never passes.
bool Blue(const unsigned char* c) { return c[2] > c[0] + 45; }

TEST(DeformhostPreview, SizeIsThePicturesSize) {
    TempDir dir;
    // The requested sizes differ from the default and from each other, and width and height differ
    // as well, so swapped numbers would be noticed.
    ASSERT_EQ(RunTool({"apply", kSmallObj, "--preview", dir / "p.png", "--size", "500x260"}).exitCode, 0);
    ASSERT_EQ(RunTool({"sheet", kSmallObj, "-o", dir / "s.png", "--size", "700x500"}).exitCode, 0);
    Png p = ReadPng(dir / "p.png"), s = ReadPng(dir / "s.png");
    EXPECT_EQ(p.width, 500);
    EXPECT_EQ(p.height, 260);
    EXPECT_EQ(s.width, 700);
    EXPECT_EQ(s.height, 500);
}

// A column standing along the file's up axis must stand upright in the picture: taller
// than wide on the screen. Without --up, a glTF stands on its own +Y and the other
// formats on z.
TEST(DeformhostPreview, UpAxisKeepsAColumnUpright) {
    TempDir dir;
    // The eight corners of a box, each of the three bits of c choosing one side: bit 0 for x, bit
    // 1 for y, bit 2 for z. Scaling the up coordinate by ten makes it 4 long and 0.4 across.
    auto corners = [](int up) {
        std::vector<std::array<float, 3>> v;
        for (int c = 0; c < 8; ++c) {
            std::array<float, 3> p = {(c & 1) ? 0.2f : -0.2f, (c & 2) ? 0.2f : -0.2f, (c & 4) ? 0.2f : -0.2f};
            p[up] *= 10;
            v.push_back(p);
        }
        return v;
    };
    // The six sides by corner numbers counted from 1, as OBJ wants them. The glTF version
    // subtracts 1.
    const char* const quads[6] = {"1 2 4 3", "5 7 8 6", "1 5 6 2", "3 4 8 7", "1 3 7 5", "2 6 8 4"};
    auto column = [&](const std::string& name, int up) {
        std::ostringstream obj;
        for (const auto& p : corners(up)) obj << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
        for (const char* f : quads) obj << "f " << f << "\n";
        std::ofstream(dir / name) << obj.str();
        return dir / name;
    };
    // The same column as a glTF of unindexed triangles, each quad cut in two.
    auto gltfColumn = [&](const std::string& name, int up) {
        const std::vector<std::array<float, 3>> v = corners(up);
        std::vector<float> floats;
        for (const char* f : quads) {
            std::istringstream in(f);
            int q[4];
            in >> q[0] >> q[1] >> q[2] >> q[3];
            // Cuts a quad along its first diagonal into two triangles. Six quads of six corners
            // give 36 vertices without an index list.
            for (int k : {q[0], q[1], q[2], q[0], q[2], q[3]})
                floats.insert(floats.end(), v[k - 1].begin(), v[k - 1].end());
        }
        const std::size_t bytes = floats.size() * sizeof(float);
        std::ofstream(dir / (name + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(floats.data()), bytes);
        std::ostringstream box;
        // Corner 0 has all three coordinates negative and corner 7 all positive, so they are the
        // accessor's min and max whichever axis was stretched.
        box << "\"min\": [" << v[0][0] << ", " << v[0][1] << ", " << v[0][2] << "], \"max\": [" << v[7][0]
            << ", " << v[7][1] << ", " << v[7][2] << "]";
        std::ofstream(dir / name) << R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": )" << bytes
                                  << R"(, "uri": ")" << name
                                  << R"(.bin"}], "bufferViews": [{"buffer": 0, "byteLength": )" << bytes
                                  << R"(}], "accessors": [{"bufferView": 0, "componentType": 5126, "count": )"
                                  << floats.size() / 3 << R"(, "type": "VEC3", )" << box.str()
                                  << R"(}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}]})";
        return dir / name;
    };
    struct Case {
        bool gltf;
        int upAxis;
        const char* up;  // "": no --up
        bool upright;
    };
    // Pairs of a column and a view. The upright ones are those where the stretched axis is the one
    // viewed as up, and the rows with an empty text show the default: z for OBJ and y for glTF.
    for (const Case& c : {Case{false, 2, "z", true}, Case{false, 1, "y", true}, Case{false, 1, "z", false},
                          Case{false, 2, "y", false}, Case{false, 2, "", true}, Case{false, 1, "", false},
                          Case{true, 1, "", true}, Case{true, 2, "", false}, Case{true, 2, "z", true},
                          Case{true, 1, "z", false}, Case{true, 1, "y", true}}) {
        SCOPED_TRACE(std::string(c.gltf ? "glTF" : "OBJ") + " column along " + "xyz"[c.upAxis] + ", --up " +
                     c.up);
        // The name is made of the up option and the axis, so the files of different cases do not
        // share a name unless the extension tells them apart.
        const std::string name = std::string("col") + c.up + std::to_string(c.upAxis);
        std::string in = c.gltf ? gltfColumn(name + ".gltf", c.upAxis) : column(name + ".obj", c.upAxis);
        std::vector<std::string> args = {"apply", in, "--preview", dir / "p.png"};
        if (*c.up != '\0') args.insert(args.end(), {"--up", c.up});
        RunResult r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        Png p = ReadPng(dir / "p.png");
        // Only the right half, which shows the mesh after the run, is searched, and its first
        // eighth is left out along with the axis indicator.
        PixelBox b = BoxWhere(p, p.width / 2 + p.width / 8, 0, p.width, p.height, Orange);
        ASSERT_GT(b.x1, 0) << "no orange pixels";
        // Upright means more than twice as high as wide. The column is ten times as long as it is
        // thick, so the margin leaves room for the slanted view, and a lying column falls clearly
        // on the other side.
        EXPECT_EQ(b.height() > 2 * b.width(), c.upright) << b.width() << " x " << b.height();
    }
    // The default is the format's axis itself: the same picture as naming it, the sheet's too.
    const std::string gltf = gltfColumn("g.gltf", 1), obj = column("o.obj", 2);
    for (const std::vector<std::string>& command : {std::vector<std::string>{"apply", gltf, "--preview"},
                                                    {"sheet", gltf, "-o"},
                                                    {"apply", obj, "--preview"}}) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        // Both runs start from the same command, whose last word expects the picture's path, so
        // the path has to be appended before any further option.
        std::vector<std::string> plain = command, named = command;
        plain.push_back(dir / "plain.png");
        named.insert(named.end(), {dir / "named.png", "--up", command[1] == gltf ? "y" : "z"});
        ASSERT_EQ(RunTool(plain).exitCode, 0);
        ASSERT_EQ(RunTool(named).exitCode, 0);
        EXPECT_EQ(Slurp(dir / "plain.png"), Slurp(dir / "named.png"));
    }
}

// One face of 300 000 corners going round three vertices: a hundred thousand layers of
// one triangle. The picture is drawn with as many as the cap allows, and says so.
TEST(DeformhostPreview, AFacePiledUpThousandsOfTimesIsDrawnToTheCapAndSaysSo) {
    TempDir dir;
    std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 1\nf";
    // The corners repeat 1 2 3. A face of n corners gives n - 2 triangles, so 300 000 corners make
    // the 299 998 that the warning has to name.
    for (int i = 0; i < 300000; ++i) obj += " " + std::to_string(i % 3 + 1);
    std::ofstream(dir / "piled.obj") << obj << "\n";
    RunResult r = RunTool({"apply", dir / "piled.obj", "--preview", dir / "p.png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Leaving triangles out is no failure: the exit code is 0, and the warning tells which cell of
    // the picture is incomplete.
    EXPECT_NE(r.err.find("warning: the picture's cell 'after' leaves out "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of 299 998 triangles: drawn, they would cover it more than 256 times over"),
              std::string::npos)
        << r.err;
    // The picture still has to show something. A cap that dropped the whole pile would satisfy the
    // warning but not this.
    Png p = ReadPng(dir / "p.png");
    EXPECT_GT(BoxWhere(p, p.width / 2 + p.width / 8, 0, p.width, p.height, Orange).x1, 0)
        << "no orange pixels";
}

TEST(DeformhostPreview, SheetCellsAreFramedTightly) {
    TempDir dir;
    RunResult r = RunTool({"sheet", "-o", dir / "s.png", "--set", "s_Bend_Strength=12", "--set",
                           "s_Left_Twist=-220", "--set", "s_Right_Twist=220"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Png p = ReadPng(dir / "s.png");
    // The first row's second cell: Taper-Twist-Bend in blue.
    const int cellWidth = p.width / 4;
    // The sheet is searched as four columns and three rows, and the region is the second cell of
    // the top row.
    PixelBox b = BoxWhere(p, cellWidth, 0, 2 * cellWidth, p.height / 3, Blue);
    ASSERT_GT(b.x1, 0) << "no blue pixels";
    // The bar must span more than 85 hundredths of its cell. Framing by something larger than the
    // deformed shape itself would leave it smaller.
    EXPECT_GT(b.width(), cellWidth * 85 / 100)
        << "the bar spans " << b.width() << " of " << cellWidth << " pixels";
}

TEST(DeformhostInfo, AFifoOrAModuleCutShortIsRefusedNotOpened) {
    TempDir made;
    for (const auto& [module, message] : std::vector<std::pair<std::string, std::string>>{
             {"{fifo}", "fifo': not a regular file"}, {"{cut module}", "': the file is cut short"}}) {
        SCOPED_TRACE(module);
        // Uses continue instead of a skip, so that the module cut short is still tested where
        // FIFOs are not.
        if (module == "{fifo}" && !ToolIsThisBuilds()) continue;  // FIFOs are this system's
        RunResult r = RunTool({"info", Made(module, made)});
        EXPECT_EQ(r.exitCode, 1);
        // Only the folder is compared, as the name of the file in it depends on which of the two
        // was made.
        EXPECT_NE(r.err.find("error: cannot load module '" + made.path()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

// ---- names and the files the input reads ----

// A name of 255 bytes is legal; the temporary file beside it must not need more.
TEST(DeformhostApply, LongLegalNamesAreWrittenUnderThemselves) {
    // 255 bytes is the longest file name usual file systems allow, so a temporary name made by
    // adding to it would be too long. At 245 there is room for a short addition but not for a long
    // one.
    for (std::size_t length : {245, 255}) {
        SCOPED_TRACE(length);
        TempDir dir;
        // Four characters go to the extension, so the complete name has exactly the length under
        // test.
        const std::string mesh = std::string(length - 4, 'm') + ".obj",
                          picture = std::string(length - 4, 'p') + ".png";
        RunResult r = RunTool({"apply", kSmallObj, "-o", dir / mesh, "--preview", dir / picture});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> entries = dir.Entries();
        std::sort(entries.begin(), entries.end());
        // Exactly the two full names: neither a shortened one nor a temporary file may remain.
        EXPECT_EQ(entries, (std::vector<std::string>{mesh, picture}));
    }
}

// In a sticky folder (/tmp) a rename cannot replace another user's file: run as another
// user, the tool refuses the preview before it writes the mesh.
TEST(DeformhostApply, APreviewThatCannotReplaceAnotherUsersFileWritesNothing) {
    // Needs root to own the file and to become someone else, and setpriv to do so. Without either
    // the situation cannot be set up.
    if (!ToolIsThisBuilds() || geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
    TempDir dir;
    // Open to all for writing, with the sticky bit: the other user may create files here but not
    // replace or remove those of root.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::ofstream(dir / "p.png") << "root's picture";
    // The tool runs under an unprivileged user and group without further groups. The mesh by
    // itself could be written, so its absence below shows that the preview was checked first.
    RunResult r = RunTool({"apply", kSmallObj, "-o", dir / "out.obj", "--preview", dir / "p.png"},
                          "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("error: cannot write '" + dir / "p.png" + "': Operation not permitted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"p.png"});
    EXPECT_EQ(Slurp(dir / "p.png"), "root's picture");
}

// A one-triangle glTF beside its buffer "tri.bin" and a texture of the given name.
std::string TriangleGltf(const TempDir& dir, const std::string& texture) {
    // The 36 bytes are the one triangle of the document below, whose min and max repeat its box.
    // The texture is no picture at all: its text is there to be compared afterwards, and its name
    // is what the tests vary.
    const float p[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::ofstream(dir / "tri.bin", std::ios::binary).write(reinterpret_cast<const char*>(p), sizeof p);
    std::ofstream(dir / texture) << "the texture's own bytes";
    std::ofstream(dir / "tri.gltf")
        << R"({"asset": {"version": "2.0"}, "buffers": [{"byteLength": 36, "uri": "tri.bin"}],
 "bufferViews": [{"buffer": 0, "byteLength": 36}],
 "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                "min": [0, 0, 0], "max": [1, 1, 0]}],
 "images": [{"uri": ")"
        << texture << R"("}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}]})";
    return dir / "tri.gltf";
}

TEST(DeformhostApply, OutputsSpareEveryFileTheInputReads) {
    {
        SCOPED_TRACE("the preview named as the glTF's texture");
        TempDir dir;
        const std::string in = TriangleGltf(dir, "m.png");
        // The picture's path is the texture that the glTF refers to. The input file itself is a
        // different one, so comparing the output with just the input would miss it.
        RunResult r = RunTool({"apply", in, "-o", dir / "out.gltf", "--preview", dir / "m.png"});
        EXPECT_EQ(r.exitCode, 1);
        // The texture named as the tool opens it (on Windows with a backslash before its name).
        EXPECT_NE(r.err.find("error: --preview '" + dir / "m.png" + "' would overwrite '" + dir.path()),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("m.png', which the input reads"), std::string::npos) << r.err;
        EXPECT_EQ(Slurp(dir / "m.png"), "the texture's own bytes");
        // The three are the glTF, its buffer and the texture, so neither the mesh nor a temporary
        // file was written.
        EXPECT_EQ(dir.Entries().size(), 3u) << "something was written";
    }
    {
        SCOPED_TRACE("the preview named as the OBJ's material library");
        TempDir dir;
        // A material library may have any name. This one ends in .png so that it passes as a
        // picture's path and reaches the check under test.
        std::ofstream(dir / "look.png") << "newmtl red\n";
        std::ofstream(dir / "in.obj") << "mtllib look.png\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
        RunResult r = RunTool({"apply", dir / "in.obj", "--preview", dir / "look.png"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("would overwrite '" + dir / "look.png" + "', which the input reads"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Slurp(dir / "look.png"), "newmtl red\n");
    }
    {
        SCOPED_TRACE("the output buffer's name taken by a texture");
        TempDir dir;
        // The buffer of out.gltf would be called out.bin, and here that is the texture. The user
        // did not choose this name, so the tool takes another, out_1.bin, and the run succeeds.
        const std::string in = TriangleGltf(dir, "out.bin");
        RunResult r = RunTool(ApplyArgs(in, dir / "out.gltf"));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Slurp(dir / "out.bin"), "the texture's own bytes");
        EXPECT_EQ(Slurp(dir / "out_1.bin").size(), 36u);
        // The document has to refer to the buffer by the new name, or the output could not be
        // opened.
        EXPECT_NE(Slurp(dir / "out.gltf").find("\"out_1.bin\""), std::string::npos);
    }
}

// ---- runs stopped from outside ----

// The tool run in the background, its stderr read as it comes.
class Background {
  public:
    // Starts the tool with its stderr on a pipe and returns at once. The constructor can only
    // record a failed pipe; a failed execv shows as exit code 127 from Wait.
    explicit Background(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // In the child: stderr goes to the pipe, while input and output go to /dev/null, so
            // the run neither waits for input nor mixes its summary with the test's own output.
            dup2(fds[1], 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            close(fds[0]);
            // execv wants pointers to writable text but does not change it, hence the casts. The
            // strings live in args and kTool and the list has to end with a null pointer.
            std::vector<char*> argv = {const_cast<char*>(kTool.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kTool.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves without running the exit handlers or
            // flushing the buffers that the child shares with the test process.
            _exit(127);
        }
        // The parent writes nothing, so it closes its copy of the write end. The read end does not
        // block, so err() can be called at any time while the tool runs.
        close(fds[1]);
        err_ = fds[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Background() {
        // status_ stays below 0 until the process has been reaped. A tool still running when a
        // test gives up is killed and waited for, so none outlives its test; one already reaped is
        // left alone, as its number may belong to another process by then.
        if (pid_ > 0 && status_ < 0) kill(pid_, SIGKILL), Wait();
        close(err_);
    }
    pid_t pid() const { return pid_; }
    // Collects what has arrived and returns everything so far. Calling it while waiting also keeps
    // the pipe from filling up, which would stop the tool at a write.
    const std::string& err() {
        char buf[4096];
        for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;)
            err_text_.append(buf, static_cast<std::size_t>(n));
        return err_text_;
    }
    // Polls `reached` until it holds: false when the tool ended first.
    template <typename F>
    bool WaitFor(F reached) {
        // 600 000 rounds of 50 microseconds, at least 30 seconds in all, before giving up. The
        // short pause is needed to catch phases that last only a moment.
        for (int i = 0; i < 600000; ++i) {
            if (reached()) return true;
            // Reaps the tool if it has ended and keeps its status, so that Wait does not wait a
            // second time. While it runs, status_ keeps its -1.
            if (waitpid(pid_, &status_, WNOHANG) == pid_) return false;
            usleep(50);
        }
        return false;
    }
    // The exit status as RunTool gives it: 128 + the signal for one that killed it.
    int Wait() {
        // Waits just once, as a second waitpid for the same process would fail. The last of stderr
        // is read after the end, when nothing more can come.
        if (status_ < 0) waitpid(pid_, &status_, 0);
        err();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // Wait gives 130 both for a tool that exits with 130 and for one killed by SIGINT. This tells
    // them apart and is meaningful once the process has been reaped.
    bool Exited() const { return status_ >= 0 && WIFEXITED(status_); }

  private:
    pid_t pid_ = -1;
    int err_ = -1, status_ = -1;
    std::string err_text_;
};

// Whether the process maps the file: it is being read.
bool Maps(pid_t pid, const std::string& path) {
    // The kernel lists a process's mapped files with their paths in this file. Once the process
    // has ended there is nothing to find, so the answer is false.
    return Slurp("/proc/" + std::to_string(pid) + "/maps").find(path) != std::string::npos;
}

// moment is a number rather than a name because the switch in the test gives each its sign to wait
// for.
struct Interruption {
    const char* name;
    int signal;
    int moment;  // 0 reading, 1 deforming, 2 drawing, 3 writing
};

// Prints the case by its name in GoogleTest's messages.
void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class DeformhostInterrupted : public ::testing::TestWithParam<Interruption> {};

// The signal comes as the run enters each phase, told by the input's mapping, the
// phase lines of -v and the temporary file beside the output.
TEST_P(DeformhostInterrupted, ExitsAsShellsExpectLeavingTheOutputsAsTheyWere) {
    if (!ToolIsThisBuilds()) GTEST_SKIP() << "signals are this system's";
    const Interruption& c = GetParam();
    // Static, so the large grid is written once and shared by the cases that run in this process.
    // They only read it, whereas each has its own folder for the outputs.
    static TempDir inputs;
    static const std::string in = GridObj(inputs / "grid.obj", 1000);
    TempDir dir;
    // Both outputs exist beforehand with known text, so the test can tell an output left alone
    // from one that was replaced or removed.
    std::ofstream(dir / "out.obj") << "the previous output\n";
    std::ofstream(dir / "p.png") << "the previous picture\n";
    const std::vector<std::string> before = {"out.obj", "p.png"};
    Background tool(
        {"apply", in, "-o", dir / "out.obj", "--preview", dir / "p.png", "-v", "--set", "s_Bend_Strength=2"});
    // -v prints a phase when it ends, so the line for reading means that deforming has begun, and
    // the one for deforming that drawing has. Writing is recognised by a third entry in the
    // folder, the temporary file. A large grid makes each phase long enough to be caught.
    auto reached = [&] {
        switch (c.moment) {
            case 0:
                return Maps(tool.pid(), in);
            case 1:
                return tool.err().find("deformhost: reading") != std::string::npos;
            case 2:
                return tool.err().find("deformhost: deforming") != std::string::npos;
            default:
                return dir.Entries().size() > before.size();
        }
    };
    // When the tool ends before the moment comes, there is nothing to send the signal to, and the
    // test would otherwise go on with a process that is gone.
    ASSERT_TRUE(tool.WaitFor(reached)) << "the run ended before the moment: " << tool.err();
    kill(tool.pid(), c.signal);
    // Shells report a command ended by signal n as 128 + n: 130 for SIGINT, 143 for SIGTERM and
    // 129 for SIGHUP.
    EXPECT_EQ(tool.Wait(), 128 + c.signal) << tool.err();
    EXPECT_TRUE(tool.Exited()) << "killed by the signal, not ended by the tool";
    std::vector<std::string> entries = dir.Entries();
    std::sort(entries.begin(), entries.end());
    // Checks the names, and the two comparisons after it the contents: the previous files must
    // stay until complete new ones replace them.
    EXPECT_EQ(entries, before) << "a temporary file was left";
    EXPECT_EQ(Slurp(dir / "out.obj"), "the previous output\n");
    EXPECT_EQ(Slurp(dir / "p.png"), "the previous picture\n");
}

INSTANTIATE_TEST_SUITE_P(Moments, DeformhostInterrupted,
                         ::testing::Values(Interruption{"IntWhileReading", SIGINT, 0},
                                           Interruption{"TermWhileReading", SIGTERM, 0},
                                           Interruption{"HupWhileDeforming", SIGHUP, 1},
                                           Interruption{"IntWhileDeforming", SIGINT, 1},
                                           Interruption{"TermWhileDrawing", SIGTERM, 2},
                                           Interruption{"HupWhileDrawing", SIGHUP, 2},
                                           Interruption{"IntWhileWriting", SIGINT, 3},
                                           Interruption{"TermWhileWriting", SIGTERM, 3},
                                           Interruption{"HupWhileWriting", SIGHUP, 3}),
                         [](const ::testing::TestParamInfo<Interruption>& info) {
                             return std::string(info.param.name);
                         });

// Another program cuts the input short while it is mapped: stopped at the moment, the
// tool finds the file shorter when it goes on.
TEST(DeformhostApply, AnInputCutShortWhileReadIsReportedAndLeavesNothing) {
    if (!ToolIsThisBuilds()) GTEST_SKIP() << "a mapped file cannot be cut short on Windows";
    TempDir inputs;
    const std::string grid = GridObj(inputs / "grid.obj", 1000);
    // The numbers of Interruption's moments: 0 while the input is being read and 3 while the
    // output is being written, when the tool may still turn to the mapped input.
    for (int moment : {0, 3}) {
        SCOPED_TRACE(moment == 0 ? "while reading" : "while writing");
        TempDir dir;
        const std::string in = dir / "in.obj";
        // A fresh copy for each round, since the file is cut short in the course of it.
        ASSERT_EQ(std::system(("cp " + Quote(grid) + " " + Quote(in)).c_str()), 0);
        std::ofstream(dir / "out.obj") << "the previous output\n";
        Background tool({"apply", in, "-o", dir / "out.obj", "--set", "s_Bend_Strength=2"});
        ASSERT_TRUE(
            tool.WaitFor([&] { return moment == 0 ? Maps(tool.pid(), in) : dir.Entries().size() > 2; }));
        // The stop holds the tool still, so the file shrinks at the chosen moment and not after
        // it. Reading a mapped page beyond the new end raises SIGBUS, which the tool has to turn
        // into a proper error.
        kill(tool.pid(), SIGSTOP);
        ASSERT_EQ(truncate(in.c_str(), 1000), 0);
        kill(tool.pid(), SIGCONT);
        // Exit code 1, as for any input that fails, and not a death by signal, which Wait would
        // give as more than 128.
        EXPECT_EQ(tool.Wait(), 1) << tool.err();
        EXPECT_NE(tool.err().find("deformhost: error: '" + in + "' changed while it was being read"),
                  std::string::npos)
            << tool.err();
        std::vector<std::string> entries = dir.Entries();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"in.obj", "out.obj"})) << "a temporary file was left";
        EXPECT_EQ(Slurp(dir / "out.obj"), "the previous output\n");
    }
}

// ---- threads ----

// A million vertices with normals: reading, deforming, carrying the normals and writing
// each start their threads; the peak keeps to the README's bounds (ThreadBound). The bytes
// are the same at every count.
TEST(DeformhostThreads, APeakOfThreadsWithinTheCountAndTheSameBytes) {
    if (!ToolIsThisBuilds() || DEFORMHOST_TEST_SANITIZED)
        GTEST_SKIP() << "counted in /proc; the sanitizers start threads of their own";
    TempDir inputs;
    const std::string in = GridObj(inputs / "grid.obj", 1000, true);
    // The empty text at index 3 is the place of the output's path and is filled in for each case.
    // Inserting an argument before it would shift that place.
    const std::vector<std::string> apply = {
        "apply", in, "-o", "", "--set", "s_Bend_Strength=2", "--set", "s_Left_Twist=40", "--recenter"};
    cpu_set_t set;
    // Counts the processors this process is allowed to use, and at most 64 of them, as the
    // expected bound when neither an option nor the environment names a number.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned processors = std::min(64, CPU_COUNT(&set));
    // --threads goes before OMP_NUM_THREADS, and of a list such as "2,1" the first number counts.
    // The last case restricts the run to one processor and gives no number, so the tool has to
    // find the 1 by itself.
    const std::vector<ThreadCap> cases = {
        {"all processors", {}, nullptr, false, 0},
        {"--threads 1", {"--threads", "1"}, nullptr, false, 1},
        {"--threads 3", {"--threads", "3"}, nullptr, false, 3},
        {"--threads 3 over OMP_NUM_THREADS=7", {"--threads", "3"}, "7", false, 3},
        {"OMP_NUM_THREADS=2,1", {}, "2,1", false, 2},
        {"pinned to one processor", {}, nullptr, true, 1},
    };
    std::string want;
    for (const ThreadCap& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = apply;
        // All cases write to the same path, one after the other, and the bytes are read after each
        // run.
        args[3] = inputs / "out.obj";
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [peak, exitCode] = PeakThreads(c, args);
        EXPECT_EQ(exitCode, 0);
        // Without a finished output there is nothing to compare, and an old file from the case
        // before could be taken for this one's.
        if (exitCode != 0) continue;
        const unsigned cap = c.cap ? c.cap : processors;
        EXPECT_LE(peak, ThreadBound(cap, c.cap != 0));
        // Seen working: some pool ran beside the main thread and the signal thread.
        if (cap > 1) {
            // The main thread and the signal thread make two, so four means that at least two more
            // were at work. It guards the upper bound, which a run on a single thread would meet
            // without trying.
            EXPECT_GE(peak, 4u);
        }
        const std::string got = Slurp(inputs / "out.obj");
        // The first case, on all processors, is the reference. Since a division of work among
        // threads must not show in the result, the others have to equal it in every byte.
        if (want.empty()) want = got;
        EXPECT_TRUE(got == want) << "the output differs from that of the first case";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these two macros. Clang is asked through __has_feature, in an #if nested within the
// check that it exists, because a compiler without it could not parse the call even behind a false
// &&.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 120 MB of address space holds the tool and the 58 MB input's mapping but not what
// reading it with the triangles for a preview needs; one malloc arena, so that the
// threads' own do not take it first.
TEST(DeformhostApply, RunningOutOfMemoryIsAnErrorThatNamesTheFile) {
    // The test works by limiting address space, of which a sanitizer reserves far more than the
    // limit as it starts.
    if (!ToolIsThisBuilds() || kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space";
    TempDir dir;
    const std::string in = GridObj(dir / "grid.obj", 1000);
    // A folder apart from the input's, so that it can be required to be empty at the end.
    TempDir out;
    // The limit is 120 << 20, or 125 829 120 bytes, put on the tool by prlimit through the text
    // before the command. The preview is part of the case, as it makes the reader keep triangles
    // as well and so need more memory.
    RunResult r = RunTool({"apply", in, "-o", out / "out.obj", "--preview", out / "p.png"},
                          "MALLOC_ARENA_MAX=1 prlimit --as=" + std::to_string(120 << 20));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The whole of stderr is compared: one line that names the file, with no second message from
    // the clean-up after it.
    EXPECT_EQ(r.err, "deformhost: error: out of memory while reading '" + in + "'\n");
    EXPECT_TRUE(out.Entries().empty());
}
