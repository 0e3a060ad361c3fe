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
#include <sstream>

namespace deformhost {

using Kernel = CGAL::Simple_cartesian<float>;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

struct MeshSource {
    // OBJ: the text, re-emitted line by line with new coordinates on the "v" lines.
    std::string objText;
    // PLY: the mesh with all its property maps.
    std::unique_ptr<SurfaceMesh> ply;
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
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool SlurpFile(const std::string& path, std::string* out, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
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
        if (eol == std::string::npos) eol = text.size();
        std::size_t p = pos;
        while (p < eol && IsBlank(text[p])) ++p;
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
            if (idx.vertex_index < 0 || static_cast<std::size_t>(idx.vertex_index) >= n) {
                *error = "malformed OBJ: a face refers to a vertex that does not exist";
                return false;
            }
            mesh->triangles.push_back(static_cast<uint32_t>(idx.vertex_index));
        }
    }
    mesh->source = std::make_shared<MeshSource>();
    mesh->source->objText = text;
    return true;
}

std::string WriteObjText(const Mesh& mesh) {
    const std::string& text = mesh.source->objText;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    std::size_t copied = 0;
    std::size_t vertex = 0;
    ForEachVertexLine(text, [&](std::size_t start, std::size_t end) {
        // Skip "v" and three coordinate fields; keep everything after them (w, colours, CR).
        std::size_t p = start + 1;
        for (int k = 0; k < 3; ++k) {
            while (p < end && IsBlank(text[p])) ++p;
            while (p < end && !IsBlank(text[p]) && text[p] != '\r') ++p;
        }
        out.append(text, copied, start - copied);
        out += "v " + FloatText(mesh.positions[3 * vertex]) + " " +
               FloatText(mesh.positions[3 * vertex + 1]) + " " + FloatText(mesh.positions[3 * vertex + 2]);
        ++vertex;
        copied = p;
        (void)end;
    });
    out.append(text, copied, std::string::npos);
    return out;
}

// The encoding, and a check that the file holds no element the PLY reader would drop.
bool SniffPlyHeader(const std::string& path, bool* binary, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "ply") {
        *error = "malformed PLY: the file does not start with 'ply'";
        return false;
    }
    bool haveFormat = false;
    std::string element;
    bool faceIndices = false;
    bool hasFaces = false;
    for (int i = 0; i < 4096 && std::getline(in, line); ++i) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "end_header") break;
        std::istringstream fields(line);
        std::string keyword, value;
        fields >> keyword >> value;
        if (keyword == "element") {
            element = value;
            hasFaces = hasFaces || value == "face";
        }
        if (keyword == "property" && element == "face" && value == "list") {
            std::string countType, indexType, name;
            fields >> countType >> indexType >> name;
            if (name == "vertex_indices" || name == "vertex_index") {
                // The reader keeps an index list only in these types, and otherwise
                // goes on with faces whose index type it never set.
                static const std::set<std::string> kCountTypes = {"char",  "int8",   "uchar", "uint8",
                                                                  "short", "int16",  "ushort", "uint16",
                                                                  "int",   "int32",  "uint",  "uint32"};
                static const std::set<std::string> kIndexTypes = {"int", "int32", "uint", "uint32"};
                if (kCountTypes.count(countType) == 0 || kIndexTypes.count(indexType) == 0) {
                    *error = "malformed PLY: face list '" + name + "' of types '" + countType + "' and '" +
                             indexType + "'; accepted: an integer count and int, uint, int32 or uint32 indices";
                    return false;
                }
                faceIndices = true;
            }
        }
        if (keyword == "format") {
            *binary = value.rfind("binary", 0) == 0;
            haveFormat = true;
        } else if (keyword == "element" && value != "vertex" && value != "face" && value != "edge" &&
                   value != "halfedge") {
            *error = "PLY element '" + value +
                     "' would be lost in writing; accepted: vertex, face, edge, halfedge";
            return false;
        }
    }
    if (!haveFormat) {
        *error = "malformed PLY: no format line in the header";
        return false;
    }
    // The reader would take faces without their index list as uninitialised faces.
    if (hasFaces && !faceIndices) {
        *error = "malformed PLY: the face element has no 'vertex_indices' (or 'vertex_index') list";
        return false;
    }
    return true;
}

bool ReadPly(const std::string& path, Mesh* mesh, std::string* error) {
    bool binary = false;
    if (!SniffPlyHeader(path, &binary, error)) return false;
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
    for (auto v : sm->vertices()) {
        const Kernel::Point_3& p = sm->point(v);
        mesh->positions.insert(mesh->positions.end(), {p.x(), p.y(), p.z()});
    }
    mesh->triangles.clear();
    for (auto f : sm->faces()) {
        std::vector<uint32_t> ring;
        for (auto v : CGAL::vertices_around_face(sm->halfedge(f), *sm))
            ring.push_back(static_cast<uint32_t>(v));
        for (std::size_t k = 1; k + 1 < ring.size(); ++k)
            mesh->triangles.insert(mesh->triangles.end(), {ring[0], ring[k], ring[k + 1]});
    }
    mesh->source = std::make_shared<MeshSource>();
    mesh->source->ply = std::move(sm);
    mesh->source->plyComments = comments;
    return true;
}

bool ReadStl(const std::string& path, const std::string& bytes, Mesh* mesh, std::string* error) {
    // Binary STL: 80-byte header, a facet count, 50 bytes per facet; anything else is ASCII.
    bool binary = false;
    if (bytes.size() >= 84) {
        uint32_t facets = 0;
        std::memcpy(&facets, bytes.data() + 80, 4);
        binary = bytes.size() == 84 + 50ull * facets;
    }
    auto importer = std::make_unique<Assimp::Importer>();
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
        uint32_t base = static_cast<uint32_t>(mesh->positions.size() / 3);
        for (unsigned i = 0; i < am->mNumVertices; ++i)
            mesh->positions.insert(mesh->positions.end(),
                                   {am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z});
        for (unsigned f = 0; f < am->mNumFaces; ++f) {
            const aiFace& face = am->mFaces[f];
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
    mesh->source->stl = std::move(importer);
    return true;
}

// Writes through a temporary file in the target's folder, then renames it into place.
bool WriteAtomically(const std::string& path, const std::function<bool(const std::string&)>& write,
                     std::string* error) {
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a file beside '" + path + "': " + std::strerror(errno);
        return false;
    }
    close(fd);
    std::string tmp(name.data());
    if (!write(tmp)) {
        unlink(tmp.c_str());
        *error = "cannot write '" + path + "'";
        return false;
    }
    chmod(
        tmp.c_str(), 0644 & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename the output into '" + path + "': " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool ReadObjText(const std::string& text, Mesh* mesh, std::string* error) {
    return ParseObj(text, mesh, error);
}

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
    if (!ok) *error = "'" + path + "': " + *error;
    return ok;
}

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
                    if (mesh.format == MeshFormat::PlyBinary) CGAL::IO::set_binary_mode(out);
                    bool ok =
                        CGAL::IO::write_PLY(out, sm, src.plyComments, CGAL::parameters::stream_precision(9));
                    out.close();
                    return ok && static_cast<bool>(out);
                },
                error);
        }
        case MeshFormat::StlAscii:
        case MeshFormat::StlBinary: {
            aiScene* scene = const_cast<aiScene*>(src.stl->GetScene());
            std::size_t i = 0;
            for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
                aiMesh* am = scene->mMeshes[m];
                for (unsigned k = 0; k < am->mNumVertices; ++k, ++i)
                    am->mVertices[k] = aiVector3D(mesh.positions[3 * i], mesh.positions[3 * i + 1],
                                                  mesh.positions[3 * i + 2]);
            }
            return WriteAtomically(
                path,
                [&](const std::string& tmp) {
                    Assimp::Exporter exporter;
                    return exporter.Export(scene, mesh.format == MeshFormat::StlBinary ? "stlb" : "stl",
                                           tmp) == aiReturn_SUCCESS;
                },
                error);
        }
    }
    return false;
}

}  // namespace deformhost
