// The host tool's readers on any bytes: the header parser, and (when the tool's mesh
// library is built) the OBJ, PLY and STL readers. They must fail with a message, never
// crash, and what they accept must be self-consistent.
//
// Input: first byte selects the reader (0: header text, 1: OBJ from memory, read whole and
// in small chunks and written back unchanged, 2..4: a .obj, .ply or .stl file holding the
// rest of the input (PLY and STL also read from memory in small chunks on two threads
// against one plain pass, and both written deformed), 5 and 6: a .gltf or .glb file,
// deformed by a shear before it is written back).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "formats/text_chunks.h"
#include "fuzz_input.h"
#include "module/module_header.h"
#if defined(BTT_FUZZ_MESH_READERS) && BTT_FUZZ_MESH_READERS
#include "formats/gltf/gltf_from_mesh.h"
#include "formats/mesh_formats.h"
#include "formats/obj/obj_format.h"
#include "formats/ply/ply_format.h"
#include "formats/stl/stl_format.h"
#include "mesh/mesh_file.h"
#include "platform/output_set.h"
#endif

namespace {

void CheckHeader(std::string_view text) {
    const deformhost::HeaderParseResult result = deformhost::ParseHeader(text);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (result.ok) {
        for (const deformhost::ParamDecl& p : result.header.params) {
            if (p.line < 1 || static_cast<size_t>(p.line) > lines)
                fuzz::Fail("declaration line out of the text");
            if (p.identifier.empty()) fuzz::Fail("declaration without identifier");
        }
    } else {
        if (result.error.line < 0 || static_cast<size_t>(result.error.line) > lines)
            fuzz::Fail("error names a line outside the text");
        if (result.error.reason.empty()) fuzz::Fail("error without reason");
        if (deformhost::FormatHeaderError(result.error).empty()) fuzz::Fail("empty error message");
    }
}

#if defined(BTT_FUZZ_MESH_READERS) && BTT_FUZZ_MESH_READERS
std::string ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// What a reader finds for a conversion to glTF must stand within the mesh, and the
// document made from it within its buffer.
void CheckConversion(deformhost::MeshFile* file) {
    std::string error;
    if (!file->ReadSurface(&error)) {
        if (error.empty()) fuzz::Fail("surface refused without a message");
        return;
    }
    for (const deformhost::MeshObject& o : file->objects) {
        const deformhost::MeshSurface& s = o.surface;
        if (!s.cornerTexCoords.empty() && s.cornerTexCoords.size() != o.triangles.size())
            fuzz::Fail("corner texture coordinates do not parallel the triangles");
        for (uint32_t t : s.cornerTexCoords)
            if (t != deformhost::kNoNormal && 2 * std::size_t{t} >= s.texCoords.size())
                fuzz::Fail("corner names no texture coordinate");
        if (s.cornerTexCoords.empty() && !s.texCoords.empty() && s.texCoords.size() != 2 * o.vertexCount())
            fuzz::Fail("vertex texture coordinates not one per vertex");
        if (!s.colours.empty() && s.colours.size() != 4 * o.vertexCount())
            fuzz::Fail("colours not one per vertex");
        if (!s.facetNormals.empty() && s.facetNormals.size() != o.triangles.size())
            fuzz::Fail("facet normals not one per triangle");
        for (const deformhost::MeshSurface::Run& r : s.runs)
            if (r.firstTriangle + r.triangles > o.triangles.size() / 3 ||
                (r.material >= 0 && static_cast<std::size_t>(r.material) >= file->materials.size()))
                fuzz::Fail("a run reaches past the triangles or names no material");
    }
    deformhost::GltfDocument doc;
    if (!deformhost::GltfFromMesh(*file, ScratchDir(), &doc, &error)) {
        if (error.empty()) fuzz::Fail("conversion refused without a message");
        return;
    }
    if (doc.bin.size() % 4 != 0) fuzz::Fail("converted buffer not 4-byte aligned");
    for (const auto& view : doc.json["bufferViews"])
        if (view["byteOffset"].get<uint64_t>() + view["byteLength"].get<uint64_t>() > doc.bin.size())
            fuzz::Fail("a converted view reaches past the buffer");
}

// What a reader accepts must be self-consistent, and writing it back must not fail
// on its own data (the written file is discarded).
void CheckMesh(deformhost::MeshFile* file, const std::string& error, const char* suffix) {
    if (file == nullptr) {
        if (error.empty()) fuzz::Fail("mesh rejected without a message");
        return;
    }
    for (deformhost::MeshObject& o : file->objects) {
        o.LoadTriangles();
        if (o.positions.size() % 3 != 0) fuzz::Fail("positions not whole vertices");
        if (o.triangles.size() % 3 != 0) fuzz::Fail("triangles not whole");
        for (uint32_t index : o.triangles)
            if (index >= o.vertexCount()) fuzz::Fail("triangle refers past the vertices");
        if (o.normals.size() != 3 * o.normalVertex.size()) fuzz::Fail("normals without their vertices");
        for (uint32_t v : o.normalVertex)
            if (v >= o.vertexCount()) fuzz::Fail("normal stands at no vertex");
        if (!o.cornerNormals.empty() && o.cornerNormals.size() != o.triangles.size())
            fuzz::Fail("corner normals do not parallel the triangles");
        for (uint32_t n : o.cornerNormals)
            if (n != deformhost::kNoNormal && n >= o.normalVertex.size())
                fuzz::Fail("corner names no normal");
    }
    static const std::string out = ScratchDir() + "/btt_fuzz_out_" + std::to_string(getpid()) + suffix;
    deformhost::OutputSet outputs;
    std::string writeError;
    if (!file->Write(out, &outputs, &writeError)) fuzz::Fail("an accepted mesh could not be written back");
    CheckConversion(file);
}

// A shear that moves every finite point: what glTF derives from a deformation (morph
// targets, bounds, re-encoded data URIs) runs on every accepted input.
class Shear : public deformhost::Deformation {
  public:
    void Apply(const deformhost::Box&, float* xyz, std::size_t count) const override {
        for (std::size_t i = 0; i < count; ++i) xyz[3 * i] += 0.5f * xyz[3 * i + 1];
    }
};

// The file's bytes; the file is removed.
std::string Slurp(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return bytes;
}

bool SameBits(const deformhost::MeshArray<float>& x, const deformhost::MeshArray<float>& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
}

// A reader that keeps every byte it did not change writes an accepted file, unchanged,
// back byte for byte.
void CheckWrittenBack(deformhost::MeshFile& file, std::string_view bytes, const char* suffix) {
    const std::string out = ScratchDir() + "/btt_fuzz_back_" + std::to_string(getpid()) + suffix;
    deformhost::OutputSet outputs;
    std::string error;
    if (!file.Write(out, &outputs, &error) || !outputs.Commit(&error))
        fuzz::Fail("an accepted mesh could not be written back");
    if (Slurp(out) != bytes) fuzz::Fail("an accepted mesh, unchanged, was not written back byte for byte");
}

// OBJ read in many small chunks must give what one read gives, and an accepted file
// written back unchanged must come out byte for byte.
void CheckObj(std::string_view bytes) {
    auto input = std::make_shared<deformhost::InputFile>();
    input->Adopt(std::string(bytes));
    std::string error, chunkedError;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadObj(input, &error);
    CheckMesh(file.get(), error, ".obj");
    deformhost::ChunkOptions small;
    small.chunkBytes = 16;
    small.threads = 1;
    std::unique_ptr<deformhost::MeshFile> chunked = deformhost::ReadObj(input, &chunkedError, small);
    if (!file != !chunked || error != chunkedError) fuzz::Fail("small chunks read differently");
    if (!file) return;
    const deformhost::MeshObject &a = file->objects[0], &b = chunked->objects[0];
    if (!SameBits(a.positions, b.positions) || !SameBits(a.normals, b.normals) ||
        a.triangles != b.triangles || a.cornerNormals != b.cornerNormals || a.normalVertex != b.normalVertex)
        fuzz::Fail("small chunks read other values");
    static const std::string out = ScratchDir() + "/btt_fuzz_same_" + std::to_string(getpid()) + ".obj";
    deformhost::OutputSet outputs;
    if (!chunked->Write(out, &outputs, &error) || !outputs.Commit(&error))
        fuzz::Fail("an OBJ could not be written");
    if (Slurp(out) != bytes) fuzz::Fail("an unchanged OBJ was not written back byte for byte");
}

// A text read in small chunks on two threads must give what one plain pass gives: the
// same refusal, or the same values and, deformed alike, the same written bytes.
using Reader = std::unique_ptr<deformhost::MeshFile> (*)(std::shared_ptr<const deformhost::InputFile>,
                                                         std::string*, const deformhost::ChunkOptions&);
void CheckChunked(Reader read, std::string_view bytes, const char* suffix) {
    auto input = std::make_shared<deformhost::InputFile>();
    input->Adopt(std::string(bytes));
    deformhost::ChunkOptions plain, small;
    plain.serial = true;
    small.chunkBytes = 16;
    small.threads = 2;
    std::string plainError, chunkedError;
    std::unique_ptr<deformhost::MeshFile> a = read(input, &plainError, plain),
                                          b = read(input, &chunkedError, small);
    if (!a != !b || plainError != chunkedError) fuzz::Fail("small chunks read differently");
    if (!a) return;
    if (a->objects.size() != b->objects.size()) fuzz::Fail("small chunks read other objects");
    for (std::size_t k = 0; k < a->objects.size(); ++k) {
        a->objects[k].LoadTriangles();
        b->objects[k].LoadTriangles();
        const deformhost::MeshObject &x = a->objects[k], &y = b->objects[k];
        if (!SameBits(x.positions, y.positions) || !SameBits(x.normals, y.normals) ||
            x.triangles != y.triangles || x.cornerNormals != y.cornerNormals ||
            x.normalVertex != y.normalVertex)
            fuzz::Fail("small chunks read other values");
    }
    std::string written[2];
    deformhost::MeshFile* files[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
        Shear shear;
        deformhost::NormalReport report;
        std::string error;
        for (deformhost::MeshObject& o : files[i]->objects)
            shear.Apply(deformhost::BoxOf(o.positions.data(), o.vertexCount()), o.positions.data(),
                        o.vertexCount());
        if (!files[i]->FinishDeformation(shear, deformhost::NormalMode::Transport, &report, &error))
            fuzz::Fail("an accepted mesh could not finish its deformation");
        const std::string out =
            ScratchDir() + "/btt_fuzz_chunked_" + std::to_string(getpid()) + "_" + std::to_string(i) + suffix;
        deformhost::OutputSet outputs;
        if (!files[i]->Write(out, &outputs, &error) || !outputs.Commit(&error))
            fuzz::Fail("a deformed mesh could not be written");
        written[i] = Slurp(out);
    }
    if (written[0] != written[1]) fuzz::Fail("written in small chunks, a deformed mesh has other bytes");
}

// The same file in scene space: placed, each placement deformed where its node puts it,
// the further placements copied, and written.
void CheckSceneSpace(const std::string& path, const char* suffix) {
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(path, &error);
    if (file == nullptr) fuzz::Fail("a file read once was refused the second time");
    if (!file->PlaceInScene(-1, &error)) {
        if (error.empty()) fuzz::Fail("a scene refused without a message");
        return;
    }
    if (file->placements.size() != file->objects.size() || file->leftAlone.size() != file->objects.size())
        fuzz::Fail("scene space placed other objects than it holds");
    Shear shear;
    deformhost::NormalReport report;
    file->sceneBox = deformhost::Box();
    for (std::size_t i = 0; i < file->objects.size(); ++i) {
        deformhost::MeshObject& o = file->objects[i];
        if (file->leftAlone[i]) continue;
        deformhost::PlacedDeformation placed(shear, file->sceneBox, file->placements[i], file->inverses[i]);
        placed.Apply(deformhost::BoxOf(o.positions.data(), o.vertexCount()), o.positions.data(),
                     o.vertexCount());
    }
    if (!file->FinishDeformation(shear, deformhost::NormalMode::Transport, &report, &error))
        fuzz::Fail("an accepted scene could not finish its deformation");
    CheckMesh(file.get(), error, suffix);
}

void CheckMeshFile(const char* suffix, std::string_view bytes, bool deform = false) {
    const std::string path = ScratchDir() + "/btt_fuzz_mesh_" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;  // no scratch space: nothing to test
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::string error;
    std::unique_ptr<deformhost::MeshFile> file = deformhost::ReadMeshFile(path, &error);
    if (file != nullptr && deform) {
        Shear shear;
        deformhost::NormalReport report;
        for (deformhost::MeshObject& o : file->objects)
            shear.Apply(deformhost::BoxOf(o.positions.data(), o.vertexCount()), o.positions.data(),
                        o.vertexCount());
        if (!file->FinishDeformation(shear, deformhost::NormalMode::Transport, &report, &error))
            fuzz::Fail("an accepted mesh could not finish its deformation");
    }
    CheckMesh(file.get(), error, suffix);
    if (file && !deform && std::string_view(suffix) == ".ply") CheckWrittenBack(*file, bytes, suffix);
    if (file && deform) CheckSceneSpace(path, suffix);
    std::remove(path.c_str());
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
#if defined(BTT_FUZZ_MESH_READERS) && BTT_FUZZ_MESH_READERS
        case 1:
            CheckObj(rest);
            break;
        case 2:
            CheckMeshFile(".obj", rest);
            break;
        case 3:
            CheckMeshFile(".ply", rest);
            CheckChunked(deformhost::ReadPly, rest, ".ply");
            break;
        case 4:
            CheckMeshFile(".stl", rest);
            CheckChunked(deformhost::ReadStl, rest, ".stl");
            break;
        case 5:
            CheckMeshFile(".gltf", rest, true);
            break;
        case 6:
            CheckMeshFile(".glb", rest, true);
            break;
#endif
        default:
            CheckHeader(rest);
            break;
    }
    return 0;
}
