// A mesh file as the tool holds it between reading and writing: the objects that are
// deformed (each with its own box), their stored normals, and whatever the format
// needs to write every other byte back as it was read. One file per format implements
// reading and writing (obj_format, ply_format, stl_format, ...).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mesh/deformation.h"

namespace deformhost {

// std::allocator, except that resize(n) leaves the new numbers unset: the big arrays of
// a mesh are filled on all cores, which first touch their pages, not zeroed on one core
// beforehand. assign(n, value) and vector(n, value) still set every element.
template <class T>
struct UnsetOnResize : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetOnResize<U>;
    };
    UnsetOnResize() = default;
    template <class U>
    UnsetOnResize(const UnsetOnResize<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The arrays of numbers a mesh is held in.
template <class T>
using MeshArray = std::vector<T, UnsetOnResize<T>>;

class OutputSet;

inline constexpr uint32_t kNoNormal = 0xffffffffu;

enum class MeshFormat { Obj, PlyAscii, PlyBinaryLe, PlyBinaryBe, StlAscii, StlBinary, Gltf, Glb };

const char* FormatName(MeshFormat format);

// What the file stores for an object besides its positions, as its reader found it
// (`inspect` shows it; nothing else reads it).
struct StoredAttributes {
    // Where the stored normals stand: none, one per vertex (PLY's nx ny nz, glTF's
    // NORMAL), per face corner (OBJ's vn), per facet (STL).
    enum class Normals { None, Vertex, Corner, Facet } normals = Normals::None;
    // The faces as the file counts them: OBJ's f lines, PLY's face elements, STL's
    // facets, the triangles of glTF's triangle primitives.
    uint64_t faces = 0;
    bool texCoords = false, colours = false;
    bool tangents = false;         // glTF's TANGENT
    std::size_t morphTargets = 0;  // glTF: the most targets one primitive has
    bool skinned = false;          // glTF: joints and weights (JOINTS_n, WEIGHTS_n)
};

const char* NormalsName(StoredAttributes::Normals normals);

// What a conversion to another format carries of an object beyond its positions,
// normals and triangles, as the reader found it; filled only by MeshFile::ReadSurface.
struct MeshSurface {
    // u, v per texture coordinate, as the file stores them (v up from the image's bottom).
    // cornerTexCoords, when not empty, parallels triangles (kNoNormal: none at that
    // corner); when empty, texture coordinate k is vertex k's.
    MeshArray<float> texCoords;
    MeshArray<uint32_t> cornerTexCoords;
    // r, g, b, a per vertex, 0 to 1; empty: none.
    MeshArray<float> colours;
    // Per triangle, the normal the format writes for it (STL's facet normals, set by
    // FinishDeformation); empty: the normals are the object's own.
    MeshArray<float> facetNormals;
    // Runs of triangles in file order, each of one named part (OBJ's o and g) and one
    // material (an index into MeshFile::materials, -1: none); empty: one unnamed run.
    struct Run {
        std::size_t firstTriangle = 0, triangles = 0;
        uint32_t part = 0;
        int32_t material = -1;
    };
    std::vector<Run> runs;
    std::vector<std::string> partNames;
};

// A material in the basic terms every format shares: a base colour (OBJ's Kd and d) and
// its texture, a path as the tool opens it (empty: none).
struct SurfaceMaterial {
    std::string name;
    std::array<float, 4> baseColour = {1, 1, 1, 1};
    std::string texture;
};

// What is deformed as one: one SetBound box spans its vertices.
struct MeshObject {
    std::string name;               // for messages, e.g. "mesh 2"
    MeshArray<float> positions;     // x, y, z per stored vertex, in file order
    MeshArray<uint32_t> triangles;  // three vertex indices each (faces fanned): previews, face normals
    // Stored normals, each standing at one vertex: normal k is (normals[3k..3k+2]) at
    // vertex normalVertex[k]. cornerNormals, when not empty, parallels triangles and
    // names the normal each triangle corner uses (kNoNormal: none); when empty, the
    // faces of normal k are the triangles with a corner at its vertex. No normals: all empty.
    MeshArray<float> normals;
    MeshArray<uint32_t> normalVertex;
    MeshArray<uint32_t> cornerNormals;
    // Set where the reader left the triangles for later: stores them into triangles.
    // Only previews and normals from faces need them.
    std::function<void(MeshObject*)> readTriangles;
    // Set where the reader can read the triangles a part at a time (a glTF primitive
    // each): part i has partTriangles[i] of them, in the order LoadTriangles stores them,
    // and readPart(i, out) writes their 3 * partTriangles[i] vertex indices to out. A
    // preview of a file that draws far more triangles than it stores draws some parts.
    std::vector<std::size_t> partTriangles;
    std::function<void(std::size_t, uint32_t*)> readPart;
    StoredAttributes stored;
    MeshSurface surface;

    std::size_t vertexCount() const { return positions.size() / 3; }
    // The triangles, read now if they were left for later.
    void LoadTriangles() {
        if (!readTriangles) return;
        const std::function<void(MeshObject*)> read = std::move(readTriangles);
        readTriangles = nullptr;
        read(this);
    }
};

// One drawn copy of an object for previews: a column-major 4x4 transform.
struct Instance {
    std::size_t object = 0;
    std::array<float, 16> transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

class MeshFile {
  public:
    virtual ~MeshFile() = default;

    MeshFormat format = MeshFormat::Obj;
    std::vector<MeshObject> objects;
    // Empty: every object drawn once, untransformed.
    std::vector<Instance> instances;
    // The bytes read: the input's and those of the files it names.
    uint64_t storedBytes = 0;
    // What FormatName(format) leaves out that the reader found, e.g. where glTF's buffers
    // are stored ("external buffers"); empty: nothing.
    std::string variant;
    // What the last Write did that the user should hear of (references rewritten so that
    // they still resolve), a line each.
    std::vector<std::string> notes;
    // Filled by ReadSurface: the materials the objects' runs name, and what the file holds
    // that a conversion leaves out, a phrase each ("2 lines (l)").
    std::vector<SurfaceMaterial> materials;
    std::vector<std::string> notCarried;

    // Reads into each object's surface, the materials and notCarried what a conversion to
    // another format carries beyond positions, normals and triangles (which the
    // deformation and the format's own writing never need). False with *error.
    virtual bool ReadSurface(std::string* error);

    // After the objects' positions and normals hold their deformed values: whatever
    // else the format derives from the deformation (facet normals, morph targets,
    // tangents, bounds). The report counts what it did to normals.
    virtual bool FinishDeformation(const Deformation& deformation, NormalMode mode, NormalReport* report,
                                   std::string* error);

    // Writes the file with the objects' current values into outputs (nothing appears
    // until outputs is committed); every byte that did not change as it was read.
    virtual bool Write(const std::string& path, OutputSet* outputs, std::string* error) = 0;

    // The extension the output must have, the input's: ".obj", ".ply", ...
    virtual const char* Extension() const = 0;

    // The files besides the input itself that it reads or refers to, which no output may
    // replace: glTF buffers and images, OBJ material libraries; paths as the tool opens
    // them. Empty for the formats that name no other file.
    virtual std::vector<std::string> ReferencedFiles() const { return {}; }
};

}  // namespace deformhost
