// OBJ files: reading into a MeshFile and writing it back with what moved.
#pragma once

#include <memory>
#include <string>

#include "file_text.h"
#include "mesh_file.h"

namespace deformhost {

// Null with *error giving the place and the reason (the caller adds the path).
std::unique_ptr<MeshFile> ReadObj(std::shared_ptr<const InputFile> input, std::string* error);

}  // namespace deformhost
