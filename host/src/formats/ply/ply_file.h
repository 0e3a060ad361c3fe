// A PLY file as read (ReadPly, ply_read.cpp), kept to write it back: the input's bytes
// with the vertex values that moved re-encoded, in binary by PatchBinary (ply_patch.cpp),
// in ASCII by the text writers beside Write (ply_write.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "formats/ply/ply_header.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "util/parallel.h"

namespace deformhost::ply {

class Patcher;

class PlyFile : public MeshFile {
  public:
    std::shared_ptr<const InputFile> input;
    Layout layout;
    // ASCII: the values as read, to tell which moved without reading the text again.
    MeshArray<float> readPositions, readNormals;

    const char* Extension() const override { return ".ply"; }

    bool Write(const std::string& path, OutputSet* outputs, std::string* error) override;
    // ply_surface.cpp
    bool ReadSurface(std::string* error) override;

  private:
    float Current(uint64_t vertex, int role) const {
        const MeshObject& o = objects[0];
        return (role < 3 ? o.positions : o.normals)[3 * vertex + role % 3];
    }

    void PatchBinary(std::string_view bytes, Patcher* out) const;
    bool WriteAsciiChunked(std::FILE* f, const std::string& path, std::string* error) const;
    bool PatchAsciiLines(const char* p, const char* end, uint64_t record, TextPiece* out) const;
    void PatchAscii(std::string_view bytes, Patcher* out) const;
};

}  // namespace deformhost::ply
