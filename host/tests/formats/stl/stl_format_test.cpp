// STL through deformhost: runs the built tool on ASCII and binary files laid out the way
// exporters write them and reads its output byte by byte, against the module's own
// result (through dlopen) for the corners and against the deformed triangles for the
// facet normals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "platform/input_file.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;
using deformhost::FloatText;

// On disk a facet is 12 + 36 + 2 = 50 bytes, while this struct is padded to a multiple of four,
// 52. Whole structs must therefore not be copied to or from a file; the code copies field by
// field.
struct Facet {
    float normal[3];
    float corners[9];
    uint16_t attribute = 0;
};

// ---- binary files, written and read here ----

std::string BinaryStl(const std::string& header, const std::vector<Facet>& facets) {
    std::string bytes = header;
    // Brings the header to exactly 80 bytes: a shorter one is padded with spaces, a longer one is
    // cut. The facet count must stand at byte 80 whatever text is passed.
    bytes.resize(80, ' ');
    // The count and the floats go out in the host's byte order, which is the byte order of STL on
    // a little-endian machine.
    uint32_t count = static_cast<uint32_t>(facets.size());
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    for (const Facet& f : facets) {
        bytes.append(reinterpret_cast<const char*>(f.normal), 12);
        bytes.append(reinterpret_cast<const char*>(f.corners), 36);
        bytes.append(reinterpret_cast<const char*>(&f.attribute), 2);
    }
    return bytes;
}

std::vector<Facet> BinaryFacets(const std::string& bytes) {
    std::vector<Facet> facets;
    // Records start at 84, after the 80-byte header and the 4-byte count. The stored count is not
    // consulted: the size decides, so 234 bytes give records at 84, 134 and 184, and a partial
    // record at the end is dropped.
    for (std::size_t at = 84; at + 50 <= bytes.size(); at += 50) {
        Facet f;
        std::memcpy(f.normal, bytes.data() + at, 12);
        std::memcpy(f.corners, bytes.data() + at + 12, 36);
        std::memcpy(&f.attribute, bytes.data() + at + 48, 2);
        facets.push_back(f);
    }
    return facets;
}

// ---- ASCII files, read here line by line ----

// An ASCII STL with its numbers taken out: every "facet normal" and "vertex" line's
// three number tokens replaced by '#', all else (names, blanks, line ends) as it was.
struct AsciiRead {
    // Two files with equal skeletons differ at most in their number tokens, so one string
    // comparison covers names, keyword case, indentation and line ends.
    std::string skeleton;
    // The tokens exactly as written, index for index with the parsed values below, so a check can
    // tell "same value" from "same value, spelt differently".
    std::vector<std::string> normalText, cornerText;  // three a facet, nine a facet
    std::vector<float> normals, corners;
};

// Splits the text into lines, finds the tokens of each line, and on normal and vertex lines moves
// the last three into the lists and puts '#' in their place. Lines end at '\n' only: a '\r' before
// it counts as white space and stays in the skeleton, but a file with lone CR line ends would be
// one long line without recognised numbers.
AsciiRead ReadAscii(const std::string& text) {
    AsciiRead r;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        // The line keeps its '\n', so the skeleton shows whether the last line had one. Without a
        // further newline the rest of the text is the last line.
        eol = eol == std::string::npos ? text.size() : eol + 1;
        std::string line = text.substr(pos, eol - pos);
        pos = eol;
        struct Span {
            std::size_t begin, end;
        };
        // Positions rather than copies, because the tokens are later replaced in place and the
        // blanks between them must survive.
        std::vector<Span> tokens;
        for (std::size_t i = 0; i < line.size();) {
            if (std::isspace(static_cast<unsigned char>(line[i]))) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            tokens.push_back({i, j});
            i = j;
        }
        // Lower-cases a copy, so keywords match in either case while the line keeps its own
        // spelling. The index must be below tokens.size(); the callers check the token count
        // first.
        auto word = [&](std::size_t k) {
            std::string w = line.substr(tokens[k].begin, tokens[k].end - tokens[k].begin);
            for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return w;
        };
        // Five tokens are two keywords and three numbers, four are "vertex" and three numbers. The
        // exact count keeps the subtraction of 3 below from wrapping and leaves other lines
        // untouched.
        const bool normal = tokens.size() == 5 && word(0) == "facet" && word(1) == "normal";
        const bool vertex = tokens.size() == 4 && word(0) == "vertex";
        if (normal || vertex) {
            for (std::size_t k = tokens.size() - 3; k < tokens.size(); ++k) {
                std::string number = line.substr(tokens[k].begin, tokens[k].end - tokens[k].begin);
                (normal ? r.normalText : r.cornerText).push_back(number);
                (normal ? r.normals : r.corners).push_back(std::strtof(number.c_str(), nullptr));
            }
            // Goes from the last token to the first, 4, 3, 2 on a normal line: putting in '#'
            // changes the line's length, which would shift the spans of tokens further right but
            // not those further left.
            for (std::size_t k = tokens.size(); k-- > tokens.size() - 3;)
                line.replace(tokens[k].begin, tokens[k].end - tokens[k].begin, "#");
        }
        r.skeleton += line;
    }
    return r;
}

// The number of normals decides the number of facets, so the text must hold three vertices for
// each normal, or the corner copy would read past the list. ASCII has no attribute bytes, and the
// field stays 0.
std::vector<Facet> AsciiFacets(const AsciiRead& r) {
    std::vector<Facet> facets(r.normals.size() / 3);
    for (std::size_t f = 0; f < facets.size(); ++f) {
        std::memcpy(facets[f].normal, &r.normals[3 * f], 12);
        std::memcpy(facets[f].corners, &r.corners[9 * f], 36);
    }
    return facets;
}

// The shortest of %.6g ... %.9g that reads back to v, by printf.
std::string ShortestText(float v) {
    char buf[64];
    // Nine significant digits are enough to bring back any finite float, so the search ends there.
    // For 16777216, six digits give 1.67772e+07 and seven give 1.677722e+07, both other floats;
    // eight give 16777216 and the loop stops.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
        float back = std::strtof(buf, nullptr);
        // Compares bits, so -0 must come back as -0, which == would not notice. A NaN may never
        // match and then keeps its nine-digit text.
        if (std::memcmp(&back, &v, 4) == 0) break;
    }
    return buf;
}

// ---- what a facet normal must become ----

void Cross(const float* c, double out[3]) {
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
        // Widening before the subtraction keeps small edges between nearby corners from being
        // rounded to float.
        e1[k] = double(c[3 + k]) - c[k];
        e2[k] = double(c[6 + k]) - c[k];
    }
    // The product of the edges from corner 0 to corners 1 and 2: it points to the side from which
    // the corners run counter-clockwise, and its length is twice the area, hence 0 for a
    // degenerate triangle.
    out[0] = e1[1] * e2[2] - e1[2] * e2[1];
    out[1] = e1[2] * e2[0] - e1[0] * e2[2];
    out[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

double Dot(const float* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Compares by value, so a normal with -0 components counts as zero too.
bool IsZero(const float* n) { return n[0] == 0 && n[1] == 0 && n[2] == 0; }

// Compares bits, so a coordinate that went from 0 to -0 counts as moved.
bool SameCorners(const Facet& a, const Facet& b) { return std::memcmp(a.corners, b.corners, 36) == 0; }

// A facet normal after the deformation: the stored bits where the corners kept theirs
// or the stored normal is zero; zero on a degenerate triangle; else the deformed
// triangle's unit normal on the stored normal's side of the winding.
void ExpectFacetNormal(const Facet& in, const Facet& out, std::size_t index) {
    SCOPED_TRACE("facet " + std::to_string(index));
    // This case comes before the degenerate one: a facet whose corners stayed put keeps its stored
    // normal even if its triangle has no area.
    if (SameCorners(in, out) || IsZero(in.normal)) {
        EXPECT_EQ(std::memcmp(in.normal, out.normal, 12), 0);
        return;
    }
    double was[3], now[3];
    Cross(in.corners, was);
    Cross(out.corners, now);
    const double length = std::sqrt(now[0] * now[0] + now[1] * now[1] + now[2] * now[2]);
    // Must return before the division by length below. The comparison is by value, so -0 passes as
    // well.
    if (length == 0) {
        for (float v : out.normal) EXPECT_EQ(v, 0.0f);
        return;
    }
    // The side is judged on the input triangle, not by comparing old and new normals. The last
    // facet of CadBinary stores (0, -1, 0) while its winding gives (0, 0.5, 0): the dot is -0.5
    // and the sign -1, so the new normal must again oppose the winding. A dot of 0, as from a
    // degenerate input triangle, follows the winding.
    const double sign = Dot(in.normal, was) < 0 ? -1 : 1;
    // The expected value is worked out in double and the file holds floats, hence a tolerance
    // instead of equal bits.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.normal[k], sign * now[k] / length, 1e-6) << "component " << k;
}

std::vector<float> AllCorners(const std::vector<Facet>& facets) {
    // A flat list in file order, nine floats a facet, the same layout as AsciiRead::corners, so
    // both formats can be handed to ModuleResult and compared alike.
    std::vector<float> corners;
    for (const Facet& f : facets) corners.insert(corners.end(), f.corners, f.corners + 9);
    return corners;
}

std::string NormalLine(std::size_t fromFaces, std::size_t kept) {
    // The transported count is fixed at 0: for STL the tool is expected to report facet normals as
    // taken from the faces or as kept, and the two numbers add up to the facet count.
    return "normals: transported 0, from faces " + std::to_string(fromFaces) + ", kept " +
           std::to_string(kept);
}

// How many facets a run must report as given their normal from the faces.
std::size_t FromFaces(const std::vector<Facet>& in, const std::vector<Facet>& out) {
    std::size_t n = 0;
    // Counts the facets that do not take the first branch of ExpectFacetNormal; each bool adds 0
    // or 1. A moved facet that is degenerate counts here too, although its normal becomes zero.
    for (std::size_t f = 0; f < in.size(); ++f) n += !SameCorners(in[f], out[f]) && !IsZero(in[f].normal);
    return n;
}

Facet Triangle(std::initializer_list<float> normal, std::initializer_list<float> corners,
               uint16_t attribute) {
    Facet f;
    // Copies as many values as are listed, so callers must give exactly three for the normal and
    // nine for the corners.
    std::copy(normal.begin(), normal.end(), f.normal);
    std::copy(corners.begin(), corners.end(), f.corners);
    f.attribute = attribute;
    return f;
}

// A binary file as CAD exporters write it: "solid" and a name padded with spaces, a
// colour in the attribute bytes; a normal against the winding, a zero one, a
// degenerate triangle.
std::string CadBinary() {
    // The order matters to the tests below: index 2 has the zero normal, index 3 has two
    // coinciding corners, and index 4 is stored against its winding. The attributes are nonzero
    // and all different, so lost or swapped ones show up.
    return BinaryStl("solid bracket exported by a CAD system",
                     {Triangle({0, 0, 1}, {-2, -0.5f, 0.25f, -1, -0.5f, 0.25f, -1, 0.5f, 0.25f}, 0x7c1f),
                      Triangle({0, 0, 1}, {-1, 0.5f, -0.25f, 0, -0.5f, -0.25f, 0, 0.5f, -0.25f}, 0x8421),
                      Triangle({0, 0, 0}, {0, -0.5f, 0.5f, 1, -0.5f, 0.5f, 1, 0.5f, -0.5f}, 0xffff),
                      Triangle({0, 0.6f, 0.8f}, {1, 0.5f, 0, 1, 0.5f, 0, 2, -0.5f, 0.5f}, 0x0001),
                      Triangle({0, -1, 0}, {1.5f, -0.5f, -0.5f, 2, -0.5f, 0.5f, 2, -0.5f, -0.5f}, 0x1234)});
}

const std::vector<std::string> kTwistLeft = {"--set", "s_Left_Twist=90"};

}  // namespace

// Moved ASCII numbers are written with FloatText, which takes a short cut from the
// shortest round trip instead of trying each precision: its text must be the search's.
TEST(StlNumberText, FloatTextIsTheShortestPrintfPrecisionThatReadsBack) {
    std::vector<float> values;
    // The step is odd and a little below 65536, so about 65 thousand patterns spread over both
    // signs and all exponents while their low bits vary as well; subnormals and NaNs are among
    // them. The counter has 64 bits because a 32-bit one could never reach the limit.
    for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 65521) {
        uint32_t b = static_cast<uint32_t>(bits);
        float v;
        std::memcpy(&v, &b, 4);
        values.push_back(v);
    }
    // From the smallest subnormal, 2^-149, to the largest power of two a float holds. The spacing
    // of floats changes at a power of two, so its two neighbours lie at unequal distances.
    for (int e = -149; e <= 127; ++e) {  // powers of two and their neighbours
        float p = std::ldexp(1.0f, e);
        values.insert(values.end(), {p, -p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY)});
    }
    for (double d = 1e-38; d < 1e38; d *= 10)  // where %g changes form or digit count
        for (int k = -2; k <= 2; ++k) {
            // Takes the float nearest to the power of ten and, for k from -2 to 2, the floats up
            // to two steps below and above it.
            float v = float(d);
            for (int step = 0; step < (k < 0 ? -k : k); ++step)
                v = std::nextafter(v, k < 0 ? 0.0f : INFINITY);
            // The multiples lie just under the next power of ten, where rounding to few digits can
            // carry over into one more digit.
            values.insert(values.end(), {v, 9.5f * v, 9.99999f * v});
        }
    // Zeros, infinities, the ends of the normal and subnormal ranges, and values where the
    // notation switches. For 999999.5 six digits round up to 1e+06, another number, so the right
    // text is the seven-digit 999999.5.
    values.insert(values.end(), {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 3.4028235e38f, 1.17549435e-38f,
                                 1.4e-45f, 0.1f, 1e-5f, 999999.5f, 1e6f, 16777216.0f, 0.3f});
    for (float v : values) {
        std::string text = FloatText(v);
        // NaNs are checked apart: printf may write their sign.
        if (std::isnan(v))
            EXPECT_TRUE(text == "nan" || text == "-nan") << text;
        else
            EXPECT_EQ(text, ShortestText(v));
    }
}

// Reads input and output with the same reader and checks in layers: the skeleton for all that is
// not a number, the corner bits against the module, the normals against the deformed triangles,
// and last the text of each number.
TEST(StlAscii, SolidsKeepEveryByteButTheMovedNumbers) {
    const std::string in = kFixtures + "/stl/solids.stl";
    const AsciiRead a = ReadAscii(Slurp(in));
    const std::vector<Facet> before = AsciiFacets(a);
    ASSERT_EQ(before.size(), 7u);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Slots slots;
    };
    Slots twistLeft;
    // The module's counterpart of s_Left_Twist=90 in kTwistLeft. The two must be changed together,
    // or the tool and the module would deform by different settings.
    twistLeft.one[6] = 90;
    for (const Case& c :
         {Case{"showcase", kShowcaseArgs, ShowcaseSlots()}, Case{"twist left", kTwistLeft, twistLeft}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunResult r = RunTool(ApplyArgs(in, dir / "out.stl", c.args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const AsciiRead b = ReadAscii(Slurp(dir / "out.stl"));
        EXPECT_EQ(b.skeleton, a.skeleton) << "names, solids, blanks and line ends as read";
        ExpectSameBits(b.corners, ModuleResult(a.corners, c.slots));
        const std::vector<Facet> after = AsciiFacets(b);
        // Stops here on a mismatch, because the loops below index both lists by the input's count.
        ASSERT_EQ(after.size(), before.size());
        std::size_t keptText = 0;
        for (std::size_t f = 0; f < before.size(); ++f) ExpectFacetNormal(before[f], after[f], f);
        for (bool normal : {true, false}) {
            const std::vector<float>& was = normal ? a.normals : a.corners;
            const std::vector<float>& now = normal ? b.normals : b.corners;
            const std::vector<std::string>& wasText = normal ? a.normalText : a.cornerText;
            const std::vector<std::string>& nowText = normal ? b.normalText : b.cornerText;
            for (std::size_t i = 0; i < was.size(); ++i) {
                // An unmoved value must keep its own spelling even when that is not the shortest:
                // a "1.000" that stays 1 must not become "1".
                if (std::memcmp(&was[i], &now[i], 4) == 0) {
                    EXPECT_EQ(nowText[i], wasText[i]) << "a value that did not move keeps its text";
                    ++keptText;
                } else {
                    EXPECT_EQ(nowText[i], ShortestText(now[i])) << "a moved value as its shortest text";
                }
            }
        }
        EXPECT_GT(keptText, 0u) << "the fixture must have values that do not move";
        // The expected counts come from the files just read, so the tool's report is held against
        // what it really wrote.
        EXPECT_NE(r.out.find(NormalLine(FromFaces(before, after), before.size() - FromFaces(before, after))),
                  std::string::npos)
            << r.out;
    }
}

TEST(StlAscii, RecomputeWritesWhatTransportWrites) {
    // A facet normal stands at no vertex: both modes take it from the deformed triangle.
    TempDir dir;
    const std::string in = kFixtures + "/stl/solids.stl";
    std::vector<std::string> recompute = kShowcaseArgs;
    recompute.insert(recompute.end(), {"--normals", "recompute"});
    ASSERT_EQ(RunTool(ApplyArgs(in, dir / "transport.stl")).exitCode, 0);
    ASSERT_EQ(RunTool(ApplyArgs(in, dir / "recompute.stl", recompute)).exitCode, 0);
    EXPECT_EQ(Slurp(dir / "recompute.stl"), Slurp(dir / "transport.stl"));
    // Guards the comparison above: two runs that both copied the input unchanged would also agree
    // with each other.
    EXPECT_NE(Slurp(dir / "transport.stl"), Slurp(in));
}

// The header starts like an ASCII file, so the tool has to recognise the format by something other
// than the first word; the size, 84 + 5 * 50 = 334 bytes, fits the stored count.
TEST(StlBinary, HeaderBeginningWithSolidAndAttributeBytesAreKept) {
    TempDir dir;
    const std::string bytes = CadBinary();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the tool opens it.
    std::ofstream(dir / "cad.stl", std::ios::binary) << bytes;
    RunResult r = RunTool(ApplyArgs(dir / "cad.stl", dir / "out.stl"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("STL (binary)"), std::string::npos) << r.out;
    const std::string out = Slurp(dir / "out.stl");
    // With equal sizes BinaryFacets gives equally many facets, which the loop below relies on when
    // it indexes both lists.
    ASSERT_EQ(out.size(), bytes.size());
    EXPECT_EQ(out.substr(0, 84), bytes.substr(0, 84)) << "header and facet count";
    const std::vector<Facet> before = BinaryFacets(bytes), after = BinaryFacets(out);
    ExpectSameBits(AllCorners(after), ModuleResult(AllCorners(before), ShowcaseSlots()));
    for (std::size_t f = 0; f < before.size(); ++f) {
        EXPECT_EQ(after[f].attribute, before[f].attribute) << "facet " << f;
        // If a facet stayed put, its normal would be expected unchanged, and the count of 4 from
        // faces below would no longer hold.
        EXPECT_FALSE(SameCorners(before[f], after[f])) << "facet " << f << " must move for this test";
        ExpectFacetNormal(before[f], after[f], f);
    }
    for (float v : after[3].normal) EXPECT_EQ(v, 0.0f) << "the degenerate triangle";
    // Four from faces, including the degenerate facet that was given zero; the one kept is the
    // facet stored with a zero normal.
    EXPECT_NE(r.out.find(NormalLine(4, 1)), std::string::npos) << r.out;
}

// The corners must still move as the module says while the normals keep their bits, so all five
// facets are reported as kept.
TEST(StlBinary, KeepWritesTheStoredNormalsAsRead) {
    TempDir dir;
    const std::string bytes = CadBinary();
    std::ofstream(dir / "cad.stl", std::ios::binary) << bytes;
    std::vector<std::string> args = kShowcaseArgs;
    args.insert(args.end(), {"--normals", "keep"});
    RunResult r = RunTool(ApplyArgs(dir / "cad.stl", dir / "out.stl", args));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Facet> before = BinaryFacets(bytes), after = BinaryFacets(Slurp(dir / "out.stl"));
    ExpectSameBits(AllCorners(after), ModuleResult(AllCorners(before), ShowcaseSlots()));
    for (std::size_t f = 0; f < before.size(); ++f)
        EXPECT_EQ(std::memcmp(after[f].normal, before[f].normal, 12), 0) << "facet " << f;
    EXPECT_NE(r.out.find(NormalLine(0, 5)), std::string::npos) << r.out;
}

// A closed surface, elongated along X, with outward normals; a third of the facets
// store theirs inward. Bent, twisted and tapered hard, many facets turn past a right
// angle: a normal chosen to agree with the stored one, not with the winding, fails here.
TEST(StlWinding, SideOfTheWindingSurvivesAStrongDeformation) {
    std::vector<Facet> sphere;
    const int around = 24, along = 12;
    // A point of an ellipsoid with half axes 2, 1 and 1: i runs from the pole at +X to the one at
    // -X, j around the X axis.
    auto point = [&](int i, int j, float* p) {
        double theta = M_PI * i / along, phi = 2 * M_PI * j / around;
        p[0] = float(2 * std::cos(theta));
        p[1] = float(std::sin(theta) * std::cos(phi));
        p[2] = float(std::sin(theta) * std::sin(phi));
    };
    for (int i = 0; i < along; ++i)
        for (int j = 0; j < around; ++j)
            for (int half = 0; half < 2; ++half) {
                Facet f;
                // Each grid cell is cut along the diagonal from (i, j) to (i + 1, j + 1). Both
                // halves list their corners so that the winding points outward.
                int corners[3][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}};
                if (half)
                    corners[1][0] = i + 1, corners[1][1] = j + 1, corners[2][0] = i, corners[2][1] = j + 1;
                for (int k = 0; k < 3; ++k) point(corners[k][0], corners[k][1], f.corners + 3 * k);
                double n[3];
                Cross(f.corners, n);
                double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                // In the row i = 0 the second half has its first and third corner both at the
                // pole, so one edge is zero and there is no normal to store. Such triangles must
                // be left out before the division by length.
                if (length == 0) continue;  // at the poles
                // Counts the facets stored so far, not the grid cells, so the skipped triangles do
                // not disturb the pattern: facets 0, 3, 6 and so on point inward.
                const float flip = sphere.size() % 3 == 0 ? -1.0f : 1.0f;
                for (int k = 0; k < 3; ++k) f.normal[k] = flip * float(n[k] / length);
                sphere.push_back(f);
            }
    std::string ascii = "solid sphere\n";
    char line[160];
    for (const Facet& f : sphere) {
        // Nine digits bring back the exact floats, so the ASCII and the binary file describe the
        // same surface.
        std::snprintf(line, sizeof line, "facet normal %.9g %.9g %.9g\nouter loop\n", f.normal[0],
                      f.normal[1], f.normal[2]);
        ascii += line;
        for (int k = 0; k < 3; ++k) {
            std::snprintf(line, sizeof line, "vertex %.9g %.9g %.9g\n", f.corners[3 * k],
                          f.corners[3 * k + 1], f.corners[3 * k + 2]);
            ascii += line;
        }
        ascii += "endloop\nendfacet\n";
    }
    ascii += "endsolid sphere\n";
    const std::vector<std::string> strong = {
        "--set", "s_Bend_Strength=8", "--set", "s_Left_Taper=-3",    "--set", "s_Right_Taper=2.5",
        "--set", "s_Left_Twist=170",  "--set", "s_Right_Twist=-120", "--set", "s_Center_Offset=0,0.5,0"};
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "ASCII");
        TempDir dir;
        std::ofstream(dir / "in.stl", std::ios::binary) << (binary ? BinaryStl("sphere", sphere) : ascii);
        RunResult r = RunTool(ApplyArgs(dir / "in.stl", dir / "out.stl", strong));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string out = Slurp(dir / "out.stl");
        // For binary the facets in memory are what the file holds; for ASCII the text is read back
        // with the same reader as the output.
        const std::vector<Facet> before = binary ? sphere : AsciiFacets(ReadAscii(ascii));
        const std::vector<Facet> after = binary ? BinaryFacets(out) : AsciiFacets(ReadAscii(out));
        ASSERT_EQ(after.size(), before.size());
        std::size_t turned = 0;
        for (std::size_t f = 0; f < before.size(); ++f) {
            ExpectFacetNormal(before[f], after[f], f);
            double was[3], now[3];
            Cross(before[f].corners, was);
            Cross(after[f].corners, now);
            // A triangle flattened by the deformation has no side to compare; ExpectFacetNormal
            // has already required a zero normal for it.
            if (now[0] == 0 && now[1] == 0 && now[2] == 0) continue;
            // Compares the side before and after, each against its own triangle, so the facets
            // stored inward must stay inward.
            EXPECT_EQ(Dot(before[f].normal, was) < 0, Dot(after[f].normal, now) < 0) << "facet " << f;
            // The dot of the old and new stored normals: below zero means the facet turned by more
            // than 90 degrees.
            const double turn = before[f].normal[0] * after[f].normal[0] +
                                before[f].normal[1] * after[f].normal[1] +
                                before[f].normal[2] * after[f].normal[2];
            turned += turn < 0;
        }
        // Keeps the test meaningful: were too few facets turned, choosing the sign by agreement
        // with the old normal would give the same results.
        EXPECT_GT(turned, before.size() / 10) << "the deformation must turn facets past a right angle";
    }
}

TEST(StlIdentity, DefaultRunWritesTheFileBackByteForByte) {
    TempDir dir;
    std::ofstream(dir / "cad.stl", std::ios::binary) << CadBinary();
    // Two exporters' ASCII variants the fixtures do not show: no newline at the end,
    // lone CR line ends, a byte order mark.
    std::ofstream(dir / "cr.stl", std::ios::binary)
        << "\xef\xbb\xbfsolid cr\rfacet normal 0 0 1\router loop\rvertex 0 0 0\rvertex 1 0 0\rvertex 0 1 0\r"
           "endloop\rendfacet\rendsolid cr";
    for (const std::string& in : {kFixtures + "/stl/solids.stl", kFixtures + "/small_ascii.stl",
                                  kFixtures + "/small_binary.stl", dir / "cad.stl", dir / "cr.stl"}) {
        for (const char* mode : {"transport", "keep"})
            for (const std::vector<std::string>& options : IdentityOptions()) {
                SCOPED_TRACE(in + " " + mode + ", " + OptionsText(options));
                // A fresh directory for each run, so an output left by an earlier run cannot stand
                // in for one that was not written.
                TempDir out;
                std::vector<std::string> args = {"apply", in, "-o", out / "out.stl", "--normals", mode};
                args.insert(args.end(), options.begin(), options.end());
                RunResult r = RunTool(args);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                // Compares raw bytes instead of going through ReadAscii, which also covers the
                // byte order mark and the lone CR line ends.
                EXPECT_EQ(Slurp(out / "out.stl"), Slurp(in));
            }
    }
}

struct BadStl {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from case to case.
    const char* name;
    std::string bytes;
    // A file that is neither format is expected to be told why for both, so some cases list two
    // pieces; they are looked up separately, and their order in the output is not checked.
    std::vector<std::string> messages;  // each expected within the error output
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadStl.
// Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const BadStl& c, std::ostream* os) { *os << c.name; }

class StlBadInput : public ::testing::TestWithParam<BadStl> {};

TEST_P(StlBadInput, FailsWithThePlaceAndTheReasonAndWritesNothing) {
    const BadStl& c = GetParam();
    // Input and output have separate directories, so the output one must be completely empty after
    // the failure: neither the mesh nor the preview that was asked for may appear.
    TempDir in, out;
    std::ofstream(in / "bad.stl", std::ios::binary) << c.bytes;
    RunResult r = RunTool({"apply", in / "bad.stl", "-o", out / "out.stl", "--preview", out / "preview.png"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(in / "bad.stl"), std::string::npos) << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    // The message is evaluated only when the check fails, that is when there is at least one
    // entry, so front() is never called on an empty list.
    EXPECT_TRUE(out.Entries().empty()) << "left " << out.Entries().front();
}

namespace {

std::vector<Facet> Facets(std::size_t n) {
    std::vector<Facet> facets(n);
    // Facet f is a right triangle with legs of length 1 whose right angle stands at x = f, facing
    // +Z: well-formed data, so that only the damage done by a case can be the cause of its error.
    for (std::size_t f = 0; f < n; ++f)
        facets[f] = Triangle({0, 0, 1}, {float(f), 0, 0, float(f) + 1, 0, 0, float(f), 1, 0}, 0);
    return facets;
}

std::string WithCount(std::string bytes, uint32_t count) {
    // Overwrites bytes 80 to 83, the facet count, in its own copy of the file; the string must be
    // at least 84 bytes long.
    std::memcpy(&bytes[80], &count, 4);
    return bytes;
}

const std::string kFacetText =
    "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n"
    " endloop\nendfacet\n";

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, StlBadInput,
    ::testing::Values(
        BadStl{"TruncatedBinary",
               BinaryStl("truncated", Facets(3)).substr(0, 214),
               {"binary STL says 3 facets (234 bytes) but the file has 214 bytes",
                "nor is it ASCII STL: it does not begin with 'solid'"}},
        BadStl{"BinaryOneByteTooLong",
               BinaryStl("one byte too long", Facets(1368)) + "x",
               {"binary STL says 1 368 facets (68 484 bytes) but the file has 68 485 bytes"}},
        BadStl{
            "BinaryWithSolidHeaderOneByteTooLong",
            BinaryStl("solid part", Facets(2)) + std::string(1, '\0'),
            {"binary STL says 2 facets (184 bytes) but the file has 185 bytes; nor is it ASCII STL: line "}},
        BadStl{"HugeFacetCount",
               WithCount(BinaryStl("huge", Facets(1)), 0xffffffffu),
               {"binary STL says 4 294 967 295 facets (214 748 364 834 bytes) but the file has 134 bytes"}},
        BadStl{"ShorterThanABinaryHeader",
               std::string("\x01\x02\x03\x04 not a mesh", 15),
               {"the file has 15 bytes, fewer than binary STL's 84-byte header and facet count",
                "nor is it ASCII STL: it does not begin with 'solid'"}},
        BadStl{"BinaryWithoutFacets", BinaryStl("empty", {}), {"the mesh has no facets"}},
        BadStl{"AsciiWithoutFacets", "solid empty\nendsolid empty\n", {"the mesh has no facets"}},
        BadStl{"NonNumericToken",
               "solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 abc 0\n",
               {"ASCII STL line 5: 'abc' is not a number",
                "; nor is it binary STL: the file has 69 bytes, fewer than its 84-byte header"}},
        BadStl{"NumberWithTrailingLetters",
               "solid part\nfacet normal 0 0 1.0f\nouter loop\n",
               {"ASCII STL line 2: '1.0f' is not a number"}},
        BadStl{"FacetWithTwoVertices",
               "solid part\nfacet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n endloop\n"
               "endfacet\nendsolid part\n",
               {"ASCII STL line 6: the facet begun on line 2 has 2 vertices, not 3"}},
        BadStl{"FacetWithFourVertices",
               "solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
               "vertex 1 1 0\nendloop\nendfacet\nendsolid part\n",
               {"ASCII STL line 7: the facet begun on line 2 has more than 3 vertices"}},
        BadStl{"MisspeltKeyword",
               "solid part\nfacet normal 0 0 1\n outer loop\n  vertx 0 0 0\n",
               {"ASCII STL line 4: 'vertex' expected, found 'vertx'"}},
        BadStl{"KeywordWithExtraLetters",
               "solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 "
               "0\nendloops\n",
               {"ASCII STL line 7: 'endloop' expected, found 'endloops'"}},
        BadStl{"LinesEndingInCrLf",
               "solid part\r\nfacet normal 0 0 1\r\n outer loop\r\n  vertex 0 0 0\r\n  vertex 1 0 z\r\n",
               {"ASCII STL line 5: 'z' is not a number"}},
        BadStl{"LinesEndingInCr",
               "solid part\rfacet normal 0 0 1\r outer loop\r  vertex 0 0 0\r  vertex 1 0 z\r",
               {"ASCII STL line 5: 'z' is not a number"}},
        BadStl{"MissingEndsolid",
               "solid part\n" + kFacetText + kFacetText,
               {"ASCII STL line 15: the file ends inside solid 'part' (begun on line 1), with no 'endsolid'",
                "; nor is it binary STL: it says "}},
        BadStl{"AsciiTruncatedInAFacet",
               "solid part\n" + kFacetText + kFacetText.substr(0, 40),
               {"ASCII STL line 11: the file ends inside the facet begun on line 9"}},
        BadStl{"TextAfterTheLastSolid",
               "solid part\n" + kFacetText + "endsolid part\ntrailing words\n",
               {"ASCII STL line 10: 'solid' or the end of the file expected, found 'trailing'"}}),
    [](const ::testing::TestParamInfo<BadStl>& info) { return std::string(info.param.name); });
