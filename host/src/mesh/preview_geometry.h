// The geometry a preview draws of a mesh file: every placed copy of its objects, within
// a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/mesh_file.h"

namespace deformhost {

// The vertices and triangles a preview may draw of copies of objects beyond the
// objects' own (or four times theirs, when that is more).
inline constexpr std::size_t kPreviewBudget = std::size_t{1} << 21;

// Every instance's triangles in one list, positions transformed, for drawing; when the
// copies would hold more than the budget, evenly spread ones within it. The triangles
// depend on the file alone: null leaves them out, for a second set of positions. Returns
// the number of instances left out.
std::size_t PreviewGeometry(const MeshFile& file, const std::vector<std::vector<float>>& objectPositions,
                            std::vector<float>* positions, std::vector<uint32_t>* triangles);

// The file's own triangles (each object's once) a preview leaves out, of *all: whole
// parts, evenly spread, when they add up to more than one a byte the file stores (or
// kPreviewBudget, when that is more).
uint64_t PreviewTrianglesLeftOut(const MeshFile& file, uint64_t* all);

}  // namespace deformhost
