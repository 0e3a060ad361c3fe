/*
 * Reads an STL through Assimp into one object of flat arrays, and writes it by putting the current
 * positions back into the scene Assimp built. ParseStl appends the vertices mesh by mesh and hands
 * the importer to the StlFile; Write walks the same meshes in the same order, so positions must
 * keep their number and order in between.
 */
#include "stl_format.h"

#include <assimp/scene.h>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <cstring>

#include "output_set.h"

namespace deformhost {

namespace {

class StlFile : public MeshFile {
  public:
    // Owns the scene Write exports, so it must live as long as the file.
    std::unique_ptr<Assimp::Importer> importer;

    const char* Extension() const override { return ".stl"; }

    bool Write(const std::string& path, OutputSet* outputs, std::string* error) const override {
        // The held scene is overwritten although Write is const, so two Writes of one file must
        // not overlap.
        aiScene* scene = const_cast<aiScene*>(importer->GetScene());
        const std::vector<float>& positions = objects[0].positions;
        // Runs on across meshes: after a first mesh of 4 vertices, the second starts at
        // positions[12].
        std::size_t i = 0;
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            aiMesh* am = scene->mMeshes[m];
            for (unsigned k = 0; k < am->mNumVertices; ++k, ++i)
                am->mVertices[k] = aiVector3D(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]);
        }
        Assimp::Exporter exporter;
        // The blob belongs to exporter, which must outlive the writing below.
        const aiExportDataBlob* blob =
            exporter.ExportToBlob(scene, format == MeshFormat::StlBinary ? "stlb" : "stl");
        if (blob == nullptr) {
            *error = "cannot write '" + path + "': " + exporter.GetErrorString();
            return false;
        }
        std::FILE* f = outputs->Create(path, error);
        if (f == nullptr) return false;
        if (!WriteBytes(f, blob->data, blob->size)) {
            *error = "cannot write '" + path + "'";
            return false;
        }
        return true;
    }
};

bool ParseStl(const std::string& path, std::string_view bytes, StlFile* mesh, std::string* error) {
    // Binary STL: 80-byte header, a facet count, 50 bytes per facet; anything else is ASCII.
    bool binary = false;
    if (bytes.size() >= 84) {
        uint32_t facets = 0;
        std::memcpy(&facets, bytes.data() + 80, 4);
        // Two facets need exactly 184 bytes. The 64-bit product keeps a large count from wrapping.
        binary = bytes.size() == 84 + 50ull * facets;
    }
    auto importer = std::make_unique<Assimp::Importer>();
    const aiScene* scene = importer->ReadFile(path, 0);
    if (scene == nullptr) {
        *error = std::string("malformed STL: ") + importer->GetErrorString();
        return false;
    }
    mesh->format = binary ? MeshFormat::StlBinary : MeshFormat::StlAscii;
    mesh->objects.resize(1);
    MeshObject* object = &mesh->objects[0];
    object->name = "the mesh";
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* am = scene->mMeshes[m];
        // Taken before this mesh's vertices are appended, to turn its own indices into the
        // object's.
        uint32_t base = static_cast<uint32_t>(object->positions.size() / 3);
        for (unsigned i = 0; i < am->mNumVertices; ++i)
            object->positions.insert(object->positions.end(),
                                     {am->mVertices[i].x, am->mVertices[i].y, am->mVertices[i].z});
        for (unsigned f = 0; f < am->mNumFaces; ++f) {
            const aiFace& face = am->mFaces[f];
            // A fan around the first corner: 0 1 2 3 gives 0 1 2 and 0 2 3; points and lines give
            // nothing.
            for (unsigned k = 1; k + 1 < face.mNumIndices; ++k)
                object->triangles.insert(
                    object->triangles.end(),
                    {base + face.mIndices[0], base + face.mIndices[k], base + face.mIndices[k + 1]});
        }
    }
    if (object->positions.empty()) {
        *error = "the mesh has no vertices";
        return false;
    }
    mesh->importer = std::move(importer);
    return true;
}

}  // namespace

std::unique_ptr<MeshFile> ReadStl(std::shared_ptr<const InputFile> input, std::string* error) {
    auto file = std::make_unique<StlFile>();
    if (!ParseStl(input->path(), input->bytes(), file.get(), error)) return nullptr;
    return file;
}

}  // namespace deformhost
