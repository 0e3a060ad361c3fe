// PLY files: reading into a MeshFile and writing it back with what moved.
//
// Read: ASCII, binary little- and big-endian; every scalar type under either of its
// names; lists of any count and item type; any elements and properties. The vertex
// element needs x, y and z of type float or double; nx, ny and nz of those types are
// its normals (normal k at vertex k). A "face" element needs a list of integers named
// vertex_indices or vertex_index, each index below the vertex count; its faces, of any
// size and winding, are fanned into triangles. Faces are optional.
//
// Written: the input's bytes, with only the values of x, y, z, nx, ny and nz whose
// float changed re-encoded: binary in their own type and byte order (a double as the
// double of the float), ASCII as the shortest text that reads back to the float.
#pragma once

#include <memory>
#include <string>

#include "formats/text_chunks.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "util/parallel.h"

namespace deformhost {

// Null with *error giving the place (header line; element, record counted from 0, and
// byte offset or line) and the reason; the caller adds the path. Reads from the mapped
// input, which the file keeps for writing. An ASCII file with a record on each line is
// read and written in chunks of lines on all cores; any other, or one at fault, in one
// pass (which alone the options may ask for).
std::unique_ptr<MeshFile> ReadPly(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options = {});

}  // namespace deformhost
