// Reading a mesh file whatever its format: the format from the extension, the variant
// from the contents.
#pragma once

#include <memory>
#include <string>

#include "formats/read_options.h"
#include "mesh/mesh_file.h"

namespace deformhost {

// Reads path; the format from the extension (any case), the variant from the
// contents. Null with *error naming the path, the place and the reason.
std::unique_ptr<MeshFile> ReadMeshFile(const std::string& path, std::string* error,
                                       const ReadOptions& options = {});

// The built-in sample bar.
std::unique_ptr<MeshFile> ReadSampleMesh(std::string* error);

}  // namespace deformhost
