// OBJ files: a streaming reader of our own, parsed on all cores from the mapped input,
// and a writer that puts back every byte that did not change (docs/format-obj.md).
//
// Read: "v" (x y z, then w or colours, kept as text), "vn", "vt", "f" (v, v/vt, v//vn,
// v/vt/vn; negative indices count back from the line; any polygon size, fanned into
// triangles), "mtllib"; every other line is kept untouched. A line ending in a
// backslash continues on the next (not a comment). A UTF-8 byte order mark is kept;
// UTF-16 text is refused.
//
// The one MeshObject spans every vertex. Its normal entries are the distinct
// (v, vn) pairs the faces use, in first-use order; cornerNormals parallels the fan
// triangles (kNoNormal for a corner without vn).
//
// Written: a vertex whose bits did not change keeps its text; a moved one becomes
// "v " + x y z, keeping what followed its third coordinate. Each vn line becomes the
// block of its pairs' normals: the original line while any of its pairs (or none)
// kept its bits, then one line per pair whose normal changed, in first-use order. Only
// the normal index of an f corner is rewritten, in the form it had (a negative index
// still counts back from its line), and only where its number changes. A relative
// mtllib path is rewritten to resolve from the output's folder (MeshFile::notes says so).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/text_chunks.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "util/parallel.h"

namespace deformhost {

// Null with *error giving the line and the reason (the caller adds the path).
std::unique_ptr<MeshFile> ReadObj(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options = {});

}  // namespace deformhost
