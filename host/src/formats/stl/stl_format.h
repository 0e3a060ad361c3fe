// STL files, binary and ASCII, read into one object and written back with every byte
// kept but the moved values (docs/format-stl.md).
//
// A file whose size is 84 + 50 x the count at bytes 80..83 is binary, whatever its header
// says; any other is ASCII. The object's vertices are the facets' corners in file order,
// three a facet (triangles 0 1 2, 3 4 5, ...), all solids of an ASCII file in one object
// (one box spans the file). Facet normals are not the object's: FinishDeformation gives
// each facet whose corners moved the deformed triangle's unit normal, on the side of the
// winding where the stored one lay (--normals keep: the stored one); a zero normal stays
// zero and a degenerate triangle gets zero. Write writes the header, attribute bytes,
// names, blanks and line ends as read, and each number whose bits did not change with
// its own bytes or text; moved ASCII numbers as FloatText.
#pragma once

#include <memory>
#include <string>

#include "formats/text_chunks.h"
#include "mesh/mesh_file.h"
#include "platform/input_file.h"
#include "util/parallel.h"

namespace deformhost {

// Null with *error giving the place and the reason (the caller adds the path): for a
// size that fits neither variant both what the binary count says and where the text
// stops being ASCII STL, e.g. "binary STL says 1 368 facets (68 484 bytes) but the file
// has 68 485 bytes; nor is it ASCII STL: it does not begin with 'solid'", or, for a file
// that begins as text, "ASCII STL line 7: 'vertex' expected, found 'vertx'; nor is it
// binary STL: it says ...". ASCII text is cut before facets into parts read and
// written on all cores; the options may ask for the plain walk alone (the one any
// fault is told by).
std::unique_ptr<MeshFile> ReadStl(std::shared_ptr<const InputFile> input, std::string* error,
                                  const ChunkOptions& options = {});

}  // namespace deformhost
