// The host tool's readers on any bytes: the header parser, and (when the tool's mesh
// library is built) the OBJ, PLY and STL readers. They must fail with a message, never
// crash, and what they accept must be self-consistent.
//
// Input: first byte selects the reader (0: header text, 1: OBJ from memory, 2..4: a
// .obj, .ply or .stl file holding the rest of the input).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "header_parser.h"
#if defined(BTT_FUZZ_MESH_READERS) && BTT_FUZZ_MESH_READERS
#include "mesh_io.h"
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
void CheckMesh(bool ok, const deformhost::Mesh& mesh, const std::string& error) {
    if (!ok) {
        if (error.empty()) fuzz::Fail("mesh rejected without a message");
        return;
    }
    if (mesh.positions.size() % 3 != 0) fuzz::Fail("positions not whole vertices");
    if (mesh.triangles.size() % 3 != 0) fuzz::Fail("triangles not whole");
    for (uint32_t index : mesh.triangles)
        if (index >= mesh.vertexCount()) fuzz::Fail("triangle refers past the vertices");
}

void CheckMeshFile(const char* suffix, std::string_view bytes) {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    }();
    const std::string path = dir + "/btt_fuzz_mesh_" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;  // no scratch space: nothing to test
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    deformhost::Mesh mesh;
    std::string error;
    const bool ok = deformhost::ReadMesh(path, &mesh, &error);
    std::remove(path.c_str());
    CheckMesh(ok, mesh, error);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
#if defined(BTT_FUZZ_MESH_READERS) && BTT_FUZZ_MESH_READERS
        case 1: {
            deformhost::Mesh mesh;
            std::string error;
            const bool ok = deformhost::ReadObjText(std::string(rest), &mesh, &error);
            CheckMesh(ok, mesh, error);
            break;
        }
        case 2:
            CheckMeshFile(".obj", rest);
            break;
        case 3:
            CheckMeshFile(".ply", rest);
            break;
        case 4:
            CheckMeshFile(".stl", rest);
            break;
#endif
        default:
            CheckHeader(rest);
            break;
    }
    return 0;
}
