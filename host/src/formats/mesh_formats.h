// Reading a mesh file whatever its format: the format from the extension, the variant
// from the contents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/read_options.h"
#include "mesh/mesh_file.h"

namespace deformhost {

// Reads path; the format from the extension (any case), the variant from the
// contents. Null with *error naming the path, the place and the reason.
std::unique_ptr<MeshFile> ReadMeshFile(const std::string& path, std::string* error,
                                       const ReadOptions& options = {});

// True when ReadMeshFile reads a file of this name (by its extension, any case).
bool IsMeshFileName(const std::string& path);

// About how many bytes reading path brings into memory: the file's size and, for a
// .gltf, what its external buffers declare; 0 for a file that cannot be looked at.
uint64_t ReadingBytes(const std::string& path);

// The built-in sample bar.
std::unique_ptr<MeshFile> ReadSampleMesh(std::string* error);

}  // namespace deformhost
