/*
 * Reads a mesh into flat position and triangle arrays, keeps the parsed original beside them, and
 * writes by putting the new positions back into that original. What ties the two directions
 * together is order: vertex i is the i-th "v" line of the OBJ text, the i-th vertex of the PLY
 * surface mesh, or the i-th vertex counted through the STL scene's meshes in turn. Positions may
 * therefore change in value between reading and writing, but not in number or order. PLY input
 * passes a full check of its own before the library parses it, and output goes through a temporary
 * file.
 */
#include "mesh_io.h"

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <assimp/scene.h>
#include <sys/stat.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace deformhost {

using Kernel = CGAL::Simple_cartesian<float>;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// What a reader keeps for writing. Each reader fills just the part for its format, and WriteMesh
// chooses the part by Mesh::format without testing that it is there, so format and source must
// stay together.
struct MeshSource {
    // OBJ: the text, re-emitted line by line with new coordinates on the "v" lines.
    std::string objText;
    // PLY: the mesh with all its property maps.
    std::unique_ptr<SurfaceMesh> ply;
    // Comes out of read_PLY and goes back into write_PLY.
    std::string plyComments;
    // STL: the imported scene, owned by its importer.
    std::unique_ptr<Assimp::Importer> stl;
};

const char* FormatName(MeshFormat format) {
    switch (format) {
        case MeshFormat::Obj:
            return "OBJ";
        case MeshFormat::PlyAscii:
            return "PLY (ASCII)";
        case MeshFormat::PlyBinary:
            return "PLY (binary)";
        case MeshFormat::StlAscii:
            return "STL (ASCII)";
        case MeshFormat::StlBinary:
            return "STL (binary)";
    }
    return "?";
}

// Lower case with the dot, because WriteMesh compares it with the result of LowerExtension. Text
// and binary variants share an extension, so the extension alone can't tell them apart.
const char* FormatExtension(MeshFormat format) {
    switch (format) {
        case MeshFormat::Obj:
            return ".obj";
        case MeshFormat::PlyAscii:
        case MeshFormat::PlyBinary:
            return ".ply";
        case MeshFormat::StlAscii:
        case MeshFormat::StlBinary:
            return ".stl";
    }
    return "";
}

namespace {

std::string LowerExtension(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name: "a.b/mesh" has no extension, while
    // "a.b/Bar.OBJ" gives ".obj".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool SlurpFile(const std::string& path, std::string* out, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Folders, pipes and devices stop here, before a read that might block or never end. stat
    // follows symbolic links, so a link to a regular file passes.
    if (!S_ISREG(st.st_mode)) {
        *error = "'" + path + "' is not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Shortest text that reads back as the same float.
std::string FloatText(float v) {
    char buf[64];
    // Nine significant digits bring back any finite float, so the last pass needs no check. 0.1f
    // stops at six digits as "0.1"; a third fails at six and seven digits and stops at eight as
    // "0.33333334". A NaN never compares equal and runs through to nine.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof(buf), "%.*g", precision, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Calls visit(lineStart, lineEnd) for each "v" line of an OBJ text, in order.
void ForEachVertexLine(const std::string& text, const std::function<void(std::size_t, std::size_t)>& visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        // The last line may lack its newline; pos then becomes size + 1 and the loop ends.
        if (eol == std::string::npos) eol = text.size();
        std::size_t p = pos;
        while (p < eol && IsBlank(text[p])) ++p;
        // The blank after 'v' keeps out "vn" and "vt" lines. The visitor gets the position of the
        // 'v' itself, past any indentation, and an end that excludes the newline but still
        // includes a CR.
        if (p + 1 < eol && text[p] == 'v' && IsBlank(text[p + 1])) visit(p, eol);
        pos = eol + 1;
    }
}

bool ParseObj(const std::string& text, Mesh* mesh, std::string* error) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    std::istringstream in(text);
    // The null material reader means no material file is opened, and the final true splits
    // polygons into triangles, so the indices below come in threes.
    bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, true);
    if (!ok) {
        *error = "malformed OBJ: " + (err.empty() ? std::string("unreadable") : err);
        return false;
    }
    std::size_t n = attrib.vertices.size() / 3;
    if (n == 0) {
        *error = "the mesh has no vertices";
        return false;
    }
    // tinyobjloader reads a bad number as 0; the coordinates must be real numbers here.
    std::size_t vertexLines = 0;
    std::string bad;
    ForEachVertexLine(text, [&](std::size_t start, std::size_t end) {
        ++vertexLines;
        // Only the first bad vertex is reported; later lines are still counted.
        if (!bad.empty()) return;
        std::string fieldsText = text.substr(start + 1, end - start - 1);
        if (!fieldsText.empty() && fieldsText.back() == '\r') fieldsText.pop_back();
        std::istringstream fields(fieldsText);
        for (int k = 0; k < 3; ++k) {
            std::string token;
            char* stop = nullptr;
            if (!(fields >> token)) {
                bad = "vertex " + std::to_string(vertexLines) + " has fewer than three coordinates";
                return;
            }
            // The number must use up the whole token: "1.5x" leaves stop at the 'x' and is
            // refused, where a plain conversion would quietly give 1.5.
            std::strtof(token.c_str(), &stop);
            if (stop != token.c_str() + token.size()) {
                bad = "vertex " + std::to_string(vertexLines) + ": '" + token + "' is not a number";
                return;
            }
        }
    });
    if (!bad.empty()) {
        *error = "malformed OBJ: " + bad;
        return false;
    }
    // WriteObjText pairs the n-th line found by ForEachVertexLine with the n-th position. If the
    // library counted differently, coordinates would land on the wrong lines or be read past the
    // end, so the two counts must agree.
    if (vertexLines != n) {
        *error = "malformed OBJ: " + std::to_string(vertexLines) + " vertex lines but " + std::to_string(n) +
                 " vertices read";
        return false;
    }
    mesh->format = MeshFormat::Obj;
    mesh->positions.assign(attrib.vertices.begin(), attrib.vertices.end());
    mesh->triangles.clear();
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& idx : shape.mesh.indices) {
            // The index is signed, so the negative case is tested before the cast to an unsigned
            // type. By now the format and positions are already replaced; after a false return the
            // mesh holds a partial result.
            if (idx.vertex_index < 0 || static_cast<std::size_t>(idx.vertex_index) >= n) {
                *error = "malformed OBJ: a face refers to a vertex that does not exist";
                return false;
            }
            mesh->triangles.push_back(static_cast<uint32_t>(idx.vertex_index));
        }
    }
    // The whole text is kept, since writing copies everything but the coordinates from it.
    mesh->source = std::make_shared<MeshSource>();
    mesh->source->objText = text;
    return true;
}

std::string WriteObjText(const Mesh& mesh) {
    const std::string& text = mesh.source->objText;
    std::string out;
    // A quarter more leaves room for longer numbers; it only saves reallocations, and a larger
    // result still fits.
    out.reserve(text.size() + text.size() / 4);
    // End of the part of the text already dealt with; everything from here to the next vertex line
    // is copied as it stands.
    std::size_t copied = 0;
    std::size_t vertex = 0;
    ForEachVertexLine(text, [&](std::size_t start, std::size_t end) {
        // Skip "v" and three coordinate fields; keep everything after them (w, colours, CR).
        std::size_t p = start + 1;
        // With "v 1 2 3 0.5" p stops at the blank before 0.5, so " 0.5" follows the new
        // coordinates unchanged. Stopping at a CR as well keeps Windows line ends whole.
        for (int k = 0; k < 3; ++k) {
            while (p < end && IsBlank(text[p])) ++p;
            while (p < end && !IsBlank(text[p]) && text[p] != '\r') ++p;
        }
        out.append(text, copied, start - copied);
        out += "v " + FloatText(mesh.positions[3 * vertex]) + " " +
               FloatText(mesh.positions[3 * vertex + 1]) + " " + FloatText(mesh.positions[3 * vertex + 2]);
        ++vertex;
        // Set to the end of the third coordinate, not the end of the line, so the next append
        // brings the rest of this line along.
        copied = p;
        (void)end;
    });
    // Copies what follows the last vertex line, or the entire text when there was none.
    out.append(text, copied, std::string::npos);
    return out;
}

// CGAL's PLY reader trusts the file: a property before any element, a type other than
// the one it reads a property as, a face index out of range or a face that repeats a
// vertex lead it into undefined behaviour. So the whole file is checked against what
// the reader assumes before it sees it; the check also gives the encoding and refuses
// elements that writing would drop.
struct PlyProperty {
    bool list = false;
    // countType stays empty for a scalar property; for a list, type is that of its values.
    std::string countType, type, name;
};
// One element of the header. The properties stay in declared order, which is the order their
// values have in the body.
struct PlyElement {
    std::string name;
    uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

// Bytes of a value in a binary body. Whatever isn't listed counts as 4, which is right for int,
// uint and float under both spellings; the header check lets no unknown name get this far.
int PlyTypeSize(const std::string& t) {
    if (t == "char" || t == "int8" || t == "uchar" || t == "uint8") return 1;
    if (t == "short" || t == "int16" || t == "ushort" || t == "uint16") return 2;
    if (t == "double" || t == "float64") return 8;
    return 4;
}
bool PlyIsFloat(const std::string& t) { return t == "float" || t == "float32" || t == "double" || t == "float64"; }
// Tells Next which integers need their sign extended.
bool PlyIsSigned(const std::string& t) { return t == "char" || t == "int8" || t == "short" || t == "int16" || t == "int" || t == "int32"; }

// Reads one value of type t; integers come back exactly, floats only checked.
class PlyValues {
  public:
    PlyValues(std::istream& in, bool binary, bool bigEndian) : in_(in), binary_(binary), bigEndian_(bigEndian) {}
    // Returns false when the data ends or a text token is not a number. For float types *value
    // stays 0, so only integer results may be used.
    bool Next(const std::string& t, int64_t* value) {
        *value = 0;
        if (!binary_) {
            std::string token;
            if (!(in_ >> token)) return false;
            char* end = nullptr;
            // The conversions set errno on a range error but never clear it, so an old value would
            // make a good number look bad.
            errno = 0;
            if (PlyIsFloat(t)) {
                std::strtod(token.c_str(), &end);
            } else {
                *value = std::strtoll(token.c_str(), &end, 10);
            }
            // The token must be used up: "3.0" for an integer property stops at the dot and is
            // refused.
            return errno == 0 && end != token.c_str() && *end == '\0';
        }
        unsigned char bytes[8];
        const int size = PlyTypeSize(t);
        if (!in_.read(reinterpret_cast<char*>(bytes), size)) return false;
        // The bytes are consumed, which keeps the stream in step; any bit pattern is accepted as a
        // float.
        if (PlyIsFloat(t)) return true;
        uint64_t u = 0;
        // Builds the value from its lowest byte up, whatever the host's byte order. A big-endian
        // ushort 01 02 takes bytes[1] first and gives 2 + 256 = 258.
        for (int k = 0; k < size; ++k) u |= static_cast<uint64_t>(bytes[bigEndian_ ? size - 1 - k : k]) << (8 * k);
        // Fills the upper bits of a negative number: an int8 of 0xFF is 255 in u and becomes -1.
        // Without this a negative index or count would pass as a large positive one. The size test
        // avoids a shift by 64, which is undefined.
        if (PlyIsSigned(t) && size < 8 && (u >> (8 * size - 1)) != 0) u |= ~uint64_t{0} << (8 * size);
        *value = static_cast<int64_t>(u);
        return true;
    }

  private:
    std::istream& in_;
    bool binary_, bigEndian_;
};

// Parses the header into elements, tests the declared types, then walks the body on the same
// stream from the point where the header ended. It stops at the first violation with the reason in
// *error.
bool CheckPly(const std::string& path, bool* binary, std::string* error) {
    static const std::set<std::string> kIntegerTypes = {"char",  "int8",  "uchar", "uint8", "short", "int16",
                                                        "ushort", "uint16", "int",  "int32", "uint",  "uint32"};
    static const std::set<std::string> kScalarTypes = {"char",   "int8",  "uchar", "uint8",   "short",
                                                       "int16",  "ushort", "uint16", "int",    "int32",
                                                       "uint",   "uint32", "float", "float32", "double",
                                                       "float64"};
    // Narrower than the types allowed for other lists: face indices must be 32-bit integers.
    static const std::set<std::string> kIndexTypes = {"int", "int32", "uint", "uint32"};
    static const std::set<std::string> kFormats = {"ascii", "binary_little_endian", "binary_big_endian"};

    std::ifstream in(path, std::ios::binary);
    std::string line;
    int lineNumber = 1;
    auto fail = [&](const std::string& reason) {
        *error = "malformed PLY, header line " + std::to_string(lineNumber) + ": " + reason;
        return false;
    };
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "ply") {
        *error = "malformed PLY: the file does not start with 'ply'";
        return false;
    }
    bool haveFormat = false, ended = false, bigEndian = false;
    std::vector<PlyElement> elements;
    std::set<std::string> names;  // properties of the current element
    // The cap ends the search in a file without end_header, such as binary data after a plausible
    // first line, and the loop is then reported as unfinished.
    while (!ended && lineNumber < 4096 && std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        if (f.empty()) return fail("empty line");
        const std::string& keyword = f[0];
        // Skipped before any test of order, so comments may stand ahead of the format line too.
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "end_header") {
            if (f.size() != 1) return fail("text after end_header");
            ended = true;
        } else if (keyword == "format") {
            if (haveFormat || !elements.empty()) return fail("the format must come once, before the elements");
            if (f.size() != 3 || kFormats.count(f[1]) == 0 || f[2] != "1.0")
                return fail("accepted: format ascii|binary_little_endian|binary_big_endian 1.0");
            *binary = f[1] != "ascii";
            bigEndian = f[1] == "binary_big_endian";
            haveFormat = true;
        } else if (keyword == "element") {
            // Since a vertex element is required further down and no element may precede the
            // format, *binary has been set whenever the check succeeds.
            if (!haveFormat) return fail("an element before the format line");
            // Nine digits at most keep stoull from throwing and every vertex number within 32
            // bits.
            if (f.size() != 3 || f[2].empty() || f[2].size() > 9 ||
                f[2].find_first_not_of("0123456789") != std::string::npos)
                return fail("accepted: element NAME COUNT, COUNT a whole number below 10^9");
            if (f[1] != "vertex" && f[1] != "face") {
                *error = "PLY element '" + f[1] + "' would be lost in writing; accepted: vertex, face";
                return false;
            }
            for (const PlyElement& e : elements)
                if (e.name == f[1]) return fail("element '" + f[1] + "' declared twice");
            elements.push_back({f[1], std::stoull(f[2]), {}});
            // Names must be unique within one element only; vertex and face may both have "red".
            names.clear();
        } else if (keyword == "property") {
            if (elements.empty()) return fail("a property before any element");
            PlyProperty p;
            if (f.size() >= 2 && f[1] == "list") {
                if (f.size() != 5 || kIntegerTypes.count(f[2]) == 0 || kScalarTypes.count(f[3]) == 0)
                    return fail("accepted: property list COUNT_TYPE TYPE NAME, with an integer COUNT_TYPE");
                p = {true, f[2], f[3], f[4]};
            } else {
                if (f.size() != 3 || kScalarTypes.count(f[1]) == 0) return fail("accepted: property TYPE NAME");
                p = {false, "", f[1], f[2]};
            }
            // insert reports false for a name already present. The count of x, y and z below
            // relies on this.
            if (!names.insert(p.name).second) return fail("property '" + p.name + "' declared twice");
            elements.back().properties.push_back(p);
        } else {
            return fail("unknown keyword '" + keyword + "'");
        }
    }
    if (!ended) return fail("no end_header");
    auto bad = [&](const std::string& reason) {
        *error = "malformed PLY: " + reason;
        return false;
    };

    // The types the reader reads its known properties as.
    const PlyElement* vertex = nullptr;
    const PlyElement* face = nullptr;
    // The header loop admits only these two names, each once, so whatever is not the vertex
    // element is the face element. The pointers stay valid because elements no longer grows.
    for (const PlyElement& e : elements) (e.name == "vertex" ? vertex : face) = &e;
    if (vertex == nullptr) return bad("no vertex element");
    std::string positionType;
    bool faceIndices = false;
    for (const PlyElement& e : elements) {
        for (const PlyProperty& p : e.properties) {
            const std::string& n = p.name;
            const bool position = e.name == "vertex" && (n == "x" || n == "y" || n == "z");
            const bool normal = e.name == "vertex" && (n == "nx" || n == "ny" || n == "nz");
            const bool colour = n == "red" || n == "green" || n == "blue";
            const bool indices = e.name == "face" && (n == "vertex_indices" || n == "vertex_index");
            if ((position || normal || colour) && p.list) return bad("'" + n + "' must not be a list");
            if (position) {
                if (!PlyIsFloat(p.type)) return bad("vertex " + n + " of type '" + p.type + "'; accepted: float or double");
                // Compares sizes, not names, so float beside float32 is accepted as the one type
                // it is.
                if (!positionType.empty() && PlyTypeSize(positionType) != PlyTypeSize(p.type))
                    return bad("x, y and z must share one type");
                positionType = p.type;
            }
            if (normal && PlyTypeSize(p.type) != 4) return bad("normal " + n + " must be float");
            if (colour && PlyTypeSize(p.type) != 1) return bad("colour " + n + " must be uchar");
            if (indices) {
                if (!p.list || kIndexTypes.count(p.type) == 0)
                    return bad("face indices must be a list of int, uint, int32 or uint32");
                faceIndices = true;
            }
        }
    }
    int positions = 0;
    // Duplicates were refused above, so a sum of 3 means that x, y and z are each there once.
    for (const PlyProperty& p : vertex->properties) positions += p.name == "x" || p.name == "y" || p.name == "z";
    if (positions != 3) return bad("the vertex element lacks x, y or z");
    // A file without a face element passes as a cloud of points; one that declares faces must say
    // which vertices they use.
    if (face != nullptr && !faceIndices) {
        *error = "malformed PLY: the face element has no 'vertex_indices' (or 'vertex_index') list";
        return false;
    }

    // The body: every value readable, every face a ring of distinct vertices that exist.
    PlyValues values(in, *binary, bigEndian);
    for (const PlyElement& e : elements) {
        for (uint64_t i = 0; i < e.count; ++i) {
            for (const PlyProperty& p : e.properties) {
                // A scalar is treated as a list of one, so both kinds share the loop below.
                int64_t count = 1, value = 0;
                if (p.list && !values.Next(p.countType, &count))
                    return bad("the data ends or breaks in " + e.name + " " + std::to_string(i));
                // Tested before any value is read, so a corrupt count can't start a huge loop. The
                // cap also bounds the search for repeats, whose cost grows with the square of the
                // face's size.
                if (count < 0 || count > 65536)
                    return bad(e.name + " " + std::to_string(i) + " has a list of " + std::to_string(count) + " values");
                const bool indices = e.name == "face" && (p.name == "vertex_indices" || p.name == "vertex_index");
                if (indices && count < 3) return bad("face " + std::to_string(i) + " has fewer than 3 vertices");
                std::vector<int64_t> ring;
                for (int64_t k = 0; k < count; ++k) {
                    if (!values.Next(p.type, &value))
                        return bad("the data ends or breaks in " + e.name + " " + std::to_string(i));
                    // Values of other properties only have to be readable; their content is not
                    // examined.
                    if (!indices) continue;
                    // The negative case comes first, because the cast would turn -1 into a huge
                    // number.
                    if (value < 0 || static_cast<uint64_t>(value) >= vertex->count)
                        return bad("face " + std::to_string(i) + " names vertex " + std::to_string(value) +
                                    " of " + std::to_string(vertex->count));
                    if (std::find(ring.begin(), ring.end(), value) != ring.end())
                        return bad("face " + std::to_string(i) + " repeats vertex " + std::to_string(value));
                    ring.push_back(value);
                }
            }
        }
    }
    return true;
}

// Checks the file, has the library parse it, folds alpha into colours, then flattens the result.
// The check used up a stream of its own, so the file is opened again here.
bool ReadPly(const std::string& path, Mesh* mesh, std::string* error) {
    bool binary = false;
    if (!CheckPly(path, &binary, error)) return false;
    auto sm = std::make_unique<SurfaceMesh>();
    std::string comments;
    std::ifstream in(path, std::ios::binary);
    // The library can still refuse a file that passed the check, because faces that are fine one
    // by one may not fit together into a surface.
    if (!CGAL::IO::read_PLY(in, *sm, comments, false)) {
        *error =
            "malformed PLY (or faces that do not form an oriented 2-manifold, which the PLY reader needs)";
        return false;
    }
    if (sm->number_of_vertices() == 0) {
        *error = "the mesh has no vertices";
        return false;
    }
    // CGAL reads an alpha beside red/green/blue as a property of its own and writes
    // colours with their own alpha; folding it into the colour keeps it from doubling.
    {
        auto [color, hasColor] = sm->property_map<SurfaceMesh::Vertex_index, CGAL::IO::Color>("v:color");
        auto [alpha, hasAlpha] = sm->property_map<SurfaceMesh::Vertex_index, boost::uint8_t>("v:alpha");
        if (hasColor && hasAlpha) {
            for (auto v : sm->vertices()) {
                CGAL::IO::Color c = color[v];
                color[v] = CGAL::IO::Color(c.r(), c.g(), c.b(), alpha[v]);
            }
            // Only after the loop has copied every alpha, since the map is gone afterwards.
            sm->remove_property_map(alpha);
        }
    }
    {
        auto [color, hasColor] = sm->property_map<SurfaceMesh::Face_index, CGAL::IO::Color>("f:color");
        auto [alpha, hasAlpha] = sm->property_map<SurfaceMesh::Face_index, boost::uint8_t>("f:alpha");
        if (hasColor && hasAlpha) {
            for (auto f : sm->faces()) {
                CGAL::IO::Color c = color[f];
                color[f] = CGAL::IO::Color(c.r(), c.g(), c.b(), alpha[f]);
            }
            sm->remove_property_map(alpha);
        }
    }
    mesh->format = binary ? MeshFormat::PlyBinary : MeshFormat::PlyAscii;
    mesh->positions.clear();
    mesh->positions.reserve(3 * sm->number_of_vertices());
    // WriteMesh walks the vertices in this same order to put positions back, so neither loop may
    // change alone.
    for (auto v : sm->vertices()) {
        const Kernel::Point_3& p = sm->point(v);
        mesh->positions.insert(mesh->positions.end(), {p.x(), p.y(), p.z()});
    }
    mesh->triangles.clear();
    for (auto f : sm->faces()) {
        std::vector<uint32_t> ring;
        for (auto v : CGAL::vertices_around_face(sm->halfedge(f), *sm))
            ring.push_back(static_cast<uint32_t>(v));
        // Splits the polygon into a fan around its first corner: a ring 4 5 6 7 gives 4 5 6 and 4
        // 6 7. The surface mesh keeps the polygon whole, and it is the surface mesh that gets
        // written.
        for (std::size_t k = 1; k + 1 < ring.size(); ++k)
            mesh->triangles.insert(mesh->triangles.end(), {ring[0], ring[k], ring[k + 1]});
    }
    mesh->source = std::make_shared<MeshSource>();
    // sm is null after the move, so this must follow its last use.
    mesh->source->ply = std::move(sm);
    mesh->source->plyComments = comments;
    return true;
}

// The bytes serve only to tell binary from text; the importer reads the file again by its path.
bool ReadStl(const std::string& path, const std::string& bytes, Mesh* mesh, std::string* error) {
    // Binary STL: 80-byte header, a facet count, 50 bytes per facet; anything else is ASCII.
    bool binary = false;
    // 84 is the header plus the 4-byte count, so the copy below stays inside the data.
    if (bytes.size() >= 84) {
        uint32_t facets = 0;
        std::memcpy(&facets, bytes.data() + 80, 4);
        // Size decides, not a leading "solid", which a binary header may contain as well. 12
        // facets need 84 + 600 = 684 bytes. The 64-bit factor keeps a large count from wrapping
        // around.
        binary = bytes.size() == 84 + 50ull * facets;
    }
    auto importer = std::make_unique<Assimp::Importer>();
    // Flags of 0 ask for no post-processing, so vertices are neither merged nor reordered. The
    // scene belongs to the importer and lives only as long as it does.
    const aiScene* scene = importer->ReadFile(path, 0);
    if (scene == nullptr) {
        *error = std::string("malformed STL: ") + importer->GetErrorString();
        return false;
    }
    mesh->format = binary ? MeshFormat::StlBinary : MeshFormat::StlAscii;
    mesh->positions.clear();
    mesh->triangles.clear();
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* am = scene->mMeshes[m];
        // Face indices start from 0 in each mesh of the scene; after a first mesh of 36 vertices,
        // index 0 of the second becomes 36.
        uint32_t base = static_cast<uint32_t>(mesh->positions.size() / 3);
        for (unsigned i = 0; i < am->mNumVertices; ++i)
            mesh->positions.insert(mesh->positions.end(),
                                   {am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z});
        for (unsigned f = 0; f < am->mNumFaces; ++f) {
            const aiFace& face = am->mFaces[f];
            // A fan as for PLY; a face with fewer than three indices adds nothing.
            for (unsigned k = 1; k + 1 < face.mNumIndices; ++k)
                mesh->triangles.insert(
                    mesh->triangles.end(),
                    {base + face.mIndices[0], base + face.mIndices[k], base + face.mIndices[k + 1]});
        }
    }
    if (mesh->positions.empty()) {
        *error = "the mesh has no vertices";
        return false;
    }
    mesh->source = std::make_shared<MeshSource>();
    // Moving the pointer leaves the importer and its scene where they are, ready for WriteMesh.
    mesh->source->stl = std::move(importer);
    return true;
}

// Writes through a temporary file in the target's folder, then renames it into place.
bool WriteAtomically(const std::string& path, const std::function<bool(const std::string&)>& write,
                     std::string* error) {
    // Beside the target because rename can't move a file from one file system to another.
    std::string tmpl = path + ".tmp.XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable buffer with a closing zero.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a file beside '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Only the name is needed: the file now exists under it, and write opens it again by path.
    close(fd);
    std::string tmp(name.data());
    if (!write(tmp)) {
        // A failed write leaves no temporary file behind and the target as it was.
        unlink(tmp.c_str());
        *error = "cannot write '" + path + "'";
        return false;
    }
    // mkstemp creates the file for its owner alone. This gives it the mode a newly created file
    // would have: 0644 less the process's mask, so a mask of 027 makes it 0640.
    chmod(
        tmp.c_str(), 0644 & ~[] {
            // The mask can only be read by setting it, so the old one is put back at once.
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    // Replaces an existing target in one step; a reader opening the path finds the old content or
    // the new, not a mixture.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename the output into '" + path + "': " + std::strerror(errno);
        // After the message is built, since unlink may overwrite errno.
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// For text already in memory; its messages carry no path, unlike those of ReadMesh.
bool ReadObjText(const std::string& text, Mesh* mesh, std::string* error) {
    return ParseObj(text, mesh, error);
}

// The file is read whole for every format. OBJ is parsed from these bytes, STL uses them to tell
// its encoding, and PLY needs them only for the empty test.
bool ReadMesh(const std::string& path, Mesh* mesh, std::string* error) {
    std::string bytes;
    if (!SlurpFile(path, &bytes, error)) return false;
    if (bytes.empty()) {
        *error = "'" + path + "' is empty";
        return false;
    }
    std::string ext = LowerExtension(path);
    bool ok = false;
    if (ext == ".obj")
        ok = ParseObj(bytes, mesh, error);
    else if (ext == ".ply")
        ok = ReadPly(path, mesh, error);
    else if (ext == ".stl")
        ok = ReadStl(path, bytes, mesh, error);
    else {
        *error = "'" + path + "': unknown mesh format (accepted: .obj, .ply, .stl)";
        return false;
    }
    // The parsers don't name the file, so the path is added once here; the earlier returns have it
    // in their messages already.
    if (!ok) *error = "'" + path + "': " + *error;
    return ok;
}

// Needs a mesh that came from one of the readers, with its vertex count unchanged. Though mesh is
// const, the PLY and STL branches store the new positions in its source, so meshes sharing a
// source must not be written at the same time.
bool WriteMesh(const Mesh& mesh, const std::string& path, std::string* error) {
    if (LowerExtension(path) != FormatExtension(mesh.format)) {
        *error = "output '" + path + "' must end in " + FormatExtension(mesh.format) + ", the input's format";
        return false;
    }
    MeshSource& src = *mesh.source;
    switch (mesh.format) {
        case MeshFormat::Obj:
            return WriteAtomically(
                path,
                [&](const std::string& tmp) {
                    std::ofstream out(tmp, std::ios::binary);
                    out << WriteObjText(mesh);
                    // Closed before the test, because buffered data may fail to reach the disk
                    // only at this point.
                    out.close();
                    return static_cast<bool>(out);
                },
                error);
        case MeshFormat::PlyAscii:
        case MeshFormat::PlyBinary: {
            SurfaceMesh& sm = *src.ply;
            std::size_t i = 0;
            for (auto v : sm.vertices()) {
                sm.point(v) = Kernel::Point_3(mesh.positions[3 * i], mesh.positions[3 * i + 1],
                                              mesh.positions[3 * i + 2]);
                ++i;
            }
            return WriteAtomically(
                path,
                [&](const std::string& tmp) {
                    std::ofstream out(tmp, std::ios::binary);
                    // write_PLY takes its encoding from the stream's mode, which is text unless
                    // set here.
                    if (mesh.format == MeshFormat::PlyBinary) CGAL::IO::set_binary_mode(out);
                    // Nine digits are enough for a text file to give back the same floats.
                    bool ok =
                        CGAL::IO::write_PLY(out, sm, src.plyComments, CGAL::parameters::stream_precision(9));
                    out.close();
                    return ok && static_cast<bool>(out);
                },
                error);
        }
        case MeshFormat::StlAscii:
        case MeshFormat::StlBinary: {
            // GetScene hands out a const pointer to the importer's own scene; only the vertex
            // values are changed, and the importer remains the owner.
            aiScene* scene = const_cast<aiScene*>(src.stl->GetScene());
            std::size_t i = 0;
            for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
                aiMesh* am = scene->mMeshes[m];
                // k starts again in each mesh while i runs on, matching the order in which ReadStl
                // appended the vertices.
                for (unsigned k = 0; k < am->mNumVertices; ++k, ++i)
                    am->mVertices[k] = aiVector3D(mesh.positions[3 * i], mesh.positions[3 * i + 1],
                                                  mesh.positions[3 * i + 2]);
            }
            return WriteAtomically(
                path,
                [&](const std::string& tmp) {
                    Assimp::Exporter exporter;
                    // "stlb" and "stl" are the exporter's names for the binary and the text form,
                    // so the output keeps the encoding found on reading.
                    return exporter.Export(scene, mesh.format == MeshFormat::StlBinary ? "stlb" : "stl",
                                           tmp) == aiReturn_SUCCESS;
                },
                error);
        }
    }
    return false;
}

}  // namespace deformhost
