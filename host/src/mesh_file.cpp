/*
 * Picks a reader by file extension and hands it the opened input, and supplies helpers for format
 * names, bounding boxes and flattened preview geometry. The preview takes positions from the
 * caller and triangles and placements from the file, so both must number objects and vertices
 * alike.
 */
#include "mesh_file.h"

#include <cmath>

#include "file_text.h"
#include "gltf_format.h"
#include "obj_format.h"
#include "ply_format.h"
#include "sample_mesh.h"
#include "stl_format.h"

namespace deformhost {

const char* FormatName(MeshFormat format) {
    switch (format) {
        case MeshFormat::Obj:
            return "OBJ";
        case MeshFormat::PlyAscii:
            return "PLY (ASCII)";
        case MeshFormat::PlyBinaryLe:
            return "PLY (binary little-endian)";
        case MeshFormat::PlyBinaryBe:
            return "PLY (binary big-endian)";
        case MeshFormat::StlAscii:
            return "STL (ASCII)";
        case MeshFormat::StlBinary:
            return "STL (binary)";
        case MeshFormat::Gltf:
            return "glTF";
        case MeshFormat::Glb:
            return "GLB";
    }
    return "?";
}

Box BoxOf(const float* xyz, std::size_t vertexCount) {
    Box box;
    bool any[3] = {false, false, false};
    for (std::size_t i = 0; i < vertexCount; ++i) {
        for (int k = 0; k < 3; ++k) {
            float v = xyz[3 * i + k];
            // Non-finite coordinates would spoil the comparisons. An axis without a single finite
            // value keeps what Box starts with.
            if (!std::isfinite(v)) continue;
            if (!any[k] || v < box.lo[k]) box.lo[k] = v;
            if (!any[k] || v > box.hi[k]) box.hi[k] = v;
            any[k] = true;
        }
    }
    return box;
}

// Changes nothing and reports success, leaving the report and the error text untouched.
bool MeshFile::FinishDeformation(const Deformation&, NormalMode, NormalReport*, std::string*) { return true; }

std::unique_ptr<MeshFile> ReadMeshFile(const std::string& path, std::string* error) {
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
        file = ReadGltf(input, ext == ".glb", error);
    else {
        *error = "'" + path + "': unknown mesh format (accepted: .obj, .ply, .stl, .gltf, .glb)";
        return nullptr;
    }
    // The readers' messages lack the path, so it is put in front here; the messages for an empty
    // file and an unknown extension name it themselves and return earlier.
    if (!file) *error = "'" + path + "': " + *error;
    return file;
}

std::unique_ptr<MeshFile> ReadSampleMesh(std::string* error) {
    auto input = std::make_shared<InputFile>();
    input->Adopt(SampleBarObj());
    return ReadObj(input, error);
}

void PreviewGeometry(const MeshFile& file, const std::vector<std::vector<float>>& objectPositions,
                     std::vector<float>* positions, std::vector<uint32_t>* triangles) {
    positions->clear();
    triangles->clear();
    std::vector<Instance> instances = file.instances;
    // A file without placements shows each object once, where it was stored.
    if (instances.empty())
        for (std::size_t i = 0; i < file.objects.size(); ++i) {
            Instance once;  // the identity transform
            once.object = i;
            instances.push_back(once);
        }
    for (const Instance& inst : instances) {
        // A placement is dropped when its object has no entry in the file or no positions from the
        // caller.
        if (inst.object >= file.objects.size() || inst.object >= objectPositions.size()) continue;
        const std::vector<float>& p = objectPositions[inst.object];
        const std::array<float, 16>& m = inst.transform;
        // Taken before this copy's vertices are added: after a first copy of 8 vertices the base
        // is 8, and its triangle 0 1 2 becomes 8 9 10.
        uint32_t base = static_cast<uint32_t>(positions->size() / 3);
        for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
            for (int r = 0; r < 3; ++r)
                positions->push_back(m[r] * p[i] + m[4 + r] * p[i + 1] + m[8 + r] * p[i + 2] + m[12 + r]);
        }
        for (uint32_t t : file.objects[inst.object].triangles) triangles->push_back(base + t);
    }
}

}  // namespace deformhost
