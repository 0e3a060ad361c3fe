// Reading a glTF file as a sequence of named passes, each in a file of its own:
// parsing (gltf_parse.cpp), validation (gltf_validate.cpp), grouping the primitives
// into objects (gltf_group.cpp), loading their vertex data (gltf_load.cpp); then
// transport (gltf_transport.cpp) and writing (gltf_write.cpp).
#include "formats/gltf/gltf_format.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/gltf/gltf_json.h"
#include "formats/gltf/gltf_model.h"

namespace deformhost {

namespace gltf {

// The passes in order; each refuses what it cannot read with the place and the reason.
void GltfFile::Read(bool binary) {
    ParseJson(binary);
    CheckExtensions();
    ReadBuffers(binary);
    ReadViews();
    ReadAccessors();
    ReadMeshes();
    ReadNodes();
    CheckImageUris();
    spans = ScanSpans(jsonText);
    CheckBounds();
    MeasureBoxes();
}

// The meshes, pass by pass: the primitives from the JSON, their POSITION accessors
// grouped by the vertices they share, the objects those groups join, then the vertex
// data, the attributes that follow it, the triangles, and the overlap check.
void GltfFile::ReadMeshes() {
    const Json& list = ArrayMember(root, "meshes", "the glTF root");
    if (list.empty()) Refuse("nothing to deform: the file has no meshes");
    const Meshes meshes = ReadPrimitives(list);
    meshNames = meshes.names;
    CollectPositions(meshes);
    PositionGroups groups = GroupPositions();
    FormObjects(meshes, &groups);
    LoadPositions(groups);
    const std::vector<int> normalAccessors = ReadAttributes(meshes);
    FindCornerNormals(meshes, normalAccessors);
    CollectTriangles(meshes);
    CheckOverlaps();
}

}  // namespace gltf

std::unique_ptr<MeshFile> ReadGltf(std::shared_ptr<const InputFile> input, bool binary, std::string* error,
                                   const ReadOptions& options) {
    using namespace gltf;
    auto file = std::make_unique<GltfFile>();
    file->options = options;
    file->format = binary ? MeshFormat::Glb : MeshFormat::Gltf;
    file->input = std::move(input);
    try {
        file->Read(binary);
    } catch (const Refusal& r) {
        *error = r.message;
        return nullptr;
    } catch (const Json::exception& e) {
        *error = std::string("malformed JSON: ") + e.what();
        return nullptr;
    }
    return file;
}

uint64_t GltfExternalBufferBytes(const std::string& text) {
    const gltf::Json json = gltf::Json::parse(text, nullptr, false);
    const gltf::Json* buffers = json.is_object() ? gltf::Member(json, "buffers") : nullptr;
    if (buffers == nullptr || !buffers->is_array()) return 0;
    uint64_t bytes = 0;
    for (const gltf::Json& b : *buffers) {
        const gltf::Json* uri = b.is_object() ? gltf::Member(b, "uri") : nullptr;
        const gltf::Json* length = b.is_object() ? gltf::Member(b, "byteLength") : nullptr;
        if (uri == nullptr || !uri->is_string() || length == nullptr || !length->is_number_unsigned())
            continue;
        if (uri->get_ref<const std::string&>().rfind("data:", 0) == 0) continue;
        bytes += std::min<uint64_t>(length->get<uint64_t>(), uint64_t{1} << 48);
    }
    return bytes;
}

}  // namespace deformhost
