// ASCII PLY and STL read and written in chunks on several threads against the plain
// one-pass reader and writer, on random files: the same values, triangles and facets,
// the same bytes written (unchanged and changed), and the same error for a file at fault
// wherever the chunks fall. Files laid out as the chunked reader does not expect (a
// record across lines, a lone CR) must still come out the same, through the plain pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/ply/ply_format.h"
#include "formats/stl/stl_format.h"
#include "formats/text_chunks.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "platform/output_set.h"
#include "tool_test_support.h"

namespace {

using deformhost::ChunkOptions;
using deformhost::MeshFile;
using tooltest::ExpectSameBits;
using tooltest::TempDir;

using Reader = std::unique_ptr<MeshFile> (*)(std::shared_ptr<const deformhost::InputFile>, std::string*,
                                             const ChunkOptions&);

std::unique_ptr<MeshFile> ReadText(Reader read, const std::string& text, ChunkOptions options,
                                   std::string* error, std::size_t* parts = nullptr) {
    auto input = std::make_shared<deformhost::InputFile>();
    input->Adopt(text);
    options.partsRead = parts;
    return read(input, error, options);
}

std::string Written(MeshFile& file, const TempDir& dir, const char* name) {
    deformhost::OutputSet outputs;
    std::string error;
    EXPECT_TRUE(file.Write(dir / name, &outputs, &error)) << error;
    EXPECT_TRUE(outputs.Commit(&error)) << error;
    return tooltest::Slurp(dir / name);
}

// Equal texts, or the first line where they part.
void ExpectSameText(const std::string& got, const std::string& want, const char* what) {
    if (got == want) return;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << what << ": byte " << at << " differs\n  got:  " << got.substr(from, 80)
                  << "\n  want: " << want.substr(from, 80);
}

// Moves every other vertex and gives every third normal a value of its own.
void Change(MeshFile* file) {
    for (deformhost::MeshObject& o : file->objects) {
        for (std::size_t i = 0; 3 * i < o.positions.size(); i += 2) {
            o.positions[3 * i] += 0.25f;
            o.positions[3 * i + 2] = -o.positions[3 * i + 2] * 1.5f;
        }
        for (std::size_t k = 0; 3 * k < o.normals.size(); k += 3) {
            o.normals[3 * k] = 0.125f * static_cast<float>(k % 11);
            o.normals[3 * k + 1] = 1.0f / 3.0f;
        }
    }
}

const std::vector<ChunkOptions> kChunkings = {{1, 2}, {7, 3}, {64, 4}, {300, 8}, {0, 0}};

// How a text is laid out for the chunked reader.
enum class Layout {
    Chunks,  // it takes it: in more than one part where the chunks are small
    Plain,   // it leaves it to the plain pass
    Either,  // (a file at fault, or one without line feeds)
};

// The chunked reading and writing of text against the plain one.
void ExpectAsThePlainPass(Reader read, const std::string& text, Layout layout, const TempDir& dir) {
    std::string plainError;
    ChunkOptions serial;
    serial.serial = true;
    std::unique_ptr<MeshFile> plain = ReadText(read, text, serial, &plainError);
    for (const ChunkOptions& options : kChunkings) {
        SCOPED_TRACE("chunks of " + std::to_string(options.chunkBytes) + " bytes on " +
                     std::to_string(options.threads) + " threads");
        std::string error;
        std::size_t parts = 0;
        std::unique_ptr<MeshFile> file = ReadText(read, text, options, &error, &parts);
        if (!plain) {
            EXPECT_FALSE(file);
            EXPECT_EQ(error, plainError);
            continue;
        }
        ASSERT_TRUE(file) << error;
        if (layout == Layout::Chunks && options.chunkBytes > 0 && options.chunkBytes < 100 &&
            text.size() > 400) {
            EXPECT_GT(parts, 1u) << "the chunked reader did not take the file";
        }
        if (layout == Layout::Plain) {
            EXPECT_EQ(parts, 0u);
        }
        ASSERT_EQ(file->objects.size(), plain->objects.size());
        // Binary PLY faces and STL's triangles are stored on first need.
        file->objects[0].LoadTriangles();
        plain->objects[0].LoadTriangles();
        const deformhost::MeshObject &o = file->objects[0], &p = plain->objects[0];
        ExpectSameBits(o.positions, p.positions);
        ExpectSameBits(o.normals, p.normals);
        EXPECT_EQ(o.triangles, p.triangles);
        EXPECT_EQ(o.normalVertex, p.normalVertex);
        ExpectSameText(Written(*file, dir, "chunked"), text, "nothing changed");
        Change(file.get());
        std::unique_ptr<MeshFile> changed = ReadText(read, text, serial, &error);
        ASSERT_TRUE(changed);
        Change(changed.get());
        // Facet normals follow the moved corners, as after a deformation.
        std::string unused;
        deformhost::NormalReport report;
        struct None : deformhost::Deformation {
            void Apply(const deformhost::Box&, float*, std::size_t) const override {}
        } none;
        ASSERT_TRUE(file->FinishDeformation(none, deformhost::NormalMode::Transport, &report, &unused));
        ASSERT_TRUE(changed->FinishDeformation(none, deformhost::NormalMode::Transport, &report, &unused));
        ExpectSameText(Written(*file, dir, "chunked"), Written(*changed, dir, "plain"), "changed");
        if (::testing::Test::HasFailure()) return;
    }
}

class Random {
  public:
    explicit Random(uint32_t seed) : rng_(seed) {}
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool OneIn(int n) { return Pick(1, n) == 1; }

    std::string Number() { return tooltest::RandomNumberText(rng_); }

    std::string Blank() {
        switch (Pick(0, 9)) {
            case 0:
                return "\t";
            case 1:
                return "   ";
            default:
                return " ";
        }
    }

  private:
    std::mt19937 rng_;
};

// ---- PLY ----

struct Text {
    std::string text;
    Layout layout = Layout::Chunks;
};

// An ASCII PLY file: perhaps an element before the vertices, vertices with x y z (float
// or double), perhaps normals and other properties (a list now and then), faces of 3 to
// 6 corners, perhaps an element after them. fault: one value or index made wrong.
Text MakePly(uint32_t seed, int scale, bool fault) {
    Random r(seed);
    Text t;
    const int vertices = r.Pick(3, 3 + 30 * scale), faces = r.Pick(0, 40 * scale);
    const bool before = r.OneIn(3), after = r.OneIn(3), normals = !r.OneIn(3), vertexList = r.OneIn(5);
    const bool crlf = r.OneIn(4);
    const std::string xyzType = r.OneIn(3) ? "double" : "float";
    std::string h = "ply\nformat ascii 1.0\ncomment random " + std::to_string(seed) + "\n";
    const int beforeCount = r.Pick(1, 4);
    if (before) h += "element info " + std::to_string(beforeCount) + "\nproperty int id\nproperty float w\n";
    h += "element vertex " + std::to_string(vertices) + "\nproperty " + xyzType + " x\n";
    const bool red = r.OneIn(2);
    if (red) h += "property uchar red\n";
    h += "property " + xyzType + " y\nproperty " + xyzType + " z\n";
    if (vertexList) h += "property list uchar int tags\n";
    if (normals) h += "property float nx\nproperty float ny\nproperty float nz\n";
    h += "element face " + std::to_string(faces) + "\nproperty list uchar int vertex_indices\n";
    const int afterCount = r.Pick(1, 3);
    if (after) h += "element edge " + std::to_string(afterCount) + "\nproperty int a\nproperty int b\n";
    h += "end_header\n";
    std::vector<std::string> lines;
    for (int i = 0; before && i < beforeCount; ++i) lines.push_back(std::to_string(i) + " " + r.Number());
    for (int i = 0; i < vertices; ++i) {
        std::string l = r.Number() + r.Blank();
        if (red) l += std::to_string(r.Pick(0, 255)) + " ";
        l += r.Number() + r.Blank() + r.Number();
        if (vertexList) {
            const int n = r.Pick(0, 3);
            l += " " + std::to_string(n);
            for (int k = 0; k < n; ++k) l += " " + std::to_string(r.Pick(-9, 9));
        }
        if (normals) l += " " + r.Number() + " " + r.Number() + r.Blank() + r.Number();
        lines.push_back(l);
    }
    for (int i = 0; i < faces; ++i) {
        const int n = r.Pick(3, 6);
        std::string l = std::to_string(n);
        for (int k = 0; k < n; ++k) l += r.Blank() + std::to_string(r.Pick(0, vertices - 1));
        lines.push_back(l);
    }
    for (int i = 0; after && i < afterCount; ++i) lines.push_back("1 2");
    if (fault && !lines.empty()) {
        const std::size_t at = static_cast<std::size_t>(r.Pick(0, static_cast<int>(lines.size()) - 1));
        if (r.OneIn(2))
            lines[at] = "1x " + lines[at];
        else
            lines[at] += " " + std::to_string(vertices);  // a value too many, or an index past the end
    }
    // Now and then a layout the chunks do not take: a record broken over two lines, two
    // records on a line, a blank line among the records.
    if (!fault && lines.size() > 2 && r.OneIn(6)) {
        t.layout = Layout::Plain;
        const std::size_t at = static_cast<std::size_t>(r.Pick(0, static_cast<int>(lines.size()) - 2));
        switch (r.Pick(0, 2)) {
            case 0: {
                const std::size_t space = lines[at].find(' ');
                if (space != std::string::npos)
                    lines[at][space] = '\n';
                else
                    lines[at] += "\n";
                break;
            }
            case 1:
                lines[at] += " " + lines[at + 1];
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1);
                break;
            default:
                lines[at] += "\n";
        }
    }
    t.text = h;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (r.OneIn(8)) t.text += "  ";
        t.text += lines[i];
        if (r.OneIn(9)) t.text += " ";
        const bool last = i + 1 == lines.size();
        if (!(last && r.OneIn(4))) t.text += crlf ? "\r\n" : "\n";
    }
    if (r.OneIn(5)) t.text += "\n \n";
    return t;
}

TEST(ChunkedPly, RandomFilesReadAndWriteAsThePlainPass) {
    TempDir dir;
    int chunked = 0;
    for (uint32_t seed = 1; seed <= 250; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Text t = MakePly(seed, 1 + static_cast<int>(seed % 3), false);
        chunked += t.layout == Layout::Chunks;
        ExpectAsThePlainPass(deformhost::ReadPly, t.text, t.layout, dir);
        if (HasFailure()) return;
    }
    EXPECT_GT(chunked, 150);
}

TEST(ChunkedPly, FileAtFaultGivesThePlainPassesErrorWhereverTheChunksFall) {
    TempDir dir;
    int refused = 0;
    for (uint32_t seed = 500; seed < 600; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Text t = MakePly(seed, 2, true);
        std::string error;
        ChunkOptions serial;
        serial.serial = true;
        refused += !ReadText(deformhost::ReadPly, t.text, serial, &error);
        ExpectAsThePlainPass(deformhost::ReadPly, t.text, Layout::Either, dir);
        if (HasFailure()) return;
    }
    EXPECT_GT(refused, 80);
}

// A later element one record short, each record on its line and the last line ended:
// the lines are one fewer than the records, which no chunking may read as complete.
TEST(ChunkedPly, ElementShortOfItsLastRecordIsRefusedAsByThePlainPass) {
    TempDir dir;
    const std::string text =
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
        "element edge 2\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    for (const ChunkOptions& options : kChunkings) {
        std::string error;
        EXPECT_EQ(ReadText(deformhost::ReadPly, text, options, &error), nullptr);
        EXPECT_EQ(error,
                  "malformed PLY, edge 1 of 2 (line 13): the data is truncated: at least 1 values missing");
    }
    ExpectAsThePlainPass(deformhost::ReadPly, text, Layout::Either, dir);
}

TEST(ChunkedPly, LargeFileOnItsOwnChunkingAsThePlainPass) {
    const Text t = MakePly(77, 4000, false);
    ASSERT_GT(t.text.size(), 1u << 20);
    ExpectAsThePlainPass(deformhost::ReadPly, t.text, t.layout, TempDir());
}

// A binary PLY file (either byte order): vertices of fixed records (x y z in float or
// double, perhaps normals and a colour), faces all of one corner count or of several,
// perhaps an element after them. fault: an index past the vertices.
std::string MakeBinaryPly(uint32_t seed, bool fault) {
    Random r(seed);
    const bool big = r.OneIn(2), dbl = r.OneIn(3), normals = !r.OneIn(3), red = r.OneIn(2);
    const bool uniform = !r.OneIn(4), signedCount = r.OneIn(3), after = r.OneIn(3);
    const int vertices = r.Pick(3, 3000), faces = r.Pick(1, 4000), corners = r.Pick(3, 5);
    std::string t = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                    " 1.0\nelement vertex " + std::to_string(vertices) + "\n";
    const std::string real = dbl ? "double" : "float";
    t += "property " + real + " x\nproperty " + real + " y\n";
    if (red) t += "property uchar red\n";
    t += "property " + real + " z\n";
    if (normals) t += "property float nx\nproperty float ny\nproperty float nz\n";
    t += "element face " + std::to_string(faces) + "\nproperty list " + (signedCount ? "char" : "uchar") +
         " " + (r.OneIn(2) ? "int" : "uint") + " vertex_indices\n";
    if (after) t += "element edge 2\nproperty int a\nproperty int b\n";
    t += "end_header\n";
    auto put = [&](const void* p, std::size_t n) {
        std::string b(static_cast<const char*>(p), n);
        if (big) std::reverse(b.begin(), b.end());
        t += b;
    };
    auto value = [&](bool asDouble) {
        const float f = std::stof(r.Number());
        if (asDouble) {
            const double d = f;
            put(&d, 8);
        } else {
            put(&f, 4);
        }
    };
    for (int i = 0; i < vertices; ++i) {
        value(dbl), value(dbl);
        if (red) t += static_cast<char>(r.Pick(0, 255));
        value(dbl);
        if (normals) value(false), value(false), value(false);
    }
    const int faulty = fault ? r.Pick(0, faces - 1) : -1;
    for (int f = 0; f < faces; ++f) {
        const int n = uniform ? corners : r.Pick(3, 6);
        t += static_cast<char>(n);
        for (int k = 0; k < n; ++k) {
            const uint32_t index = f == faulty && k == n - 1 ? static_cast<uint32_t>(vertices + r.Pick(0, 2))
                                                             : static_cast<uint32_t>(r.Pick(0, vertices - 1));
            put(&index, 4);
        }
    }
    if (after) t += std::string(16, '\x01');
    return t;
}

TEST(ChunkedPly, BinaryFilesInBlocksAsThePlainPass) {
    TempDir dir;
    for (uint32_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ExpectAsThePlainPass(deformhost::ReadPly, MakeBinaryPly(seed, seed % 4 == 0), Layout::Either, dir);
        if (HasFailure()) return;
    }
}

// ---- STL ----

std::string Keyword(Random& r, const std::string& word) {
    std::string w = word;
    if (r.OneIn(6))
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (r.OneIn(8))
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    return w;
}

// An ASCII STL text of 1 to 3 solids (names that hold keywords among them, an empty
// solid now and then), facets indented as exporters write them or run together on
// fewer lines, keywords in any case, CR LF or lone CR line ends, a byte order mark.
// fault: one number or keyword made wrong.
Text MakeStl(uint32_t seed, int scale, bool fault) {
    Random r(seed);
    Text t;
    const int solids = r.Pick(1, 3);
    const int lineEnd = r.Pick(0, 9);
    const std::string nl = lineEnd == 0 ? "\r\n" : lineEnd == 1 ? "\r" : "\n";
    if (lineEnd == 1) t.layout = Layout::Either;  // no LF to cut at: one part
    static const char* kNames[] = {"", "part", "facet normal 0 0 1", "endsolid x", "facet", "a b  c"};
    std::vector<std::string> tokens;  // the text as pieces, the fault put into one
    if (r.OneIn(8)) t.text += "\xEF\xBB\xBF";
    int facetCount = 0;
    for (int s = 0; s < solids; ++s) {
        const std::string name = kNames[r.Pick(0, 5)];
        std::string text = Keyword(r, "solid") + (name.empty() ? "" : " " + name) + nl;
        const int facets = r.OneIn(6) ? 0 : r.Pick(1, 20 * scale);
        for (int f = 0; f < facets; ++f, ++facetCount) {
            const bool compact = r.OneIn(5);
            const std::string sep = compact ? " " : nl;
            std::string facet =
                std::string(compact ? "" : "  ") + Keyword(r, "facet") + " " + Keyword(r, "normal");
            for (int k = 0; k < 3; ++k) facet += r.Blank() + r.Number();
            facet += sep + (compact ? "" : "    ") + Keyword(r, "outer") + " " + Keyword(r, "loop");
            for (int c = 0; c < 3; ++c) {
                facet += sep + (compact ? "" : "      ") + Keyword(r, "vertex");
                for (int k = 0; k < 3; ++k) facet += r.Blank() + r.Number();
            }
            facet += sep + (compact ? "" : "    ") + Keyword(r, "endloop") + sep + (compact ? "" : "  ") +
                     Keyword(r, "endfacet") + nl;
            text += facet;
            if (fault && r.OneIn(std::max(2, 10 * scale))) {
                fault = false;
                const std::size_t at = text.rfind("loop");
                text.replace(at, 4, r.OneIn(2) ? "lop" : "loop 7");
            }
        }
        text += Keyword(r, "endsolid") + (r.OneIn(2) ? " " + name : std::string(" other")) + nl;
        t.text += text;
    }
    if (r.OneIn(4)) t.text += nl + "  " + nl;
    return t;
}

TEST(ChunkedStl, RandomFilesReadAndWriteAsThePlainPass) {
    TempDir dir;
    for (uint32_t seed = 1; seed <= 250; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Text t = MakeStl(seed, 1 + static_cast<int>(seed % 3), false);
        ExpectAsThePlainPass(deformhost::ReadStl, t.text, t.layout, dir);
        if (HasFailure()) return;
    }
}

TEST(ChunkedStl, FileAtFaultGivesThePlainPassesErrorWhereverTheChunksFall) {
    TempDir dir;
    int refused = 0;
    for (uint32_t seed = 500; seed < 600; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Text t = MakeStl(seed, 2, true);
        std::string error;
        ChunkOptions serial;
        serial.serial = true;
        refused += !ReadText(deformhost::ReadStl, t.text, serial, &error);
        ExpectAsThePlainPass(deformhost::ReadStl, t.text, Layout::Either, dir);
        if (HasFailure()) return;
    }
    EXPECT_GT(refused, 50);
}

// A binary STL file: facets of random corners, now and then a zero normal or a
// degenerate triangle, random attribute bytes, a header that begins with "solid".
std::string MakeBinaryStl(uint32_t seed) {
    Random r(seed);
    const uint32_t facets = static_cast<uint32_t>(r.Pick(1, 6000));
    std::string t = "solid binary " + std::to_string(seed);
    t.resize(80, ' ');
    t.append(reinterpret_cast<const char*>(&facets), 4);
    for (uint32_t f = 0; f < facets; ++f) {
        float v[12];
        for (float& x : v) x = std::stof(r.Number());
        if (r.OneIn(10)) v[0] = v[1] = v[2] = 0;
        if (r.OneIn(10)) std::copy(v + 3, v + 6, v + 6);  // two corners the same
        t.append(reinterpret_cast<const char*>(v), sizeof v);
        t += static_cast<char>(r.Pick(0, 255));
        t += static_cast<char>(r.Pick(0, 255));
    }
    return t;
}

TEST(ChunkedStl, BinaryFilesInBlocksAsThePlainPass) {
    TempDir dir;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ExpectAsThePlainPass(deformhost::ReadStl, MakeBinaryStl(seed), Layout::Either, dir);
        if (HasFailure()) return;
    }
}

TEST(ChunkedStl, LargeFileOnItsOwnChunkingAsThePlainPass) {
    const Text t = MakeStl(78, 3000, false);
    ASSERT_GT(t.text.size(), 1u << 20);
    ExpectAsThePlainPass(deformhost::ReadStl, t.text, t.layout, TempDir());
}

}  // namespace
