/*
 * Picks a reader by lower-cased extension and hands it the opened file, so the format readers
 * never choose between formats themselves. The name check and the size estimate work from the path
 * without parsing a mesh, and the built-in sample goes straight to the OBJ reader.
 */
#include "formats/mesh_formats.h"

#include <filesystem>
#include <memory>
#include <system_error>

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
    // Shared because a mesh can outlive this call and still need its source: the OBJ one keeps the
    // input and copies unchanged text from it when writing.
    auto input = std::make_shared<InputFile>();
    if (!input->Open(path, error)) return nullptr;
    // Tested before the extension, so an empty file of an unknown format is reported as empty.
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
    // Readers give only the place and reason; the path is put in front here.
    if (!file)
        *error = "'" + path + "': " + *error;
    else
        file->storedBytes += input->bytes().size();
    return file;
}

// Must list the same extensions as the branches in ReadMeshFile.
bool IsMeshFileName(const std::string& path) {
    const std::string ext = LowerExtension(path);
    return ext == ".obj" || ext == ".ply" || ext == ".stl" || ext == ".gltf" || ext == ".glb";
}

uint64_t ReadingBytes(const std::string& path) {
    std::error_code failed;
    const uint64_t size = std::filesystem::file_size(std::filesystem::u8path(path), failed);
    if (failed) return 0;
    // A .gltf's text is small beside its buffers; one that is not is counted as it stands.
    constexpr uint64_t kMostTextLooked = 16u << 20;
    if (LowerExtension(path) != ".gltf" || size > kMostTextLooked) return size;
    InputFile input;
    std::string error;
    // The size is already known, so a failed open still returns it rather than 0.
    if (!input.Open(path, &error)) return size;
    const std::string text(input.bytes());
    return size + GltfExternalBufferBytes(text);
}

std::unique_ptr<MeshFile> ReadSampleMesh(std::string* error) {
    auto input = std::make_shared<InputFile>();
    input->Adopt(SampleBarObj());
    return ReadObj(input, error);
}

}  // namespace deformhost
