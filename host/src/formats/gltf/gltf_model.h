// The glTF reader's model of a file as read: the buffers, views and accessors the JSON
// describes, the POSITION accessors grouped into objects, the attributes that follow
// them, and the GltfFile that reads, deforms and writes them. Internal to
// formats/gltf/; its functions are declared under the file that defines them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/gltf/gltf_buffers.h"
#include "formats/gltf/gltf_json.h"
#include "formats/read_options.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "util/bits.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "glTF buffers are little-endian and are copied to and from floats as they are");

namespace deformhost::gltf {

constexpr uint32_t kFloat = 5126;

// ---- the model as read ----

// A strided run of equal-sized elements in one buffer.
struct Run {
    uint32_t buffer = 0;
    uint64_t start = 0, stride = 0, count = 0;
    uint32_t width = 0;
    uint64_t end() const { return count == 0 ? start : start + (count - 1) * stride + width; }
    uint64_t at(uint64_t k) const { return start + k * stride; }
};

struct Buffer {
    enum class Source { Bin, Data, File } source = Source::Bin;
    std::string_view bytes;  // every stored byte, byteLength of them or more
    uint64_t byteLength = 0;
    std::vector<uint8_t> decoded;
    std::shared_ptr<InputFile> file;
    std::string dataPrefix;   // "data:...;base64,"
    bool releasable = false;  // bytes is a read-only file mapping of the reader's own
};

struct View {
    uint32_t buffer = 0;
    uint64_t offset = 0, length = 0, stride = 0;  // stride 0: tightly packed
};

struct Sparse {
    uint64_t count = 0;
    uint32_t indicesView = 0, indicesType = 0, valuesView = 0;
    uint64_t indicesOffset = 0, valuesOffset = 0;
};

struct Accessor {
    int64_t view = -1;
    uint64_t offset = 0, count = 0;
    uint32_t componentType = 0;
    int components = 0;
    bool normalized = false;
    bool sparse = false;
    Sparse sp;
    std::string type;
};

int ComponentSize(uint32_t t);
// Element size with the column padding matrices of 1- and 2-byte components get.
uint64_t ElementSize(const Accessor& a);

enum class Role { Normal, Tangent, TargetPosition, TargetNormal, TargetTangent };

const char* RoleName(Role r);

// Where an accessor's values are stored: a run of elements (elements[k] is the
// accessor element run element k holds; empty: k itself). Elements another store
// shadows (a sparse accessor's substituted ones) are written as they were.
struct Store {
    Run run;
    std::vector<uint32_t> elements;
    std::vector<bool> shadowed;
    uint32_t element(uint64_t k) const { return elements.empty() ? static_cast<uint32_t>(k) : elements[k]; }
};

// A POSITION accessor: its elements are vertices base + vertexOf[e] (empty: base + e)
// of one object.
struct PositionAccessor {
    uint32_t accessor = 0;
    Run run;
    std::size_t object = 0;
    uint32_t base = 0;
    std::vector<uint32_t> vertexOf;
    std::vector<uint32_t> aliases;  // other POSITION accessors of the very same run: its vertices
    uint32_t firstInGroup = 0;      // of its vertices among those of the accessors it shares them with
    uint32_t vertex(uint64_t e) const {
        return base + (vertexOf.empty() ? static_cast<uint32_t>(e) : vertexOf[e]);
    }
    int64_t copyOf = -1;  // scene space: the entry of which this is a further placement's copy
};

// A NORMAL, TANGENT or morph-target accessor, with what its values depend on.
struct Attribute {
    uint32_t accessor = 0;
    Role role = Role::Normal;
    std::size_t position = 0;   // index into positions_
    int64_t base = -1;          // target NORMAL / TANGENT: the primitive's NORMAL / TANGENT accessor
    int64_t displacement = -1;  // target NORMAL / TANGENT: the same target's POSITION accessor
    std::vector<Store> stores;
    std::size_t firstNormal = 0;  // NORMAL: its first entry in the object's normals
    // After FinishDeformation, per store (components floats per run element); empty: as read.
    std::vector<std::vector<float>> results;
    int64_t copyOf = -1;  // scene space: the entry of which this is a further placement's copy
};

// A node as read: its name, mesh (-1: none), local matrix and children.
struct Node {
    std::string name;
    int64_t mesh = -1;
    std::array<double, 16> local{};
    std::vector<std::size_t> children;
};

// Scene space: an object that is a copy of another for a further placement, and the
// nodes that place it (each of their meshes is written as a copy that uses its data).
struct ObjectCopy {
    std::size_t object = 0, source = 0;
    std::vector<std::size_t> nodes;
};

// A mesh primitive as the JSON gives it: accessor indices, -1 when absent.
struct Primitive {
    std::string what;  // "mesh m primitive p", for messages
    int64_t position = -1, normal = -1, tangent = -1, indices = -1;
    uint64_t mode = 4;
    bool texCoords = false, colours = false, skinned = false;  // TEXCOORD_n, COLOR_n, JOINTS_n
    struct Target {
        int64_t position = -1, normal = -1, tangent = -1;
    };
    std::vector<Target> targets;
};

// Each mesh's primitives and name, in file order.
struct Meshes {
    std::vector<std::vector<Primitive>> primitives;
    std::vector<std::string> names;
};

// The POSITION accessors grouped by the vertices they share: each accessor's group; each
// group's vertex count, a mesh that uses it and its first vertex in that mesh's object.
struct PositionGroups {
    std::vector<std::size_t> group;  // per positions entry
    std::vector<std::size_t> size;
    std::vector<int64_t> mesh, base;
};

// An index run (buffer, start, stride, count, component type) -> its largest index.
using LargestIndices = std::map<std::array<uint64_t, 5>, uint64_t>;

struct Edit {
    std::size_t begin = 0, end = 0;
    std::string text;
    int dataBuffer = -1;  // >= 0: the text is that buffer's new data URI, streamed
};

// Float values patched over one run of a buffer's bytes.
struct Patch {
    const Run* run;
    const float* values;  // run.width / 4 floats per element
};

// ---- the file ----

class GltfFile : public MeshFile {
  public:
    std::shared_ptr<const InputFile> input;
    ReadOptions options;
    // The input's bytes in a mapping of this reader's own, whose pages it may release.
    std::shared_ptr<const InputFile> mapped;
    std::string_view jsonText;
    GlbLayout glb;
    Json root;
    std::vector<Buffer> buffers;
    std::vector<View> views;
    std::vector<Accessor> accessors;
    std::vector<PositionAccessor> positions;
    std::map<uint32_t, std::size_t> positionOf;  // accessor -> positions index
    std::vector<Attribute> attributes;
    std::map<uint32_t, std::size_t> attributeOf;  // accessor -> attributes index
    std::vector<Box> boxes;                       // each object's box as read
    std::vector<int64_t> objectOfMesh;            // -1: no primitive with POSITION
    TextSpans spans;
    // One primitive's triangles, read from the file when they are needed.
    struct TrianglePart {
        std::size_t position = 0;  // into positions
        uint64_t mode = 4, count = 0, corners = 0;
        bool indexed = false;
        Run indexRun;
        uint32_t indexType = 0;
        int64_t normalEntry = -1;  // its NORMAL accessor's first normal, -1: none
    };
    std::vector<std::vector<TrianglePart>> partsOf;  // per object
    std::vector<bool> cornersNeeded;                 // per object: cornerNormals are set
    std::vector<Node> nodes;
    std::vector<std::string> meshNames;
    // Scene space: the copies, and the objects each node places (-1: none).
    std::vector<ObjectCopy> copies;
    std::vector<int64_t> objectOfNode;
    // GLB: the copies' bytes, appended to the BIN chunk at binGrowthAt of its data.
    std::vector<uint8_t> binGrowth;
    uint64_t binGrowthAt = 0;

    const char* Extension() const override { return format == MeshFormat::Glb ? ".glb" : ".gltf"; }

    // Set before Write to add to the document (gltf_animation.cpp): the JSON text Write
    // would give becomes what amendJson makes of it, and binTail follows the binary chunk's
    // bytes in a GLB.
    std::function<bool(std::string* json, std::string* error)> amendJson;
    std::string binTail;

    // gltf_format.cpp: the reader's passes in order
    void Read(bool binary);
    // gltf_transport.cpp
    bool FinishDeformation(const Deformation& deformation, NormalMode mode, NormalReport* report,
                           std::string* error) override;
    // gltf_write.cpp
    bool Write(const std::string& path, OutputSet* outputs, std::string* error) override;
    std::vector<std::string> ReferencedFiles() const override;
    // gltf_scene.cpp
    std::vector<NamedPart> Parts(bool vertices) const override;
    bool PlaceInScene(int64_t scene, std::string* error) override;

  private:
    // gltf_format.cpp
    void ReadMeshes();

    // gltf_parse.cpp: the JSON and the model it describes
    void ParseJson(bool binary);
    void ReadBuffers(bool binary);
    void ReadViews();
    void ReadAccessors();
    Meshes ReadPrimitives(const Json& meshes);
    void ReadNodes();
    Run DenseRun(uint32_t accessor, const std::string& what, const char* semantic, int components);
    std::vector<Store> Stores(uint32_t accessor, const std::string& what, const char* semantic);
    uint64_t Integer(const Run& run, uint32_t type, uint64_t k) const;

    // gltf_validate.cpp: what is refused beyond a value's own type and range
    void CheckExtensions();
    void CheckIndices(const std::string& what, const Run& indexRun, uint32_t indexType, uint64_t count,
                      const PositionAccessor& pa, LargestIndices* largestOf) const;
    void CheckOverlaps() const;
    void CheckImageUris() const;
    void CheckBounds() const;
    // The largest index of a run.
    uint64_t LargestIndex(const Run& run, uint32_t type) const;

    // gltf_group.cpp: the primitives grouped into objects
    void CollectPositions(const Meshes& meshes);
    PositionGroups GroupPositions();
    void FormObjects(const Meshes& meshes, PositionGroups* groups);

    // gltf_load.cpp: the vertex data into the objects
    void LoadPositions(const PositionGroups& groups);
    std::vector<int> ReadAttributes(const Meshes& meshes);
    void FindCornerNormals(const Meshes& meshes, const std::vector<int>& normalAccessors);
    void CollectTriangles(const Meshes& meshes);
    void ReadPart(const TrianglePart& part, uint32_t* out, bool toVertices) const;
    void ReadTriangles(std::size_t o, MeshObject* object) const;
    // Every element of a run, n floats each, into out; the run's pages then released.
    void LoadAll(const Run& run, float* out, int n) const;
    // Indices from..from+n of a run into out; the largest.
    uint64_t CopyIndices(const Run& run, uint32_t type, uint64_t from, uint64_t n, uint32_t* out) const;
    static void ReleaseBytes(const Buffer& buffer, uint64_t begin, uint64_t end);

    // gltf_transport.cpp
    void MeasureBoxes();
    void DeformTargetPositions(const Deformation& deformation, Attribute* a) const;
    void TransportVectors(const Deformation& deformation, Attribute* a) const;
    void StartResults(Attribute* a, int width) const;
    void ForEachSlot(const Attribute& a,
                     const std::function<void(std::size_t, uint64_t, uint32_t)>& visit) const;

    // gltf_scene.cpp
    std::vector<std::size_t> SceneRoots(int64_t scene) const;
    std::size_t CopyObject(std::size_t o);
    std::vector<float> DenseValues(const Attribute& a) const;
    bool SameAsSource(const ObjectCopy& c) const;
    // The copies' accessors, views, meshes and buffer appended to the JSON, their nodes
    // pointed at them; notes say which.
    void CopyEdits(std::vector<Edit>* edits);
    // GLB chunk c's data length as written, and what follows its bytes as read.
    uint64_t WrittenChunkLength(std::size_t c) const;
    bool WriteChunkGrowth(std::FILE* f, std::size_t c) const;

    // gltf_animation.cpp
  public:
    // The width floats of each element of a vertex accessor (POSITION, NORMAL, TANGENT)
    // as Write would store them; those of another float accessor as stored.
    std::vector<float> VertexValues(uint32_t accessor, int width) const;
    // A float accessor's numbers as stored, its components one after another; false when it
    // is not plain floats in a bufferView.
    bool StoredFloats(uint32_t accessor, std::vector<float>* out) const;

  private:
    // gltf_write.cpp
    std::vector<float> PositionValues(const PositionAccessor& pa) const;
    std::vector<Patch> Patches(uint32_t buffer, std::vector<std::vector<float>>* owned) const;
    void MinMaxEdits(std::vector<Edit>* edits, std::vector<std::vector<float>>* owned) const;
    bool WriteJson(std::FILE* f, std::string* out, const std::vector<Edit>& edits,
                   const std::vector<std::vector<uint8_t>>& dataBytes) const;
    // A .glb from a .gltf: buffer 0's bytes (patched) as the BIN chunk, the JSON with the
    // edits, which drop that buffer's uri.
    bool WriteGlbOfGltf(std::FILE* f, const std::string& path, const std::vector<Edit>& edits,
                        const std::vector<std::vector<uint8_t>>& dataBytes,
                        std::vector<std::vector<float>>* owned, std::string* error) const;
    // Edits that give a buffer a uri (uri: its JSON text) and that take its uri away.
    bool AddUriEdit(std::size_t buffer, const std::string& uri, std::vector<Edit>* edits,
                    std::string* error) const;
    bool AddUriRemoval(std::size_t buffer, std::vector<Edit>* edits, std::string* error) const;
    // What the other container does not take in the JSON text: a byte order mark in a GLB,
    // NUL padding in a .gltf.
    void RewrapTextEdits(bool toGlb, std::vector<Edit>* edits) const;

    // Bytes of the buffers, for every pass
    const unsigned char* Bytes(uint32_t buffer, uint64_t offset) const {
        return reinterpret_cast<const unsigned char*>(buffers[buffer].bytes.data()) + offset;
    }
    void Load(const Run& run, uint64_t k, float* out, int n) const {
        std::memcpy(out, Bytes(run.buffer, run.at(k)), sizeof(float) * static_cast<std::size_t>(n));
    }
    // Runs are copied a block at a time on all cores, which first touch the mesh's pages.
    static constexpr uint64_t kCopyBlock = uint64_t{1} << 16;
    static std::size_t CopyBlocks(uint64_t n) {
        return static_cast<std::size_t>((n + kCopyBlock - 1) / kCopyBlock);
    }
    // Drops the pages of a file-mapped run from memory once read (they come back from the
    // file if read again), so that reading and writing a file do not hold it all.
    void Release(const Run& run) const { ReleaseBytes(buffers[run.buffer], run.start, run.end()); }
};

}  // namespace deformhost::gltf
