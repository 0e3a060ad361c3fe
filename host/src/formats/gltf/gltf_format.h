// glTF 2.0 files: .gltf (buffers external, embedded as base64 data URIs, or both) and
// .glb. Each set of meshes whose POSITION data share bytes is one object, deformed in
// the meshes' own coordinates (node transforms, skins and instancing only place it for
// previews). NORMAL goes through the normals engine; TANGENT, morph-target
// displacements and the min/max of changed POSITION accessors follow in
// FinishDeformation. Writing patches the changed values into the buffers and the
// changed values into the JSON text; every other byte is written as it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "formats/read_options.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"

namespace deformhost {

// Reads a .gltf (binary false) or .glb (binary true) file; external buffers are read
// relative to the input's folder, and only from inside its tree unless the options
// allow more (never from absolute paths or other schemes). Null with *error giving the place (mesh,
// primitive, accessor, bufferView or buffer index, byte offset) and the reason (the caller adds the path).
std::unique_ptr<MeshFile> ReadGltf(std::shared_ptr<const InputFile> input, bool binary, std::string* error,
                                   const ReadOptions& options = {});

// The bytes a .gltf's text says its external buffers hold (the byteLength of each buffer
// whose uri is not a data: URI); 0 for a text that does not parse.
uint64_t GltfExternalBufferBytes(const std::string& text);

}  // namespace deformhost
