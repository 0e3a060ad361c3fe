// Mesh files as the tool reads and writes them: OBJ (tinyobjloader), PLY ASCII and
// binary (CGAL's Surface_mesh PLY I/O) and STL ASCII and binary (assimp). Writing
// keeps the vertex count and order, the faces and the other attributes; only the
// positions change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace deformhost {

enum class MeshFormat { Obj, PlyAscii, PlyBinary, StlAscii, StlBinary };

const char* FormatName(MeshFormat format);

struct MeshSource;  // what the writer needs to reproduce everything but positions

struct Mesh {
    MeshFormat format = MeshFormat::Obj;
    std::vector<float> positions;     // x, y, z per vertex, in file order
    std::vector<uint32_t> triangles;  // three vertex indices each, for previews
    std::shared_ptr<MeshSource> source;

    std::size_t vertexCount() const { return positions.size() / 3; }
};

// Format from the extension (.obj, .ply, .stl, any case); the encoding from the
// contents. Fails with a message for a missing, unreadable, malformed or empty file.
bool ReadMesh(const std::string& path, Mesh* mesh, std::string* error);

// An OBJ held in memory (the built-in sample).
bool ReadObjText(const std::string& text, Mesh* mesh, std::string* error);

// Writes mesh (its positions replacing the source's) to path, in the source's format
// and encoding. Writes a temporary file beside path and renames it over path, so a
// failure leaves no output.
bool WriteMesh(const Mesh& mesh, const std::string& path, std::string* error);

// The extension WriteMesh expects for the mesh's format: ".obj", ".ply" or ".stl".
const char* FormatExtension(MeshFormat format);

}  // namespace deformhost
