// OBJ files in and out: fixtures of each variant through the tool (what is kept byte for
// byte, what moved against the module's own result), normal blocks and indices with
// normals the test sets itself, material libraries that must still resolve, a table of
// bad inputs, and random files through the chunked parallel reader and writer against a
// plain serial reference written here.
#include "formats/obj/obj_format.h"

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/text_chunks.h"
#include "loaded_module.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "platform/output_set.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
using deformhost::ChunkOptions;
using deformhost::MeshFile;
using deformhost::MeshObject;

const std::string kObj = kFixtures + "/obj/";
// MovedVerticesGetTheModulesBitsAndKeepWhatFollowedThem expects a byte order mark in the output
// for bom.obj and for no other name here, so another fixture with a mark needs that comparison
// widened too.
const std::vector<std::string> kVariants = {"shared_vn.obj", "cube_hard_edges.obj", "negative_indices.obj",
                                            "w_colours.obj", "continuation.obj",    "bom.obj"};

// Binary mode keeps CR LF pairs and the byte order mark as given. The stream is a temporary, so
// the file is flushed and closed by the end of the statement, before the tool is started on it.
void Save(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Expects text with bare LF endings: a CR LF pair already in it would come out as CR CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Compares representations, not numbers: 0.0 and -0.0 differ here, and a NaN equals another with
// the same bits. RefWrite decides with this whether a source line may stay as it is.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- a plain serial reference: one logical line at a time, std::string throughout ----

struct RefLine {
    std::size_t begin, end, next;  // [begin, end) without its '\n'; next: the following line
    // Each pair is a [begin, end) offset into the whole text, not into the line, so the bytes
    // between tokens can be copied from the source unchanged.
    std::vector<std::pair<std::size_t, std::size_t>> tokens;  // the first token, then the data ones
};

// A backslash is blank only when it continues the line, that is when a newline, or an optional CR
// and then a newline or the end of the line, follows. The newline inside a joined line is blank as
// well, so "0 \", newline, "0" splits into the two tokens 0 and 0. A backslash anywhere else, as
// in C:\mats, belongs to its token.
bool RefBlank(const std::string& s, std::size_t i, std::size_t end) {
    if (std::strchr(" \t\r\v\f\n", s[i]) != nullptr) return true;
    if (s[i] != '\\') return false;
    std::size_t j = i + 1;
    if (j < end && s[j] == '\r') ++j;
    return j == end || s[j] == '\n';
}

// A line ending in a backslash (before an optional CR) goes on; a comment never does.
std::vector<RefLine> RefLines(const std::string& s, std::size_t from) {
    std::vector<RefLine> lines;
    std::size_t at = from;
    while (at < s.size()) {
        RefLine l;
        l.begin = at;
        // strchr also finds the terminating NUL of its set, which is why the loop tests for '\0'
        // separately.
        std::size_t first = at;
        while (first < s.size() && std::strchr(" \t\r\v\f", s[first]) != nullptr && s[first] != '\0') ++first;
        bool comment = first < s.size() && s[first] == '#';
        // Each round looks for the next newline while l.begin stays put, so a continued line grows
        // until a newline without a backslash before it, or the end of the text. A comment stops
        // at its first newline whatever stands before it.
        for (std::size_t search = at;;) {
            std::size_t nl = s.find('\n', search);
            l.end = nl == std::string::npos ? s.size() : nl;
            if (comment || nl == std::string::npos) break;
            std::string head = s.substr(l.begin, l.end - l.begin);
            bool goesOn =
                (head.size() >= 1 && head.back() == '\\') ||
                (head.size() >= 2 && head[head.size() - 1] == '\r' && head[head.size() - 2] == '\\');
            if (!goesOn) break;
            search = nl + 1;
        }
        // When the text ends without a newline, next equals end. RefWrite reads that as "no
        // terminator" and adds none.
        l.next = l.end < s.size() ? l.end + 1 : s.size();
        for (std::size_t i = l.begin; i < l.end;) {
            if (RefBlank(s, i, l.end)) {
                ++i;
                continue;
            }
            std::size_t b = i;
            while (i < l.end && !RefBlank(s, i, l.end)) ++i;
            // A '#' starting a later token opens a trailing comment, so "v 1 2 3 # note" has four
            // tokens. A '#' in the first token is stored, which makes the keyword "#..." and
            // matches none of v, vn or f.
            if (!l.tokens.empty() && s[b] == '#') break;
            l.tokens.emplace_back(b, i);
        }
        lines.push_back(l);
        at = l.next;
    }
    return lines;
}

// The input text together with what RefRead derives from it. triangles and cornerNormals run in
// step, one item per triangle corner; pairVn, normalVertex and normals (three floats) run in step,
// one item per distinct pair of vertex and vn line, called an entry below.
struct RefObj {
    std::string text;
    std::size_t from = 0;
    std::vector<RefLine> lines;
    // vnValues holds the vn lines as they stand in the file; normals holds one copy of such a
    // value for each entry that uses it.
    std::vector<float> positions, vnValues, normals;
    std::vector<uint32_t> triangles, cornerNormals, normalVertex, pairVn;
    // Maps (vertex, vn line), both 0-based, to the entry number.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> pairOf;
};

std::string Tok(const RefObj& r, const std::pair<std::size_t, std::size_t>& t) {
    return r.text.substr(t.first, t.second - t.first);
}

// A blank line gives "", so callers can compare keywords without first looking at the token count.
std::string Keyword(const RefObj& r, const RefLine& l) { return l.tokens.empty() ? "" : Tok(r, l.tokens[0]); }

// strtof rounds the decimal text straight to float. Going through double could round twice and
// miss the bits that ExpectSameBits asks for.
float RefFloat(const std::string& s) { return std::strtof(s.c_str(), nullptr); }

// The corner's fields: v, vt, vn text ("" when absent).
std::vector<std::string> Fields(const std::string& corner) {
    // "6//21" gives "6", "" and "21"; "7/2" gives "7", "2" and ""; "5" has no slash and gives only
    // the first. A bare trailing "//" leaves the normal field empty, which callers treat as no
    // normal at all.
    std::vector<std::string> f(3);
    std::size_t s1 = corner.find('/'), s2 = s1 == std::string::npos ? s1 : corner.find('/', s1 + 1);
    f[0] = corner.substr(0, s1);
    if (s1 != std::string::npos) f[1] = corner.substr(s1 + 1, s2 == std::string::npos ? s2 : s2 - s1 - 1);
    if (s2 != std::string::npos) f[2] = corner.substr(s2 + 1);
    return f;
}

// Turns a 1-based or relative index into a 0-based one; before is the number of such elements
// above the face's line. With four vertices above, 4 becomes 3 and -4 becomes 0. There is no range
// check, so the text must already have valid indices.
uint32_t Resolve(const std::string& field, std::size_t before) {
    long long raw = std::strtoll(field.c_str(), nullptr, 10);
    return static_cast<uint32_t>(raw > 0 ? raw - 1 : static_cast<long long>(before) + raw);
}

// Works in two passes. The first collects values and corners line by line, leaving the raw vn line
// in cornerNormals; the second replaces each of those by its entry number. Lines are taken to be
// well formed: v and vn need three data tokens, which is not checked.
RefObj RefRead(const std::string& text) {
    RefObj r;
    r.text = text;
    // The byte order mark is skipped for parsing but stays in text, so RefWrite can copy it to the
    // front of the output.
    r.from = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    r.lines = RefLines(text, r.from);
    bool anyNormal = false;
    for (const RefLine& l : r.lines) {
        std::string k = Keyword(r, l);
        if (k == "v" || k == "vn")
            for (int c = 1; c <= 3; ++c)
                (k == "v" ? r.positions : r.vnValues).push_back(RefFloat(Tok(r, l.tokens[c])));
        if (k != "f") continue;
        // A relative index counts from the elements read so far, so the sizes of positions and
        // vnValues at this very line are what Resolve needs.
        std::vector<std::pair<uint32_t, uint32_t>> corners;
        for (std::size_t c = 1; c < l.tokens.size(); ++c) {
            std::vector<std::string> f = Fields(Tok(r, l.tokens[c]));
            uint32_t vn = f[2].empty() ? deformhost::kNoNormal : Resolve(f[2], r.vnValues.size() / 3);
            corners.emplace_back(Resolve(f[0], r.positions.size() / 3), vn);
        }
        // Fans the polygon from its first corner: corners 1 2 3 4 give the triangles (1 2 3) and
        // (1 3 4).
        for (std::size_t t = 0; t + 2 < corners.size(); ++t)
            for (std::size_t c : {std::size_t(0), t + 1, t + 2}) {
                r.triangles.push_back(corners[c].first);
                r.cornerNormals.push_back(corners[c].second);
                anyNormal |= corners[c].second != deformhost::kNoNormal;
            }
    }
    // A file whose faces name no normal gets an empty array instead of one full of kNoNormal; a
    // file with some keeps kNoNormal at the corners that have none.
    if (!anyNormal) r.cornerNormals.clear();
    // This has to wait until all lines are read, because a positive index may name a vn line
    // further down and its value is copied here. Walking the triangle corners in order numbers the
    // entries by first use.
    for (uint32_t& n : r.cornerNormals) {
        if (n == deformhost::kNoNormal) continue;
        // n refers to the array element itself, so its address gives the corner number, which
        // finds the corner's vertex in triangles. The key must be built before n is overwritten at
        // the end of the loop.
        std::size_t i = &n - r.cornerNormals.data();
        auto key = std::make_pair(r.triangles[i], n);
        auto found = r.pairOf.find(key);
        if (found == r.pairOf.end()) {
            found = r.pairOf.emplace(key, static_cast<uint32_t>(r.pairVn.size())).first;
            r.pairVn.push_back(n);
            r.normalVertex.push_back(key.first);
            for (int c = 0; c < 3; ++c) r.normals.push_back(r.vnValues[3 * n + c]);
        }
        n = found->second;
    }
    return r;
}

// The keyword brings its own trailing space, as in "vn ". The digits come from the host's
// FloatText, so comparisons with this text check which value stands where; that the digits read
// back to the same bits is checked where output is parsed again.
std::string Triple(const char* keyword, const float* xyz) {
    return keyword + deformhost::FloatText(xyz[0]) + " " + deformhost::FloatText(xyz[1]) + " " +
           deformhost::FloatText(xyz[2]);
}

// The text the rules give for positions and normals (one per pair) set by the caller.
std::string RefWrite(const RefObj& r, const std::vector<float>& positions,
                     const std::vector<float>& normals) {
    // Every vn line turns into a block of output lines: the original if it is still wanted, then
    // one new line for each entry whose value changed. The vectors up to outBefore are indexed by
    // input vn line; newIndex gives each entry's 1-based line in the output.
    const std::size_t vnLines = r.vnValues.size() / 3;
    std::vector<std::vector<uint32_t>> pairsOf(vnLines);
    for (uint32_t k = 0; k < r.pairVn.size(); ++k) pairsOf[r.pairVn[k]].push_back(k);
    std::vector<std::vector<uint32_t>> changed(vnLines);
    std::vector<bool> keeps(vnLines);
    std::vector<std::size_t> outBefore(vnLines + 1, 0);
    std::vector<std::size_t> newIndex(r.pairVn.size());
    for (std::size_t j = 0; j < vnLines; ++j) {
        bool anyKept = false;
        for (uint32_t k : pairsOf[j]) {
            bool same = true;
            for (int c = 0; c < 3; ++c) same = same && SameBits(normals[3 * k + c], r.vnValues[3 * j + c]);
            if (same)
                anyKept = true;
            else
                changed[j].push_back(k);
        }
        // The original also stays when no entry changed, which covers a vn line that no face uses.
        // It goes only when every entry made from it has a new value.
        keeps[j] = anyKept || changed[j].empty();
        // All entries of the block first point at its first line, where a kept original stands;
        // the loop below then moves the changed ones to lines of their own.
        for (uint32_t k : pairsOf[j]) newIndex[k] = outBefore[j] + 1;
        for (std::size_t i = 0; i < changed[j].size(); ++i)
            newIndex[changed[j][i]] = outBefore[j] + keeps[j] + i + 1;
        outBefore[j + 1] = outBefore[j] + keeps[j] + changed[j].size();
    }
    std::string out = r.text.substr(0, r.from);
    // Counts of v and vn lines passed so far in the input. They select the value that belongs to a
    // line and are the base for relative indices in faces.
    std::size_t v = 0, vn = 0;
    for (const RefLine& l : r.lines) {
        std::string k = Keyword(r, l), line = r.text.substr(l.begin, l.end - l.begin);
        std::string terminator = l.next > l.end ? "\n" : "";
        // Only the stretch from the keyword to the third coordinate is replaced. The indent before
        // it and whatever follows, such as further numbers, a comment or the CR of a CR LF ending,
        // are copied from the source. A continuation between the coordinates disappears with the
        // stretch.
        if (k == "v") {
            bool moved = false;
            for (int c = 0; c < 3; ++c) moved |= !SameBits(positions[3 * v + c], r.positions[3 * v + c]);
            if (moved) {
                line = r.text.substr(l.begin, l.tokens[0].first - l.begin) + Triple("v ", &positions[3 * v]) +
                       r.text.substr(l.tokens[3].second, l.end - l.tokens[3].second);
            }
            ++v;
        } else if (k == "vn") {
            // Each new line repeats the indent and tail of the original, the CR included, so
            // joining with a bare newline still gives CR LF endings in a CR LF file. The last line
            // of the block gets the original's terminator below, which may be none.
            if (!changed[vn].empty()) {
                std::vector<std::string> block;
                if (keeps[vn]) block.push_back(line);
                for (uint32_t p : changed[vn])
                    block.push_back(r.text.substr(l.begin, l.tokens[0].first - l.begin) +
                                    Triple("vn ", &normals[3 * p]) +
                                    r.text.substr(l.tokens[3].second, l.end - l.tokens[3].second));
                line.clear();
                for (std::size_t i = 0; i < block.size(); ++i)
                    line += block[i] + (i + 1 < block.size() ? "\n" : "");
            }
            ++vn;
        } else if (k == "f") {
            // Starts with everything up to and including the keyword. The loop then copies the gap
            // before each corner verbatim, so tabs, runs of spaces and continuations within the
            // line survive.
            std::string rebuilt = r.text.substr(l.begin, l.tokens[0].second - l.begin);
            std::size_t last = l.tokens[0].second;
            for (std::size_t c = 1; c < l.tokens.size(); ++c) {
                std::string corner = Tok(r, l.tokens[c]);
                std::vector<std::string> f = Fields(corner);
                if (!f[2].empty()) {
                    long long raw = std::strtoll(f[2].c_str(), nullptr, 10);
                    // The pair is looked up with the input's counts, since pairOf is keyed by
                    // input lines. The output position comes in only through newIndex and
                    // outBefore.
                    uint32_t vIndex = Resolve(f[0], v), vnIndex = Resolve(f[2], vn);
                    long long now = static_cast<long long>(newIndex[r.pairOf.at({vIndex, vnIndex})]);
                    if (raw < 0) now -= static_cast<long long>(outBefore[vn]) + 1;
                    // An index whose number does not change keeps its source spelling, so "+3"
                    // stays "+3". Otherwise the old digits are cut off the end, which works
                    // because the normal is the corner's last field.
                    if (now != raw)
                        corner = corner.substr(0, corner.size() - f[2].size()) + std::to_string(now);
                }
                rebuilt += r.text.substr(last, l.tokens[c].first - last) + corner;
                last = l.tokens[c].second;
            }
            line = rebuilt + r.text.substr(last, l.end - last);
        }
        out += line + terminator;
    }
    return out;
}

// ---- the code under test, called directly ----

std::unique_ptr<MeshFile> ReadBytes(const std::string& bytes, const ChunkOptions& options,
                                    std::string* error) {
    // Hands the bytes to the reader without a file on disk, so a test can choose the chunking. On
    // failure the result is null and the reason is in error.
    auto input = std::make_shared<deformhost::InputFile>();
    input->Adopt(bytes);
    return deformhost::ReadObj(input, error, options);
}

// May be called again on the same MeshFile after its values were edited, as ExpectAsTheReference
// does. The text is read back only after Commit.
std::string WriteToString(MeshFile& file, const TempDir& dir) {
    deformhost::OutputSet outputs;
    std::string error;
    EXPECT_TRUE(file.Write(dir / "written.obj", &outputs, &error)) << error;
    EXPECT_TRUE(outputs.Commit(&error)) << error;
    return Slurp(dir / "written.obj");
}

// What an independent reader resolves each face corner to: the position and normal
// values (normal NaN when the corner has none).
struct Corners {
    // Both hold three floats per face corner and run in step.
    std::vector<float> positions, normals;
};

Corners ReadCornersIndependently(const std::string& path) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::ifstream in(path);
    Corners c;
    // Triangulation is off, so corners come in the order the f lines list them, which is what
    // NormalAtCorners builds. No material reader is passed, so mtllib lines need no files.
    bool read = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false);
    EXPECT_TRUE(read) << err;
    if (!read) return c;
    for (const tinyobj::shape_t& s : shapes)
        for (const tinyobj::index_t& i : s.mesh.indices)
            for (int k = 0; k < 3; ++k) {
                c.positions.push_back(attrib.vertices[3 * i.vertex_index + k]);
                c.normals.push_back(i.normal_index < 0 ? NAN : attrib.normals[3 * i.normal_index + k]);
            }
    return c;
}

}  // namespace

// ---- fixtures through the tool ----

// A unit quad with its third corner lifted off the plane by z, one shared normal.
std::string LiftedQuad(const char* z) {
    // Vertices 1 and 3 are the ends of the shared diagonal, so any lift of the third corner tilts
    // the two triangles differently and folds the quad along it.
    return std::string("v 0 0 0\nv 1 0 0\nv 1 1 ") + z +
           "\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 1//1 3//1 4//1\n";
}

TEST(ObjTool, RunWithDefaultsRewritesNoByte) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : kVariants) files.push_back({name, Slurp(kObj + name)});
    files.push_back({"small.obj", Slurp(kFixtures + "/small.obj")});
    // Near-flat and huge: their normals' neighbourhoods do not change either.
    for (const char* z : {"1e-7", "1e-8", "1e-9", "1e-30"})
        files.push_back({std::string("quad lifted ") + z, LiftedQuad(z)});
    // The x extent is 6e38 while the largest float is about 3.4e38, so an edge vector computed in
    // float would overflow to infinity. The file must come through byte for byte all the same.
    files.push_back(
        {"huge thin triangle", "v -3e38 0 0\nv 3e38 0 0\nv 0 1e35 1\nvn 0 0.6 0.8\nf 1//1 2//1 3//1\n"});
    const std::vector<std::vector<std::string>> runs = IdentityOptions();
    for (const auto& [name, text] : files)
        for (bool crlf : {false, true})
            for (const char* mode : {"transport", "keep"})
                for (const std::vector<std::string>& options : runs) {
                    // The tests below compare whole files, so the trace has to say which fixture,
                    // line ending, normal mode and options a mismatch belongs to.
                    SCOPED_TRACE(name + (crlf ? " CR LF " : " ") + mode + ", " + OptionsText(options));
                    TempDir dir;
                    const std::string bytes = crlf ? WithCrLf(text) : text;
                    Save(dir / "in.obj", bytes);
                    std::vector<std::string> args = {"apply",         dir / "in.obj", "-o",
                                                     dir / "out.obj", "--normals",    mode};
                    args.insert(args.end(), options.begin(), options.end());
                    RunResult r = RunTool(args);
                    ASSERT_EQ(r.exitCode, 0) << r.err;
                    EXPECT_EQ(Slurp(dir / "out.obj"), bytes);
                }
}

// The input's v lines and the output's, through the plain reference reader.
struct VertexLines {
    std::vector<float> positions;
    std::vector<std::string> tails;   // what follows the third coordinate
    std::vector<std::string> others;  // every line that is not a v line, in order
};

// Tails leave out the newline but include a CR, while the other lines are taken with their
// terminators. Together with the positions this covers every line, apart from the spelling of the
// coordinates and what stands before them.
VertexLines SplitVertexLines(const std::string& text) {
    RefObj r = RefRead(text);
    VertexLines out;
    for (const RefLine& l : r.lines) {
        if (Keyword(r, l) == "v")
            out.tails.push_back(text.substr(l.tokens[3].second, l.end - l.tokens[3].second));
        else
            out.others.push_back(text.substr(l.begin, l.next - l.begin));
    }
    out.positions = r.positions;
    return out;
}

TEST(ObjTool, MovedVerticesGetTheModulesBitsAndKeepWhatFollowedThem) {
    for (const std::string& name : kVariants)
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(name + (crlf ? " CR LF" : ""));
            TempDir dir;
            std::string bytes = Slurp(kObj + name);
            if (crlf) bytes = WithCrLf(bytes);
            Save(dir / "in.obj", bytes);
            std::vector<std::string> args = kShowcaseArgs;
            // With normals kept, the vn and f lines must come out untouched too, which lets the
            // test compare every line that is not a v line as text.
            args.insert(args.end(), {"--normals", "keep"});
            RunResult r = RunTool(ApplyArgs(dir / "in.obj", dir / "out.obj", args));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::string out = Slurp(dir / "out.obj");
            VertexLines a = SplitVertexLines(bytes), b = SplitVertexLines(out);
            // The module runs on the positions as the reference reader parsed them. Equal bits
            // therefore need an exact read by the tool and printed digits that read back to the
            // same float.
            ExpectSameBits(b.positions, ModuleResult(a.positions, ShowcaseSlots()));
            // Guards against a run that moves nothing, for which the checks below would hold
            // trivially.
            EXPECT_NE(a.positions, b.positions);
            EXPECT_EQ(a.tails, b.tails);
            EXPECT_EQ(a.others, b.others);
            // SplitVertexLines starts after the mark, so neither tails nor others would show it
            // missing or added.
            EXPECT_EQ(out.compare(0, 3, "\xEF\xBB\xBF") == 0, name == "bom.obj");
        }
}

TEST(ObjTool, TransportRewritesFacesOnlyInTheirNormalIndices) {
    // Whatever the normals become, a face corner keeps its vertex and texture fields,
    // and corners that shared a (v, vn) pair share their new normal.
    for (const std::string& name : kVariants) {
        SCOPED_TRACE(name);
        TempDir dir;
        Save(dir / "in.obj", Slurp(kObj + name));
        RunResult r = RunTool(ApplyArgs(dir / "in.obj", dir / "out.obj"));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        RefObj a = RefRead(Slurp(dir / "in.obj")), b = RefRead(Slurp(dir / "out.obj"));
        std::vector<std::string> facesA, facesB;
        // Reduces each face to its vertex and texture fields as text, plus whether a normal is
        // present. A corner "6/6/3" becomes "6/6/n", so a new normal number passes while a lost
        // normal or an altered vertex fails.
        auto faceLines = [](const RefObj& o, std::vector<std::string>* faces) {
            for (const RefLine& l : o.lines) {
                if (Keyword(o, l) != "f") continue;
                std::string skeleton;
                for (std::size_t c = 1; c < l.tokens.size(); ++c) {
                    std::vector<std::string> f = Fields(Tok(o, l.tokens[c]));
                    skeleton += f[0] + "/" + f[1] + "/" + (f[2].empty() ? "-" : "n") + " ";
                }
                faces->push_back(skeleton);
            }
        };
        faceLines(a, &facesA);
        faceLines(b, &facesB);
        EXPECT_EQ(facesA, facesB);
        ASSERT_EQ(a.cornerNormals.size(), b.cornerNormals.size());
        // Keyed by the input's entry number. The output numbers its entries afresh, so the two
        // sides can be compared only corner by corner and by value. The faces were just found
        // equal, so corner i is the same corner in both.
        std::map<uint32_t, std::vector<float>> newNormalOfPair;
        for (std::size_t i = 0; i < a.cornerNormals.size(); ++i) {
            uint32_t pa = a.cornerNormals[i], pb = b.cornerNormals[i];
            if (pa == deformhost::kNoNormal) continue;
            std::vector<float> n(b.normals.begin() + 3 * pb, b.normals.begin() + 3 * pb + 3);
            // emplace leaves an existing item alone and says so through fresh: the first corner of
            // a pair records the normal, and the later ones must agree with it.
            auto [at, fresh] = newNormalOfPair.emplace(pa, n);
            if (!fresh) {
                EXPECT_EQ(at->second, n) << "corner " << i;
            }
        }
    }
}

// ---- normal entries and the blocks they are written as ----

std::unique_ptr<MeshFile> ReadFixture(const std::string& name) {
    // Uses EXPECT because gtest's ASSERT macros need a void function. A failed read therefore
    // returns null.
    std::string error;
    std::unique_ptr<MeshFile> file = ReadBytes(Slurp(kObj + name), {}, &error);
    EXPECT_TRUE(file) << error;
    return file;
}

// getline drops the newline but not a CR, and a final newline yields no empty extra line, so
// back() is the last real line of the file.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ObjNormals, EntriesAreTheFacesVertexNormalPairsInFirstUse) {
    struct Case {
        std::string name;
        std::vector<uint32_t> normalVertex;  // 0-based, read off the fixture's f lines by hand
    };
    // A vertex appears once for each different normal it is used with. The hard-edged cube
    // therefore lists 6 x 4 = 24 entries for its 8 vertices, and negative_indices.obj lists vertex
    // 4 twice, once for each of two vn lines.
    const std::vector<Case> cases = {
        {"shared_vn.obj", {0, 1, 5, 4, 2, 6, 3, 7, 9, 8, 10, 11}},
        {"cube_hard_edges.obj", {0, 4, 6, 2, 3, 2, 6, 7, 7, 6, 4, 5, 5, 1, 3, 7, 1, 0, 2, 3, 5, 4, 0, 1}},
        {"negative_indices.obj", {0, 1, 2, 3, 4, 5, 6, 4}},
        {"w_colours.obj", {}},
        {"continuation.obj", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<MeshFile> file = ReadFixture(c.name);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->objects.size(), 1u);
        const MeshObject& o = file->objects[0];
        EXPECT_EQ(Plain(o.normalVertex), c.normalVertex);
        EXPECT_EQ(o.normals.size(), 3 * c.normalVertex.size());
        // Without any normal the corner array must be empty, not filled with kNoNormal; RefRead
        // keeps the same rule.
        EXPECT_EQ(o.cornerNormals.size(), c.normalVertex.empty() ? 0 : o.triangles.size());
        // Each corner's entry stands at the corner's vertex.
        for (std::size_t i = 0; i < o.cornerNormals.size(); ++i)
            EXPECT_EQ(o.normalVertex[o.cornerNormals[i]], o.triangles[i]) << "corner " << i;
    }
}

TEST(ObjNormals, NegativeIndicesResolveFromTheirLine) {
    std::unique_ptr<MeshFile> file = ReadFixture("negative_indices.obj");
    ASSERT_TRUE(file);
    const MeshObject& o = file->objects[0];
    // Quad fanned (1 2 3)(1 3 4); triangle (5 6 7); last face (1 2 5); 1-based by hand.
    const std::vector<uint32_t> triangles = {0, 1, 2, 0, 2, 3, 4, 5, 6, 0, 1, 4};
    EXPECT_EQ(Plain(o.triangles), triangles);
    // The entries' values: vn 1, 1, 2, 2 on the quad, vn 3 on the triangle; the last
    // face reuses entries 0 and 1 and adds vertex 5 with vn 2.
    const float vn[3][3] = {{0, 0, 1}, {0, 0.6f, 0.8f}, {0.7071f, 0, 0.7071f}};
    const int valueOf[] = {0, 0, 1, 1, 2, 2, 2, 1};
    ASSERT_EQ(o.normals.size(), 24u);
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(o.normals[3 * k + c], vn[valueOf[k]][c]) << "entry " << k;
}

// Sets entry k's normal to a value of its own (or leaves it when keep(k)), writes the
// file and reads it back independently.
struct Rewritten {
    // text is the written file, corners what tinyobj makes of it, and setNormals all entries'
    // values at the time of writing, the kept ones included.
    std::string text;
    Corners corners;
    std::vector<float> setNormals;
};

Rewritten SetNormalsAndWrite(const std::string& name, const std::function<bool(std::size_t)>& keep) {
    TempDir dir;
    std::unique_ptr<MeshFile> file = ReadFixture(name);
    MeshObject& o = file->objects[0];
    // The values are unit vectors: x is k/4 over len and z is 1 over len, where len is the root of
    // 1 + k*k/16. They differ from entry to entry, so a corner pointed at the wrong line shows up
    // as a wrong value.
    for (std::size_t k = 0; k < o.normalVertex.size(); ++k)
        if (!keep(k)) {
            float len = std::sqrt(1.0f + 0.0625f * static_cast<float>(k * k));
            o.normals[3 * k] = 0.25f * static_cast<float>(k) / len;
            // Entry 0 gets (0, -0, 1), which equals 0 0 1 as numbers but not as bits. It must
            // count as changed and be written out, so a comparison with == in the writer would
            // fail the tests that set every entry.
            o.normals[3 * k + 1] = -0.0f;
            o.normals[3 * k + 2] = 1.0f / len;
        }
    Rewritten r;
    r.text = WriteToString(*file, dir);
    r.corners = ReadCornersIndependently(dir / "written.obj");
    r.setNormals.assign(o.normals.begin(), o.normals.end());
    return r;
}

// Expected normal value at each face corner, in tinyobj's corner order (faces as written).
std::vector<float> NormalAtCorners(const std::string& name, const std::vector<float>& entryNormals) {
    // Resolves the corners of the input file, not of the written one, and looks up the values the
    // test set, so the expectation does not depend on how the writer renumbered. Every corner must
    // have a normal, since at() throws for a pair that was never recorded.
    RefObj r = RefRead(Slurp(kObj + name));
    std::vector<float> out;
    for (const RefLine& l : r.lines) {
        if (Keyword(r, l) != "f") continue;
        // Recounts the v and vn lines above each face from the start of the file. That is
        // quadratic, which is acceptable for small fixtures only.
        std::size_t vBefore = 0, vnBefore = 0;
        for (const RefLine& m : r.lines) {
            if (&m == &l) break;
            vBefore += Keyword(r, m) == "v";
            vnBefore += Keyword(r, m) == "vn";
        }
        for (std::size_t c = 1; c < l.tokens.size(); ++c) {
            std::vector<std::string> f = Fields(Tok(r, l.tokens[c]));
            uint32_t k = r.pairOf.at({Resolve(f[0], vBefore), Resolve(f[2], vnBefore)});
            out.insert(out.end(), entryNormals.begin() + 3 * k, entryNormals.begin() + 3 * k + 3);
        }
    }
    return out;
}

TEST(ObjNormals, SharedNormalSplitsIntoOneLinePerVertexInFirstUse) {
    Rewritten r = SetNormalsAndWrite("shared_vn.obj", [](std::size_t) { return false; });
    std::vector<std::string> in = LinesOf(Slurp(kObj + "shared_vn.obj")), out = LinesOf(r.text);
    // One line replaced by twelve adds eleven.
    ASSERT_EQ(out.size(), in.size() + 11);
    // The one vn line (line 28) became twelve, entry k's normal on line 28 + k.
    for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(out[i], in[i]);
    for (std::size_t k = 0; k < 12; ++k)
        EXPECT_EQ(out[27 + k], Triple("vn ", &r.setNormals[3 * k])) << "entry " << k;
    // f lines: only the normal index moved, to the entry of the corner's vertex.
    const std::vector<std::string> faces = {
        "f 1/1/1 2/2/2 6/6/3 5/5/4",    "f 2/2/2 3/3/5 7/7/6 6/6/3",      "f 3/3/5 4/4/7 8/8/8 7/7/6",
        "f 5/5/4 6/6/3 10/10/9 9/9/10", "f 6/6/3 7/7/6 11/11/11 10/10/9", "f 7/7/6 8/8/8 12/12/12 11/11/11"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[in.size() + 11 - 6 + i], faces[i]);
    ExpectClose(r.corners.normals, NormalAtCorners("shared_vn.obj", r.setNormals), 1e-6f);
}

TEST(ObjNormals, PairsThatKeptTheirBitsKeepTheOriginalLine) {
    // Entries 0, 3, 6, 9 keep the shared value: the original line stays first in its
    // block and their corners keep index 1; the others follow in first-use order.
    Rewritten r = SetNormalsAndWrite("shared_vn.obj", [](std::size_t k) { return k % 3 == 0; });
    std::vector<std::string> out = LinesOf(r.text);
    EXPECT_EQ(out[27], "vn 0.0000 0.0000 1.0000");
    // The kept original fills out[27] and these eight fill out[28] to out[35], so the block is
    // nine lines long and the material line follows at out[36].
    const std::size_t changed[] = {1, 2, 4, 5, 7, 8, 10, 11};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[28 + i], Triple("vn ", &r.setNormals[3 * changed[i]]));
    EXPECT_EQ(out[36], "usemtl Material");
    EXPECT_EQ(out[38], "f 1/1/1 2/2/2 6/6/3 5/5/1");
    ExpectClose(r.corners.normals, NormalAtCorners("shared_vn.obj", r.setNormals), 1e-6f);
}

TEST(ObjNormals, HardEdgesStaySplitAndUnusedNormalLinesStay) {
    Rewritten r = SetNormalsAndWrite("cube_hard_edges.obj", [](std::size_t) { return false; });
    std::vector<std::string> out = LinesOf(r.text);
    // rfind with position 0 can match only at the start of the line, so this counts the lines that
    // begin with "vn ".
    std::size_t vnLines = 0;
    for (const std::string& l : out) vnLines += l.rfind("vn ", 0) == 0;
    EXPECT_EQ(vnLines, 24u + 1u) << "four per face, and the unused seventh";
    EXPECT_NE(std::find(out.begin(), out.end(), "vn 0.5774 0.5774 0.5774"), out.end());
    ExpectClose(r.corners.normals, NormalAtCorners("cube_hard_edges.obj", r.setNormals), 1e-6f);
    // Each face's corners reach only its own four new lines.
    EXPECT_EQ(out.back(), "f 6//21 5//22 1//23 2//24");
}

TEST(ObjNormals, NegativeIndicesStillResolveAfterBlocksGrow) {
    Rewritten r = SetNormalsAndWrite("negative_indices.obj", [](std::size_t k) { return k == 0; });
    ExpectClose(r.corners.normals, NormalAtCorners("negative_indices.obj", r.setNormals), 1e-6f);
    std::vector<std::string> out = LinesOf(r.text);
    // vn 1 -> itself (entry 0) and entry 1; vn 2 -> entries 2, 3, 7; vn 3 -> entries 4, 5, 6:
    // output vn lines 1 ... 8, five of them before the quad, eight before the triangles.
    EXPECT_EQ(out[10], "vn 0 0 1");
    EXPECT_EQ(out[15], "f -4/-4/-5 -3/-3/-4 -2/-2/-3 -1/-1/-2");
    EXPECT_EQ(out[23], "f -3//-3 -2//-2 -1//-1");
    EXPECT_EQ(out.back(), "f -7//-8 -6//-7 5//5");
}

// Takes the relative index path with blocks that all keep their single line, so each recomputed
// index must come out equal to the one in the file and no byte may change.
TEST(ObjNormals, KeptNormalsLeaveVnAndFaceLinesAlone) {
    Rewritten r = SetNormalsAndWrite("negative_indices.obj", [](std::size_t) { return true; });
    EXPECT_EQ(r.text, Slurp(kObj + "negative_indices.obj"));
}

// ---- material libraries ----

TEST(ObjMaterialLibraries, RelativePathsResolveFromTheOutputsFolder) {
    TempDir root;
    for (const char* d : {"in", "in/sub", "out", "out/deeper"}) ASSERT_EQ(mkdir((root / d).c_str(), 0755), 0);
    // Covers a plain relative name, two absolute forms that must not be touched (a leading slash
    // and a drive letter), one name with a space in it, and two names on one line.
    const std::string head =
        "mtllib model.mtl\n"
        "mtllib /opt/shared/abs.mtl\n"
        "mtllib C:\\mats\\x.mtl\n"
        "mtllib my materials.mtl\n"
        "mtllib a.mtl b.mtl\n";
    const std::string body = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    Save(root / "in/model.obj", head + body);
    Save(root / "in/model.mtl", "newmtl m\n");
    // This file exists, whereas a.mtl and b.mtl are never created. The expected output gives the
    // name with a space one prefix as a whole and gives the other line a prefix on each of its two
    // names.
    Save(root / "in/my materials.mtl", "newmtl m\n");
    struct Case {
        std::string folder, up;  // output folder; what leads from it to in/
    };
    // "." puts the output in the root folder, above the input. "in" puts it beside the input,
    // where no prefix is needed and the mtllib lines must stay as they are.
    for (const Case& c : std::vector<Case>{
             {"out", "../in/"}, {"out/deeper", "../../in/"}, {".", "in/"}, {"in/sub", "../"}, {"in", ""}}) {
        SCOPED_TRACE(c.folder);
        const std::string out = root / (c.folder + "/model_out.obj");
        RunResult r = RunTool({"apply", root / "in/model.obj", "-o", out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string& u = c.up;
        const std::string want = "mtllib " + u +
                                 "model.mtl\n"
                                 "mtllib /opt/shared/abs.mtl\n"
                                 "mtllib C:\\mats\\x.mtl\n"
                                 "mtllib " +
                                 u +
                                 "my materials.mtl\n"
                                 "mtllib " +
                                 u + "a.mtl " + u + "b.mtl\n";
        EXPECT_EQ(Slurp(out), want + body);
        // The second argument is the expected answer: the note has to appear when a prefix was
        // added and must be absent when the output shares the input's folder.
        for (const char* name : {"model.mtl", "my materials.mtl", "a.mtl", "b.mtl"}) {
            std::string note = std::string("mtllib '") + name + "' rewritten as '" + u + name + "'";
            EXPECT_EQ(r.out.find(note) != std::string::npos, !u.empty()) << note << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("abs.mtl"), std::string::npos) << r.out;
    }
    // The output now lies outside the input's tree, and the only file allowed to appear there is
    // the mesh itself.
    TempDir elsewhere;
    ASSERT_EQ(RunTool({"apply", root / "in/model.obj", "-o", elsewhere / "m.obj"}).exitCode, 0);
    EXPECT_EQ(elsewhere.Entries(), std::vector<std::string>{"m.obj"}) << "the libraries are not copied";
}

// ---- bad inputs ----

std::string Utf16(const std::string& ascii, bool bigEndian, bool mark) {
    // Widens each ASCII character to two bytes, so 'v' becomes 'v', 0 in little endian and 0, 'v'
    // in big endian. The NUL is appended as a character, since a string literal holding it would
    // end there.
    std::string out = mark ? (bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) : "";
    for (char c : ascii) out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    return out;
}

struct BadObj {
    const char* name;
    // A std::string because the UTF-16 cases contain NUL bytes, at which a plain C string would
    // stop.
    std::string content;
    const char* message;  // expected within the error output, after the path
};

// gtest finds this by argument lookup and prints the case's name in its messages instead of the
// bytes of the struct.
void PrintTo(const BadObj& c, std::ostream* os) { *os << c.name; }

class ObjBadInput : public ::testing::TestWithParam<BadObj> {};

TEST_P(ObjBadInput, FailsNamingTheLineAndWritesNothing) {
    const BadObj& c = GetParam();
    TempDir dir;
    Save(dir / "in.obj", c.content);
    // A slider is set as well, so the run asks for a real deformation and the failure has to come
    // from the input.
    RunResult r = RunTool({"apply", dir / "in.obj", "-o", dir / "out.obj", "--set", "s_Left_Twist=30"});
    EXPECT_EQ(r.exitCode, 1);
    // Position 0 makes this a prefix test: the error output must open with the tool's name and the
    // quoted path. The case's own message may follow anywhere after that.
    EXPECT_EQ(r.err.rfind("deformhost: error: '" + dir / "in.obj" + "': ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The folder must hold the input alone, so a partial output or a leftover temporary file fails
    // the test too.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.obj"});
}

const std::string kTri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjBadInput,
    ::testing::Values(
        BadObj{"LetterForCoordinate", "v 0 0 0\nv 1 x 0\n",
               "malformed OBJ at line 2: vertex coordinate 'x' is not a number"},
        BadObj{"NumberRunningIntoLetters", "v 0 0 1.5e\n",
               "at line 1: vertex coordinate '1.5e' is not a number"},
        BadObj{"WordAfterCoordinates", "v 0 0 0 red\n", "at line 1: vertex coordinate 'red' is not a number"},
        BadObj{"TwoCoordinates", "v 0 0 0\nv 1 2\n", "at line 2: a vertex needs three coordinates, found 2"},
        BadObj{"LetterInNormal", kTri + "vn 0 zero 1\n",
               "at line 4: normal component 'zero' is not a number"},
        BadObj{"TwoNormalComponents", kTri + "vn 0 1\n",
               "at line 4: a normal needs three components, found 2"},
        BadObj{"EmptyTextureCoordinate", kTri + "vt\n",
               "at line 4: a texture coordinate needs a number, found 0"},
        BadObj{"VertexIndexPastTheEnd", kTri + "f 1 2 4\n",
               "at line 4: vertex index 4 is out of range (the file has 3 vertices)"},
        BadObj{"VertexIndexZero", kTri + "f 0 1 2\n",
               "at line 4: vertex index 0 is out of range (indices start at 1)"},
        BadObj{"RelativeIndexBeforeTheFirstVertex", "v 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 0 1 0\n",
               "at line 3: vertex index -3 is out of range (2 vertices before this line)"},
        BadObj{"NormalIndexPastTheEnd", kTri + "vn 0 0 1\nf 1//1 2//1 3//2\n",
               "at line 5: normal index 2 is out of range (the file has 1 normal)"},
        BadObj{"RelativeNormalBeforeTheFirst", kTri + "f 1//-1 2//-1 3//-1\nvn 0 0 1\n",
               "at line 4: normal index -1 is out of range (0 normals before this line)"},
        BadObj{"TextureIndexPastTheEnd", kTri + "vt 0 0\nf 1/1 2/2 3/1\n",
               "at line 5: texture coordinate index 2 is out of range (the file has 1 texture coordinate)"},
        BadObj{"HugeIndex", kTri + "f 1 2 99999999999999999999\n",
               "at line 4: vertex index 99999999999999999999 is out of range"},
        BadObj{"LetterForIndex", kTri + "f 1 2 x\n", "at line 4: vertex index 'x' is not an integer"},
        BadObj{"FourFieldCorner", kTri + "f 1/1/1/1 2 3\n",
               "at line 4: face corner '1/1/1/1' is not v, v/vt, v//vn or v/vt/vn"},
        BadObj{"CornerWithoutVertex", kTri + "f /1 2 3\n", "at line 4: face corner '/1' is not v, v/vt"},
        BadObj{"TwoCornerFace", kTri + "f 1 2\n", "at line 4: a face needs at least three corners, found 2"},
        BadObj{"LineCountedAcrossContinuations", "v 0 0 \\\n 0\nv 1 \\\r\n 0 0\n# C:\\\nv x 0 0\n",
               "at line 6: vertex coordinate 'x' is not a number"},
        BadObj{"Utf16LittleEndianWithMark", Utf16(kTri + "f 1 2 3\n", false, true),
               "UTF-16 text: save it as UTF-8"},
        BadObj{"Utf16BigEndianWithMark", Utf16(kTri + "f 1 2 3\n", true, true),
               "UTF-16 text: save it as UTF-8"},
        BadObj{"Utf16WithoutMark", Utf16(kTri + "f 1 2 3\n", false, false), "UTF-16 text: save it as UTF-8"},
        BadObj{"CarriageReturnsAlone", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", "lines end in CR alone"},
        BadObj{"CommentsOnly", "# nothing here\ng empty\n", "the mesh has no vertices"},
        BadObj{"FaceWithoutVertices", "vn 0 0 1\nf 1//1 1//1 1//1\n", "the mesh has no vertices"}),
    [](const ::testing::TestParamInfo<BadObj>& info) { return std::string(info.param.name); });

// ---- random files: the chunked parallel reader and writer against the plain one ----

struct Generated {
    std::string text;
    uint64_t faultLine = 0;  // the physical line of the one fault put in; 0: none
};

// Builds a valid OBJ text from a seed, with one fault on request. A seed repeats its file with the
// same standard library only, because the algorithms of std::shuffle and uniform_int_distribution
// are left to the implementation.
class ObjGenerator {
  public:
    explicit ObjGenerator(uint32_t seed) : rng_(seed) {}

    Generated Make(int scale, bool withFault) {
        // The totals are drawn before any line is written, since a face may name elements that the
        // shuffle puts further down and Index needs to know how many there will be.
        const int nv = Pick(3, 4 + 30 * scale), nvt = Pick(0, 20 * scale), nvn = Pick(0, 20 * scale);
        const int nf = Pick(0, 40 * scale), others = Pick(0, 15 * scale);
        std::vector<char> kinds;
        kinds.insert(kinds.end(), nv, 'v');
        kinds.insert(kinds.end(), nvt, 't');
        kinds.insert(kinds.end(), nvn, 'n');
        kinds.insert(kinds.end(), nf, 'f');
        kinds.insert(kinds.end(), others, 'o');
        std::shuffle(kinds.begin(), kinds.end(), rng_);
        const bool crlf = Pick(0, 3) == 0;
        Generated g;
        if (Pick(0, 7) == 0) g.text = "\xEF\xBB\xBF";
        // The fault takes effect only if the chosen line is a v or an f line. Otherwise faultLine
        // stays 0 and the file is valid, which the fault test checks for.
        int faultAt = withFault && !kinds.empty() ? Pick(0, static_cast<int>(kinds.size()) - 1) : -1;
        int v = 0, vt = 0, vn = 0;
        uint64_t newlines = 0;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            std::vector<std::string> tokens;
            bool data = true;
            switch (kinds[i]) {
                case 'v':
                    tokens = {"v", Number(), Number(), Number()};
                    // Four of the eight possible draws are zero or less, so about half the
                    // vertices carry nothing after the third coordinate and the rest carry one to
                    // four numbers.
                    for (int extra = std::max(0, Pick(-3, 4)); extra-- > 0;) tokens.push_back(Number());
                    ++v;
                    break;
                case 't':
                    tokens = {"vt", Number()};
                    for (int extra = Pick(0, 2); extra-- > 0;) tokens.push_back(Number());
                    ++vt;
                    break;
                case 'n':
                    tokens = {"vn", Number(), Number(), Number()};
                    ++vn;
                    break;
                case 'f': {
                    tokens = {"f"};
                    // 0 is v, 1 is v/vt, 2 is v//vn and 3 is v/vt/vn. A field is left out when the
                    // file has no such lines, so form 3 without texture coordinates falls back to
                    // the double slash. Without normals, form 2 now and then leaves a bare "//"
                    // after the vertex.
                    int form = Pick(0, 3);
                    for (int c = Pick(3, 6); c-- > 0;) {
                        int f = Pick(0, 5) == 0 ? Pick(0, 3) : form;  // now and then a mixed face
                        std::string corner = Index(v, nv);
                        if ((f == 1 || f == 3) && nvt > 0) corner += "/" + Index(vt, nvt);
                        if ((f == 2 || f == 3) && nvn > 0)
                            corner += (corner.find('/') == std::string::npos ? "//" : "/") + Index(vn, nvn);
                        else if (f == 2 && Pick(0, 3) == 0)
                            corner += "//";
                        tokens.push_back(corner);
                    }
                    break;
                }
                default: {
                    // Besides ordinary statements the list has near misses such as "vx", "vp",
                    // "#v" and "f_like", which start like v or f lines and must not be read as
                    // such. The Pick below has to span the length of this list.
                    static const char* kOthers[] = {"# a comment",
                                                    "# ends in a backslash \\",
                                                    "g part",
                                                    "s 1",
                                                    "usemtl skin",
                                                    "o thing",
                                                    "",
                                                    "   ",
                                                    "l 1 2",
                                                    "p 1",
                                                    "vp 0.5 0.5",
                                                    "mtllib a.mtl",
                                                    "#v 1 2 3",
                                                    "vx 1 2 3",
                                                    "f_like 1 2 3"};
                    tokens = {kOthers[Pick(0, 14)]};
                    // Keeps the " # note" ending off these lines. Each is one ready-made token, so
                    // no separator or continuation gets into it either.
                    data = false;
                }
            }
            if (static_cast<int>(i) == faultAt && (kinds[i] == 'v' || kinds[i] == 'f')) {
                // A vertex gets a second coordinate that is not a number; a face gets an extra
                // corner one past the last vertex of the whole file.
                if (kinds[i] == 'v')
                    tokens[2] = "1x";
                else
                    tokens.push_back(std::to_string(nv + 1));
                // newlines counts the text before this line, so this is the physical line on which
                // the statement starts. The error must name it even when the bad token comes after
                // a continuation.
                g.faultLine = newlines + 1;
            }
            std::string line = std::string(Pick(0, 5) == 0 ? " \t" : "") + tokens[0];
            for (std::size_t t = 1; t < tokens.size(); ++t) line += Separator(data) + tokens[t];
            if (data && Pick(0, 9) == 0) line += " # note";
            if (Pick(0, 9) == 0) line += "  ";
            // Half the files end without a final newline, which both writers have to preserve.
            bool last = i + 1 == kinds.size();
            line += last && Pick(0, 1) == 0 ? "" : crlf ? "\r\n" : "\n";
            // Continuations inside the line are counted too, which keeps faultLine in physical
            // lines.
            newlines += static_cast<uint64_t>(std::count(line.begin(), line.end(), '\n'));
            g.text += line;
        }
        if (nv == 0 || v == 0) g.text += "v 0 0 0\n";
        return g;
    }

  private:
    // Both ends are included, so Pick(0, 3) == 0 is true one time in four.
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string Number() { return tooltest::RandomNumberText(rng_); }

    // Positive indices may point past the line; negative ones only back.
    std::string Index(int before, int total) {
        // Relative indices need at least one element above the line; before the first one a
        // positive index is used. total must be at least 1, which the callers see to by checking
        // nvt and nvn, and nv is never below 3.
        if (before > 0 && Pick(0, 2) == 0) return std::to_string(-Pick(1, before));
        return (Pick(0, 20) == 0 ? "+" : "") + std::to_string(Pick(1, total));
    }

    // Two of the thirteen draws break a data line with a continuation, one with LF and one with CR
    // LF, whatever ending the file itself uses. Mixed endings within one file are therefore
    // covered.
    std::string Separator(bool data) {
        switch (Pick(0, 12)) {
            case 0:
                return "\t";
            case 1:
                return "   ";
            case 2:
                return data ? " \\\n  " : " ";
            case 3:
                return data ? "\\\r\n\t" : " ";
            default:
                return " ";
        }
    }

    std::mt19937 rng_;
};

// What the test does to the deformable values: moves every third vertex, gives three
// of four normal entries a value of their own.
template <class Floats>
void Change(Floats* positions, Floats* normals) {
    // Touches the x of vertices 1, 4, 7 and so on. Where a coordinate is so large that adding 0.5
    // rounds back to it, its bits stay the same and the source line has to stay too.
    for (std::size_t i = 1; 3 * i < positions->size(); i += 3) (*positions)[3 * i] += 0.5f;
    // Entries 0, 4, 8 and so on keep their bits, so blocks arise in which the original stays
    // beside new lines and others in which it goes. Being a template, it does the same float
    // arithmetic on the reference's vectors and on the mesh's own arrays.
    for (std::size_t k = 0; 3 * k < normals->size(); ++k)
        if (k % 4 != 0) {
            (*normals)[3 * k] = 0.125f * static_cast<float>(k);
            (*normals)[3 * k + 1] = 1;
            (*normals)[3 * k + 2] = -0.25f * static_cast<float>(k % 7);
        }
}

// Equal texts, or the first line where they part (a whole-text diff of a large file
// would not fit in memory).
void ExpectSameText(const std::string& got, const std::string& want, const char* what) {
    if (got == want) return;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // The texts agree up to at, so the line breaks before it can be counted in either one.
    std::size_t line = 1 + static_cast<std::size_t>(std::count(want.begin(), want.begin() + at, '\n'));
    // Searching back from at - 1 passes over a newline standing at the difference itself, so the
    // excerpt starts at the beginning of the line that differs.
    std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << what << ": line " << line
                  << " differs\n  got:  " << got.substr(from, got.find('\n', at) - from)
                  << "\n  want: " << want.substr(from, want.find('\n', at) - from);
}

// An ASSERT here leaves only this function, so a caller that loops has to look at HasFailure to
// stop.
void ExpectAsTheReference(const std::string& text, const ChunkOptions& options, const TempDir& dir) {
    RefObj ref = RefRead(text);
    std::string error;
    std::unique_ptr<MeshFile> file = ReadBytes(text, options, &error);
    ASSERT_TRUE(file) << error;
    MeshObject& o = file->objects[0];
    ExpectSameBits(o.positions, ref.positions);
    EXPECT_EQ(Plain(o.triangles), ref.triangles);
    EXPECT_EQ(Plain(o.cornerNormals), ref.cornerNormals);
    EXPECT_EQ(Plain(o.normalVertex), ref.normalVertex);
    ExpectSameBits(o.normals, ref.normals);
    // The unchanged write has to come before Change, which edits the mesh in place. The second
    // write then also shows that a file object can be written twice.
    ExpectSameText(WriteToString(*file, dir), text, "nothing changed");
    std::vector<float> positions = ref.positions, normals = ref.normals;
    // The reference's values are edited in copies, because RefWrite compares them with the
    // originals in ref to find what changed.
    Change(&positions, &normals);
    Change(&o.positions, &o.normals);
    ExpectSameText(WriteToString(*file, dir), RefWrite(ref, positions, normals), "changed");
}

// Chunks this small put the nominal borders inside numbers, continuations and CR LF pairs, where a
// reader working in pieces could go wrong.
const std::vector<ChunkOptions> kChunkings = {{0, 0}, {1, 1}, {7, 3}, {64, 4}};

TEST(ObjRandomFiles, ChunkedParallelReadAndWriteMatchAPlainSerialOne) {
    TempDir dir;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        Generated g = ObjGenerator(seed).Make(1 + static_cast<int>(seed % 3), false);
        for (const ChunkOptions& options : kChunkings) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", chunks of " +
                         std::to_string(options.chunkBytes) + " bytes on " + std::to_string(options.threads) +
                         " threads");
            ExpectAsTheReference(g.text, options, dir);
            // Stops at the first failing combination, so one defect does not repeat its report
            // over the remaining seeds and chunkings.
            if (HasFailure()) return;
        }
    }
}

TEST(ObjRandomFiles, LargeFileCutIntoChunksMatchesThePlainOne) {
    // Over a megabyte: the reader's own chunking cuts it on every core.
    Generated g = ObjGenerator(77).Make(800, false);
    // Makes sure the generated file really is over a megabyte; should the generator shrink its
    // output, the test would otherwise pass without exercising the size it is for.
    ASSERT_GT(g.text.size(), 1u << 20);
    ExpectAsTheReference(g.text, {}, TempDir());
}

TEST(ObjRandomFiles, FaultIsReportedOnItsLineWhereverTheChunksFall) {
    int faults = 0;
    for (uint32_t seed = 1000; seed < 1200; ++seed) {
        Generated g = ObjGenerator(seed).Make(2, true);
        // The random pick fell on a line that takes no fault, so this file is valid and has
        // nothing to report.
        if (g.faultLine == 0) continue;
        ++faults;
        for (const ChunkOptions& options : kChunkings) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", chunks of " +
                         std::to_string(options.chunkBytes));
            std::string error;
            EXPECT_FALSE(ReadBytes(g.text, options, &error));
            EXPECT_EQ(error.rfind("malformed OBJ at line " + std::to_string(g.faultLine) + ": ", 0), 0u)
                << error;
        }
    }
    // Of the 200 seeds more than half must have produced a fault, so the skip above cannot quietly
    // empty the test.
    EXPECT_GT(faults, 100);
}
