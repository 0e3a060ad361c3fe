/*
 * Loads a PLY mesh for deformation and writes it back with new positions. ReadPly calls ParsePly,
 * which first has CheckPly walk the header and every declared value, and only then lets CGAL read
 * the same file again from its start. The resulting Surface_mesh stays in the PlyFile, while its
 * positions and a triangulated copy of its faces go into objects[0]. Write copies the positions
 * back into that mesh and serialises it, so both sides must keep the same vertex order.
 */
#include "ply_format.h"

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "output_set.h"

namespace deformhost {

namespace {

using Kernel = CGAL::Simple_cartesian<float>;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// After a successful ParsePly, ply is set and objects[0].positions holds three floats for each of
// its vertices, in iteration order. Write depends on both and tests neither.
class PlyFile : public MeshFile {
  public:
    std::unique_ptr<SurfaceMesh> ply;
    std::string comments;

    const char* Extension() const override { return ".ply"; }

    // Only positions flow back into the mesh: changes to objects[0].triangles do not reach the
    // output, and stored normals are written as they were read. Although the method is const, it
    // alters the mesh behind the pointer. The text is built in memory before the output is
    // created, so a serialising failure creates no file.
    bool Write(const std::string& path, OutputSet* outputs, std::string* error) const override {
        SurfaceMesh& sm = *ply;
        const std::vector<float>& positions = objects[0].positions;
        std::size_t i = 0;
        for (auto v : sm.vertices()) {
            sm.point(v) = Kernel::Point_3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
            ++i;
        }
        std::ostringstream out;
        if (format != MeshFormat::PlyAscii) CGAL::IO::set_binary_mode(out);
        // Nine significant digits are enough for a float to survive the trip through ASCII text
        // unchanged.
        if (!CGAL::IO::write_PLY(out, sm, comments, CGAL::parameters::stream_precision(9))) {
            *error = "cannot write '" + path + "'";
            return false;
        }
        std::string bytes = out.str();
        std::FILE* f = outputs->Create(path, error);
        if (f == nullptr) return false;
        if (!WriteBytes(f, bytes.data(), bytes.size())) {
            *error = "cannot write '" + path + "'";
            return false;
        }
        return true;
    }
};

// CGAL's PLY reader trusts the file: a property before any element, a type other than
// the one it reads a property as, a face index out of range or a face that repeats a
// vertex lead it into undefined behaviour. So the whole file is checked against what
// the reader assumes before it sees it; the check also gives the encoding and refuses
// elements that writing would drop.
struct PlyProperty {
    bool list = false;
    std::string countType, type, name;
};
struct PlyElement {
    std::string name;
    uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

// Names not listed fall through to 4, which is right for int, uint, float and their aliases only.
// Callers must therefore have checked the name against kScalarTypes first.
int PlyTypeSize(const std::string& t) {
    if (t == "char" || t == "int8" || t == "uchar" || t == "uint8") return 1;
    if (t == "short" || t == "int16" || t == "ushort" || t == "uint16") return 2;
    if (t == "double" || t == "float64") return 8;
    return 4;
}
bool PlyIsFloat(const std::string& t) {
    return t == "float" || t == "float32" || t == "double" || t == "float64";
}
bool PlyIsSigned(const std::string& t) {
    return t == "char" || t == "int8" || t == "short" || t == "int16" || t == "int" || t == "int32";
}

// Reads one value of type t; integers come back exactly, floats only checked.
class PlyValues {
  public:
    // Holds a reference to the stream and reads from wherever it stands, so the header must
    // already be consumed and the stream must outlive this object.
    PlyValues(std::istream& in, bool binary, bool bigEndian)
        : in_(in), binary_(binary), bigEndian_(bigEndian) {}
    // Returns false when the data runs out or an ASCII token is not a number as a whole. For float
    // types *value stays 0, so only integer results may be used. ASCII tokens are split at any
    // white space, so line breaks in the body carry no meaning.
    bool Next(const std::string& t, int64_t* value) {
        *value = 0;
        if (!binary_) {
            std::string token;
            if (!(in_ >> token)) return false;
            char* end = nullptr;
            // The conversions set errno on a range error but never clear it, so an old value would
            // look like a failure. The end pointer test rejects tokens such as "12abc", and "1.5"
            // where an integer is due.
            errno = 0;
            if (PlyIsFloat(t)) {
                std::strtod(token.c_str(), &end);
            } else {
                *value = std::strtoll(token.c_str(), &end, 10);
            }
            return errno == 0 && end != token.c_str() && *end == '\0';
        }
        unsigned char bytes[8];
        const int size = PlyTypeSize(t);
        if (!in_.read(reinterpret_cast<char*>(bytes), size)) return false;
        if (PlyIsFloat(t)) return true;
        uint64_t u = 0;
        // Byte k of the value has weight 2^(8k), and big-endian data is picked from the far end.
        // The bytes 01 02 as a ushort give 1 + 2 * 256 = 513 in little-endian and 2 + 1 * 256 =
        // 258 in big-endian.
        for (int k = 0; k < size; ++k)
            u |= static_cast<uint64_t>(bytes[bigEndian_ ? size - 1 - k : k]) << (8 * k);
        // Extends the sign to 64 bits. A char byte of 0xFF gives u = 255; its top bit is set, so
        // all bits from 8 up are filled and the value becomes -1. The size test keeps the shift
        // below 64.
        if (PlyIsSigned(t) && size < 8 && (u >> (8 * size - 1)) != 0) u |= ~uint64_t{0} << (8 * size);
        *value = static_cast<int64_t>(u);
        return true;
    }

  private:
    std::istream& in_;
    bool binary_, bigEndian_;
};

// Works in three stages: header syntax, then the types and presence of known properties, then the
// body. *binary is set by the format line, which must precede any element, and has its final
// meaning only when the result is true.
bool CheckPly(const std::string& path, bool* binary, std::string* error) {
    static const std::set<std::string> kIntegerTypes = {"char",  "int8",  "uchar",  "uint8",
                                                        "short", "int16", "ushort", "uint16",
                                                        "int",   "int32", "uint",   "uint32"};
    static const std::set<std::string> kScalarTypes = {
        "char", "int8",  "uchar", "uint8",  "short", "int16",   "ushort", "uint16",
        "int",  "int32", "uint",  "uint32", "float", "float32", "double", "float64"};
    static const std::set<std::string> kIndexTypes = {"int", "int32", "uint", "uint32"};
    static const std::set<std::string> kFormats = {"ascii", "binary_little_endian", "binary_big_endian"};

    std::ifstream in(path, std::ios::binary);
    std::string line;
    int lineNumber = 1;
    // Captures lineNumber by reference, so the message names the line being parsed when it is
    // called.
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
    // The order of the tests matters: once end_header is seen, no further getline runs, and the
    // stream is left on the first byte of the body. The line limit ends the search in a file that
    // never closes its header.
    while (!ended && lineNumber < 4096 && std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        if (f.empty()) return fail("empty line");
        const std::string& keyword = f[0];
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "end_header") {
            if (f.size() != 1) return fail("text after end_header");
            ended = true;
        } else if (keyword == "format") {
            if (haveFormat || !elements.empty())
                return fail("the format must come once, before the elements");
            if (f.size() != 3 || kFormats.count(f[1]) == 0 || f[2] != "1.0")
                return fail("accepted: format ascii|binary_little_endian|binary_big_endian 1.0");
            *binary = f[1] != "ascii";
            bigEndian = f[1] == "binary_big_endian";
            haveFormat = true;
        } else if (keyword == "element") {
            if (!haveFormat) return fail("an element before the format line");
            // Nine digits at most keeps the count under 10^9, so stoull cannot throw and each
            // vertex index fits in the uint32_t used for triangles.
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
            // Property names need to be unique only within one element, so a face may reuse a
            // vertex property's name.
            names.clear();
        } else if (keyword == "property") {
            if (elements.empty()) return fail("a property before any element");
            PlyProperty p;
            if (f.size() >= 2 && f[1] == "list") {
                if (f.size() != 5 || kIntegerTypes.count(f[2]) == 0 || kScalarTypes.count(f[3]) == 0)
                    return fail("accepted: property list COUNT_TYPE TYPE NAME, with an integer COUNT_TYPE");
                p = {true, f[2], f[3], f[4]};
            } else {
                if (f.size() != 3 || kScalarTypes.count(f[1]) == 0)
                    return fail("accepted: property TYPE NAME");
                p = {false, "", f[1], f[2]};
            }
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
    // The header loop admits only vertex and face, once each, so whatever is not vertex is face.
    // The pointers stay valid because elements no longer changes.
    for (const PlyElement& e : elements) (e.name == "vertex" ? vertex : face) = &e;
    if (vertex == nullptr) return bad("no vertex element");
    std::string positionType;
    bool faceIndices = false;
    for (const PlyElement& e : elements) {
        for (const PlyProperty& p : e.properties) {
            const std::string& n = p.name;
            const bool position = e.name == "vertex" && (n == "x" || n == "y" || n == "z");
            const bool normal = e.name == "vertex" && (n == "nx" || n == "ny" || n == "nz");
            // Unlike positions and normals, colours are checked on both vertices and faces.
            const bool colour = n == "red" || n == "green" || n == "blue";
            const bool indices = e.name == "face" && (n == "vertex_indices" || n == "vertex_index");
            if ((position || normal || colour) && p.list) return bad("'" + n + "' must not be a list");
            if (position) {
                if (!PlyIsFloat(p.type))
                    return bad("vertex " + n + " of type '" + p.type + "'; accepted: float or double");
                // Sizes are compared, not names: float beside float32 passes as 4 and 4, while
                // float beside double fails as 4 and 8.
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
    // Names within an element are unique, so a count of three means x, y and z are each present.
    int positions = 0;
    for (const PlyProperty& p : vertex->properties)
        positions += p.name == "x" || p.name == "y" || p.name == "z";
    if (positions != 3) return bad("the vertex element lacks x, y or z");
    // A file without a face element passes as a bare set of points.
    if (face != nullptr && !faceIndices) {
        *error = "malformed PLY: the face element has no 'vertex_indices' (or 'vertex_index') list";
        return false;
    }

    // The body: every value readable, every face a ring of distinct vertices that exist.
    PlyValues values(in, *binary, bigEndian);
    // Elements are read in the order the header declares them. Faces may come before vertices,
    // because the index check needs only the declared vertex count.
    for (const PlyElement& e : elements) {
        for (uint64_t i = 0; i < e.count; ++i) {
            for (const PlyProperty& p : e.properties) {
                // A scalar property is treated as a list of one, so a single loop consumes both
                // kinds.
                int64_t count = 1, value = 0;
                if (p.list && !values.Next(p.countType, &count))
                    return bad("the data ends or breaks in " + e.name + " " + std::to_string(i));
                // Count types may be signed, so a negative length is possible and is refused here.
                // The upper bound also limits the work of the linear search for repeats below.
                if (count < 0 || count > 65536)
                    return bad(e.name + " " + std::to_string(i) + " has a list of " + std::to_string(count) +
                               " values");
                const bool indices =
                    e.name == "face" && (p.name == "vertex_indices" || p.name == "vertex_index");
                if (indices && count < 3)
                    return bad("face " + std::to_string(i) + " has fewer than 3 vertices");
                std::vector<int64_t> ring;
                for (int64_t k = 0; k < count; ++k) {
                    if (!values.Next(p.type, &value))
                        return bad("the data ends or breaks in " + e.name + " " + std::to_string(i));
                    // Values of other properties are still read, since skipping them would put the
                    // stream out of step with the next property.
                    if (!indices) continue;
                    if (value < 0 || static_cast<uint64_t>(value) >= vertex->count)
                        return bad("face " + std::to_string(i) + " names vertex " + std::to_string(value) +
                                   " of " + std::to_string(vertex->count));
                    // For a face listing 0, 1, 1, the ring already holds 0 and 1 when the last
                    // index arrives, so it is refused.
                    if (std::find(ring.begin(), ring.end(), value) != ring.end())
                        return bad("face " + std::to_string(i) + " repeats vertex " + std::to_string(value));
                    ring.push_back(value);
                }
            }
        }
    }
    return true;
}

// Fills mesh only after the check, the CGAL read and the vertex test have all passed, so a failure
// leaves it untouched.
bool ParsePly(const std::string& path, PlyFile* mesh, std::string* error) {
    bool binary = false;
    if (!CheckPly(path, &binary, error)) return false;
    auto sm = std::make_unique<SurfaceMesh>();
    std::string comments;
    std::ifstream in(path, std::ios::binary);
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
            // Removed only after the loop has copied each value into the colour.
            sm->remove_property_map(alpha);
        }
    }
    {
        // Face colours get the same folding as vertex colours, in a block of their own so the
        // names can be reused.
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
    // The byte order found by CheckPly is not passed on, so both binary encodings are recorded as
    // PlyBinaryLe.
    mesh->format = binary ? MeshFormat::PlyBinaryLe : MeshFormat::PlyAscii;
    mesh->objects.resize(1);
    MeshObject* object = &mesh->objects[0];
    object->name = "the mesh";
    object->positions.reserve(3 * sm->number_of_vertices());
    // This iteration fixes the order of positions, and Write repeats it. The mesh is freshly read
    // with nothing removed, so a vertex's index is also its place in the array.
    for (auto v : sm->vertices()) {
        const Kernel::Point_3& p = sm->point(v);
        object->positions.insert(object->positions.end(), {p.x(), p.y(), p.z()});
    }
    for (auto f : sm->faces()) {
        std::vector<uint32_t> ring;
        for (auto v : CGAL::vertices_around_face(sm->halfedge(f), *sm))
            ring.push_back(static_cast<uint32_t>(v));
        // Splits the face into a fan around its first corner: the ring 4, 7, 9, 2 gives the
        // triangles 4, 7, 9 and 4, 9, 2. A ring of n corners gives n - 2 triangles. The polygon
        // itself remains whole in the Surface_mesh, so writing does not triangulate it.
        for (std::size_t k = 1; k + 1 < ring.size(); ++k)
            object->triangles.insert(object->triangles.end(), {ring[0], ring[k], ring[k + 1]});
    }
    mesh->ply = std::move(sm);
    mesh->comments = comments;
    return true;
}

}  // namespace

// Uses input only for its path; the contents are read again from disk. Returns null on failure,
// with the reason in *error.
std::unique_ptr<MeshFile> ReadPly(std::shared_ptr<const InputFile> input, std::string* error) {
    auto file = std::make_unique<PlyFile>();
    if (!ParsePly(input->path(), file.get(), error)) return nullptr;
    return file;
}

}  // namespace deformhost
