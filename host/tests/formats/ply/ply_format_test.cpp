// PLY files of every variant, made here byte by byte the way other programs write them,
// through the built tool and through the reader itself. What must hold: every byte but
// the moved values kept, each moved value in its own type and byte order (ASCII: the
// shortest text that reads back), the module's own result (through dlopen) for what
// moved, and refusals that name the place, write nothing and exit 1.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/mesh_formats.h"
#include "loaded_module.h"
#include "mesh/mesh_file.h"
#include "platform/output_set.h"
#include "tool_test_support.h"

namespace {

using namespace tooltest;

// The numeric values serve as indices: kFormatNames, the names array in Tube and the per-encoding
// arrays of the tube test all rely on the order Ascii 0, Le 1, Be 2.
enum class Encoding { Ascii, Le, Be };

// The word goes into the file's format line and also into the test name, which holds only letters,
// digits and underscores, as GoogleTest requires.
const char* FormatWord(Encoding e) {
    return e == Encoding::Ascii ? "ascii" : e == Encoding::Le ? "binary_little_endian" : "binary_big_endian";
}

// Decides both the encoding in PutBinary and the printf format in Make. A type not listed here is
// written as an integer, with any fraction cut off.
bool IsFloatType(const std::string& t) {
    return t == "float" || t == "float32" || t == "double" || t == "float64";
}
bool IsDoubleType(const std::string& t) { return t == "double" || t == "float64"; }

// Returns 4 for whatever is not matched above it, which covers int, uint, int32, uint32 and both
// names of float. A mistyped name would also count as 4 bytes.
std::size_t SizeOf(const std::string& t) {
    if (t == "char" || t == "int8" || t == "uchar" || t == "uint8") return 1;
    if (t == "short" || t == "int16" || t == "ushort" || t == "uint16") return 2;
    if (IsDoubleType(t)) return 8;
    return 4;
}

// v as a value of PLY type t, in the given byte order (built from the bits, whatever
// the host's order).
void PutBinary(std::string* out, const std::string& t, double v, bool bigEndian) {
    // Holds the value's bit pattern in its low bytes, so one loop below can serve every type.
    uint64_t bits = 0;
    if (IsDoubleType(t)) {
        std::memcpy(&bits, &v, 8);
    } else if (IsFloatType(t)) {
        // Narrowing happens here, so a float column stores the nearest float to the recipe's
        // double.
        float f = static_cast<float>(v);
        uint32_t b32;
        std::memcpy(&b32, &f, 4);
        bits = b32;
    } else {
        // The step through int64_t keeps negative numbers in two's complement: -1 becomes all
        // ones, and a short then takes the low two bytes, FF FF. Going straight from a negative
        // double to an unsigned type would be undefined. The top uint value, 4294967295, passes
        // through unchanged.
        bits = static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    const std::size_t n = SizeOf(t);
    unsigned char b[8];
    // Shifting yields the lowest byte first on any host, so b is little-endian at this point.
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(bits >> (8 * k));
    // Only the first n bytes are reversed; the rest of b is unset for the narrower types.
    if (bigEndian) std::reverse(b, b + n);
    out->append(reinterpret_cast<const char*>(b), n);
}

// The shortest of %.6g ... %.9g that reads back to v.
std::string Shortest(float v) {
    char buf[64];
    // Nine significant digits always identify a float, so for a finite value the last pass reads
    // back at the latest. %g drops trailing zeros, which is why 0.5 comes out as "0.5" already at
    // six digits.
    for (int p = 6; p <= 9; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// Bits are compared instead of using ==, so that 0 and -0 count as different and a NaN counts as
// equal to itself.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// Reports the first differing byte with a short window around it instead of printing two whole
// files, which may be large and binary.
void ExpectSameBytes(const std::string& got, const std::string& want) {
    if (got == want) return;
    // Stops at the end of the shorter string when one is a prefix of the other, so i never exceeds
    // either size and the substr below cannot throw.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    auto around = [&](const std::string& s) {
        // Shows up to 24 bytes, starting 8 before the difference, or at the beginning of the file
        // when the difference lies closer to it than that.
        std::string part = s.substr(i < 8 ? 0 : i - 8, 24), shown;
        for (unsigned char c : part) {
            char hex[8];
            // Printable ASCII is shown as it is and other bytes as, for example, \x0d, so that
            // line ends and binary values can be read in the failure.
            std::snprintf(hex, sizeof hex, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
            shown += hex;
        }
        return shown;
    };
    ADD_FAILURE() << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << i
                  << "\n got:  " << around(got) << "\n want: " << around(want);
}

// ---- fixtures, described once and written in each encoding ----

// A property as the header declares it: a list when countType is given.
struct Column {
    // The item type comes first here, while the header line for a list puts the count type before
    // it. An empty countType marks a plain value.
    std::string type, name, countType;
};

// The number in the element line is taken from records.size(), so header and body cannot disagree
// in files made from a recipe. Files whose counts are wrong are put together by hand in
// BadPlyCases.
struct ElementRecipe {
    std::string name;
    std::vector<Column> columns;
    // Each record's values in file order; a list gives its count, then its items.
    std::vector<std::vector<double>> records;
    // Appended as it stands, so it must bring its own line end, in the style of the recipe: the
    // CRLF recipe ends it with \r\n.
    std::string headerAfter;  // header lines after its properties
};

// Each recipe gives three files, one per encoding. Its name must be unique and fit for a test
// name, since it becomes the first part of one.
struct Recipe {
    const char* name;
    // With oddSpacing the ASCII body takes its line ends from kLineEnds instead, and only the
    // header uses this one.
    std::string lineEnd;                   // the header's and the ASCII body's
    // Given without line ends; Make adds lineEnd to each.
    std::vector<std::string> headerLines;  // after the format line
    std::vector<ElementRecipe> elements;
    // ASCII as some writers lay it out: tabs, runs of blanks, trailing blanks, blank
    // lines, leading blanks, "%f" numbers.
    bool oddSpacing = false;
};

// A value the deformation may rewrite: where it lies and the float read from it.
struct Place {
    // A half-open range of offsets into Made::bytes, covering the number alone and not the blanks
    // around it.
    std::size_t begin, end;
    std::string type;
    // For ASCII this is what the written text reads back as, which can differ from the recipe's
    // value; for binary it is that value narrowed to float.
    float read;
    // The index of the record within the vertex element, whatever elements come before it in the
    // file.
    std::size_t vertex;
    int role;  // 0..2 x y z, 3..5 nx ny nz
};

// A file's bytes together with what a correct reader must find in them. The tests compare the
// reader with these fields and pass them to Expected to work out what a writer must produce.
struct Made {
    std::string name;
    Encoding encoding;
    std::string bytes;
    // Three floats per vertex. normals stays empty unless the vertex element has all of nx, ny and
    // nz.
    std::vector<float> positions, normals;
    // Expected copies the gaps between places from front to back, so it depends on this order.
    std::vector<Place> places;  // in file order
    // One ring of vertex indices per face record, including those with fewer than three corners.
    std::vector<std::vector<uint32_t>> faces;
    bool hasNormals = false;
};

// Builds header and body in one pass and notes each position and normal component as it is
// written, so the offsets come from the writing itself and not from a second parser that could
// share the reader's mistakes.
Made Make(const Recipe& recipe, Encoding enc) {
    Made m;
    m.name = std::string(recipe.name) + "_" + FormatWord(enc);
    m.encoding = enc;
    const std::string& le = recipe.lineEnd;
    // Everything is appended to m.bytes through this reference, so s.size() is at any moment the
    // file offset of the next byte.
    std::string& s = m.bytes;
    s = "ply" + le + "format " + FormatWord(enc) + " 1.0" + le;
    for (const std::string& line : recipe.headerLines) s += line + le;
    for (const ElementRecipe& e : recipe.elements) {
        s += "element " + e.name + " " + std::to_string(e.records.size()) + le;
        for (const Column& c : e.columns)
            s += c.countType.empty() ? "property " + c.type + " " + c.name + le
                                     : "property list " + c.countType + " " + c.type + " " + c.name + le;
        s += e.headerAfter;
    }
    s += "end_header" + le;

    // The separators, the line ends and the leading blanks repeat with periods of 4, 5 and 3, so
    // they fall together in changing combinations. The file stays the same from run to run, since
    // nothing is random.
    static const char* const kSeparators[] = {" ", "\t", "  ", " \t "};
    static const char* const kLineEnds[] = {"\n", "  \n", "\t\n", "\n\n", "\r\n"};
    // Neither counter is reset between elements, so the patterns carry on across element
    // boundaries.
    std::size_t tokenCount = 0, recordCount = 0;
    for (const ElementRecipe& e : recipe.elements) {
        const bool isVertex = e.name == "vertex";
        // Maps a column to its role, or to -1 for values that must never change. It is read for
        // every element's columns, so no element may have more than 64; the widest recipe has 18.
        int roleOf[64];
        std::fill(roleOf, roleOf + 64, -1);
        if (isVertex) {
            const char* roles[6] = {"x", "y", "z", "nx", "ny", "nz"};
            int found = 0;
            for (std::size_t c = 0; c < e.columns.size(); ++c)
                for (int r = 0; r < 6; ++r)
                    if (e.columns[c].name == roles[r]) {
                        roleOf[c] = r;
                        // Adds one only for nx, ny and nz; x, y and z are taken to be there in
                        // every recipe.
                        found += r >= 3;
                    }
            // Normals count only as a full set. With fewer than three, the loop below turns their
            // roles back to -1, so they are expected to be kept like any other property.
            m.hasNormals = found == 3;
            if (!m.hasNormals)
                for (int& r : roleOf) r = r >= 3 ? -1 : r;
        }
        for (std::size_t ri = 0; ri < e.records.size(); ++ri) {
            const std::vector<double>& rec = e.records[ri];
            // Stays empty for elements other than face and for faces with a count of zero.
            std::vector<uint32_t> ring;
            // Runs over the record's values and not its columns: a list takes one value for its
            // count and one for each item.
            std::size_t vi = 0;
            bool firstToken = true;
            // Puts a blank before records 1, 4, 7 and so on, counted over all elements.
            if (enc == Encoding::Ascii && recipe.oddSpacing && recordCount % 3 == 1) s += " ";
            // Writes one value in the file's encoding and, if it has a role, notes where it lies
            // and which float a reader gets from it.
            auto put = [&](const std::string& type, double v, int role) {
                if (enc != Encoding::Ascii) {
                    // Taken before the value is appended; s.size() afterwards gives the end.
                    std::size_t begin = s.size();
                    PutBinary(&s, type, v, enc == Encoding::Be);
                    if (role >= 0)
                        m.places.push_back({begin, s.size(), type, static_cast<float>(v), ri, role});
                    return;
                }
                // The separator goes before each token but the first, so it never falls inside a
                // place and survives when the number is rewritten.
                if (!firstToken) s += recipe.oddSpacing ? kSeparators[tokenCount % 4] : " ";
                firstToken = false;
                ++tokenCount;
                char text[64];
                // 17 digits carry a double exactly, but %g and %f keep about six, so a float
                // column's text often stands for a different float than the recipe's. Corner 1's x
                // normal, 0.87287156..., becomes "0.872872" under %f, and it is the float of that
                // text that counts.
                if (IsFloatType(type))
                    std::snprintf(text, sizeof text,
                                  IsDoubleType(type)  ? "%.17g"
                                  : recipe.oddSpacing ? "%f"
                                                      : "%g",
                                  v);
                else
                    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
                std::size_t begin = s.size();
                s += text;
                // A double column is read as a double and then narrowed, a float column straight
                // to float. The two ways can round differently in rare cases, so the conversion
                // follows the column's type.
                float read = IsDoubleType(type) ? static_cast<float>(std::strtod(text, nullptr))
                                                : std::strtof(text, nullptr);
                if (role >= 0) m.places.push_back({begin, s.size(), type, read, ri, role});
            };
            for (std::size_t c = 0; c < e.columns.size(); ++c) {
                const Column& col = e.columns[c];
                if (col.countType.empty()) {
                    put(col.type, rec[vi++], roleOf[c]);
                    continue;
                }
                // The count is read before put moves vi past it; the items follow at once.
                const std::size_t n = static_cast<std::size_t>(rec[vi]);
                put(col.countType, rec[vi++], -1);
                for (std::size_t k = 0; k < n; ++k) {
                    // Only the face element's index list describes corners. Other lists, such as
                    // texcoord or weights, are written but not remembered.
                    if (e.name == "face" && (col.name == "vertex_indices" || col.name == "vertex_index"))
                        ring.push_back(static_cast<uint32_t>(rec[vi]));
                    put(col.type, rec[vi++], -1);
                }
            }
            if (enc == Encoding::Ascii) s += recipe.oddSpacing ? kLineEnds[recordCount % 5] : le;
            ++recordCount;
            // Pushed even when empty, so that m.faces has one entry per face record.
            if (e.name == "face") m.faces.push_back(ring);
        }
    }
    // The vertex count comes from the places: the highest record index plus one.
    std::size_t vertices = 0;
    for (const Place& p : m.places) vertices = std::max(vertices, p.vertex + 1);
    m.positions.resize(3 * vertices);
    if (m.hasNormals) m.normals.resize(3 * vertices);
    // Fills by vertex and axis and not by column order, so the arrays come out as x y z triples
    // wherever the columns stand. Role 4, for instance, is the y of a normal: 4 % 3 is 1.
    for (const Place& p : m.places)
        (p.role < 3 ? m.positions : m.normals)[3 * p.vertex + p.role % 3] = p.read;
    return m;
}

// What the file must become when the positions and normals take these values: each
// value whose float changed re-encoded in place, every other byte as it was.
std::string Expected(const Made& m, const std::vector<float>& positions, const std::vector<float>& normals) {
    // Walks the places once, with copied marking the end of what has been taken from the original.
    // A changed value first brings over the bytes before it, then its new text or bytes.
    std::string out;
    std::size_t copied = 0;
    for (const Place& p : m.places) {
        const float now = (p.role < 3 ? positions : normals)[3 * p.vertex + p.role % 3];
        // An unchanged value is not re-encoded. It would not survive that: "0.700000" would shrink
        // to "0.7", and a double would lose the digits that a float cannot hold.
        if (SameBits(now, p.read)) continue;
        out += m.bytes.substr(copied, p.begin - copied);
        if (m.encoding == Encoding::Ascii)
            out += Shortest(now);
        else
            PutBinary(&out, p.type, now, m.encoding == Encoding::Be);
        // Skips the old value. In ASCII the new text may be longer or shorter, so offsets in out
        // and in m.bytes drift apart and only those of m.bytes are used.
        copied = p.end;
    }
    // Brings over all that follows the last change, such as faces and later elements, or the whole
    // file when nothing changed.
    return out + m.bytes.substr(copied);
}

// A box two long along x with unit-ish corner normals.
const double kCorner[8][3] = {{-1, -0.5, -0.25}, {1, -0.5, -0.25}, {1, 0.5, -0.25}, {-1, 0.5, -0.25},
                              {-1, -0.5, 0.25},  {1, -0.5, 0.25},  {1, 0.5, 0.25},  {-1, 0.5, 0.25}};
// Indices into kCorner, each quad wound so that its normal by the right-hand rule points out of
// the box. The first one, 0 3 2 1, lies at z = -0.25 and faces -z.
const int kQuads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 7, 6, 2}, {0, 4, 7, 3}, {1, 2, 6, 5}};

// Component k of corner i scaled to length one. For corner 1 the length is sqrt(1 + 0.25 + 0.0625)
// = 1.1456, so its x component is 0.8729.
double Unit(int i, int k) {
    const double* c = kCorner[i];
    return c[k] / std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

// Each recipe aims at different parts of the reader and writer: the layout of vertex records, the
// shape of the face lists, and what stands before, between and after them.
std::vector<Recipe> Recipes() {
    std::vector<Recipe> recipes;
    {
        // A scanner's export: float normals, uchar colours with alpha, quads.
        Recipe s{"scanner",
                 "\n",
                 {"comment exported by a scanner", "obj_info scan 3 of 40", "comment units: metres"},
                 {},
                 true};
        ElementRecipe v{"vertex",
                        {{"float", "x", ""},
                         {"float", "y", ""},
                         {"float", "z", ""},
                         {"float", "nx", ""},
                         {"float", "ny", ""},
                         {"float", "nz", ""},
                         {"uchar", "red", ""},
                         {"uchar", "green", ""},
                         {"uchar", "blue", ""},
                         {"uchar", "alpha", ""}},
                        {},
                        ""};
        // Colours stay within uchar for all eight vertices: at most 210, 255 and 49. Scaling and
        // shifting the box gives coordinates such as 0.35 and -0.15 that binary floats hold only
        // approximately.
        for (int i = 0; i < 8; ++i)
            v.records.push_back({kCorner[i][0] * 0.7, kCorner[i][1] * 1.3, kCorner[i][2] + 0.1, Unit(i, 0),
                                 Unit(i, 1), Unit(i, 2), 30.0 * i, 255.0 - i, 7.0 * i, 200});
        ElementRecipe f{"face", {{"int", "vertex_indices", "uchar"}}, {}, ""};
        for (const auto& q : kQuads)
            f.records.push_back({4, double(q[0]), double(q[1]), double(q[2]), double(q[3])});
        // The elements are copied in here, so their records must be complete by now.
        s.elements = {v, f};
        recipes.push_back(s);
    }
    {
        // CAD: double positions that no float holds, float colours with alpha, uint
        // face lists with a property after them, a material element before the
        // vertices and an edge element after the faces; CRLF lines.
        Recipe s{"cad", "\r\n", {"comment double precision export", "obj_info units mm"}, {}, false};
        // Puts 18 bytes (two records of 4 + 4 + 1) between the header and the first vertex in
        // binary, so a reader that takes the vertices to follow the header fails on this file.
        ElementRecipe mat{
            "material",
            {{"float", "ambient_red", ""}, {"float", "diffuse_red", ""}, {"uchar", "shininess", ""}},
            {{0.1, 0.7, 12}, {0.2, 0.3, 80}},
            ""};
        // There are no normals, so the tests also cover files in which only positions can change.
        // The header comment after the last property must be kept in its place too.
        ElementRecipe v{"vertex",
                        {{"double", "x", ""},
                         {"double", "y", ""},
                         {"double", "z", ""},
                         {"float", "red", ""},
                         {"float", "green", ""},
                         {"float", "blue", ""},
                         {"float", "alpha", ""}},
                        {},
                        "comment colours are linear\r\n"};
        // The added 1e-9 * i is far below what a float can tell apart near 1.5. It survives only
        // if the writer leaves the original double alone wherever the position did not change.
        for (int i = 0; i < 8; ++i)
            v.records.push_back({kCorner[i][0] * 10.123456789012345,
                                 kCorner[i][1] * 3.000000000123 + 1e-9 * i, kCorner[i][2] * 7.77777777777,
                                 0.125 * i, 1 - 0.1 * i, 0.33, 0.5});
        ElementRecipe f{"face", {{"uint", "vertex_indices", "uchar"}, {"int", "material_index", ""}}, {}, ""};
        // Splits each quad into two triangles from its first corner: 0 3 2 1 gives 0 3 2 and 0 2
        // 1. The last value is the material_index, which follows the list in each record.
        for (int q = 0; q < 6; ++q) {
            const int* k = kQuads[q];
            f.records.push_back({3, double(k[0]), double(k[1]), double(k[2]), double(q % 2)});
            f.records.push_back({3, double(k[0]), double(k[2]), double(k[3]), double(q % 2)});
        }
        // Comes after the faces, so it is lost if the writer stops at the last element it
        // understands.
        ElementRecipe edge{"edge",
                           {{"int", "vertex1", ""},
                            {"int", "vertex2", ""},
                            {"uchar", "red", ""},
                            {"uchar", "green", ""},
                            {"uchar", "blue", ""}},
                           {{0, 1, 255, 0, 0}, {1, 2, 0, 255, 0}, {2, 3, 0, 0, 255}, {3, 0, 9, 9, 9}},
                           ""};
        s.elements = {mat, v, f, edge};
        recipes.push_back(s);
    }
    {
        // Every type under both of its names; normals of mixed float and double; the
        // faces before the vertices, named vertex_index, of every size, wound either
        // way, three on one edge, one repeating a vertex; lists of every kind in a
        // custom element; an element with no records.
        Recipe s{"every_type", "\n", {"comment every type under both of its names"}, {}, true};
        // Indices stand in the file before the vertices they name, so only the header can tell the
        // reader how many vertices there are.
        ElementRecipe f{"face", {{"uint32", "vertex_index", "uint16"}, {"uchar", "flags", ""}}, {}, ""};
        // Each record is a count, that many indices and the flags value. {5, 1, 2, 6, 5, 3, 7} is
        // the ring 1 2 6 5 3 with flags 7, and {0, 0} an empty ring with flags 0. Rings of fewer
        // than three corners give no triangle.
        f.records = {
            {3, 0, 1, 2, 1},   {3, 2, 1, 0, 0}, {4, 0, 1, 5, 4, 0}, {5, 1, 2, 6, 5, 3, 7}, {1, 7, 0},
            {2, 6, 7, 0},      {0, 0},          {3, 0, 1, 3, 0},    {3, 0, 1, 4, 0},       {3, 1, 0, 6, 0},
            {4, 2, 2, 3, 3, 0}};
        // In binary a record takes 64 bytes, with the double y at offset 4 and the double nz at
        // offset 28, so doubles do not lie on 8-byte boundaries even within the record.
        ElementRecipe v{"vertex",
                        {{"float32", "x", ""},
                         {"float64", "y", ""},
                         {"float", "z", ""},
                         {"float64", "nx", ""},
                         {"float32", "ny", ""},
                         {"double", "nz", ""},
                         {"int8", "a", ""},
                         {"uint8", "b", ""},
                         {"int16", "c", ""},
                         {"uint16", "d", ""},
                         {"int32", "e", ""},
                         {"uint32", "f", ""},
                         {"char", "g", ""},
                         {"uchar", "h", ""},
                         {"short", "i", ""},
                         {"ushort", "j", ""},
                         {"int", "k", ""},
                         {"uint", "l", ""}},
                        {},
                        "comment integers at both ends of their ranges\n"};
        // Odd and even vertices take opposite ends of the small signed and unsigned types. A wrong
        // width or sign shows up as changed bytes, because these columns must come back exactly.
        for (int i = 0; i < 8; ++i)
            v.records.push_back({kCorner[i][0], kCorner[i][1] * 0.3, kCorner[i][2] * 2, Unit(i, 0),
                                 Unit(i, 1), Unit(i, 2), i % 2 ? -128.0 : 127.0, i % 2 ? 0.0 : 255.0,
                                 i % 2 ? -32768.0 : 32767.0, 65535, -2147483648.0, 4294967295.0, -1, 1, -2, 2,
                                 -3, 3});
        // The first record has no weights, the three ids -1, 0 and 32767, then w = 0.5; the second
        // has the weights 0.25 and -1e300 and no ids. -1e300 lies beyond float's range, so passing
        // it through a float would destroy it.
        ElementRecipe custom{
            "custom",
            {{"float64", "weights", "int8"}, {"int16", "ids", "uint32"}, {"float32", "w", ""}},
            {{0, 3, -1, 0, 32767, 0.5}, {2, 0.25, -1e300, 0, 1.5}},
            ""};
        // Gives header lines but no bytes in the body.
        ElementRecipe empty{"empty", {{"float", "nothing", ""}}, {}, ""};
        s.elements = {f, v, custom, empty};
        recipes.push_back(s);
    }
    {
        // Texture coordinates as a list inside each vertex, the normals after it: the
        // records have no fixed size. Faces as int-counted lists.
        Recipe s{"vertex_lists", "\n", {}, {}, false};
        ElementRecipe v{"vertex",
                        {{"float", "x", ""},
                         {"float", "y", ""},
                         {"float", "z", ""},
                         {"float", "texcoord", "uchar"},
                         {"float", "nx", ""},
                         {"float", "ny", ""},
                         {"float", "nz", ""}},
                        {},
                        ""};
        for (int i = 0; i < 8; ++i) {
            std::vector<double> r = {kCorner[i][0], kCorner[i][1], kCorner[i][2]};
            // Vertex 3 has an empty list, vertex 5 four items and the others two. Binary records
            // are therefore 25, 41 or 33 bytes long (25 + 4n), and each vertex's normal can be
            // found only by reading its count.
            const int n = i == 3 ? 0 : i == 5 ? 4 : 2;
            r.push_back(n);
            for (int k = 0; k < n; ++k) r.push_back(0.125 * (i + k));
            for (int k = 0; k < 3; ++k) r.push_back(Unit(i, k));
            v.records.push_back(r);
        }
        // The count takes four bytes here, unlike the one-byte counts of the scanner recipe.
        ElementRecipe f{"face", {{"int", "vertex_indices", "int"}}, {}, ""};
        for (const auto& q : kQuads)
            f.records.push_back({4, double(q[0]), double(q[1]), double(q[2]), double(q[3])});
        s.elements = {v, f};
        recipes.push_back(s);
    }
    return recipes;
}

// Four recipes in three encodings give twelve files, and every PlyFixture test runs on each.
std::vector<Made> Fixtures() {
    std::vector<Made> all;
    for (const Recipe& recipe : Recipes())
        for (Encoding e : {Encoding::Ascii, Encoding::Le, Encoding::Be}) all.push_back(Make(recipe, e));
    return all;
}

// GoogleTest finds this through the argument's namespace and prints the name for a failing
// parameter, where it would otherwise dump the struct's contents.
void PrintTo(const Made& m, std::ostream* os) { *os << m.name; }

// Opened as binary so that CR LF and raw bytes reach the disk unchanged. The stream is a temporary
// that ends with its statement, so the file is closed before the path is handed on.
std::string Save(const TempDir& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Indexed by the value of Encoding. Both the reader's FormatName and the tool's output are checked
// against these texts.
const char* kFormatNames[] = {"PLY (ASCII)", "PLY (binary little-endian)", "PLY (binary big-endian)"};

class PlyFixture : public ::testing::TestWithParam<Made> {};

TEST_P(PlyFixture, ReaderFindsEveryValueFaceAndNormalWhereTheFileKeepsThem) {
    const Made& m = GetParam();
    TempDir dir;
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file =
        deformhost::ReadMeshFile(Save(dir, "in.ply", m.bytes), &error);
    // A null result must end the test here, because the following lines dereference it.
    ASSERT_TRUE(file) << error;
    EXPECT_STREQ(deformhost::FormatName(file->format), kFormatNames[static_cast<int>(m.encoding)]);
    ASSERT_EQ(file->objects.size(), 1u);
    file->objects[0].LoadTriangles();  // binary faces are stored on first need
    const deformhost::MeshObject& o = file->objects[0];
    ExpectSameBits(o.positions, m.positions);
    // The expected triangles are a fan around each ring's first corner: a b c d gives a b c and a
    // c d, in the order of the faces. The bound k + 1 < size also holds for an empty ring, where
    // size - 1 would wrap around.
    std::vector<uint32_t> fans;
    for (const std::vector<uint32_t>& ring : m.faces)
        for (std::size_t k = 1; k + 1 < ring.size(); ++k)
            fans.insert(fans.end(), {ring[0], ring[k], ring[k + 1]});
    EXPECT_EQ(Plain(o.triangles), fans);
    if (m.hasNormals) {
        ExpectSameBits(o.normals, m.normals);
        // Each vertex owns the normal with its own number, so the map from normals to vertices
        // must be 0, 1, 2 and so on.
        std::vector<uint32_t> own(m.positions.size() / 3);
        for (std::size_t k = 0; k < own.size(); ++k) own[k] = static_cast<uint32_t>(k);
        EXPECT_EQ(Plain(o.normalVertex), own);
        EXPECT_TRUE(o.cornerNormals.empty()) << "each corner uses its own vertex's normal";
    } else {
        EXPECT_TRUE(o.normals.empty() && o.normalVertex.empty() && o.cornerNormals.empty());
    }
}

TEST_P(PlyFixture, WritesNormalsAndPositionsThatChangedInTheirOwnTypeAndByteOrderOnly) {
    const Made& m = GetParam();
    TempDir dir;
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file =
        deformhost::ReadMeshFile(Save(dir, "in.ply", m.bytes), &error);
    ASSERT_TRUE(file) << error;
    deformhost::MeshObject& o = file->objects[0];
    // Every other vertex moves, one coordinate to a value no float text of six digits
    // holds; normals of every third vertex turn.
    std::vector<float> positions = m.positions, normals = m.normals;
    // Six floats are two vertices, so i is the x of vertices 0, 2, 4, 6 and i + 1 their y. The
    // vertices between them must keep their bytes.
    for (std::size_t i = 0; i < positions.size(); i += 6)
        positions[i + 1] = positions[i + 1] * 1.1f + 0.0123456789f;
    // Nine floats are three normals, so vertices 0, 3 and 6 get (0.6, -0.8, 0), which has length
    // one. Without normals the vector is empty and the loop does nothing.
    for (std::size_t i = 0; i < normals.size(); i += 9) {
        normals[i] = 0.6f;
        normals[i + 1] = -0.8f;
        normals[i + 2] = 0;
    }
    o.positions.assign(positions.begin(), positions.end());
    if (m.hasNormals) o.normals.assign(normals.begin(), normals.end());
    deformhost::OutputSet outputs;
    // Write hands its output to the OutputSet, and the file is read back only after Commit has
    // succeeded.
    ASSERT_TRUE(file->Write(dir / "out.ply", &outputs, &error)) << error;
    ASSERT_TRUE(outputs.Commit(&error)) << error;
    ExpectSameBytes(Slurp(dir / "out.ply"), Expected(m, positions, normals));
}

// Runs the tool on `in` with each mode and each of IdentityOptions(): every output must
// be the input's bytes.
void ExpectIdentityRuns(const std::string& in, const std::string& out, const std::string& bytes) {
    // The ASSERT inside ends only this helper, not the test that called it, so the remaining
    // combinations are skipped after a failed run while the caller goes on.
    for (const char* normals : {"transport", "keep"})
        for (const std::vector<std::string>& options : IdentityOptions()) {
            // Names the normals mode and the options in any failure, as the loop would otherwise
            // hide which run it was.
            SCOPED_TRACE(std::string(normals) + ", " + OptionsText(options));
            std::vector<std::string> args = {"apply", in, "-o", out, "--normals", normals};
            args.insert(args.end(), options.begin(), options.end());
            RunResult r = RunTool(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ExpectSameBytes(Slurp(out), bytes);
        }
}

TEST_P(PlyFixture, DefaultParametersWriteTheInputBackByteForByte) {
    const Made& m = GetParam();
    TempDir dir;
    const std::string in = Save(dir, "in.ply", m.bytes);
    ExpectIdentityRuns(in, dir / "out.ply", m.bytes);
}

TEST_P(PlyFixture, DeformedFileDiffersOnlyInTheMovedValuesWhichAreTheModulesResult) {
    const Made& m = GetParam();
    TempDir dir;
    const std::string in = Save(dir, "in.ply", m.bytes);
    Slots twist;
    // Must be the slot that s_Right_Twist sets: the tool gets the named argument, ModuleResult
    // gets these slots, and the two are compared.
    twist.one[7] = 90;
    struct Run {
        const char* name;
        std::vector<std::string> args;
        Slots slots;
    };
    for (const Run& run : {Run{"showcase", kShowcaseArgs, ShowcaseSlots()},
                           Run{"right twist", {"--set", "s_Right_Twist=90"}, twist}}) {
        SCOPED_TRACE(run.name);
        std::vector<std::string> args = run.args;
        // With the normals kept, Expected can be given m.normals and only positions may differ.
        args.insert(args.end(), {"--normals", "keep"});
        RunResult r = RunTool(ApplyArgs(in, dir / "out.ply", args));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(kFormatNames[static_cast<int>(m.encoding)]), std::string::npos) << r.out;
        // The module is given the floats a reader gets from the file and not the recipe's doubles,
        // so even the last bit can be compared.
        const std::vector<float> want = ModuleResult(m.positions, run.slots);
        ExpectSameBytes(Slurp(dir / "out.ply"), Expected(m, want, m.normals));
        // A twist about x leaves x as it was: those values keep their bytes, the
        // others are rewritten, so both paths are taken.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < want.size(); ++i) kept += SameBits(want[i], m.positions[i]);
        // Only the twist is sure to leave values alone; the showcase parameters may move every
        // one.
        if (std::string(run.name) == "right twist") {
            EXPECT_GT(kept, 0u);
        }
        EXPECT_LT(kept, want.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, PlyFixture, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<Made>& info) { return info.param.name; });

// A tube of quads with radial normals, in one encoding.
std::string Tube(Encoding encoding) {
    // 41 rings of 32 vertices make 1312 vertices, and the 40 bands between them 1280 quads. Tests
    // count on 32 vertices per ring.
    const int rings = 41, around = 32;
    std::vector<float> values;
    for (int r = 0; r < rings; ++r)
        for (int a = 0; a < around; ++a) {
            const double t = 2 * 3.14159265358979 * a / around;
            // x runs from -1 to 1 in steps of 0.05 at radius 0.5. The normal has no x part and
            // points straight out from the axis.
            values.insert(values.end(),
                          {-1 + 2 * static_cast<float>(r) / (rings - 1),
                           static_cast<float>(0.5 * std::cos(t)), static_cast<float>(0.5 * std::sin(t)), 0,
                           static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
        }
    const char* names[] = {"ascii", "binary_little_endian", "binary_big_endian"};
    std::string out = std::string("ply\nformat ") + names[static_cast<int>(encoding)] +
                      " 1.0\nelement vertex " + std::to_string(rings * around) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty "
                      "float ny\nproperty float nz\nelement face " +
                      std::to_string((rings - 1) * around) +
                      "\nproperty list uchar int vertex_indices\nend_header\n";
    // Writes the lowest byte first for little-endian (shifts 0, 8, 16, 24) and the highest first
    // otherwise (24, 16, 8, 0).
    auto put = [&](uint32_t bits) {
        for (int k = 0; k < 4; ++k)
            out += static_cast<char>(bits >> (encoding == Encoding::Le ? 8 * k : 24 - 8 * k));
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (encoding == Encoding::Ascii) {
            char text[32];
            // Nine digits read back to the very same float, so all three encodings hold equal
            // values and their results can be compared bit by bit. The newline follows every sixth
            // value, the end of a vertex.
            std::snprintf(text, sizeof text, "%.9g%c", static_cast<double>(values[i]),
                          i % 6 == 5 ? '\n' : ' ');
            out += text;
            continue;
        }
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        put(bits);
    }
    for (int r = 0; r + 1 < rings; ++r)
        for (int a = 0; a < around; ++a) {
            // Joins the last column to the first: for a = 31, b is 0.
            const int b = (a + 1) % around;
            const uint32_t q[4] = {
                static_cast<uint32_t>(r * around + a), static_cast<uint32_t>((r + 1) * around + a),
                static_cast<uint32_t>((r + 1) * around + b), static_cast<uint32_t>(r * around + b)};
            if (encoding == Encoding::Ascii) {
                out += "4 " + std::to_string(q[0]) + " " + std::to_string(q[1]) + " " + std::to_string(q[2]) +
                       " " + std::to_string(q[3]) + "\n";
                continue;
            }
            // The corner count as a single byte, to match the uchar count type in the header.
            out += '\4';
            for (uint32_t v : q) put(v);
        }
    return out;
}

// A taper through zero squeezes one ring to its axis: its normals come from the faces.
// The binary reader leaves the faces for later, and must still find them for that,
// and for a preview of a twist (whose normals need no faces).
TEST(PlyFacesLaterInBinary, NormalsFromFacesAndPreviewsAsFromTheAsciiFile) {
    TempDir dir;
    // One entry per encoding. The ASCII file, at index 0, is the reference for the other two.
    std::vector<float> positions[3], normals[3];
    std::string previews[3];
    for (Encoding e : {Encoding::Ascii, Encoding::Le, Encoding::Be}) {
        const int i = static_cast<int>(e);
        SCOPED_TRACE(kFormatNames[i]);
        const std::string in = Save(dir, "tube" + std::to_string(i) + ".ply", Tube(e));
        const std::string out = dir / ("out" + std::to_string(i) + ".ply");
        const std::string png = dir / ("out" + std::to_string(i) + ".png");
        // Apart, so that each has to read the faces.
        RunResult r = RunTool(ApplyArgs(in, out, {"--set", "s_Right_Taper=-6.2831855"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // 32 is the size of one ring of the tube: only the vertices squeezed onto the axis take
        // their normals from the faces.
        EXPECT_NE(r.out.find("from faces 32,"), std::string::npos) << r.out;
        r = RunTool({"apply", in, "--preview", png, "--set", "s_Left_Twist=90"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string error;
        std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(out, &error);
        ASSERT_TRUE(file) << error;
        positions[i].assign(file->objects[0].positions.begin(), file->objects[0].positions.end());
        normals[i].assign(file->objects[0].normals.begin(), file->objects[0].normals.end());
        previews[i] = Slurp(png);
    }
    // Records of nothing but the six floats are written whole from the values.
    ExpectSameBits(positions[1], positions[0]);
    ExpectSameBits(positions[2], positions[0]);
    ExpectSameBits(normals[1], normals[0]);
    ExpectSameBits(normals[2], normals[0]);
    // Compared inside EXPECT_TRUE so that a difference does not print whole PNG files.
    EXPECT_TRUE(previews[1] == previews[0] && previews[2] == previews[0]) << "the previews differ";
}

TEST(PlyCommittedFixtures, WriteBackByteForByteWithDefaultParameters) {
    // Hand-written files, one with an element between the vertices and the faces that
    // an earlier reader refused because writing would have lost it.
    for (const char* name : {"small_ascii.ply", "small_binary.ply", "extra_element.ply"}) {
        SCOPED_TRACE(name);
        // Made anew for each file, so no output of an earlier file can be taken for this one's.
        TempDir dir;
        const std::string in = kFixtures + "/" + name;
        ExpectIdentityRuns(in, dir / "out.ply", Slurp(in));
    }
}

TEST(PlyNearFlat, QuadLiftedOffItsPlaneWritesBackByteForByte) {
    // One corner 1e-7 off the plane: too flat a box for a step from its own extent.
    const std::string bytes =
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "property float nx\nproperty float ny\nproperty float nz\nelement face 2\n"
        "property list uchar int vertex_indices\nend_header\n"
        "0 0 0 0 0 1\n1 0 0 0 0 1\n1 1 1e-7 0 0 1\n0 1 0 0 0 1\n3 0 1 2\n3 0 2 3\n";
    TempDir dir;
    ExpectIdentityRuns(Save(dir, "in.ply", bytes), dir / "out.ply", bytes);
}

// ---- what is refused ----

struct BadPly {
    // The name becomes part of the test's name, so it has to be unique and made of letters and
    // digits.
    std::string name, bytes;
    std::vector<std::string> messages;  // each expected within the error output
};

// Prints the name alone; the bytes of one case run to several megabytes.
void PrintTo(const BadPly& c, std::ostream* os) { *os << c.name; }

// Little-endian (or big-endian) values for the rows below.
struct Bin {
    // Must be set before the first value is added, since each value is encoded as it is appended.
    bool big = false;
    std::string s;
    // Returns the object itself so that a record can be written as one chain, such as
    // u8(3).i(0).i(1).i(2).
    Bin& f(float v) {
        PutBinary(&s, "float", v, big);
        return *this;
    }
    Bin& i(double v) {
        PutBinary(&s, "int", v, big);
        return *this;
    }
    Bin& u8(double v) {
        PutBinary(&s, "uchar", v, big);
        return *this;
    }
    // For types without a shorthand; the name decides the width, as in PutBinary.
    Bin& v(const std::string& type, double value) {
        PutBinary(&s, type, value, big);
        return *this;
    }
};

// Faces of thousands of corners, drawn and with their normals recomputed: the tool's
// largest resident set stays within a few times the file (the faces' triangles, as the
// model and as the preview's list, are three indices for about each corner of the file)
// plus a fixed cost. It was over thirty times the file when every triangle was set up
// and kept whole for the drawing.
TEST(PlyLongFaceLists, PreviewAndRecomputedNormalsStayWithinAFewTimesTheFile) {
    if (DEFORMHOST_TEST_SANITIZED) GTEST_SKIP() << "the sanitizers' own memory would be measured";
    if (kTool != DEFORMHOST_TEST_TOOL) GTEST_SKIP() << "another build's tool, run through another loader";
    // Five million corners at 4 bytes each, with their counts, come to 20 MB, and the vertices add
    // 2.4 MB. The limit below, 16 times the file plus 64 MB, is then about 422 MB.
    const int vertices = 100000, faces = 1250, corners = 4000;
    Bin b;
    b.s = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(vertices) +
          "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float "
          "ny\nproperty float nz\nelement face " +
          std::to_string(faces) + "\nproperty list int int vertex_indices\nend_header\n";
    for (int i = 0; i < vertices; ++i) {
        const double a = 6.283185307179586 * i / vertices;
        b.f(static_cast<float>(std::cos(a))).f(static_cast<float>(std::sin(a))).f(i % 100 / 100.0f);
        b.f(static_cast<float>(std::cos(a))).f(static_cast<float>(std::sin(a))).f(0);
    }
    for (int f = 0; f < faces; ++f) {
        b.i(corners);
        // Each face starts 80 vertices after the one before, and 1250 * 80 is exactly the vertex
        // count, so the faces go round the circle once. The modulo wraps the last ones: without it
        // the indices would reach 103919.
        for (int k = 0; k < corners; ++k) b.i((f * 80 + k) % vertices);
    }
    TempDir dir;
    const std::string in = Save(dir, "long_faces.ply", b.s);
    // A single run writes, recomputes normals and draws, so the peak covers all of it at once.
    RunResult r = RunTool({"apply", in, "-o", dir / "out.ply", "--preview", dir / "p.png", "--normals",
                           "recompute", "--set", "s_Left_Twist=30", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct rusage usage;
    // Gives the largest child process this test program has waited for so far, so a bigger run in
    // an earlier test of the same process would count as well.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    // Linux reports ru_maxrss in kilobytes, hence the factor 1024.
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024, file = static_cast<double>(b.s.size());
    EXPECT_LE(peak, 16 * file + 64e6) << "peak " << peak / 1e6 << " MB for a file of " << file / 1e6 << " MB";
}

// The expected places and byte counts are worked out from the pieces below, so changing a piece,
// its line count or its record size changes the messages that must be expected.
std::vector<BadPly> BadPlyCases() {
    // Four vertices of three floats: 12 bytes each in binary, 48 together.
    const std::string xyz = "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string faces = "element face 2\nproperty list uchar int vertex_indices\n";
    const std::string le = "ply\nformat binary_little_endian 1.0\n";
    const std::string asciiHead = "ply\nformat ascii 1.0\n" + xyz + faces + "end_header\n";  // 9 lines
    // The same four points that the vertices lambda writes in binary. TruncatedAscii stops after
    // two values of vertex 2, so 1 + 3 values are lacking plus one count for each of the two
    // faces: at least 6.
    const std::string asciiVertices = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";                        // lines 10-13
    auto vertices = [](bool big) {
        Bin b{big, ""};
        for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f}) b.f(v);
        return b.s;
    };
    // Always writes three indices, whatever n says. With n = 200 the list asks for 800 bytes and
    // finds 12, which gives the 788 missing bytes in the message.
    auto face = [](bool big, double n, double a, double b, double c) {
        return Bin{big, ""}.u8(n).i(a).i(b).i(c).s;
    };
    const std::string binHead = le + xyz + faces + "end_header\n";
    // Where the body begins. The second face starts at h + 48 + 13, after the vertices and one
    // 13-byte face, and its third index 9 bytes further on, past the count byte and two indices.
    const std::size_t h = binHead.size();
    const std::string goodFace = face(false, 3, 0, 1, 2);
    const std::string bigHead = "ply\nformat binary_big_endian 1.0\n" + xyz + faces + "end_header\n";
    // With nothing after the vertices the shortfall is known exactly: 42 of 48 bytes leave vertex
    // 3 six short. With two faces to follow, 40 bytes leave it eight short, and each face needs at
    // least its count byte, so the message says at least 10.
    const std::string vertexOnly = le + xyz + "end_header\n";
    // A property after the list counts towards what is lacking: five indices and the flags need 21
    // bytes, two indices provide 8, so at least 13 are missing.
    const std::string flagged =
        le + xyz +
        "element face 1\nproperty list uint int vertex_indices\nproperty uchar flags\nend_header\n";
    auto at = [](std::size_t byte) { return "(byte " + std::to_string(byte) + ")"; };
    auto header = [](const std::string& lines) { return "ply\n" + lines + "end_header\n0 0 0\n"; };
    const std::string fmt = "format ascii 1.0\n";
    const std::string oneVertex = "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n";
    std::string manyEmpty;
    for (int i = 0; i < 200000; ++i)
        manyEmpty += "element empty" + std::to_string(i) + " 0\nproperty float a\n";
    // The huge counts follow the same arithmetic: a thousand million vertices of 12 bytes less the
    // 48 present leave 11999999952, and four thousand million faces less the two present need at
    // least one byte each, 3999999998.
    return {
        // The body ends early.
        {"TruncatedBinary",
         vertexOnly + vertices(false).substr(0, 42),
         {"vertex 3 of 4 " + at(vertexOnly.size() + 36) + ": the data is truncated: 6 bytes missing"}},
        {"TruncatedBinaryBeforeFaces",
         binHead + vertices(false).substr(0, 40),
         {"vertex 3 of 4 " + at(h + 36) + ": the data is truncated: at least 10 bytes missing"}},
        {"TruncatedAscii",
         asciiHead + "0 0 0\n1 0 0\n0 1",
         {"vertex 2 of 4 (line 12): the data is truncated: at least 6 values missing"}},
        {"ListPastTheEndBinary",
         binHead + vertices(false) + goodFace + face(false, 200, 0, 1, 2),
         {"face 1 of 2 " + at(h + 48 + 13) +
          ": its vertex_indices list of 200 runs past the end of the file: at least 788 bytes missing"}},
        {"ListPastTheEndAscii",
         asciiHead + asciiVertices + "3 0 1 2\n200 0 1 2\n",
         {"face 1 of 2 (line 15): its vertex_indices list of 200 runs past the end of the file: at least 197 "
          "values missing"}},
        {"NegativeListCount",
         "ply\nformat ascii 1.0\n" + xyz +
             "element face 2\nproperty list char int vertex_indices\nend_header\n" + asciiVertices +
             "3 0 1 2\n-1 0 1 2\n",
         {"face 1 of 2 (line 15): its vertex_indices list has a count of -1"}},
        // Faces that name vertices that do not exist.
        {"IndexOutOfRangeBinary",
         binHead + vertices(false) + goodFace + face(false, 3, 0, 1, 4),
         {"face 1 of 2 " + at(h + 48 + 13 + 9) + ": a face names vertex 4, but there are 4 vertices"}},
        {"IndexOutOfRangeBigEndian",
         bigHead + vertices(true) + face(true, 3, 0, 1, 2) + face(true, 3, 5, 1, 2),
         {"face 1 of 2 " + at(bigHead.size() + 48 + 13 + 1) +
          ": a face names vertex 5, but there are 4 vertices"}},
        // The same faults where the face records have another shape (read record by
        // record, not by the loop for one-byte counts of 4-byte indices).
        {"IndexOutOfRangeUshortCounted",
         "ply\nformat binary_big_endian 1.0\n" + xyz +
             "element face 1\nproperty list ushort uint vertex_indices\nend_header\n" + vertices(true) +
             Bin{true, ""}.v("ushort", 3).v("uint", 0).v("uint", 1).v("uint", 7).s,
         {"face 0 of 1", "a face names vertex 7, but there are 4 vertices"}},
        {"ListPastTheEndBeforeAProperty",
         flagged + vertices(false) + Bin{false, ""}.i(5).i(0).i(1).s,
         {"face 0 of 1 " + at(flagged.size() + 48) +
          ": its vertex_indices list of 5 runs past the end of the file: at least 13 bytes missing"}},
        {"NegativeListCountBinary",
         le + xyz + "element face 1\nproperty list short int vertex_indices\nend_header\n" + vertices(false) +
             Bin{false, ""}.v("short", -1).s,
         {"face 0 of 1", "its vertex_indices list has a count of -1"}},
        {"NegativeIndexAscii",
         asciiHead + asciiVertices + "3 0 1 2\n3 0 -1 2\n",
         {"face 1 of 2 (line 15): a face names vertex -1, but there are 4 vertices"}},
        // Text that is not a value of its type.
        {"NotANumber",
         asciiHead + "0 0 0\n1 banana 0\n0 1 0\n0 0 1\n3 0 1 2\n3 0 2 3\n",
         {"vertex 1 of 4 (line 11): 'banana' is not a value of type float (y)"}},
        {"CountBeyondItsType",
         asciiHead + asciiVertices + "3 0 1 2\n300 0 2 3\n",
         {"face 1 of 2 (line 15): '300' is not a value of type uchar (vertex_indices)"}},
        {"FractionalIndex",
         asciiHead + asciiVertices + "3 0 1.5 2\n3 0 2 3\n",
         {"face 0 of 2 (line 14): '1.5' is not a value of type int (vertex_indices)"}},
        {"TextAfterTheLastRecord",
         asciiHead + asciiVertices + "3 0 1 2\n3 0 2 3\njunk\n",
         {"line 16: 'junk' after the last element's records"}},
        // Counts far beyond what the file holds: refused without making room for them.
        {"HugeVertexCountBinary",
         le +
             "element vertex 1000000000\nproperty float x\nproperty float y\nproperty float z\nend_header\n" +
             vertices(false),
         {"vertex 4 of 1000000000", "the data is truncated: 11999999952 bytes missing"}},
        {"HugeFaceCountBinary",
         le + xyz + "element face 4000000000\nproperty list uchar int vertex_indices\nend_header\n" +
             vertices(false) + goodFace + goodFace,
         {"face 2 of 4000000000", "the data is truncated: at least 3999999998 bytes missing"}},
        {"HugeVertexCountAscii",
         "ply\nformat ascii 1.0\nelement vertex 1000000000\nproperty float x\nproperty float y\nproperty "
         "float "
         "z\nend_header\n" +
             asciiVertices,
         {"vertex 4 of 1000000000 (line 11): the data is truncated: 2999999988 values missing"}},
        {"MoreVerticesThanIndicesHold",
         header(fmt + "element vertex 5000000000\nproperty float x\nproperty float y\nproperty float z\n"),
         {"5000000000 vertices; at most 4294967295"}},
        // Headers.
        {"NotPly",
         "plx\nformat ascii 1.0\n" + oneVertex + "end_header\n0 0 0\n",
         {"does not begin with a 'ply' line"}},
        {"NoEndHeader", "ply\n" + fmt + oneVertex, {"the header has no end_header line"}},
        {"CarriageReturnOnlyLineEnds",
         "ply\rformat ascii 1.0\relement vertex 1\rproperty float x\rproperty float y\rproperty float "
         "z\rend_header\r0 0 0\r",
         {"malformed PLY: its lines end in CR alone (classic Mac OS line ends), which are not read; convert "
          "them to LF or CR LF"}},
        {"ElementBeforeFormat",
         header(oneVertex + fmt),
         {"header line 2: an element before the format line"}},
        {"UnknownFormat",
         header("format binary_middle_endian 1.0\n" + oneVertex),
         {"header line 2: format 'binary_middle_endian'; accepted: ascii"}},
        {"UnknownVersion",
         header("format ascii 2.0\n" + oneVertex),
         {"header line 2: accepted: format ascii"}},
        {"UnknownKeyword", header(fmt + "elemnt vertex 1\n"), {"header line 3: unknown keyword 'elemnt'"}},
        {"ExportersNoteWithoutComment",
         header(fmt + "Created by Mesh Exporter 2.1\n" + oneVertex),
         {"header line 3: unknown keyword 'Created'; accepted: format, element, property, comment, obj_info, "
          "end_header (a line of free text, as some exporters write 'Created by ...', is PLY only after "
          "'comment')"}},
        {"UnknownType",
         header(fmt + "element vertex 1\nproperty flaot x\n"),
         {"header line 4: unknown type 'flaot'; accepted: char, uchar"}},
        {"PropertyBeforeElement",
         header(fmt + "property float x\n" + oneVertex),
         {"header line 3: a property before any element"}},
        {"CountNotANumber",
         header(fmt + "element vertex many\n"),
         {"header line 3: element count 'many' is not a whole number"}},
        {"PropertyTwice",
         header(fmt + oneVertex + "property float y\n"),
         {"header line 7: property 'y' twice in element 'vertex'"}},
        {"ListCountOfFloat",
         header(fmt + oneVertex + "element face 0\nproperty list float int vertex_indices\n"),
         {"header line 8: a list's count type must be an integer type, not 'float'"}},
        {"TwoVertexElements",
         header(fmt + oneVertex + oneVertex),
         {"header line 7: a second vertex element"}},
        // 200 000 elements of no records before it: a header read in time quadratic in
        // its elements took minutes on this one.
        {"TwoVertexElementsFarApart",
         header(fmt + oneVertex + manyEmpty + oneVertex),
         {"header line 400007: a second vertex element"}},
        // Vertices and faces the tool cannot deform or draw.
        {"NoVertexElement",
         header(fmt + "element point 1\nproperty float x\n"),
         {"malformed PLY: no vertex element"}},
        {"NoVertices",
         "ply\n" + fmt +
             "element vertex 0\nproperty float x\nproperty float y\nproperty float z\nend_header\n",
         {"the mesh has no vertices"}},
        {"VertexWithoutZ",
         header(fmt + "element vertex 1\nproperty float x\nproperty float y\nproperty float w\n"),
         {"the vertex element (header line 3) has no z; it needs x, y and z"}},
        {"IntegerPositions",
         header(fmt + "element vertex 1\nproperty int x\nproperty float y\nproperty float z\n"),
         {"header line 4: vertex x is of type int; x, y and z must be float or double"}},
        {"PositionList",
         header(fmt + "element vertex 1\nproperty float x\nproperty list uchar float y\nproperty float z\n"),
         {"header line 5: vertex y is a list; x, y and z must be float or double"}},
    };
}

class PlyRefused : public ::testing::TestWithParam<BadPly> {};

TEST_P(PlyRefused, ExitsWithThePlaceAndTheReasonAndWritesNothing) {
    const BadPly& c = GetParam();
    // The input has a directory of its own, so out must stay entirely empty, which also catches
    // temporary files left behind.
    TempDir in, out;
    // Refused, not hung: a cap a thousand times the time it takes.
    std::vector<std::string> args = ApplyArgs(Save(in, "bad.ply", c.bytes), out / "out.ply");
    // The program started is timeout, with the limit in seconds and the tool's path put before the
    // tool's own arguments. When the limit runs out, timeout exits with 124, so the check for 1
    // fails.
    args.insert(args.begin(), {"120", kTool});
    RunResult r = RunTool(args, "", "timeout");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Checked as parts of the error output, so a case can give just the pieces that matter and
    // leave the wording between them open.
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    EXPECT_NE(r.err.find("bad.ply"), std::string::npos) << r.err;
    // The text after the check is evaluated only on failure, so front() is never called on an
    // empty list.
    EXPECT_TRUE(out.Entries().empty()) << "left " << out.Entries().front();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlyRefused, ::testing::ValuesIn(BadPlyCases()),
                         [](const ::testing::TestParamInfo<BadPly>& info) { return info.param.name; });

}  // namespace
