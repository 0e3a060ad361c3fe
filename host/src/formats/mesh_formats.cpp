#include "formats/mesh_formats.h"

#include <memory>

#include "formats/gltf/gltf_format.h"
#include "formats/obj/obj_format.h"
#include "formats/ply/ply_format.h"
#include "formats/sample_mesh.h"
#include "formats/stl/stl_format.h"
#include "platform/input_file.h"
#include "platform/paths.h"

namespace deformhost {

std::unique_ptr<MeshFile> ReadMeshFile(const std::string& path, std::string* error,
                                       const ReadOptions& options) {
    auto input = std::make_shared<InputFile>();
    if (!input->Open(path, error)) return nullptr;
    if (input->bytes().empty()) {
        *error = "'" + path + "' is empty";
        return nullptr;
    }
    std::string ext = LowerExtension(path);
    std::unique_ptr<MeshFile> file;
    if (ext == ".obj")
        file = ReadObj(input, error);
    else if (ext == ".ply")
        file = ReadPly(input, error);
    else if (ext == ".stl")
        file = ReadStl(input, error);
    else if (ext == ".gltf" || ext == ".glb")
        file = ReadGltf(input, ext == ".glb", error, options);
    else {
        *error = "'" + path + "': unknown mesh format (accepted: .obj, .ply, .stl, .gltf, .glb)";
        return nullptr;
    }
    if (!file)
        *error = "'" + path + "': " + *error;
    else
        file->storedBytes += input->bytes().size();
    return file;
}

std::unique_ptr<MeshFile> ReadSampleMesh(std::string* error) {
    auto input = std::make_shared<InputFile>();
    input->Adopt(SampleBarObj());
    return ReadObj(input, error);
}

}  // namespace deformhost
